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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "tree/file_node.hpp"
#include "base/result.hpp"
#include "tree/tree_walk.hpp"
#include "index/index_state.hpp"
#include "json/outbound.hpp"
#include "volumes/portal.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kQuickListingDeadline{8};
// How long a walk waits for the cached tree sent before it to go out.
inline constexpr std::chrono::seconds kCachedTreeHold{5};

// One walk of one root and the connections that hear of it. A root has one walk at a time: an `index.scan` of a
// root whose walk is still to end joins it when it walks to the same depth (the connection hears the rest of its
// progress and directories, and its final tree or error), and otherwise queues a walk of its own that starts once
// that one has ended. `index.cancel` of the root stops its walk and any walk queued before it.
struct ScanRun {
  ScanRun(std::string root, std::uint64_t max_depth, std::shared_ptr<const PinnedPaths> pinned = nullptr)
      : root(std::move(root)), max_depth(max_depth), pinned(std::move(pinned)) {}

  const std::string root;
  const std::uint64_t max_depth;
  // A path-scoped session's walk works on the places its pins hold, not on the root's text: it neither joins
  // another session's walk nor lets one join it.
  const std::shared_ptr<const PinnedPaths> pinned;
  CancelToken cancel;
  // Fires when the walk has ended and its final notification is queued.
  CancelToken finished;
  // The run this one waits for; guarded by the scan table's lock, dropped once that run has ended.
  std::shared_ptr<ScanRun> previous;

  // A connection already listening is not added twice.
  void add_listener(Sender<WsMessage> outbound);
  // A copy to every listener (the texts in `parts` are shared, not copied).
  void send(const WsMessage& message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Sender<WsMessage>> listeners_;
};

// Everything of index.scan after decoding: gives {accepted, cached}; never fails.
// With `pinned` (a path-scoped session's call), the walk and the quick listing work on the place the pins hold for
// the root, and no cached tree is sent: the cache knows the root only by its text, which may have named another
// place when that tree was walked.
boost::asio::awaitable<boost::json::value> handle_index_scan(IndexContext state, Sender<WsMessage> outbound,
                                                             std::string root, std::uint64_t max_depth,
                                                             std::shared_ptr<const PinnedPaths> pinned = nullptr);

// Cancels the walk stored for the root and the walks queued before it, if any; gives {}.
boost::json::value index_cancel(IndexState& state, std::string_view root);

}  // namespace corvane
