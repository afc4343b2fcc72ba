/*
 * Writes, reads and builds fixture files with the standard library. write_file makes the parent
 * folders and throws on failure, while read_file gives nothing for a path it cannot open.
 * make_tree creates entries under a root, and distinct_bytes repeats one pseudo-random MiB block,
 * stamping each copy with its index.
 */
#include "kit/files.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is closed before the check, so a failure while flushing the last bytes also throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_tree(const fs::path& root, const std::vector<TreeEntry>& entries) {
  fs::create_directories(root);
  for (const auto& e : entries) {
    const fs::path at = root / e.path;
    switch (e.kind) {
      // Each kind creates its own parent folders, which is why the entries may come in any order.
      // A link's target is stored as given, not resolved, and may point nowhere.
      case TreeEntry::Kind::File: write_file(at, e.bytes); break;
      case TreeEntry::Kind::Folder: fs::create_directories(at); break;
      case TreeEntry::Kind::Link:
        fs::create_directories(at.parent_path());
        fs::create_symlink(e.bytes, at);
        break;
    }
  }
}

std::string distinct_bytes(std::size_t size) {
  std::string block(1 << 20, '\0');
  // A fixed seed: the same bytes on every run.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) {
    std::string piece = block;
    // The first eight bytes of each copy become its index i, in native byte order, so each MiB
    // differs from the next. The last copy is cut to the bytes still wanted.
    std::memcpy(piece.data(), &i, sizeof i);
    s.append(piece, 0, std::min(piece.size(), size - s.size()));
  }
  return s;
}

}  // namespace corvane::testing
