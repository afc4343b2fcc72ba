#include "tree/file_node.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <boost/json/basic_parser_impl.hpp>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "json/json_strict.hpp"

namespace corvane {

FileNode leaf_node(std::string path, std::string name, FileKind kind, std::uint64_t size,
                   std::optional<std::string> modified) {
  FileNode node;
  node.path = std::move(path);
  node.name = std::move(name);
  node.kind = kind;
  node.size = size;
  node.modified = std::move(modified);
  return node;
}

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::file: return "file";
    case FileKind::directory: return "directory";
    case FileKind::symlink: return "symlink";
  }
  return "file";
}

namespace {

// A path that is not valid UTF-8 goes out in its bytes-path form (base/path_text.hpp), which names its bytes; as
// text with U+FFFD in it, it would name no file, or another one.
void write_path(std::string_view path, std::string& out) {
  if (utf8::is_valid(path))
    json::write_string(path, out);
  else
    json::write_string(bytes_path_text(path), out);
}

boost::json::value node_value(const FileNode& node, const boost::json::storage_ptr& sp) {
  boost::json::object o(sp);
  o.reserve(7);
  // Inserted in name order, so the object is already sorted.
  if (node.children) {
    boost::json::array children(sp);
    children.reserve(node.children->size());
    for (const auto& child : *node.children) children.push_back(node_value(child, sp));
    o.emplace("children", std::move(children));
  }
  o.emplace("kind", file_kind_name(node.kind));
  if (node.modified) o.emplace("modifiedAt", *node.modified);
  o.emplace("name", node.name);
  o.emplace("path", path_for_text(node.path));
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
  return node_value(node, {});
}

namespace {

// About the size of a tree's text (exact but for escapes), so that its buffer is allocated once: a tree's text
// can be a hundred MB, and growing it by doubling copied it over and over and touched every new page again.
std::size_t text_size(const FileNode& node) {
  std::size_t size = 96 + node.path.size() + node.name.size();
  if (node.modified) size += 16 + node.modified->size();
  if (node.volume_id) size += 16 + node.volume_id->size();
  if (node.children)
    for (const auto& child : *node.children) size += text_size(child);
  return size;
}

// Where a tree's text is cut around texts written before: the text so far becomes a part, the written parts follow,
// and writing goes on in a fresh buffer.
struct Cuts {
  const ChildText* child_text;
  std::vector<SharedText>* parts;
  std::size_t budget;  // about what is left to write here, so that each buffer is allocated once
  std::size_t nesting = 0;
};

// A buffer reserved for the rest of the budget that turned out to hold much less is copied into one of its size:
// a tree's text is kept for as long as the tree is, in hundreds of parts.
SharedText finished_part(std::string&& text) {
  if (text.capacity() > text.size() + text.size() / 4 + 4096) text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

void write_members_after_children(const FileNode& node, std::string& out);

void write_node_sorted(const FileNode& node, std::string& out, Cuts* cuts = nullptr, std::size_t depth = 0) {
  out += '{';
  if (node.children) {
    if (cuts) cuts->nesting = std::max(cuts->nesting, 2 * depth + 2);
    out += "\"children\":[";
    bool first = true;
    for (const auto& child : *node.children) {
      if (!first) out += ',';
      first = false;
      NodeTextPtr written;
      if (cuts && !child.children && child.kind == FileKind::directory) written = (*cuts->child_text)(child);
      if (!written) {
        write_node_sorted(child, out, cuts, depth + 1);
        continue;
      }
      cuts->nesting = std::max(cuts->nesting, 2 * (depth + 1) + written->nesting);
      const std::size_t used = std::min(out.size(), cuts->budget);
      if (!out.empty()) cuts->parts->push_back(finished_part(std::move(out)));
      cuts->parts->insert(cuts->parts->end(), written->parts.begin(), written->parts.end());
      cuts->budget -= used;
      out = std::string();
      out.reserve(cuts->budget);
    }
    out += "],";
  } else if (cuts) {
    cuts->nesting = std::max(cuts->nesting, 2 * depth + 1);
  }
  write_members_after_children(node, out);
}

void write_members_after_children(const FileNode& node, std::string& out) {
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
  write_path(node.path, out);
  out += ",\"sizeBytes\":";
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, node.size).ptr;
  out.append(digits, end);
  if (node.volume_id) {
    out += ",\"volumeId\":";
    json::write_string(*node.volume_id, out);
  }
  out += '}';
}

}  // namespace

std::size_t file_node_text_size(const FileNode& node) {
  return text_size(node);
}

void write_file_node_sorted(const FileNode& node, std::string& out) {
  if (node.children) out.reserve(out.size() + text_size(node));
  write_node_sorted(node, out);
}

void write_file_node(const FileNode& node, std::string& out) {
  out += "{\"path\":";
  write_path(node.path, out);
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

namespace {

// Builds nodes as the parser goes, so no intermediate JSON tree ever exists. A value under an unknown key
// is walked through (it must still be valid JSON) and dropped.
class FileNodeHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  FileNode root;
  std::string error;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code& ec) {
    if (!done_) return fail(ec, "missing value");
    return true;
  }

  bool on_object_begin(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (stack_.empty()) {
      if (done_) return fail(ec, "trailing value");
      stack_.push_back(Frame{Frame::object, &root, nullptr});
      return true;
    }
    Frame& top = stack_.back();
    if (top.type == Frame::list_of_nodes) {
      top.list->emplace_back();
      stack_.push_back(Frame{Frame::object, &top.list->back(), nullptr});
      return true;
    }
    if (pending_ == Field::unknown) return ++skip_depth_, true;
    return fail(ec, "invalid type: map");
  }

  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame& top = stack_.back();
    for (Field required : {Field::path, Field::name, Field::kind, Field::size})
      if (!(top.seen & bit(required))) return fail(ec, "missing field");
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool on_array_begin(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (stack_.empty() || stack_.back().type == Frame::list_of_nodes) return fail(ec, "invalid type: sequence");
    if (pending_ == Field::unknown) return ++skip_depth_, true;
    if (pending_ != Field::children) return fail(ec, "invalid type: sequence");
    FileNode* node = stack_.back().node;
    node->children.emplace();
    stack_.push_back(Frame{Frame::list_of_nodes, nullptr, &*node->children});
    return true;
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    stack_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_depth_ == 0) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    text_.append(s.data(), s.size());
    pending_ = field_of(text_);
    text_.clear();
    if (pending_ == Field::unknown) return true;
    Frame& top = stack_.back();
    if (top.seen & bit(pending_)) return fail(ec, "duplicate field");
    top.seen |= bit(pending_);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_depth_ == 0) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (!scalar_allowed()) return fail(ec, "invalid type: string");
    text_.append(s.data(), s.size());
    FileNode& node = *stack_.back().node;
    switch (pending_) {
      case Field::path: node.path = std::move(text_); break;
      case Field::name: node.name = std::move(text_); break;
      case Field::volume_id: node.volume_id = std::move(text_); break;
      case Field::modified: node.modified = std::move(text_); break;
      case Field::kind:
        if (text_ == "file")
          node.kind = FileKind::file;
        else if (text_ == "directory")
          node.kind = FileKind::directory;
        else if (text_ == "symlink")
          node.kind = FileKind::symlink;
        else
          return fail(ec, "unknown variant");
        break;
      case Field::unknown: break;
      default: return fail(ec, "invalid type: string");
    }
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }

  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (i < 0) return number(ec, std::nullopt);
    return number(ec, static_cast<std::uint64_t>(i));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return number(ec, u);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return number(ec, std::nullopt);
  }

  bool on_bool(bool, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (!scalar_allowed() || pending_ != Field::unknown) return fail(ec, "invalid type: boolean");
    return true;
  }

  bool on_null(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (!scalar_allowed()) return fail(ec, "invalid type: null");
    FileNode& node = *stack_.back().node;
    switch (pending_) {
      case Field::volume_id: node.volume_id.reset(); return true;
      case Field::modified: node.modified.reset(); return true;
      case Field::children: node.children.reset(); return true;
      case Field::unknown: return true;
      default: return fail(ec, "invalid type: null");
    }
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Field : unsigned { path, name, kind, size, volume_id, modified, children, unknown };

  struct Frame {
    enum Type { object, list_of_nodes } type;
    FileNode* node;               // the node whose members come next (node frames)
    std::vector<FileNode>* list;  // the list whose elements come next (children frames)
    unsigned seen = 0;            // known keys met so far, against repeats and for the required ones
  };

  static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }

  static Field field_of(std::string_view key) {
    if (key == "path") return Field::path;
    if (key == "name") return Field::name;
    if (key == "kind") return Field::kind;
    if (key == "sizeBytes") return Field::size;
    if (key == "volumeId") return Field::volume_id;
    if (key == "modifiedAt") return Field::modified;
    if (key == "children") return Field::children;
    return Field::unknown;
  }

  // A scalar may only be a member's value: not the whole document, not an element of a children list.
  bool scalar_allowed() const { return !stack_.empty() && stack_.back().type == Frame::object; }

  bool number(boost::system::error_code& ec, std::optional<std::uint64_t> value) {
    if (!scalar_allowed()) return fail(ec, "invalid type: number");
    if (pending_ == Field::unknown) return true;
    if (pending_ != Field::size || !value) return fail(ec, "invalid type: number");
    stack_.back().node->size = *value;
    return true;
  }

  bool fail(boost::system::error_code& ec, const char* what) {
    error = what;
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  // Pointers into the lists stay valid: a list only grows between its elements, while no frame above it
  // points into it.
  std::vector<Frame> stack_;
  std::string text_;
  Field pending_ = Field::unknown;
  std::size_t skip_depth_ = 0;
  bool done_ = false;
};

}  // namespace

