#include "index/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "index/index_state.hpp"
#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "index/index_cache.hpp"
#include "index/scan_build.hpp"
#include "json/json_rpc.hpp"
#include "core/logging.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/portal.hpp"
#include "async/runtime.hpp"
#include "base/fd.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kWatchLog = "corvane_adapter::watch";

constexpr std::uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

}  // namespace

bool watch_event_filter(std::uint32_t mask) {
  return (mask & (kChangeMask | IN_Q_OVERFLOW)) != 0;
}

bool file_node_equal(const FileNode& a, const FileNode& b) {
  if (a.size != b.size || a.path != b.path || a.name != b.name || a.kind != b.kind || a.volume_id != b.volume_id ||
      a.modified != b.modified || a.children.has_value() != b.children.has_value())
    return false;
  if (!a.children) return true;
  const auto& ac = *a.children;
  const auto& bc = *b.children;
  if (ac.size() != bc.size()) return false;
  for (std::size_t i = 0; i < ac.size(); ++i)
    if (!file_node_equal(ac[i], bc[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// The process's one inotify instance. Several roots may share a directory (one root inside another), and
// inotify gives one watch per directory and instance, so each watch keeps the set of roots it serves.

class FsWatcher::Hub {
 public:
  static Result<std::shared_ptr<Hub>> shared() {
    static std::mutex mutex;
    static std::weak_ptr<Hub> current;
    std::lock_guard lock(mutex);
    if (auto hub = current.lock()) return hub;
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return std::unexpected(IoError::from_errno(errno));
    auto hub = std::shared_ptr<Hub>(new Hub(std::move(fd), std::move(wake)));
    current = hub;
    return hub;
  }

  ~Hub() {
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // An eventfd write only fails when its counter is full, and then the thread is being woken anyway.
    }
    thread_.join();
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Result<std::uint64_t> add_root(const std::string& path, std::function<void()> on_change,
                                 std::function<void(std::string)> on_unwatched) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      roots_.emplace(id, Root{path, std::move(on_change), std::move(on_unwatched), false, {}});
    }
    struct stat st {};
    const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The root itself may be a link to a directory: that one link is followed, as the scan follows it.
    if (int err = add_watch(path, {id}, is_dir ? IN_ONLYDIR : 0)) {
      remove_root(id);
      return std::unexpected(IoError::from_errno(err));
    }
    if (is_dir) report_unwatched(add_below(path, {id}), {id});
    return id;
  }

  void remove_root(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto root = roots_.find(id);
    if (root == roots_.end()) return;
    for (int wd : root->second.wds) {
      auto dir = dirs_.find(wd);
      if (dir == dirs_.end()) continue;
      std::erase(dir->second.roots, id);
      if (dir->second.roots.empty()) {
        ::inotify_rm_watch(fd_.get(), wd);
        dirs_.erase(dir);
      }
    }
    roots_.erase(root);
  }

 private:
  Hub(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { run(); });
  }

  struct Dir {
    std::string path;
    std::vector<std::uint64_t> roots;
  };
  struct Root {
    std::string path;
    std::function<void()> on_change;
    // Told once per watch that folders under it could not be watched.
    std::function<void(std::string)> on_unwatched;
    bool told_unwatched;
    std::vector<int> wds;  // may name watches that are gone since
  };

  // The first folder of a pass that could not be watched, and how many there were.
  struct Unwatched {
    std::string path;
    int error = 0;
    std::size_t count = 0;
  };

  static std::string unwatched_text(const Unwatched& u) {
    // ENOSPC from inotify_add_watch is the per-user watch limit, not a full disk.
    std::string why = u.error == ENOSPC ? "the inotify watch limit (fs.inotify.max_user_watches) is reached"
                                        : IoError::from_errno(u.error).message;
    std::string text = "couldn't watch " + u.path + ": " + why;
    if (u.count > 1) text += " (" + std::to_string(u.count - 1) + " more folders not watched)";
    return text;
  }

  // Tells the roots of a pass that left folders out, each root at most once: changes in those folders go unseen.
  void report_unwatched(const Unwatched& unwatched, const std::vector<std::uint64_t>& ids) {
    if (unwatched.count == 0) return;
    std::vector<std::function<void(std::string)>> tell;
    {
      std::lock_guard lock(mutex_);
      for (std::uint64_t id : ids) {
        auto root = roots_.find(id);
        if (root == roots_.end() || root->second.told_unwatched || !root->second.on_unwatched) continue;
        root->second.told_unwatched = true;
        tell.push_back(root->second.on_unwatched);
      }
    }
    const std::string text = unwatched_text(unwatched);
    for (auto& callback : tell) callback(text);
  }

  // 0 or the errno of a watch that could not be added.
  int add_watch(const std::string& path, const std::vector<std::uint64_t>& roots, std::uint32_t extra) {
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kChangeMask | extra);
    if (wd < 0) return errno;
    Dir& dir = dirs_[wd];
    // The same directory under a new name (it was moved): later children are joined to the new one.
    dir.path = path;
    for (std::uint64_t id : roots) {
      auto root = roots_.find(id);
      if (root == roots_.end()) continue;  // removed meanwhile
      if (std::find(dir.roots.begin(), dir.roots.end(), id) == dir.roots.end()) {
        dir.roots.push_back(id);
        root->second.wds.push_back(wd);
      }
    }
    if (dir.roots.empty()) {
      ::inotify_rm_watch(fd_.get(), wd);
      dirs_.erase(wd);
    }
    return 0;
  }

  // Every directory below `top`, depth first, without following links. Directories that vanish or can't
  // be read are skipped, and so are those that can't be watched (which the result counts): the watch covers what
  // it can.
  Unwatched add_below(const std::string& top, const std::vector<std::uint64_t>& roots) {
    Unwatched unwatched;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      std::string dir_path = std::move(pending.back());
      pending.pop_back();
      UniqueDir dir(::opendir(dir_path.c_str()));
      if (!dir) continue;
      while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        std::string child = dir_path == "/" ? "/" + std::string(name) : dir_path + "/" + std::string(name);
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        const int err = add_watch(child, roots, IN_ONLYDIR | IN_DONT_FOLLOW);
        if (err == 0) {
          pending.push_back(std::move(child));
        } else if (err != ENOENT && err != ENOTDIR) {  // gone meanwhile: nothing to watch
          if (unwatched.count++ == 0) {
            unwatched.path = std::move(child);
            unwatched.error = err;
          }
        }
      }
    }
    return unwatched;
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) continue;
      handle_events(buffer, static_cast<std::size_t>(n));
    }
  }

  void handle_events(const char* buffer, std::size_t size) {
    std::set<std::uint64_t> changed;
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> new_dirs;
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto dir = dirs_.find(event->wd);
        if (dir == dirs_.end()) continue;
        if (watch_event_filter(event->mask)) changed.insert(dir->second.roots.begin(), dir->second.roots.end());
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
          const std::string& parent = dir->second.path;
          std::string name(event->name);
          new_dirs.emplace_back(parent == "/" ? "/" + name : parent + "/" + name, dir->second.roots);
        }
        // The kernel has dropped this watch (its directory is gone).
        if (event->mask & IN_IGNORED) dirs_.erase(dir);
      }
      if (overflow)
        for (const auto& [id, root] : roots_) changed.insert(id);
    }
    // A new directory may already hold entries (moved in, or filled before its watch existed): all of it is
    // watched now, and the rescan that follows sees what was missed.
    for (const auto& [path, roots] : new_dirs) {
      const int err = add_watch(path, roots, IN_ONLYDIR | IN_DONT_FOLLOW);
      if (err == 0)
        report_unwatched(add_below(path, roots), roots);
      else if (err != ENOENT && err != ENOTDIR)
        report_unwatched(Unwatched{path, err, 1}, roots);
    }
    // Lost events may have included new directories: walk every root again (existing watches are kept).
    if (overflow) {
      std::vector<std::pair<std::string, std::uint64_t>> roots;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [id, root] : roots_) roots.emplace_back(root.path, id);
      }
      for (const auto& [path, id] : roots) report_unwatched(add_below(path, {id}), {id});
    }
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      for (std::uint64_t id : changed)
        if (auto root = roots_.find(id); root != roots_.end()) callbacks.push_back(root->second.on_change);
    }
    for (auto& callback : callbacks) callback();
  }

  UniqueFd fd_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::unordered_map<int, Dir> dirs_;
  std::unordered_map<std::uint64_t, Root> roots_;
  std::uint64_t next_id_ = 1;
  std::thread thread_;  // last: started once everything it uses exists
};

