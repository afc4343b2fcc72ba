/*
 * Keeps one shared SFTP connection per endpoint key in the state's pool map, guarded by its async
 * mutex. sftp_pool_get hands back a cached connection while it is still open and drops a dead one.
 * Otherwise it falls through to sftp_pool_connect_fresh, which connects outside the lock under
 * kRemoteConnectLimit, then stores the result over any entry for that key. Invalidation only
 * removes map entries, so callers already holding the shared pointer keep their connection.
 */
#include "volumes/remote/sftp_pool.hpp"

#include "async/abandon.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kSftpPoolLog = "corvane_adapter::sftp";

// Measured on the monotonic clock, so changes to the wall clock do not skew the logged durations.
long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// For port 22 this reads "timed out connecting to host:22 after 15s".
IoError remote_connect_timed_out(const RemoteMount& mount) {
  return IoError{ErrorKind::TimedOut, "timed out connecting to " + mount.host + ":" + std::to_string(mount.port) +
                                          " after " + std::to_string(kRemoteConnectLimit.count()) + "s"};
}

asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_pool_get(std::shared_ptr<VolumeState> state,
                                                                       RemoteMount mount) {
  const std::string key = remote_endpoint_key(mount);
  {
    // The lock lives only in this block, so it is released before the connect below.
    auto lock = co_await state->sftp_pool.mutex->lock();
    auto& entries = state->sftp_pool.entries;
    if (auto it = entries.find(key); it != entries.end()) {
      if (sftp_connection_open(*it->second)) {
        LOG_DEBUG(kSftpPoolLog, "sftp pool: reusing cached connection", log::field("endpoint", key));
        co_return it->second;
      }
      LOG_INFO(kSftpPoolLog, "sftp pool: cached connection was dead, reconnecting", log::field("endpoint", key));
      // Once the entry is erased, concurrent gets for this key each connect on their own, and the
      // last one stored stays in the pool.
      entries.erase(it);
    }
  }
  co_return co_await sftp_pool_connect_fresh(std::move(state), std::move(mount));
}

asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_pool_connect_fresh(std::shared_ptr<VolumeState> state,
                                                                                 RemoteMount mount) {
  const std::string key = remote_endpoint_key(mount);
  const auto started = std::chrono::steady_clock::now();
  LOG_INFO(kSftpPoolLog, "sftp pool: establishing new connection", log::field("endpoint", key),
           log::field("host", mount.host), log::field("port", mount.port));
  auto connect = sftp_connect(mount);
  // An empty outcome means the limit passed first. The connect is abandoned, not awaited.
  auto outcome = co_await within_or_abandon(std::move(connect), kRemoteConnectLimit);
  if (!outcome) {
    LOG_WARN(kSftpPoolLog, "sftp pool: connect timed out", log::field("endpoint", key),
             log::field("elapsed_ms", elapsed_ms(started)));
    co_return std::unexpected(remote_connect_timed_out(mount));
  }
  auto connected = std::move(*outcome);
  if (!connected) {
    LOG_WARN(kSftpPoolLog, "sftp pool: connect failed", log::field("endpoint", key),
             log::field("elapsed_ms", elapsed_ms(started)), log::field("error", connected.error().message));
    co_return std::unexpected(std::move(connected.error()));
  }
  LOG_INFO(kSftpPoolLog, "sftp pool: connected", log::field("endpoint", key),
           log::field("elapsed_ms", elapsed_ms(started)));
  {
    auto lock = co_await state->sftp_pool.mutex->lock();
    // Overwrites any entry a concurrent connect stored meanwhile. The pool keeps this copy and the
    // caller gets the other reference.
    state->sftp_pool.entries[key] = *connected;
  }
  co_return std::move(*connected);
}

asio::awaitable<void> sftp_pool_invalidate(std::shared_ptr<VolumeState> state, std::string endpoint_key) {
  auto lock = co_await state->sftp_pool.mutex->lock();
  // An unknown key is a silent no-op. Only an actual removal is logged.
  if (state->sftp_pool.entries.erase(endpoint_key) > 0)
    LOG_INFO(kSftpPoolLog, "sftp pool: connection invalidated", log::field("endpoint", endpoint_key));
}

asio::awaitable<void> sftp_pool_invalidate_all(std::shared_ptr<VolumeState> state) {
  auto lock = co_await state->sftp_pool.mutex->lock();
  auto& entries = state->sftp_pool.entries;
  if (entries.empty()) co_return;
  LOG_INFO(kSftpPoolLog, "sftp pool: invalidating all connections", log::field("count", entries.size()));
  entries.clear();
}

}  // namespace corvane
