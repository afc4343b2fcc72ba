#pragma once
// The service's own settings and mesh state as the settings, logs and mesh methods change them: the log
// filter, discovery, the update manifest and the update it found, the account verifier, the relay ticket
// and the three flags. Part of the application state.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "core/logging.hpp"
#include "async/watch.hpp"

namespace corvane {

template <class T>
class WatchSender;

// Filled in by the subsystems that own them; only pointers live here.
struct DiscoveryHandle;
struct UpdateEntry;

using RelayTicketWatch = WatchSender<std::optional<std::string>>;

struct ServiceState {
  ServiceState(log::LogFilterHandle log_filter, std::shared_ptr<RelayTicketWatch> relay_ticket,
               std::shared_ptr<DiscoveryHandle> discovery, std::optional<std::string> update_manifest_url,
               std::uint16_t tls_port);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;
  ~ServiceState();

  const log::LogFilterHandle log_filter;
  const std::shared_ptr<RelayTicketWatch> relay_ticket;
  Guarded<std::shared_ptr<DiscoveryHandle>> discovery{"discovery lock poisoned"};
  Guarded<std::optional<std::string>> update_manifest_url{"update manifest URL lock poisoned"};
  Guarded<std::shared_ptr<const UpdateEntry>> pending_update{"pending update lock poisoned"};
  // Told after a check stored a new pending update (the tray's menu follows it); run outside the lock above.
  Guarded<std::function<void()>> pending_update_changed{"pending update listener lock poisoned"};
  Guarded<std::optional<std::array<std::uint8_t, 32>>> account_verifier{"account verifier lock poisoned"};
  const std::uint16_t tls_port;
  // The identity's fingerprint, which a restarted discovery advertises; set once before the state is shared.
  std::string discovery_fingerprint;
  std::atomic<bool> verbose_logging{false};
  std::atomic<bool> relay_enabled{true};
  std::atomic<bool> relay_connected{false};
};

}  // namespace corvane
