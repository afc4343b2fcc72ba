/*
 * Serializes FileNode trees and two status records into JSON, either as Boost.JSON values or by
 * appending text to a string. node_value and write_file_node_sorted emit the same keys in
 * alphabetical order, write_file_node emits them in a fixed path-first order, and every node
 * serializer recurses into children. file_node_to_value gives a non-empty tree one monotonic arena
 * shared by the whole result.
 */
#include "file_node.hpp"

#include <boost/json.hpp>

#include "json_strict.hpp"

namespace corvane {

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::file: return "file";
    case FileKind::directory: return "directory";
    case FileKind::symlink: return "symlink";
  }
  // Reached only for values outside the three enumerators, which the switch does not cover.
  return "file";
}

namespace {

boost::json::value node_value(const FileNode& node, const boost::json::storage_ptr& sp) {
  boost::json::object o(sp);
  // Seven is the most keys a node can have. Every nested object and array uses sp, so a whole tree
  // lands in one arena when one is given.
  o.reserve(7);
  // Inserted in name order, so the object is already sorted.
  if (node.children) {
    boost::json::array children(sp);
    children.reserve(node.children->size());
    for (const auto& child : *node.children) children.push_back(node_value(child, sp));
    // A present but empty children list still emits "children":[], while an absent one omits the
    // key.
    o.emplace("children", std::move(children));
  }
  o.emplace("kind", file_kind_name(node.kind));
  if (node.modified) o.emplace("modifiedAt", *node.modified);
  o.emplace("name", node.name);
  o.emplace("path", node.path);
  o.emplace("sizeBytes", node.size);
  if (node.volume_id) o.emplace("volumeId", *node.volume_id);
  return o;
}

}  // namespace

boost::json::value file_node_to_value(const FileNode& node) {
  // A tree (a big listing, a search's answer) can hold hundreds of thousands of nodes of several small
  // allocations each; in one arena they cost a few large allocations, and freeing the answer is one release.
  // Moving or copying the value (or a part of it) keeps the arena alive; nothing adds to it after this.
  if (node.children && !node.children->empty())
    return node_value(node, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  // A leaf, or a node with an empty children list, uses the default storage passed as {}.
  return node_value(node, {});
}

// Hand-written counterpart of node_value with the same key order and the same optional keys.
// Children end with "]," because kind always follows; every later key writes its own leading
// comma. The size is a bare decimal, while the time and ids are escaped strings.
void write_file_node_sorted(const FileNode& node, std::string& out) {
  out += '{';
  if (node.children) {
    out += "\"children\":[";
    bool first = true;
    for (const auto& child : *node.children) {
      if (!first) out += ',';
      first = false;
      write_file_node_sorted(child, out);
    }
    out += "],";
  }
  out += "\"kind\":\"";
  out += file_kind_name(node.kind);
  out += '"';
  if (node.modified) {
    out += ",\"modifiedAt\":";
    json::write_string(*node.modified, out);
  }
  out += ",\"name\":";
  json::write_string(node.name, out);
  out += ",\"path\":";
  json::write_string(node.path, out);
  out += ",\"sizeBytes\":";
  out += std::to_string(node.size);
  if (node.volume_id) {
    out += ",\"volumeId\":";
    json::write_string(*node.volume_id, out);
  }
  out += '}';
}

// Same fields as write_file_node_sorted, ordered path, name, kind, sizeBytes, volumeId,
// modifiedAt, children. Path always comes first, so every later key starts with a comma: a bare
// file gives {"path":…,"name":…,"kind":"file","sizeBytes":0}.
void write_file_node(const FileNode& node, std::string& out) {
  out += "{\"path\":";
  json::write_string(node.path, out);
  out += ",\"name\":";
  json::write_string(node.name, out);
  out += ",\"kind\":\"";
  out += file_kind_name(node.kind);
  out += "\",\"sizeBytes\":";
  out += std::to_string(node.size);
  if (node.volume_id) {
    out += ",\"volumeId\":";
    json::write_string(*node.volume_id, out);
  }
  if (node.modified) {
    out += ",\"modifiedAt\":";
    json::write_string(*node.modified, out);
  }
  if (node.children) {
    out += ",\"children\":[";
    bool first = true;
    for (const auto& child : *node.children) {
      if (!first) out += ',';
      first = false;
      write_file_node(child, out);
    }
    out += ']';
  }
  out += '}';
}

// Unlike a FileNode, modifiedAt is always present and null when unknown. Keys go in alphabetical
// order, like the sorted node form.
boost::json::value stat_entry_to_value(const StatEntry& entry) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("exists", entry.exists);
  o.emplace("isDir", entry.is_dir);
  if (entry.modified)
    o.emplace("modifiedAt", *entry.modified);
  else
    o.emplace("modifiedAt", nullptr);
  o.emplace("path", entry.path);
  o.emplace("sizeBytes", entry.size);
  return o;
}

// All five keys are always present, inserted in alphabetical order like the other records.
boost::json::value index_progress_to_value(const IndexProgress& p) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("bytesScanned", p.bytes_scanned);
  o.emplace("currentPath", p.current_path);
  o.emplace("done", p.done);
  o.emplace("filesScanned", p.files_scanned);
  o.emplace("root", p.root);
  return o;
}

}  // namespace corvane
