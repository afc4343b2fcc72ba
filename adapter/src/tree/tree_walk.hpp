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
  // From a text walk (`scan_tree_text`): the text in pieces instead, `json` left empty.
  std::vector<SharedText> parts;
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

// A text (compact JSON) in pieces, grown at its end. Pieces of `kPiece` bytes or more are passed on by pointer when
// one text is appended to another; only the short end of a text is copied. So a tree's text, put together from its
// directories' texts level by level, is written once and copied little.
class TextPieces {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;

  void append(std::string_view bytes);
  void append(TextPieces&& other);
  void append(const std::vector<SharedText>& shared);
  // The text's end, to write into in place; `settle` after writing.
  std::string& end() { return end_; }
  void settle();
  // Gives back the end's spare room (a buffer grown by doubling): a finished folder's text may wait long for the
  // folders beside it before its parent takes it.
  void trim();
  std::size_t size() const { return kept_ + end_.size(); }
  std::vector<SharedText> take() &&;

 private:
  void flush();
  void keep(SharedText piece);

  std::vector<SharedText> pieces_;
  std::string end_;
  std::size_t kept_ = 0;
};

// A finished node of a text walk: the node without its children, and when it was listed, the text of its children
// list (between the brackets) with how deeply the node's text nests (a node at depth d: 2d + 1, 2d + 2 with a list).
struct ScannedNode {
  FileNode head;
  bool listed = false;
  TextPieces children;
  std::size_t nesting = 0;
  // The node's whole text when it is already written (a top-level directory that went out on its own).
  std::vector<SharedText> whole;
};

// The node's text: the same bytes as `write_file_node_sorted` of the node with its children.
void write_scanned_node(ScannedNode&& node, TextPieces& out);

// `scan_tree` that writes the tree as it goes instead of keeping it: every directory's children are written when
// they have finished and let go, so the walk holds the tree once, as text. Its text is byte for byte the text of
// `scan_tree`'s tree. The root's finished directories go to the node sender (as pieces; `written` is not used).
boost::asio::awaitable<Result<ScannedNode>> scan_tree_text(std::shared_ptr<ScanContext> context, ScanStep step);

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
