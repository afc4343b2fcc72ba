#pragma once
// The read-only browsing methods: fs.list, fs.search, fs.statBatch and git.status. Each resolves paths through
// path resolution and portals and answers a result or a JSON-RPC error; none of them blocks an event-loop thread.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>

#include "tree/file_node.hpp"
#include "base/result.hpp"
#include "api/service_methods.hpp"
#include "volumes/portal.hpp"

namespace corvane {

struct VolumeState;
class MethodRegistry;

namespace methods {

inline constexpr std::chrono::seconds kListDeadline{8};

// A result already written as compact JSON (see JsonRpcResponse::raw_result).
using RawMethodResult = std::expected<std::string, rpc::JsonRpcError>;

// `pinned`: where the call's paths lead, as the gate of a path-scoped session resolved them; the methods then work
// on those places and resolve no path text themselves (see `resolve_followed`).
boost::asio::awaitable<RawMethodResult> fs_list(std::shared_ptr<VolumeState> state, rpc::ListDirParams params,
                                                std::shared_ptr<const PinnedPaths> pinned = nullptr);
boost::asio::awaitable<RawMethodResult> fs_search(std::shared_ptr<VolumeState> state, rpc::FsSearchParams params,
                                                  std::shared_ptr<const PinnedPaths> pinned = nullptr);
boost::asio::awaitable<MethodResult> fs_stat_batch(std::shared_ptr<VolumeState> state, rpc::FsStatBatchParams params,
                                                   std::shared_ptr<const PinnedPaths> pinned = nullptr);
boost::asio::awaitable<MethodResult> git_status(std::shared_ptr<VolumeState> state, rpc::GitStatusParams params);

// One attempt of fs.list: resolve, follow portals, list, all under `deadline`.
// The listing's compact JSON text.
boost::asio::awaitable<Result<std::string>> list_dir_for_rpc(std::shared_ptr<VolumeState> state, std::string path,
                                                             std::chrono::milliseconds deadline,
                                                             std::shared_ptr<const PinnedPaths> pinned = nullptr);
boost::asio::awaitable<StatEntry> stat_for_rpc(std::shared_ptr<VolumeState> state, std::string path,
                                               std::shared_ptr<const PinnedPaths> pinned = nullptr);

// fs.list, fs.search, fs.statBatch, drives.list and git.status.
void register_fs_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes);

}  // namespace methods
}  // namespace corvane
