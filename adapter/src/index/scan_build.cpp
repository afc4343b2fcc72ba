#include "index/scan_build.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "index/index_cache.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/portal.hpp"

namespace corvane {

namespace asio = boost::asio;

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
  ctx->cancel = std::move(cancel);
  ctx->node_sender = std::move(nodes);
  ctx->written = std::move(written);
  ctx->provider = res.provider;
  ScanStep step{res.relative_path, 0, max_depth, std::nullopt, std::nullopt};
  // Children run as tasks of their own: off the caller's strand they spread over every event-loop thread.
  auto workers = walk_executor(co_await asio::this_coro::executor);
  auto walk = scan_tree(ctx, std::move(step));
  auto tree = co_await asio::co_spawn(workers, std::move(walk), asio::use_awaitable);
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