Result<std::unique_ptr<FsWatcher>> FsWatcher::start(const std::string& path, std::function<void()> on_change,
                                                    std::function<void(std::string)> on_unwatched) {
  auto hub = Hub::shared();
  if (!hub) return std::unexpected(std::move(hub.error()));
  auto id = (*hub)->add_root(path, std::move(on_change), std::move(on_unwatched));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(*hub), *id));
}

FsWatcher::~FsWatcher() {
  hub_->remove_root(id_);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

struct ChangeSignal {};

// A local path with no parent: a file-system root, or nothing at all.
bool has_parent(std::string_view path) {
  return path.find_first_not_of('/') != std::string_view::npos;
}

// When the root's watch falls idle: `watch_idle` after the last scan that asked for it.
std::chrono::steady_clock::time_point idle_deadline(IndexState& index, const std::string& root) {
  auto asked = index.watches.asked.lock();
  auto it = asked->find(root);
  const auto last = it == asked->end() ? std::chrono::steady_clock::now() : it->second;
  return last + index.watch_idle;
}

// Drops the root's watch when no scan has asked for it within `watch_idle`: the root leaves the registry (the next
// scan watches it afresh) and its watcher is destroyed, out of the locks. True when it was dropped.
bool drop_if_idle(IndexState& index, const std::string& root) {
  std::vector<std::shared_ptr<WatchEntry>> dropped;
  {
    auto roots = index.watches.roots.lock();
    {
      auto asked = index.watches.asked.lock();
      auto it = asked->find(root);
      if (it != asked->end() && std::chrono::steady_clock::now() - it->second < index.watch_idle) return false;
      if (it != asked->end()) asked->erase(it);
    }
    roots->erase(root);
    auto entries = index.watches.entries.lock();
    for (auto it = entries->begin(); it != entries->end();) {
      if ((*it)->root == root) {
        dropped.push_back(std::move(*it));
        it = entries->erase(it);
      } else {
        ++it;
      }
    }
  }
  LOG_INFO(kWatchLog, "stopped watching a root no scan has asked for lately", log::field("root", root));
  dropped.clear();
  return true;
}

asio::awaitable<void> watch_event_loop(IndexContext state, std::string root,
                                       Receiver<ChangeSignal> signals) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Debounce debounce(kWatchDebounce);
  for (;;) {
    timer.expires_at(idle_deadline(*state.index, root));
    auto waited = co_await (signals.recv() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 1) {
      if (drop_if_idle(*state.index, root)) co_return;
      continue;
    }
    if (!std::get<0>(waited)) co_return;
    debounce.signal(Debounce::Clock::now());
    while (!debounce.fire(Debounce::Clock::now())) {
      timer.expires_at(debounce.deadline());
      auto next = co_await (signals.recv() || timer.async_wait(asio::use_awaitable));
      if (next.index() == 0) {
        if (!std::get<0>(next)) co_return;  // the watcher is gone: no rescan
        debounce.signal(Debounce::Clock::now());
      }
    }
    // Signals that come in meanwhile wait in the channel and start the next round.
    co_await watch_rescan(state, root);
  }
}

}  // namespace

