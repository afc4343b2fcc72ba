#include "index/index_scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "index/index_state.hpp"
#include "index/scan_build.hpp"
#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "index/index_cache.hpp"
#include "json/json_strict.hpp"
#include "core/logging.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/portal.hpp"
#include "volumes/remote/sftp_pool.hpp"
#include "async/runtime.hpp"
#include "tree/tree_walk.hpp"
#include "index/watch.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kScanLog = "corvane_adapter::ws";

WsMessage notification_message(const char* method, boost::json::value params) {
  auto text = rpc::write_rpc_notification(rpc::JsonRpcNotification{method, std::move(params)});
  if (!text) return WsMessage{WsMessage::Kind::Text, {}};
  return WsMessage{WsMessage::Kind::Text, std::move(*text)};
}

std::vector<SharedText> tree_text(const FileNode& tree) {
  std::string text;
  write_file_node_sorted(tree, text);
  return {std::make_shared<const std::string>(std::move(text))};
}

// A tree.index around a tree's text; `tail` closes it ("}}"), by default a text of its own.
WsMessage tree_text_message(const std::vector<SharedText>& tree, bool from_cache, bool provisional,
                            SharedText tail = nullptr) {
  WsMessage message{WsMessage::Kind::Text, {}};
  rpc::begin_rpc_notification("tree.index", message.data);
  message.data += from_cache ? "{\"fromCache\":true" : "{\"fromCache\":false";
  message.data += provisional ? ",\"provisional\":true,\"tree\":" : ",\"provisional\":false,\"tree\":";
  message.parts.reserve(tree.size() + 1);
  message.parts.insert(message.parts.end(), tree.begin(), tree.end());
  message.parts.push_back(tail ? std::move(tail) : std::make_shared<const std::string>("}}"));
  return message;
}

WsMessage tree_message(const FileNode& tree, bool from_cache, bool provisional) {
  return tree_text_message(tree_text(tree), from_cache, provisional);
}

void notify_tree(const Sender<WsMessage>& outbound, const FileNode& tree, bool from_cache, bool provisional) {
  outbound.send(tree_message(tree, from_cache, provisional));
}

// The closing text of the cached tree's message; `sent` fires once the message is gone (written, or dropped with its
// connection), so that the walk does not compete with a frame of a hundred megabytes for the event-loop threads.
struct CachedTreeTail {
  std::string text = "}}";
  CancelToken sent;
  CachedTreeTail() = default;
  CachedTreeTail(const CachedTreeTail&) = delete;
  CachedTreeTail& operator=(const CachedTreeTail&) = delete;
  ~CachedTreeTail() { sent.cancel(); }
};

asio::awaitable<Result<FileNode>> quick_listing_unit(std::shared_ptr<VolumeState> state, std::string root,
                                                     std::shared_ptr<const PinnedPaths> pinned) {
  auto followed = co_await resolve_followed(state, root, std::move(pinned));
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  auto& res = followed->resolution;
  auto prefix = display_prefix(followed->path);
  auto children = co_await list_children(res.provider, res.relative_path, std::move(prefix));
  if (!children) co_return std::unexpected(std::move(children.error()));
  FileNode node;
  node.name = walk_node_name(root);
  node.path = std::move(root);
  node.kind = FileKind::directory;
  node.children = std::move(*children);
  co_return node;
}

// One level of the root, leaves only, as a first picture while the walk runs; nothing when it fails or is
// slow.
asio::awaitable<std::optional<FileNode>> quick_listing(std::shared_ptr<VolumeState> state, std::string root,
                                                       std::shared_ptr<const PinnedPaths> pinned) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kQuickListingDeadline);
  auto raced = co_await (quick_listing_unit(std::move(state), std::move(root), std::move(pinned)) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return std::nullopt;
  co_return std::move(*std::get<0>(raced));
}

asio::awaitable<void> index_progress_forwarder(Receiver<IndexProgress> progress, std::shared_ptr<ScanRun> run) {
  for (;;) {
    auto record = co_await progress.recv();
    if (!record) co_return;
    run->send(notification_message("index.progress", index_progress_to_value(*record)));
  }
}

