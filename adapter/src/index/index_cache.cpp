/*
 * Stores one cached tree per root on disk and reads it back. A root's text becomes a stem: its
 * readable tail plus a SipHash-1-3 hex. The stem names an entry file and a meta file. Writers
 * build a header line with the length, CRC-32 and nesting of the text parts, then hand the header
 * and the parts to an atomic write. Readers parse that header, check the size, the nesting limit
 * and the CRC, then return the text, or parse the bare tree of the earlier form. Listing walks the
 * meta files and stats each one's entry file; the job functions bind each operation to
 * `env::index_cache_dir()`.
 */
#include "index/index_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "core/env_profile.hpp"
#include "base/utf8.hpp"
#include "base/fd.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// An inclusive range of code points; `is_unicode_alphanumeric` binary-searches `kAlnumRanges` by
// `first`, so the table must be sorted by `first` with ranges that do not overlap.
struct AlnumRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_alnum_table.inc"

// Counted in code points, not bytes: a root of 70 characters keeps its last 60, whatever their
// UTF-8 length.
constexpr std::size_t kReadableChars = 60;
constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kMetaSuffix = ".meta.json";
// Ends in a space so that `take(rest, kEntryVersion)` can follow it directly.
constexpr std::string_view kEntryMagic = "corvane-index ";
// With a 32-bit CRC the longest header line is 16 + 20 + 1 + 8 + 1 + 20 + 1 = 67 bytes, inside
// `kHeaderMax`.
constexpr std::string_view kEntryVersion = "2";
// "corvane-index 2 " and three numbers of at most 20 digits each.
constexpr std::size_t kHeaderMax = 96;

// Callers pass 13, 16, 17, 21 or 32.
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// The four 64-bit SipHash lanes; `round` is one SipRound, and `compress` absorbs one 8-byte word
// with a single round, the "1" of SipHash-1-3.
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

// Little-endian over `n` bytes (0 to 8); `n` of 0 gives 0, as for an input whose length is a
// multiple of 8. Bytes 01 02 give 0x0201.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

// The next code point of valid UTF-8 (the root came from a JSON text); a stray byte counts as one character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // The sequence length comes from the lead byte alone; a continuation byte (0x80 to 0xBF) in lead
  // position counts as one character.
  std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text also falls back to one byte, so `cont` never reads
  // past `s`.
  if (i + n > s.size()) n = 1;
  char32_t c = 0;
  switch (n) {
    case 1: c = b0; break;
    // For "é", C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b0 & 0x1F) << 6) | cont(1); break;
    case 3: c = ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2); break;
    default: c = ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3); break;
  }
  i += n;
  return c;
}