asio::awaitable<void> watch_rescan(IndexContext state, std::string root) {
  // A rescan is a whole walk: it waits its turn with the scans.
  co_await state.index->walks->acquire();
  SemaphorePermit permit(*state.index->walks);
  auto tree = co_await build_scan_tree(state.volumes, root, kRescanDepth, std::nullopt, std::nullopt, std::nullopt);
  if (!tree) {
    LOG_DEBUG(kWatchLog, "watch-triggered rescan failed", log::field("root", root),
              log::field("error", tree.error().message));
    co_return;
  }
  // One text serves the comparison, the notification and the cache. The cache holds a tree in the very form
  // tree.index carries it, so an unchanged tree reads back as the same bytes: no cached tree is parsed beside the
  // new one, and no second text of it is written for the cache.
  std::string text;
  rpc::begin_rpc_notification("tree.index", text);
  text += "{\"fromCache\":false,\"provisional\":false,\"tree\":";
  const std::size_t at = text.size();
  write_file_node_sorted(*tree, text);
  const std::size_t length = text.size() - at;
  text += "}}";
  const std::size_t nesting = file_node_nesting(*tree);
  *tree = FileNode();
  auto message = std::make_shared<const std::string>(std::move(text));
  auto cached = co_await await_cached_text(root);
  const bool unchanged = cached && *cached == std::string_view(*message).substr(at, length);
  cached.reset();
  if (unchanged) {
    LOG_DEBUG(kWatchLog, "watch-triggered rescan found no change", log::field("root", root));
    co_return;
  }
  auto write = [root, message, at, length, nesting]() mutable {
    cache_text_write_job(std::move(root), std::move(message), at, length, nesting);
  };
  asio::post(blocking_pool(), std::move(write));
  state.index->notifications->send(std::move(message));
}