asio::awaitable<void> index_node_forwarder(Receiver<WrittenNodePtr> nodes, std::shared_ptr<ScanRun> run) {
  for (;;) {
    auto node = co_await nodes.recv();
    if (!node) co_return;
    // The params {node, root} around the node's text, which goes out as the walk wrote it.
    WsMessage message{WsMessage::Kind::Text, {}};
    rpc::begin_rpc_notification("index.node", message.data);
    message.data += "{\"node\":";
    std::string rest = ",\"root\":";
    json::write_string(run->root, rest);
    rest += "}}";
    message.parts.reserve((*node)->text.parts.size() + 1);
    message.parts.insert(message.parts.end(), (*node)->text.parts.begin(), (*node)->text.parts.end());
    message.parts.push_back(std::make_shared<const std::string>(std::move(rest)));
    run->send(message);
  }
}

struct WalkRequest {
  std::shared_ptr<ScanRun> run;
  Sender<IndexProgress> progress;
  Sender<WrittenNodePtr> nodes;
  // Fires once the cached tree sent before the walk has gone out (none: nothing to wait for).
  std::optional<CancelToken> held_back;
};

// The walk keeps the tree as nodes until a directory holds enough of them, then as that directory's text, written
// once, as it finishes: the texts are shared by the texts above them, by the top-level directories' `index.node`,
// the final `tree.index` and the cache, never copied up the levels.
asio::awaitable<Result<ScanText>> walk_once(IndexContext state, std::shared_ptr<WalkRequest> request) {
  const ScanRun& run = *request->run;
  auto written = std::make_shared<WrittenNodes>();
  auto built = build_scan_tree(state.volumes, run.root, run.max_depth, request->progress, run.cancel, request->nodes,
                               written, run.pinned);
  auto tree = co_await std::move(built);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const ChildText child_text = [&written](const FileNode& node) { return written->find(node); };
  NodeText text = write_file_node_sorted(*tree, child_text);
  ScanText out{std::move(text.parts), text.nesting};
  // Hundreds of thousands of nodes take a while to free: not on an event-loop thread.
  asio::post(blocking_pool(), [done = std::move(*tree)] { (void)done; });
  co_return out;
}

// The end of a run: out of the table (a later scan of the root starts afresh), and then, so that every connection
// that joined before is reached, its final notification.
void finish_run(IndexState& index, ScanRun& run, const WsMessage& last) {
  {
    auto tokens = index.scan_tokens.lock();
    if (auto it = tokens->find(run.root); it != tokens->end() && it->second.get() == &run) tokens->erase(it);
  }
  run.send(last);
  run.finished.cancel();
}

asio::awaitable<void> scan_walk_task(IndexContext state, std::shared_ptr<WalkRequest> request) {
  ScanRun& run = *request->run;
  const std::string& root = run.root;
  std::shared_ptr<ScanRun> previous;
  {
    auto tokens = state.index->scan_tokens.lock();
    previous = run.previous;
  }
  if (previous) {
    co_await previous->finished.cancelled();
    previous.reset();
    auto tokens = state.index->scan_tokens.lock();
    run.previous.reset();
  }
  if (request->held_back) {
    // Bounded: a connection that reads nothing must not hold the walk up.
    asio::steady_timer timer(co_await asio::this_coro::executor, kCachedTreeHold);
    auto sent_or_late = request->held_back->cancelled() || timer.async_wait(asio::use_awaitable);
    co_await std::move(sent_or_late);
    request->held_back.reset();
  }
  co_await state.index->walks->acquire();
  SemaphorePermit permit(*state.index->walks);

  const auto started = std::chrono::steady_clock::now();
  LOG_INFO(kScanLog, "index.scan: background walk started", log::field("root", root));
  auto tree = co_await walk_once(state, request);
  if (!tree && tree.error().kind != ErrorKind::Interrupted && !as_cross_adapter_portal(tree.error())) {
    if (auto mount = find_remote_mount(*state.volumes, root)) {
      LOG_WARN(kScanLog, "index.scan: first attempt failed, invalidating the pooled connection and retrying once",
               log::field("root", root), log::field("error", tree.error().message));
      co_await sftp_pool_invalidate(state.volumes, remote_endpoint_key(*mount));
      tree = co_await walk_once(state, request);
    }
  }
  const auto elapsed = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  if (tree) {
    LOG_INFO(kScanLog, "index.scan: completed", log::field("root", root), log::field("elapsed_secs", elapsed));
    std::vector<SharedText> text = std::move(tree->parts);
    const std::size_t nesting = tree->nesting;
    finish_run(*state.index, run, tree_text_message(text, false, false));
    // The cache gets the very text that went out, shared with the notification.
    auto write = [root = run.root, text = std::move(text), nesting]() mutable {
      cache_text_write_job(std::move(root), std::move(text), nesting);
    };
    asio::post(blocking_pool(), std::move(write));
    co_return;
  }
  const IoError& error = tree.error();
  boost::json::object params;
  const char* method = "index.error";
  if (error.kind == ErrorKind::Interrupted) {
    LOG_INFO(kScanLog, "index.scan: cancelled", log::field("root", root), log::field("elapsed_secs", elapsed));
    params.emplace("message", "Cancelled");
  } else if (const auto* portal = as_cross_adapter_portal(error)) {
    LOG_INFO(kScanLog, "index.scan: portal points at a different Adapter, handing off to the browser",
             log::field("root", root), log::field("fingerprint", portal->fingerprint));
    method = "index.crossAdapterPortal";
    params.emplace("fingerprint", portal->fingerprint);
    params.emplace("path", portal->path);
  } else {
    LOG_WARN(kScanLog, "index.scan: failed", log::field("root", root), log::field("elapsed_secs", elapsed),
             log::field("error", error.message));
    params.emplace("message", "scan failed: " + error.message);
  }
  params.emplace("root", root);
  finish_run(*state.index, run, notification_message(method, boost::json::value(std::move(params))));
}

}  // namespace

