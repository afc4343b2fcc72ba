#include "index/scan_build.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "index/index_cache.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/portal.hpp"
#include "volumes/remote/remote_limits.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct RemoteScanLimit {
  CancelToken walk;  // what the walk checks
  CancelToken done;  // the walk has ended
  std::atomic<bool> expired{false};
};

// Ends the limit's watch however the walk's caller leaves.
struct RemoteScanLimitEnd {
  std::shared_ptr<RemoteScanLimit> limit;
  ~RemoteScanLimitEnd() {
    if (limit) limit->done.cancel();
  }
};

// Stops the walk when its time is up or its caller cancels, whichever comes first; ends with the walk.
asio::awaitable<void> remote_scan_limit_watch(std::shared_ptr<RemoteScanLimit> limit,
                                              std::optional<CancelToken> caller,
                                              std::chrono::steady_clock::duration within) {
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  CancelToken never;
  auto caller_cancelled = caller ? caller->cancelled() : never.cancelled();
  auto outcome = co_await (limit->done.cancelled() || std::move(caller_cancelled) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return;
  if (outcome.index() == 2) limit->expired = true;
  limit->walk.cancel();
}

}  // namespace

asio::awaitable<Result<FileNode>> build_scan_tree(std::shared_ptr<VolumeState> state, std::string root,
                                                  std::uint64_t max_depth,
                                                  std::optional<Sender<IndexProgress>> progress,
                                                  std::optional<CancelToken> cancel,
                                                  std::optional<Sender<WrittenNodePtr>> nodes,
                                                  std::shared_ptr<WrittenNodes> written,
                                                  std::shared_ptr<const PinnedPaths> pinned) {
  auto followed = co_await resolve_followed(state, root, std::move(pinned));
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  auto& res = followed->resolution;
  auto ctx = std::make_shared<ScanContext>();
  ctx->prefix = display_prefix(followed->path);
  const std::string display_root = ctx->prefix + res.relative_path;
  ctx->throttle = std::make_shared<ProgressThrottle>(display_root, std::move(progress));
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits, AsyncSemaphore::Order::newest_first);
  // A root on a remote volume is walked within kRemoteScanLimit: a server that keeps handing out folders would
  // otherwise keep the walk (and what it has gathered) going without end. The walk's own token then stops it; the
  // caller's token still does too.
  std::shared_ptr<RemoteScanLimit> limit;
  if (find_remote_mount(*state, root)) {
    limit = std::make_shared<RemoteScanLimit>();
    auto watch = remote_scan_limit_watch(limit, cancel, kRemoteScanLimit);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(watch), asio::detached);
    ctx->cancel = limit->walk;
  } else {
    ctx->cancel = std::move(cancel);
  }
  ctx->node_sender = std::move(nodes);
  ctx->written = std::move(written);
  ctx->provider = res.provider;
  ScanStep step{res.relative_path, 0, max_depth, std::nullopt, std::nullopt};
  // Children run as tasks of their own: off the caller's strand they spread over every event-loop thread.
  auto workers = walk_executor(co_await asio::this_coro::executor);
  auto walk = scan_tree(ctx, std::move(step));
  RemoteScanLimitEnd limit_end{limit};
  auto tree = co_await asio::co_spawn(workers, std::move(walk), asio::use_awaitable);
  if (limit) {
    limit->done.cancel();
    if (!tree && limit->expired)
      co_return std::unexpected(IoError{ErrorKind::TimedOut, "the scan of " + root + " stopped: a remote volume is walked for at most " +
                                                                 std::to_string(kRemoteScanLimit.count()) + " minutes"});
  }
  if (!tree) co_return tree;
  {
    std::lock_guard lock(*ctx->throttle_mutex);
    ctx->throttle->send(display_root, true);
  }
  if (followed->path != root) {
    tree->name = walk_node_name(root);
    tree->path = std::move(root);
  }
  co_return tree;
}

asio::awaitable<std::optional<FileNode>> await_cache_job(std::string root) {
  auto job = [root = std::move(root)] { return cache_read_job(root); };
  try {
    co_return co_await run_blocking(blocking_pool(), std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<SharedText> await_cached_text(std::string root) {
  auto job = [root = std::move(root)] { return cache_text_read_job(root); };
  try {
    co_return co_await run_blocking(blocking_pool(), std::move(job));
  } catch (const std::exception&) {
    co_return nullptr;
  }
}

}  // namespace corvane
