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

// A finished top-level directory of a walk, written once as compact JSON (keys in name order) on the blocking
// pool. The text serves both its `index.node` notification and the final tree's, so a tree of hundreds of
// thousands of nodes is written once, while the walk goes on, instead of twice after it.
struct WrittenNode {
  std::string path;  // the node's display path
  std::string json;
};
using WrittenNodePtr = std::shared_ptr<const WrittenNode>;

// The written top-level directories of one walk, by display path.
class WrittenNodes {
 public:
  void add(WrittenNodePtr node);
  // The text of the tree's direct child `child`, when it was written.
  SharedText find(const FileNode& child) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, WrittenNodePtr> nodes_;
};

struct ScanContext {
  std::shared_ptr<std::mutex> throttle_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<ProgressThrottle> throttle;
  std::shared_ptr<AsyncSemaphore> semaphore;
  std::optional<CancelToken> cancel;
  std::optional<Sender<WrittenNodePtr>> node_sender;  // finished top-level directories, as they finish
  std::shared_ptr<WrittenNodes> written;              // where the walk keeps them for the final tree's text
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