void ScanRun::add_listener(Sender<WsMessage> outbound) {
  std::lock_guard lock(mutex_);
  // A connection that asks again hears of the walk once.
  for (const auto& listener : listeners_)
    if (listener.same_channel(outbound)) return;
  listeners_.push_back(std::move(outbound));
}

void ScanRun::send(const WsMessage& message) const {
  std::vector<Sender<WsMessage>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener.send(message);
}

asio::awaitable<boost::json::value> handle_index_scan(IndexContext state, Sender<WsMessage> outbound, std::string root,
                                                      std::uint64_t max_depth,
                                                      std::shared_ptr<const PinnedPaths> pinned) {
  bool cached = false;
  SharedText cached_text;
  std::optional<CancelToken> held_back;
  if (!pinned) cached_text = co_await await_cached_text(root);
  if (cached_text) {
    auto tail = std::make_shared<CachedTreeTail>();
    held_back = tail->sent;
    const std::vector<SharedText> tree{std::move(cached_text)};
    outbound.send(tree_text_message(tree, true, false, SharedText(tail, &tail->text)));
    cached = true;
  } else if (auto listing = co_await quick_listing(state.volumes, root, pinned)) {
    notify_tree(outbound, *listing, false, true);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, start_watch_task(state, root), asio::detached);

  // Join the root's walk when it goes as deep as asked and still runs; otherwise queue one behind it.
  std::shared_ptr<ScanRun> run;
  bool joined = false;
  {
    auto tokens = state.index->scan_tokens.lock();
    auto& entry = (*tokens)[root];
    if (entry && !pinned && !entry->pinned && entry->max_depth == max_depth && !entry->cancel.is_cancelled()) {
      run = entry;
      joined = true;
    } else {
      run = std::make_shared<ScanRun>(root, max_depth, pinned);
      run->previous = std::move(entry);
      entry = run;
    }
    run->add_listener(outbound);
  }
  if (joined) {
    LOG_DEBUG(kScanLog, "index.scan: joined the walk under way", log::field("root", root));
  } else {
    const auto workers = walk_executor(executor);
    // Each forwarder on a strand of its own: neither the connection nor the other forwarder waits for it.
    auto [progress_tx, progress_rx] = make_channel<IndexProgress>();
    asio::co_spawn(asio::make_strand(workers), index_progress_forwarder(std::move(progress_rx), run), asio::detached);
    auto [node_tx, node_rx] = make_channel<WrittenNodePtr>();
    asio::co_spawn(asio::make_strand(workers), index_node_forwarder(std::move(node_rx), run), asio::detached);
    auto request =
        std::make_shared<WalkRequest>(WalkRequest{run, std::move(progress_tx), std::move(node_tx), std::move(held_back)});
    asio::co_spawn(workers, scan_walk_task(state, std::move(request)), asio::detached);
  }

  boost::json::object result;
  result.emplace("accepted", true);
  result.emplace("cached", cached);
  co_return boost::json::value(std::move(result));
}

boost::json::value index_cancel(IndexState& state, std::string_view root) {
  std::vector<std::shared_ptr<ScanRun>> runs;
  {
    auto tokens = state.scan_tokens.lock();
    if (auto it = tokens->find(std::string(root)); it != tokens->end())
      for (auto run = it->second; run; run = run->previous) runs.push_back(run);
  }
  // The entries stay: each walk removes its own when it ends.
  for (const auto& run : runs) run->cancel.cancel();
  return boost::json::object();
}

}  // namespace corvane
