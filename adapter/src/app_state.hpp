#pragma once
// The one service-wide state record, built once at start-up and shared by every handler, connection and
// task. Each part that changes at run time has its own lock, except the three flags (atomic) and the two
// channels. Asio-heavy members are held through pointers so this header stays cheap to include.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "guarded.hpp"
#include "identity.hpp"
#include "logging.hpp"
#include "pairing.hpp"
#include "plan_log.hpp"
#include "scoped_tokens.hpp"
#include "transfer_log.hpp"

namespace corvane {

template <class T>
class Broadcast;
template <class T>
class WatchSender;
class AsyncMutex;
class CancelToken;

// Members of tables whose subsystems fill them in; only pointers to them live here.
struct RemoteMount;
struct SftpSession;
struct S3Client;
struct DiscoveryHandle;
struct WatchEntry;
struct UpdateEntry;

// Kept as shared pointers so a reader can copy the entry it needs and let the lock go.
template <class T>
struct AsyncTable {
  std::unique_ptr<AsyncMutex> mutex;  // an async lock: held for look-up, insert or removal only
  std::map<std::string, std::shared_ptr<T>> entries;
  AsyncTable();
  ~AsyncTable();
};

struct WatchRegistry {
  Guarded<std::vector<std::shared_ptr<WatchEntry>>> entries{"watch registry lock poisoned"};
  Guarded<std::set<std::string>> roots{"watched roots lock poisoned"};
};

using NotificationBroadcast = Broadcast<std::string>;
using RelayTicketWatch = WatchSender<std::optional<std::string>>;

inline constexpr std::size_t kNotificationSlots = 64;
inline constexpr std::size_t kTransferLogCapacity = 500;

struct AppStateInit {
  std::vector<std::string> allowed_origins;
  IdentityKeyPair identity;
  std::string pairing_token;
  bool dev_mode = false;
  log::LogFilterHandle log_filter;
  std::shared_ptr<NotificationBroadcast> notifications;
  std::shared_ptr<RelayTicketWatch> relay_ticket;
  std::shared_ptr<DiscoveryHandle> discovery;
  std::vector<std::shared_ptr<PendingPlan>> pending_plans;
  std::optional<std::string> update_manifest_url;
  std::uint16_t tls_port = 0;
};

struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::vector<std::string> allowed_origins;
  const IdentityKeyPair identity;
  PairingState pairing;
  const log::LogFilterHandle log_filter;
  const std::shared_ptr<NotificationBroadcast> notifications;
  const std::shared_ptr<RelayTicketWatch> relay_ticket;
  Guarded<std::vector<std::shared_ptr<const RemoteMount>>, std::shared_mutex> remotes{"remote registry lock poisoned"};
  AsyncTable<SftpSession> sftp_pool;
  AsyncTable<S3Client> s3_clients;
  Guarded<std::shared_ptr<DiscoveryHandle>> discovery{"discovery lock poisoned"};
  Guarded<std::map<std::string, std::shared_ptr<CancelToken>>> scan_tokens{"scan token lock poisoned"};
  Guarded<std::shared_ptr<CancelToken>> plan_cancel{"plan cancel lock poisoned"};
  WatchRegistry watches;
  Guarded<std::vector<std::shared_ptr<PendingPlan>>> pending_plans{"pending plans lock poisoned"};
  Guarded<std::optional<std::string>> update_manifest_url{"update manifest URL lock poisoned"};
  Guarded<std::shared_ptr<const UpdateEntry>> pending_update{"pending update lock poisoned"};
  ScopedTokenRegistry scoped_tokens{"scoped token registry lock poisoned"};
  Guarded<std::deque<TransferRecord>> transfer_log{"transfer log lock poisoned"};
  Guarded<std::optional<std::array<std::uint8_t, 32>>> account_verifier{"account verifier lock poisoned"};
  const std::uint16_t tls_port;
  std::atomic<bool> verbose_logging{false};
  std::atomic<bool> relay_enabled{true};
  std::atomic<bool> relay_connected{false};
};

}  // namespace corvane
