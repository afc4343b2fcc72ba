#pragma once
// The tree records that cross the API and the index cache. Paths and names are held as the provider gave
// them (bytes); the JSON writer replaces invalid UTF-8 when the text goes out.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

// An object with its keys in name order (results and notification params).
boost::json::value file_node_to_value(const FileNode& node);
// Appends the node as compact JSON with its keys in name order: the same text as writing file_node_to_value, without
// building the values (a listing of a hundred thousand entries).
void write_file_node_sorted(const FileNode& node, std::string& out);
// Appends the node as compact JSON in declared key order (the cache's direct writer).
void write_file_node(const FileNode& node, std::string& out);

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
