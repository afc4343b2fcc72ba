#pragma once
// What indexing keeps in the service state: the cancel tokens of running scans by root, the watched roots,
// and the broadcast that a rescan's tree.index goes out on (every master session forwards it). Functions of
// this floor take an `IndexContext`: this part and the volumes it resolves through.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/semaphore.hpp"
#include "base/guarded.hpp"
#include "volumes/volume_state.hpp"
#include "async/broadcast.hpp"
#include "async/cancel_token.hpp"

namespace corvane {

template <class T>
class Broadcast;
class CancelToken;
struct WatchEntry;
struct ScanRun;

// A broadcast text is shared, never copied: the ring and every session that still has it to write hold the same
// bytes (a rescan's `tree.index` of a large tree runs to a hundred megabytes).
using NotificationText = std::shared_ptr<const std::string>;
using NotificationBroadcast = Broadcast<NotificationText>;
// How far a master session may fall behind the broadcast; past it, it loses the oldest texts it has not taken.
inline constexpr std::size_t kNotificationSlots = 64;

// How long a watch outlives the last `index.scan` of its root: past it, the watch is dropped (its inotify watches
// and its event loop, or its polling loop) and the next scan of the root watches it afresh.
inline constexpr std::chrono::minutes kWatchIdle{30};

// At most this many scan walks and rescans run at once, whatever their roots; the others wait their turn.
inline constexpr std::size_t kConcurrentWalks = 4;

struct WatchRegistry {
  Guarded<std::vector<std::shared_ptr<WatchEntry>>> entries{"watch registry lock poisoned"};
  // Roots with a watch (or a refusal to watch) in place. Lock order: `roots`, then `asked`, then `entries`.
  Guarded<std::set<std::string>> roots{"watched roots lock poisoned"};
  // When a scan last asked for each root.
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> asked{"watched roots lock poisoned"};
};

struct IndexState {
  explicit IndexState(std::shared_ptr<NotificationBroadcast> notifications)
      : notifications(std::move(notifications)), walks(std::make_shared<AsyncSemaphore>(kConcurrentWalks)) {}
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;

  const std::shared_ptr<NotificationBroadcast> notifications;
  // The scan of each root, by the root's text as sent: at most one walk per root runs at a time.
  Guarded<std::map<std::string, std::shared_ptr<ScanRun>>> scan_tokens{"scan token lock poisoned"};
  // Permits for whole walks (scans and rescans), `kConcurrentWalks` of them.
  const std::shared_ptr<AsyncSemaphore> walks;
  WatchRegistry watches;
  // `kWatchIdle`, shorter in tests.
  std::chrono::steady_clock::duration watch_idle = kWatchIdle;
};

// The two parts of the state a scan or a watch works with. Any state that holds both converts to it.
struct IndexContext {
  std::shared_ptr<VolumeState> volumes;
  std::shared_ptr<IndexState> index;

  IndexContext(std::shared_ptr<VolumeState> volumes, std::shared_ptr<IndexState> index)
      : volumes(std::move(volumes)), index(std::move(index)) {}
  template <class State>
    requires std::derived_from<State, VolumeState> && std::derived_from<State, IndexState>
  IndexContext(std::shared_ptr<State> state) : volumes(state), index(std::move(state)) {}
};

}  // namespace corvane