// Feeding back the previous result continues the CRC, so the CRC of parts taken in order equals
// the CRC of their concatenation; `entry_header` relies on this and `load_entry` checks the joined
// text against it.
std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// Loops over short reads and retries on EINTR; end of file before `size` bytes (a read of 0) or
// any other error returns false.
bool read_exactly(int fd, char* out, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// A text of many megabytes asks for huge pages. Faulting its memory in page by page cost more than reading the file
// (measured on a virtual machine: 0.9 s of faults against 0.5 s of reading for 250 MB); the faults then come one per
// 2 MiB. Only the whole huge pages inside the text's own memory are advised.
void advise_huge_pages(char* at, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // Texts under 8 MiB are left alone.
  if (size < 4 * kHuge) return;
  // `begin` rounds up and `end` rounds down to a 2 MiB boundary. A 9 MiB text that starts 1 MiB
  // past a boundary gets the 8 MiB from 2 to 10 MiB advised. The `madvise` result is ignored
  // because it is only advice.
  const auto begin = (reinterpret_cast<std::uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `size` bytes at `at`, read into a text that is not zero-filled first: the read overwrites all of it.
std::optional<std::string> read_text_at(int fd, std::size_t size, off_t at) {
  std::string text;
  bool whole = false;
  // When the read fails the callback returns 0, so the string keeps no unread bytes and the caller
  // gets nullopt.
  text.resize_and_overwrite(size, [&](char* out, std::size_t n) {
    advise_huge_pages(out, n);
    whole = read_exactly(fd, out, n, at);
    return whole ? n : 0;
  });
  if (!whole) return std::nullopt;
  return text;
}

// Takes an unsigned number in `base` from the front and advances past it; no digits at the front,
// or a value too large for 64 bits, fails.
bool take_number(std::string_view& text, std::uint64_t& out, int base = 10) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
  if (ec != std::errc() || ptr == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return true;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// What an entry file holds: the checked text of the current form, or the whole file of the earlier one.
struct EntryText {
  std::string text;
  bool earlier_form = false;
};

// Returns the checked text of a current-form file, the whole file of the earlier form, or nullopt
// on any mismatch or I/O error.
std::optional<EntryText> load_entry(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // At most `kHeaderMax` bytes, so a file shorter than that is read whole and still parsed as a
  // header.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kHeaderMax)), '\0');
  if (!read_exactly(fd.get(), head.data(), head.size(), 0)) return std::nullopt;
  if (!head.starts_with(kEntryMagic)) {
    // The earlier form: the bare tree. Anything else fails the tree reader later.
    auto whole = file_io::read_all(fd.get());
    if (!whole) return std::nullopt;
    return EntryText{std::move(*whole), true};
  }
  std::string_view rest(head);
  rest.remove_prefix(kEntryMagic.size());
  std::uint64_t length = 0, crc = 0, nesting = 0;
  // Another version of the form is not guessed at: the next completed walk replaces it.
  if (!take(rest, kEntryVersion) || !take(rest, " ") || !take_number(rest, length) || !take(rest, " ") ||
      !take_number(rest, crc, 16) || !take(rest, " ") || !take_number(rest, nesting) ||
      !take(rest, "\n"))
    return std::nullopt;
  // The bytes the header line took. "corvane-index 2 5 0123abcd 3\n" is 29 bytes, so the file must
  // be exactly 34 bytes long.
  const std::uint64_t header_size = head.size() - rest.size();
  // A torn write, or bytes added after it.
  if (length > file_size || file_size - length != header_size) return std::nullopt;
  // Rejected before the text is read, so an over-deep entry costs no large read.
  if (nesting > kFileNodeMaxNesting) return std::nullopt;
  auto text = read_text_at(fd.get(), static_cast<std::size_t>(length), static_cast<off_t>(header_size));
  if (!text || crc_of(0, *text) != crc) return std::nullopt;
  return EntryText{std::move(*text), false};
}

// A leaf at depth d adds only its object, 2d + 1; a node with a children list, even an empty one,
// reaches at least that list's 2d + 2. A root with one leaf child gives max(2, 3) = 3.
std::size_t nesting_below(const FileNode& node, std::size_t depth) {
  if (!node.children) return 2 * depth + 1;
  std::size_t deepest = 2 * depth + 2;
  for (const auto& child : *node.children) deepest = std::max(deepest, nesting_below(child, depth + 1));
  return deepest;
}

}  // namespace

// The key XORs into the standard SipHash initial lanes. Whole 8-byte words are compressed, then a
// last word holding the tail bytes and the low byte of the length in its top byte. An 11-byte
// input gives one full word, then a word of 3 tail bytes with 0x0B on top.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
  const std::uint64_t last =
      (static_cast<std::uint64_t>(data.size() & 0xFF) << 56) | load_le(bytes + whole, data.size() - whole);
  s.compress(last);
  // Finalisation: XOR 0xFF into `v2`, run three rounds, then fold the four lanes.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Finds the first range starting above `c`; `c` is alphanumeric only if the range before it
  // reaches `c`.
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
    // The byte offset where each character's output begins in `readable`; the offsets differ from
    // the root's because a replaced character takes one byte.
    starts.push_back(readable.size());
    if (is_unicode_alphanumeric(c))
      readable.append(root.substr(at, i - at));
    else
      readable.push_back('_');
  }
  // Drops everything before the 60th-to-last character: with 70 characters, the output of the
  // first 10 goes.
  if (starts.size() > kReadableChars) readable.erase(0, starts[starts.size() - kReadableChars]);

  std::string hashed(root);
  hashed.push_back('\xFF');
  // Sixteen zero-padded hex digits plus the terminator.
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

// `modifiedAt` is left out when the entry has no time.
boost::json::value cache_entry_to_value(const CacheEntry& entry) {
  boost::json::object o;
  o.reserve(3);
  if (entry.modified) o.emplace("modifiedAt", *entry.modified);
  o.emplace("root", entry.root);
  o.emplace("sizeBytes", entry.size);
  return o;
}

std::size_t file_node_nesting(const FileNode& tree) {
  return nesting_below(tree, 0);
}

namespace {

// Sums the lengths and chains the CRC over `parts` in order, so the header matches the text that
// follows it in the file.
std::string entry_header(std::span<const std::string_view> parts, std::size_t nesting) {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  for (const std::string_view part : parts) {
    length += part.size();
    crc = crc_of(crc, part);
  }
  char line[kHeaderMax];
  std::snprintf(line, sizeof line, "%s%s %llu %08x %llu\n", kEntryMagic.data(), kEntryVersion.data(),
                static_cast<unsigned long long>(length), static_cast<unsigned>(crc),
                static_cast<unsigned long long>(nesting));
  return line;
}

// The views point into the shared strings and stay valid only while `parts` holds them.
std::vector<std::string_view> views_of(std::span<const SharedText> parts) {
  std::vector<std::string_view> views;
  views.reserve(parts.size());
  for (const auto& part : parts) views.emplace_back(*part);
  return views;
}

void write_entry(const std::optional<fs::path>& dir, std::string_view root, std::span<const std::string_view> parts,
                 std::size_t nesting) {
  // With no directory nothing is written; a failure to create the directory likewise drops the
  // write.
  if (!dir) return;
  // The cached trees show what the user's folders hold: the folder is for its owner only.
  if (!file_io::create_dirs(*dir, 0700)) return;
  const std::string stem = cache_entry_stem(root);
  const std::string header = entry_header(parts, nesting);
  // The header and parts go to the writer as separate views, so a large text is never copied into
  // one string to be written.
  std::vector<std::string_view> bytes;
  bytes.reserve(parts.size() + 1);
  bytes.push_back(header);
  bytes.insert(bytes.end(), parts.begin(), parts.end());
  // Whole or not at all: two writers of one root each rename a complete file, and a crash leaves at most a stray
  // temporary (its name starts with "." and ends in random digits, so listing never takes it for an entry).
  // The meta file is written even when the entry could not be: it names the root, nothing more.
  (void)file_io::write_file_atomic(*dir / (stem + std::string(kEntrySuffix)), std::span<const std::string_view>(bytes),
                                   0600);
  (void)file_io::write_file_atomic(*dir / (stem + std::string(kMetaSuffix)), root, 0600);
}

}  // namespace

std::string cache_entry_header(std::span<const SharedText> parts, std::size_t nesting) {
  return entry_header(views_of(parts), nesting);
}

SharedText read_cached_text(const std::optional<fs::path>& dir, std::string_view root) {
  if (!dir) return nullptr;
  auto entry = load_entry(*dir / cache_entry_name(root));
  if (!entry) return nullptr;
  // The earlier form is parsed and written again in name order, so callers always get the same
  // shape of text; the file on disk is left as it was.
  if (entry->earlier_form) {
    auto node = read_file_node(entry->text);
    if (!node) return nullptr;
    std::string text;
    write_file_node_sorted(*node, text);
    return std::make_shared<const std::string>(std::move(text));
  }
  return std::make_shared<const std::string>(std::move(entry->text));
}

std::optional<FileNode> read_cached_tree(const std::optional<fs::path>& dir, std::string_view root) {
  if (!dir) return std::nullopt;
  auto entry = load_entry(*dir / cache_entry_name(root));
  if (!entry) return std::nullopt;
  // Both forms parse the same way: the text after the header, or the whole earlier file, is the
  // tree.
  auto node = read_file_node(entry->text);
  if (!node) return std::nullopt;
  return std::move(*node);
}

void write_cached_text(const std::optional<fs::path>& dir, std::string_view root, std::span<const SharedText> parts,
                       std::size_t nesting) {
  if (!dir) return;
  write_entry(dir, root, views_of(parts), nesting);
}

void write_cached_text(const std::optional<fs::path>& dir, std::string_view root, std::string_view text,
                       std::size_t nesting) {
  // A one-element array of views; `text` must outlive the call.
  const std::string_view parts[] = {text};
  write_entry(dir, root, parts, nesting);
}

void write_cached_tree(const std::optional<fs::path>& dir, std::string_view root, const FileNode& tree) {
  if (!dir) return;
  std::string text;
  // Serialised in name order, with its nesting measured from the tree rather than the text.
  write_file_node_sorted(tree, text);
  const SharedText parts[] = {std::make_shared<const std::string>(std::move(text))};
  write_cached_text(dir, root, parts, file_node_nesting(tree));
}

std::vector<CacheEntry> list_cache_entries(const std::optional<fs::path>& dir) {
  std::vector<CacheEntry> out;
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  // An iteration error ends the listing with what was gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only meta files are taken, since entry file names end in ".json" too.
    if (!name.ends_with(kMetaSuffix) || !utf8::is_valid(name)) continue;
    auto root = file_io::read_file(it->path());
    if (!root || !utf8::is_valid(*root)) continue;
    const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
    struct stat st {};
    // A meta file whose entry file is missing is skipped; the entry file gives the size and time.
    if (::stat((*dir / (stem + std::string(kEntrySuffix))).c_str(), &st) != 0) continue;
    CacheEntry entry;
    entry.root = std::move(*root);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    // A time before the Unix epoch leaves `modified` empty.
    if (st.st_mtim.tv_sec >= 0) entry.modified = std::to_string(st.st_mtim.tv_sec);
    out.push_back(std::move(entry));
  }
  return out;
}

bool delete_cached_tree(const std::optional<fs::path>& dir, std::string_view root) {
  if (!dir) return false;
  const std::string stem = cache_entry_stem(root);
  // The meta file's unlink result is ignored, so the return value reports only the entry file.
  const bool deleted = ::unlink((*dir / (stem + std::string(kEntrySuffix))).c_str()) == 0;
  ::unlink((*dir / (stem + std::string(kMetaSuffix))).c_str());
  return deleted;
}

// Every job reads the profile's cache directory afresh on each call.
std::optional<FileNode> cache_read_job(std::string root) {
  return read_cached_tree(env::index_cache_dir(), root);
}

void cache_write_job(std::string root, FileNode tree) {
  write_cached_tree(env::index_cache_dir(), root, tree);
}

SharedText cache_text_read_job(std::string root) {
  return read_cached_text(env::index_cache_dir(), root);
}

void cache_text_write_job(std::string root, std::vector<SharedText> parts, std::size_t nesting) {
  write_cached_text(env::index_cache_dir(), root, parts, nesting);
}

void cache_text_write_job(std::string root, SharedText owner, std::size_t at, std::size_t length, std::size_t nesting) {
  // `owner` keeps the text alive while the slice from `at` to `at + length` is written.
  write_cached_text(env::index_cache_dir(), root, std::string_view(*owner).substr(at, length), nesting);
}

std::vector<CacheEntry> cache_list_job() {
  return list_cache_entries(env::index_cache_dir());
}

bool cache_delete_job(std::string root) {
  return delete_cached_tree(env::index_cache_dir(), root);
}

}  // namespace corvane
