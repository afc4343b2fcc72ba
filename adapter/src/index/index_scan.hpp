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

#include "async/channel.hpp"
#include "tree/file_node.hpp"
#include "base/result.hpp"
#include "tree/tree_walk.hpp"
#include "index/index_state.hpp"
#include "json/outbound.hpp"
#include "volumes/portal.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kQuickListingDeadline{8};

// Everything of index.scan after decoding: gives {accepted, cached}; never fails.
// With `pinned` (a path-scoped session's call), the walk and the quick listing work on the place the pins hold for
// the root, and no cached tree is sent: the cache knows the root only by its text, which may have named another
// place when that tree was walked.
boost::asio::awaitable<boost::json::value> handle_index_scan(IndexContext state, Sender<WsMessage> outbound,
                                                             std::string root, std::uint64_t max_depth,
                                                             std::shared_ptr<const PinnedPaths> pinned = nullptr);

// Cancels the running walk stored for the root, if any; gives {}.
boost::json::value index_cancel(IndexState& state, std::string_view root);

}  // namespace corvane