std::expected<FileNode, std::string> read_file_node(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kFileNodeMaxNesting;
  boost::json::basic_parser<FileNodeHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!parser.handler().error.empty()) return std::unexpected(parser.handler().error);
    return std::unexpected(ec.message());
  }
  if (used != text.size()) return std::unexpected("trailing characters");
  return std::move(parser.handler().root);
}

namespace {

void write_scan_result_head(bool from_cache, bool provisional, std::string& out) {
  out += "{\"fromCache\":";
  out += from_cache ? "true" : "false";
  out += ",\"provisional\":";
  out += provisional ? "true" : "false";
  out += ",\"tree\":";
}

}  // namespace

void write_scan_result(const FileNode& tree, bool from_cache, bool provisional, std::string& out) {
  write_scan_result_head(from_cache, provisional, out);
  out.reserve(out.size() + text_size(tree) + 2);
  write_node_sorted(tree, out);
  out += '}';
}

NodeText write_file_node_sorted(const FileNode& tree, const ChildText& child_text) {
  NodeText text;
  Cuts cuts{&child_text, &text.parts, text_size(tree)};
  std::string out;
  out.reserve(cuts.budget);
  write_node_sorted(tree, out, &cuts);
  if (!out.empty()) text.parts.push_back(finished_part(std::move(out)));
  text.nesting = cuts.nesting;
  return text;
}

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
