#pragma once
// The index cache: the last complete tree of every scanned root, one pair of files per root in the cache
// directory ("{readable}-{hash}.json" with the tree, "{readable}-{hash}.meta.json" with the root text).
// Everything here blocks on the disk and runs on the blocking pool; nothing is kept in memory between calls.
// Failures are silent by design: a cache that can't be read or written only costs a slower first tree.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/file_node.hpp"

namespace corvane {

// SipHash-1-3 (one compression round, three finalisation rounds) of `data` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// Letters and digits in the Unicode sense (Alphabetic, or a Number category).
bool is_unicode_alphanumeric(char32_t c);

// "{readable}-{hash}": every character of the root that is not alphanumeric becomes one "_", the last 60
// characters of that are kept, and the hash is SipHash-1-3 with zero keys over the root's bytes and 0xFF,
// as 16 lower-case hex digits. The hash keeps apart roots that read the same.
std::string cache_entry_stem(std::string_view root);
std::string cache_entry_name(std::string_view root);  // stem + ".json"
std::string cache_meta_name(std::string_view root);   // stem + ".meta.json"

struct CacheEntry {
  std::string root;
  std::uint64_t size = 0;
  std::optional<std::string> modified;  // whole Unix seconds of the entry file
};

// {modifiedAt?, root, sizeBytes}
boost::json::value cache_entry_to_value(const CacheEntry& entry);

// The same operations against an explicit cache directory (none: there is no cache).
std::optional<FileNode> read_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root);
void write_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root, const FileNode& tree);
// In the order the directory yields its entries; only entries with both files are listed.
std::vector<CacheEntry> list_cache_entries(const std::optional<std::filesystem::path>& dir);
// True when the entry file was removed; the meta file is removed in any case.
bool delete_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root);

// The jobs the methods run on the blocking pool, against the profile's cache directory.
std::optional<FileNode> cache_read_job(std::string root);
void cache_write_job(std::string root, FileNode tree);
std::vector<CacheEntry> cache_list_job();
bool cache_delete_job(std::string root);

}  // namespace corvane
