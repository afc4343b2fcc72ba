#pragma once
// The read-only browsing methods: fs.list, fs.search, fs.statBatch and git.status. Each resolves paths through
// path resolution and portals and answers a result or a JSON-RPC error; none of them blocks an event-loop thread.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>

#include "file_node.hpp"
#include "result.hpp"
#include "service_methods.hpp"

namespace corvane {

struct AppState;

namespace methods {

inline constexpr std::chrono::seconds kListDeadline{8};

// A result already written as compact JSON (see JsonRpcResponse::raw_result).
using RawMethodResult = std::expected<std::string, rpc::JsonRpcError>;

boost::asio::awaitable<RawMethodResult> fs_list(std::shared_ptr<AppState> state, rpc::ListDirParams params);
boost::asio::awaitable<RawMethodResult> fs_search(std::shared_ptr<AppState> state, rpc::FsSearchParams params);
boost::asio::awaitable<MethodResult> fs_stat_batch(std::shared_ptr<AppState> state, rpc::FsStatBatchParams params);
boost::asio::awaitable<MethodResult> git_status(std::shared_ptr<AppState> state, rpc::GitStatusParams params);

// One attempt of fs.list: resolve, follow portals, list, all under `deadline`.
// The listing's compact JSON text.
boost::asio::awaitable<Result<std::string>> list_dir_for_rpc(std::shared_ptr<AppState> state, std::string path,
                                                             std::chrono::milliseconds deadline);
boost::asio::awaitable<StatEntry> stat_for_rpc(std::shared_ptr<AppState> state, std::string path);

}  // namespace methods
}  // namespace corvane
