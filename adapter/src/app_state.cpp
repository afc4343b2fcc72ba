/*
 * Gives AppState its constructor and destructor, and completes the types its tables point to. It
 * also instantiates AsyncTable for the SFTP and S3 kinds, so the table parts are compiled here.
 */
#include "app_state.hpp"

#include "channel.hpp"

namespace corvane {

// Complete types for the members declared through pointers in the header.
struct RemoteMount {};
struct SftpSession {};
struct S3Client {};
struct DiscoveryHandle {};
struct WatchEntry {};
struct UpdateEntry {};

template <class T>
AsyncTable<T>::AsyncTable() : mutex(std::make_unique<AsyncMutex>()) {}
template <class T>
AsyncTable<T>::~AsyncTable() = default;

// Explicit instantiations: other files see only the declared constructor and destructor.
template struct AsyncTable<SftpSession>;
template struct AsyncTable<S3Client>;

// Guarded members already take their lock messages, so their initial values are stored through a
// lock in the body.
AppState::AppState(AppStateInit init)
    : allowed_origins(std::move(init.allowed_origins)),
      identity(std::move(init.identity)),
      pairing(std::move(init.pairing_token), init.dev_mode),
      log_filter(std::move(init.log_filter)),
      notifications(std::move(init.notifications)),
      relay_ticket(std::move(init.relay_ticket)),
      tls_port(init.tls_port) {
  *discovery.lock() = std::move(init.discovery);
  *pending_plans.lock() = std::move(init.pending_plans);
  *update_manifest_url.lock() = std::move(init.update_manifest_url);
}

// Defaulted here, where every pointed-to type is complete.
AppState::~AppState() = default;

}  // namespace corvane
