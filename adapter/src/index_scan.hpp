#pragma once
// index.scan and index.cancel: the answer comes at once, the trees follow as notifications on the asking
// connection (the cached tree or a quick one-level listing first, then the full walk with progress and each
// top-level directory as it completes). A completed walk refreshes the index cache; every scan also asks for
// its root to be watched.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "file_node.hpp"
#include "result.hpp"
#include "rpc_params.hpp"
#include "tree_walk.hpp"
#include "ws_session.hpp"

namespace corvane {

struct AppState;

inline constexpr std::chrono::seconds kQuickListingDeadline{8};

// A registered remote mount that serves a root: what the scan retry and the watch need of it.
struct RemoteMountMatch {
  rpc::RemoteProtocol protocol = rpc::RemoteProtocol::sftp;
  std::string endpoint_key;
};

std::optional<RemoteMountMatch> find_remote_mount(const AppState& state, std::string_view root);

// Resolves `root` (portals followed) and walks it. Progress goes to `progress`, each finished top-level
// directory to `nodes` (and to `written`, for the final tree's text); `cancel` stops the walk at the next node. When a portal was followed, the tree's
// root carries the requested root as its path and name.
boost::asio::awaitable<Result<FileNode>> build_scan_tree(std::shared_ptr<AppState> state, std::string root,
                                                         std::uint64_t max_depth,
                                                         std::optional<Sender<IndexProgress>> progress,
                                                         std::optional<CancelToken> cancel,
                                                         std::optional<Sender<WrittenNodePtr>> nodes,
                                                         std::shared_ptr<WrittenNodes> written = nullptr);

// The cache read job on the blocking pool; a job that fails finds nothing.
boost::asio::awaitable<std::optional<FileNode>> await_cache_job(std::string root);

// Everything of index.scan after decoding: gives {accepted, cached}; never fails.
boost::asio::awaitable<boost::json::value> handle_index_scan(std::shared_ptr<AppState> state,
                                                             Sender<WsMessage> outbound, rpc::IndexScanParams params);

// Cancels the running walk stored for the root, if any; gives {}.
boost::json::value index_cancel(AppState& state, const rpc::IndexCancelParams& params);

}  // namespace corvane
