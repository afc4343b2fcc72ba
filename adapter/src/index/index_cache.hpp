#pragma once
// The index cache: the last complete tree of every scanned root, one pair of files per root in the cache
// directory ("{readable}-{hash}.json" with the tree, "{readable}-{hash}.meta.json" with the root text).
// Everything here blocks on the disk and runs on the blocking pool; nothing is kept in memory between calls.
// Failures are silent by design: a cache that can't be read or written only costs a slower first tree.
//
// The entry file holds the tree in the very form `tree.index` carries it (compact JSON, keys in name order) behind
// one header line, "corvane-index 2 {length} {crc32} {nesting}\n": the length and CRC-32 (8 lower-case hex digits)
// of the text after the line, and how deeply its objects and arrays nest. A cached tree of a hundred megabytes then
// goes out as the bytes it is, checked but never parsed or written again. A file whose length or checksum does not
// match (a torn or damaged write) or that nests deeper than the tree reader takes is no cached tree. A file of the
// earlier form, the bare tree in declared key order, is still read (parsed and written in name order).

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// How deeply the objects and arrays of the tree's text nest: a node at depth d is the (2d + 1)-th, its children list
// the (2d + 2)-th.
std::size_t file_node_nesting(const FileNode& tree);

// The header line of an entry whose text is `parts` one after the other.
std::string cache_entry_header(std::span<const SharedText> parts, std::size_t nesting);

// The same operations against an explicit cache directory (none: there is no cache).
// The cached tree's text as `tree.index` carries it, checked against its header; null when there is none.
SharedText read_cached_text(const std::optional<std::filesystem::path>& dir, std::string_view root);
// Writes the entry from the tree's text in parts (keys in name order, as `tree.index` carries it).
void write_cached_text(const std::optional<std::filesystem::path>& dir, std::string_view root,
                       std::span<const SharedText> parts, std::size_t nesting);
// The same from one text that the caller keeps alive while it is written.
void write_cached_text(const std::optional<std::filesystem::path>& dir, std::string_view root, std::string_view text,
                       std::size_t nesting);
std::optional<FileNode> read_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root);
void write_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root, const FileNode& tree);
// In the order the directory yields its entries; only entries with both files are listed.
std::vector<CacheEntry> list_cache_entries(const std::optional<std::filesystem::path>& dir);
// True when the entry file was removed; the meta file is removed in any case.
bool delete_cached_tree(const std::optional<std::filesystem::path>& dir, std::string_view root);

// The jobs the methods run on the blocking pool, against the profile's cache directory.
std::optional<FileNode> cache_read_job(std::string root);
void cache_write_job(std::string root, FileNode tree);
SharedText cache_text_read_job(std::string root);
void cache_text_write_job(std::string root, std::vector<SharedText> parts, std::size_t nesting);
// The entry from the `length` bytes at `at` of `owner` (a tree's text inside the tree.index that carries it).
void cache_text_write_job(std::string root, SharedText owner, std::size_t at, std::size_t length, std::size_t nesting);
std::vector<CacheEntry> cache_list_job();
bool cache_delete_job(std::string root);

}  // namespace corvane
