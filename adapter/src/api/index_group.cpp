// index.scan, index.cancel and the index cache's methods.

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "api/method_groups.hpp"
#include "api/method_replies.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "index/index_cache.hpp"
#include "index/index_scan.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/ws_session.hpp"
#include "volumes/path_resolution.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using methods::one_path;
using Session = std::shared_ptr<SessionContext>;

// The cache jobs fail only when the pool could not run them; that is the one failure the client hears of.
asio::awaitable<rpc::JsonRpcResponse> cache_list() {
  // The pool job's entries are turned into {"entries":[…]}, one value per cache entry.
  auto job = [] { return cache_list_job(); };
  // Any std::exception raised while awaiting the job or building the answer becomes a
  // kOperationFailed reply carrying what().
  try {
    auto entries = co_await run_blocking(blocking_pool(), std::move(job));
    boost::json::array list;
    list.reserve(entries.size());
    for (const auto& e : entries) list.push_back(cache_entry_to_value(e));
    boost::json::object o;
    o["entries"] = std::move(list);
    co_return reply(std::move(o));
  } catch (const std::exception& e) {
    co_return reply_error(rpc::kOperationFailed, e.what());
  }
}

asio::awaitable<rpc::JsonRpcResponse> cache_delete(std::string root) {
  auto job = [root = std::move(root)] { return cache_delete_job(root); };
  try {
    // The answer is {"deleted":…}, carrying the job's boolean as it returned it.
    const bool deleted = co_await run_blocking(blocking_pool(), std::move(job));
    boost::json::object o;
    o["deleted"] = deleted;
    co_return reply(std::move(o));
  } catch (const std::exception& e) {
    co_return reply_error(rpc::kOperationFailed, e.what());
  }
}

asio::awaitable<rpc::JsonRpcResponse> index_scan_call(IndexContext index, rpc::IndexScanParams p,
                                                      std::shared_ptr<SessionContext> session) {
  // WebDAV and SMB roots are refused before a scan is handed off.
  if (is_webdav_or_smb_path(p.root))
    co_return reply_error(rpc::kNotAvailableHere,
                          "Remote scanning for WebDAV/SMB isn't implemented in this build yet — see adapter/src/drives");
  // The session's outbound channel and pinned places go with the scan, so its messages reach this
  // connection and a scoped session's root is used as pinned.
  auto accepted =
      co_await handle_index_scan(std::move(index), session->outbound, std::move(p.root), p.max_depth, session->pinned);
  co_return reply(std::move(accepted));
}

}  // namespace

// index.scan and index.cancel need "index" and name their root to the path scope. cache.list is
// whole_adapter.
void register_index_methods(MethodRegistry& registry, IndexContext index) {
  registry.add<rpc::IndexScanParams>(
      "index.scan", {.permission = "index"},
      [index](rpc::IndexScanParams p, Session session) { return index_scan_call(index, std::move(p), std::move(session)); },
      [](const rpc::IndexScanParams& p) { return one_path(p.root); });
  // A scan's root names it: cancelling one outside the scope is refused like starting it.
  registry.add<rpc::IndexCancelParams>(
      "index.cancel", {.permission = "index"},
      [state = index.index](rpc::IndexCancelParams p, Session) { return reply(index_cancel(*state, p.root)); },
      [](const rpc::IndexCancelParams& p) { return one_path(p.root); });
  registry.add_plain("cache.list", {.permission = "browse", .whole_adapter = true},
                     [](Session) { return cache_list(); });
  // cache.delete is registered with default options and no path function, so its root is not named
  // to the path scope.
  registry.add<rpc::CacheDeleteParams>("cache.delete", {}, [](rpc::CacheDeleteParams p, Session) {
    return cache_delete(std::move(p.root));
  });
}

}  // namespace corvane
