#pragma once
// Building one scan tree: resolve the root, follow portals, walk it. The index.scan walk and a watch's
// rescan both build through here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "base/result.hpp"
#include "json/shared_records.hpp"
#include "tree/file_node.hpp"
#include "tree/tree_walk.hpp"
#include "volumes/portal.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// Resolves `root` (portals followed) and walks it. Progress goes to `progress`, each finished top-level
// directory to `nodes` (and to `written`, for the final tree's text); `cancel` stops the walk at the next node. When a portal was followed, the tree's
// root carries the requested root as its path and name. With `pinned`, the root is where the pins say it leads
// (see `resolve_followed`).
boost::asio::awaitable<Result<FileNode>> build_scan_tree(std::shared_ptr<VolumeState> state, std::string root,
                                                         std::uint64_t max_depth,
                                                         std::optional<Sender<IndexProgress>> progress,
                                                         std::optional<CancelToken> cancel,
                                                         std::optional<Sender<WrittenNodePtr>> nodes,
                                                         std::shared_ptr<WrittenNodes> written = nullptr,
                                                         std::shared_ptr<const PinnedPaths> pinned = nullptr);

// A walked tree as text: compact JSON with keys in name order (the `tree` of `tree.index`), in parts, and how deeply
// its objects and arrays nest.
struct ScanText {
  std::vector<SharedText> parts;
  std::size_t nesting = 0;
};

// The cache read job on the blocking pool; a job that fails finds nothing.
boost::asio::awaitable<std::optional<FileNode>> await_cache_job(std::string root);
// The cached tree's text as `tree.index` carries it, read on the blocking pool; null when there is none.
boost::asio::awaitable<SharedText> await_cached_text(std::string root);

}  // namespace corvane
