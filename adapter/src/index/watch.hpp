#pragma once
// Keeping scanned trees current: a local root gets a recursive inotify watch whose changes, once 500 ms
// have passed without another, trigger a rescan; a root on an SFTP mount is rescanned every 8 seconds
// instead, while some connection receives the broadcast (a tick with no one to tell skips its rescan). A rescan whose tree differs from the cached one refreshes the cache and broadcasts `tree.index`
// to every master connection. A watch lasts while scans ask for its root: once none has for `watch_idle`
// (`kWatchIdle`, 30 minutes), it is dropped, and the next scan of the root starts it again.
//
// One inotify instance and one event thread serve every watched root. The thread only maps events to
// roots and calls their change callbacks, which queue a signal; it never waits for the runtime.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tree/file_node.hpp"
#include "base/result.hpp"
#include "index/index_state.hpp"

namespace corvane {


inline constexpr std::chrono::milliseconds kWatchDebounce{500};
inline constexpr std::chrono::seconds kRemoteRescanPeriod{8};
inline constexpr std::uint64_t kRescanDepth = 64;

// Whether an inotify event with this mask counts as a change: created, deleted (an entry or the watched
// directory itself), modified, attributes changed, moved in, out or renamed, or a queue overflow (events
// were lost, so anything may have changed). Reads, opens and closes are not changes.
bool watch_event_filter(std::uint32_t mask);

// Deep equality of two trees: every member, children in the same order.
bool file_node_equal(const FileNode& a, const FileNode& b);

// The quiet period of a burst of changes: each change moves the deadline to `quiet` after it; the burst
// is over once a deadline passes without another change.
class Debounce {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debounce(Clock::duration quiet) : quiet_(quiet) {}

  void signal(Clock::time_point now) { deadline_ = now + quiet_; }
  bool pending() const { return deadline_.has_value(); }
  // Only while pending.
  Clock::time_point deadline() const { return *deadline_; }
  // True (and no longer pending) once the deadline has passed.
  bool fire(Clock::time_point now) {
    if (!deadline_ || now < *deadline_) return false;
    deadline_.reset();
    return true;
  }

 private:
  Clock::duration quiet_;
  std::optional<Clock::time_point> deadline_;
};

// One root's recursive watch. Directories that appear under it later are watched as they appear. Destroying
// it removes the root's watches and drops its callback.
class FsWatcher {
 public:
  // Watches `path` and every directory below it (symbolic links are not followed). Fails only when the
  // path itself can't be watched; a subdirectory that can't be (the inotify watch limit) is left out, and
  // `on_unwatched` hears of it once for the life of the watcher, with a sentence naming the first such folder.
  // Both callbacks may run on the watcher's thread or, during `start`, on the caller's.
  static Result<std::unique_ptr<FsWatcher>> start(const std::string& path, std::function<void()> on_change,
                                                  std::function<void(std::string)> on_unwatched = {});
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  class Hub;

 private:
  FsWatcher(std::shared_ptr<Hub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
  std::shared_ptr<Hub> hub_;
  std::uint64_t id_;
};

struct WatchEntry {
  std::string root;
  std::unique_ptr<FsWatcher> watcher;
};

// Decides how `root` is watched (at most once per root at a time) and starts it; reports only through the log.
// Every call counts as a scan asking for the root, which keeps its watch from falling idle.
boost::asio::awaitable<void> start_watch_task(IndexContext state, std::string root);
// One rescan at the watch depth: a changed tree is cached and broadcast.
boost::asio::awaitable<void> watch_rescan(IndexContext state, std::string root);
// The polling loop of a root on an SFTP mount; ends when the watch falls idle.
boost::asio::awaitable<void> watch_rescan_task(IndexContext state, std::string root);

}  // namespace corvane
