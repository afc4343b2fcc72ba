// The index cache's tree file: the input is the file's bytes, read as the cache reads a cached tree. A tree it
// accepts is no deeper than the nesting limit allows and reads back the same from the text the cache writes for
// it. The bytes are also taken as a root, whose cache file name must be one safe file name component.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "base/utf8.hpp"
#include "index/index_cache.hpp"
#include "tree/file_node.hpp"

namespace {

using namespace corvane;

// A node at depth d is the (2d + 1)-th object; its children list the (2d + 2)-th.
constexpr std::size_t kMaxNodeDepth = (kFileNodeMaxNesting - 1) / 2;

bool same_tree(const FileNode& a, const FileNode& b, std::size_t depth, std::size_t& max_depth) {
  if (depth > max_depth) max_depth = depth;
  if (a.path != b.path || a.name != b.name || a.volume_id != b.volume_id || a.modified != b.modified ||
      a.size != b.size || a.kind != b.kind || a.children.has_value() != b.children.has_value())
    return false;
  if (!a.children) return true;
  if (a.children->size() != b.children->size()) return false;
  for (std::size_t i = 0; i < a.children->size(); ++i)
    if (!same_tree((*a.children)[i], (*b.children)[i], depth + 1, max_depth)) return false;
  return true;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto node = read_file_node(bytes);
  if (!node) {
    FUZZ_CHECK(!node.error().empty());
  } else {
    std::string text;
    write_file_node(*node, text);
    auto again = read_file_node(text);
    FUZZ_CHECK(again.has_value());
    std::size_t depth = 0;
    FUZZ_CHECK(same_tree(*node, *again, 0, depth));
    FUZZ_CHECK(depth <= kMaxNodeDepth);
    // What the listing answers is the same tree in another key order.
    std::string sorted;
    write_file_node_sorted(*node, sorted);
    auto from_sorted = read_file_node(sorted);
    FUZZ_CHECK(from_sorted.has_value());
    FUZZ_CHECK(same_tree(*node, *from_sorted, 0, depth));
  }

  // Roots arrive as JSON texts, so only valid UTF-8 is ever a root.
  if (utf8::is_valid(bytes)) {
    const std::string stem = cache_entry_stem(bytes);
    FUZZ_CHECK(stem.size() >= 17 && stem[stem.size() - 17] == '-');
    for (std::size_t i = stem.size() - 16; i < stem.size(); ++i) FUZZ_CHECK(is_hex_digit(stem[i]));
    FUZZ_CHECK(stem.find('/') == std::string::npos && stem.find('\0') == std::string::npos);
    FUZZ_CHECK(stem.front() != '.');
    FUZZ_CHECK(utf8::is_valid(stem));
    FUZZ_CHECK(cache_entry_stem(bytes) == stem);
  }
  return 0;
}
