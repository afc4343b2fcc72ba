#pragma once
// The tree records that cross the API and the index cache. Paths and names are held as the provider gave
// them (bytes); the JSON writer replaces invalid UTF-8 when the text goes out.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class FileKind { file, directory, symlink };

std::string_view file_kind_name(FileKind kind);

struct FileNode {
  std::string path;
  std::string name;
  std::optional<std::string> volume_id;
  std::optional<std::string> modified;
  std::optional<std::vector<FileNode>> children;
  std::uint64_t size = 0;
  FileKind kind = FileKind::file;
};

// A node without children: a file, a link, or a folder not walked into.
FileNode leaf_node(std::string path, std::string name, FileKind kind, std::uint64_t size,
                   std::optional<std::string> modified);

// An object with its keys in name order (results and notification params).
boost::json::value file_node_to_value(const FileNode& node);
// Appends the node as compact JSON with its keys in name order: the same text as writing file_node_to_value, without
// building the values (a listing of a hundred thousand entries).
void write_file_node_sorted(const FileNode& node, std::string& out);
// About the length of the node's compact JSON (exact but for escapes): what to reserve before writing a big tree.
std::size_t file_node_text_size(const FileNode& node);
// Appends the node as compact JSON in declared key order (the cache's direct writer).
void write_file_node(const FileNode& node, std::string& out);

// At most this many objects and arrays inside one another: a node at depth d is the (2d + 1)-th and its
// children list the (2d + 2)-th, so a children list at depth 63 or deeper makes a text unreadable.
inline constexpr std::size_t kFileNodeMaxNesting = 127;

// Reads one node (the cache file) from a whole text: white space may surround it and nothing else. `path`,
// `name`, `kind` and `sizeBytes` are required; `volumeId`, `modifiedAt` and `children` may be missing or
// null (both absent); other keys are ignored, a repeated known key is an error. Streams straight into the
// nodes: a cached tree can hold hundreds of thousands of them.
std::expected<FileNode, std::string> read_file_node(std::string_view text);

// Appends the params of `tree.index` as compact JSON, keys in name order, written straight from the tree: a whole
// home folder's tree is hundreds of thousands of nodes, and a tree of values beside it cost several times its size.
void write_scan_result(const FileNode& tree, bool from_cache, bool provisional, std::string& out);
// A node's text already written (keys in name order, as `write_file_node_sorted` writes it) in parts that are shared
// rather than copied, and how deeply its objects and arrays nest (1 for a node without children).
using SharedText = std::shared_ptr<const std::string>;
struct NodeText {
  std::vector<SharedText> parts;
  std::size_t nesting = 1;
};
using NodeTextPtr = std::shared_ptr<const NodeText>;
// The text of a folder below the tree that was written already and stands in the tree without its children; null
// for a node to write here. Asked only of folders without children.
using ChildText = std::function<NodeTextPtr(const FileNode& node)>;
// The tree's own text in parts, the folders `child_text` knows (at any depth) taken as written: their parts are
// shared, the text around them is written in parts of its own.
NodeText write_file_node_sorted(const FileNode& tree, const ChildText& child_text);

struct StatEntry {
  std::string path;
  bool exists = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
};

boost::json::value stat_entry_to_value(const StatEntry& entry);

struct IndexProgress {
  std::string root;
  std::string current_path;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
  bool done = false;
};

boost::json::value index_progress_to_value(const IndexProgress& progress);

}  // namespace corvane
