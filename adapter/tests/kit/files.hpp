#pragma once
// Fixture files: whole files written and read back as bytes, small trees described as data, and filler bytes that
// differ everywhere. No Asio, no test framework: benchmarks use these as the tests do.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// Writes `bytes` as the whole content of `path`, making its missing parent folders first. Throws
// std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`; empty when it cannot be opened (a file that is gone reads as nothing, as
// the tests that look for an empty or missing log expect).
std::string read_file(const std::filesystem::path& path);

// One entry of a tree described as data; paths are relative to the tree's root and use "/".
struct TreeEntry {
  enum class Kind { File, Folder, Link };
  Kind kind = Kind::File;
  std::string path;
  std::string bytes;  // a file's content, or a link's target

  static TreeEntry file(std::string path, std::string bytes) { return {Kind::File, std::move(path), std::move(bytes)}; }
  static TreeEntry folder(std::string path) { return {Kind::Folder, std::move(path), {}}; }
  static TreeEntry link(std::string path, std::string target) {
    return {Kind::Link, std::move(path), std::move(target)};
  }
};

// Makes every entry below `root` (made too), parents first whatever the order given. Throws std::runtime_error.
void make_tree(const std::filesystem::path& root, const std::vector<TreeEntry>& entries);

// `size` bytes of xorshift output in which every MiB differs (its first bytes carry its index), made quickly even
// in a sanitizer build; no run of zeros for a file system or a compressor to shortcut.
std::string distinct_bytes(std::size_t size);

}  // namespace corvane::testing
