#pragma once
// Provider-independent walks that turn what a provider reports into FileNode trees: one directory
// (`list_children`), a whole tree for indexing (`scan_tree`) and a name search (`search_tree`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "tree/file_node.hpp"
#include "volumes/provider.hpp"
#include "async/semaphore.hpp"

namespace corvane {

inline constexpr std::size_t kWalkPermits = 24;

// The executor under any strands: a walk's children run as tasks of their own on every event-loop thread, and on
// the connection's strand each directory's bookkeeping would wait behind every other's.
boost::asio::any_io_executor walk_executor(boost::asio::any_io_executor executor);
inline constexpr std::uint64_t kUnlimitedDepth = std::numeric_limits<std::uint64_t>::max();

// Progress of one scan, at most one record per 120 ms plus the final one.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::milliseconds(120);

  ProgressThrottle(std::string root, std::optional<Sender<IndexProgress>> sender, Clock::time_point now = Clock::now())
      : root_(std::move(root)), last_sent_(now), sender_(std::move(sender)) {}

  // The caller has already added to the counters.
  void send(std::string current_path, bool done, Clock::time_point now = Clock::now());

  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;

 private:
  std::string root_;
  Clock::time_point last_sent_;
  std::optional<Sender<IndexProgress>> sender_;
};

// A finished directory of a walk written as compact JSON (keys in name order) on the blocking pool, while the walk
// goes on: every top-level one (its `index.node`) and every one that held at least the context's `write_at` nodes
// not yet written. The tree keeps it as a node without children, its text shared by the texts above it; so the
// walk does not hold a whole tree as nodes beside its text, and no text is written twice.
struct WrittenNode {
  std::string path;  // the node's display path
  NodeText text;
};
using WrittenNodePtr = std::shared_ptr<const WrittenNode>;

// The written directories of one walk, by display path.
class WrittenNodes {
 public:
  void add(WrittenNodePtr node);
  // The text of `node` when it was written.
  NodeTextPtr find(const FileNode& node) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, WrittenNodePtr> nodes_;
};

// How many nodes a finished directory holds, not yet written, before it is written as it finishes: a few hundred
// kilobytes of text, so the parts stay few.
inline constexpr std::size_t kWriteAtNodes = 2048;

struct ScanContext {
  std::shared_ptr<std::mutex> throttle_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<ProgressThrottle> throttle;
  std::shared_ptr<AsyncSemaphore> semaphore;
  std::optional<CancelToken> cancel;
  std::optional<Sender<WrittenNodePtr>> node_sender;  // finished top-level directories, as they finish
  // Where the walk keeps the directories it wrote: with it, the walked tree holds them without children, and its
  // text is `write_file_node_sorted` with this as `child_text`.
  std::shared_ptr<WrittenNodes> written;
  std::size_t write_at = kWriteAtNodes;
  ProviderPtr provider;
  std::string prefix;
};

struct ScanStep {
  std::string path;
  std::uint64_t depth = 0;
  std::uint64_t remaining_depth = kUnlimitedDepth;
  std::optional<std::uint64_t> root_dev;
  std::optional<Metadata> metadata;
};

boost::asio::awaitable<Result<std::vector<FileNode>>> list_children(ProviderPtr provider, std::string path,
                                                                    std::string prefix);

boost::asio::awaitable<Result<FileNode>> scan_tree(std::shared_ptr<ScanContext> context, ScanStep step);

struct SearchContext {
  ProviderPtr provider;
  std::string prefix;
  std::string query;
  std::shared_ptr<AsyncSemaphore> semaphore;
  std::optional<CancelToken> cancel;
};

boost::asio::awaitable<Result<std::optional<FileNode>>> search_tree(std::shared_ptr<SearchContext> context,
                                                                    std::string path,
                                                                    std::optional<Metadata> metadata);

// The last component of a relative path; the whole path when it has none (as for "/").
std::string walk_node_name(std::string_view path);

}  // namespace corvane
