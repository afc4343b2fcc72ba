#include "index/index_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>

#include "core/env_profile.hpp"
#include "base/utf8.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

struct AlnumRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_alnum_table.inc"

constexpr std::size_t kReadableChars = 60;
constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kMetaSuffix = ".meta.json";

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

// The next code point of valid UTF-8 (the root came from a JSON text); a stray byte counts as one character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = 0;
  switch (n) {
    case 1: c = b0; break;
    case 2: c = ((b0 & 0x1F) << 6) | cont(1); break;
    case 3: c = ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2); break;
    default: c = ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3); break;
  }
  i += n;
  return c;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
  const std::uint64_t last =
      (static_cast<std::uint64_t>(data.size() & 0xFF) << 56) | load_le(bytes + whole, data.size() - whole);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  auto it = std::upper_bound(std::begin(kAlnumRanges), std::end(kAlnumRanges), c,
                             [](char32_t v, const AlnumRange& r) { return v < r.first; });
  return it != std::begin(kAlnumRanges) && c <= std::prev(it)->last;
}

std::string cache_entry_stem(std::string_view root) {
  // Where each character starts in the readable text, so that the last 60 can be cut afterwards.
  std::string readable;
  readable.reserve(root.size());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < root.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(root, i);
    starts.push_back(readable.size());
    if (is_unicode_alphanumeric(c))
      readable.append(root.substr(at, i - at));
    else
      readable.push_back('_');
  }
  if (starts.size() > kReadableChars) readable.erase(0, starts[starts.size() - kReadableChars]);

  std::string hashed(root);
  hashed.push_back('\xFF');
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, hashed)));
  return readable + "-" + hex;
}

std::string cache_entry_name(std::string_view root) {
  return cache_entry_stem(root) + std::string(kEntrySuffix);
}

std::string cache_meta_name(std::string_view root) {
  return cache_entry_stem(root) + std::string(kMetaSuffix);
}

boost::json::value cache_entry_to_value(const CacheEntry& entry) {
  boost::json::object o;
  o.reserve(3);
  if (entry.modified) o.emplace("modifiedAt", *entry.modified);
  o.emplace("root", entry.root);
  o.emplace("sizeBytes", entry.size);
  return o;
}

std::optional<FileNode> read_cached_tree(const std::optional<fs::path>& dir, std::string_view root) {
  if (!dir) return std::nullopt;
  auto text = file_io::read_file(*dir / cache_entry_name(root));
  if (!text) return std::nullopt;
  auto node = read_file_node(*text);
  if (!node) return std::nullopt;
  return std::move(*node);
}

void write_cached_tree(const std::optional<fs::path>& dir, std::string_view root, const FileNode& tree) {
  if (!dir) return;
  // The cached trees show what the user's folders hold: the folder is for its owner only.
  if (!file_io::create_dirs(*dir, 0700)) return;
  const std::string stem = cache_entry_stem(root);
  std::string text;
  text.reserve(file_node_text_size(tree));
  write_file_node(tree, text);
  // Whole or not at all: two writers of one root each rename a complete file, and a crash leaves at most a stray
  // temporary (its name starts with "." and ends in random digits, so listing never takes it for an entry).
  // The meta file is written even when the entry could not be: it names the root, nothing more.
  (void)file_io::write_file_atomic(*dir / (stem + std::string(kEntrySuffix)), text, 0600);
  (void)file_io::write_file_atomic(*dir / (stem + std::string(kMetaSuffix)), root, 0600);
}

std::vector<CacheEntry> list_cache_entries(const std::optional<fs::path>& dir) {
  std::vector<CacheEntry> out;
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kMetaSuffix) || !utf8::is_valid(name)) continue;
    auto root = file_io::read_file(it->path());
    if (!root || !utf8::is_valid(*root)) continue;
    const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
    struct stat st {};
    if (::stat((*dir / (stem + std::string(kEntrySuffix))).c_str(), &st) != 0) continue;
    CacheEntry entry;
    entry.root = std::move(*root);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) entry.modified = std::to_string(st.st_mtim.tv_sec);
    out.push_back(std::move(entry));
  }
  return out;
}

bool delete_cached_tree(const std::optional<fs::path>& dir, std::string_view root) {
  if (!dir) return false;
  const std::string stem = cache_entry_stem(root);
  const bool deleted = ::unlink((*dir / (stem + std::string(kEntrySuffix))).c_str()) == 0;
  ::unlink((*dir / (stem + std::string(kMetaSuffix))).c_str());
  return deleted;
}

std::optional<FileNode> cache_read_job(std::string root) {
  return read_cached_tree(env::index_cache_dir(), root);
}

void cache_write_job(std::string root, FileNode tree) {
  write_cached_tree(env::index_cache_dir(), root, tree);
}

std::vector<CacheEntry> cache_list_job() {
  return list_cache_entries(env::index_cache_dir());
}

bool cache_delete_job(std::string root) {
  return delete_cached_tree(env::index_cache_dir(), root);
}

}  // namespace corvane