asio::awaitable<void> watch_rescan_task(IndexContext state, std::string root) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is now and brings no rescan. Later ticks keep to the schedule: after a long rescan the
  // missed ones come at once until it has caught up.
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    next += kRemoteRescanPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (idle_deadline(*state.index, root) <= asio::steady_timer::clock_type::now() && drop_if_idle(*state.index, root))
      co_return;
    // A rescan walks the whole remote tree: only while some connection hears the broadcast it would feed.
    if (state.index->notifications->receiver_count() == 0) continue;
    co_await watch_rescan(state, root);
  }
}

asio::awaitable<void> start_watch_task(IndexContext state, std::string root) {
  {
    auto roots = state.index->watches.roots.lock();
    (*state.index->watches.asked.lock())[root] = std::chrono::steady_clock::now();
    if (!roots->insert(root).second) co_return;
  }
  if (is_git_ref_path(root)) co_return;
  auto executor = walk_executor(co_await asio::this_coro::executor);
  if (auto mount = find_remote_mount(*state.volumes, root)) {
    if (mount->protocol == rpc::RemoteProtocol::sftp)
      asio::co_spawn(asio::make_strand(executor), watch_rescan_task(state, root), asio::detached);
    co_return;
  }
  auto resolved = co_await resolve_provider(state.volumes, root);
  if (!resolved) co_return;
  auto followed = co_await resolve_portal(state.volumes, std::move(*resolved), root);
  if (!followed) co_return;
  // Only the local file system can be watched; a zip view's or a remote mount's inner path names nothing
  // there.
  if (!followed->resolution.provider->is_local()) co_return;
  std::string path = std::move(followed->resolution.relative_path);
  if (!has_parent(path)) {
    LOG_WARN(kWatchLog, "refusing to recursively watch a filesystem root — external changes here won't auto-refresh",
             log::field("root", root), log::field("local_path", path));
    co_return;
  }

  auto [tx, rx] = make_channel<ChangeSignal>();
  auto setup = [path, root, tx = std::move(tx)]() mutable {
    // The callback runs on the watcher's thread and only queues.
    auto on_change = [tx = std::move(tx)] { tx.send(ChangeSignal{}); };
    auto on_unwatched = [root](std::string error) {
      LOG_WARN(kWatchLog, "failed to watch root", log::field("root", root), log::field("error", error));
    };
    return FsWatcher::start(path, std::move(on_change), std::move(on_unwatched));
  };
  std::optional<Result<std::unique_ptr<FsWatcher>>> started;
  std::string failure;
  try {
    started.emplace(co_await run_blocking(blocking_pool(), std::move(setup)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!started) {
    LOG_WARN(kWatchLog, "watch setup task panicked", log::field("root", root), log::field("error", failure));
    co_return;
  }
  if (!*started) {
    LOG_WARN(kWatchLog, "failed to watch root", log::field("root", root), log::field("error", started->error().message));
    co_return;
  }
  {
    auto entries = state.index->watches.entries.lock();
    entries->push_back(std::make_shared<WatchEntry>(WatchEntry{root, std::move(**started)}));
  }
  LOG_DEBUG(kWatchLog, "watching root", log::field("root", root), log::field("local_path", path));
  asio::co_spawn(asio::make_strand(executor), watch_event_loop(std::move(state), std::move(root), std::move(rx)),
                 asio::detached);
}

}  // namespace corvane
