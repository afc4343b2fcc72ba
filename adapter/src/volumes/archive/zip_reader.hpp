#pragma once
// A small synchronous ZIP reader for the archive view: the central directory (ZIP64 included) and single entries of
// stored and deflated data, streamed in order (`ZipEntryStream`) or extracted whole. Archives come from anywhere, so
// every offset and length is checked against the file, and memory stays bounded whatever the archive claims. Call it
// from the blocking pool.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvane {

// Extraction holds a whole entry in memory; anything declaring more is refused rather than trusted. A stream has no
// such limit.
inline constexpr std::uint64_t kMaxZipEntrySize = 256ull * 1024 * 1024;

struct ZipEntry {
  std::string name;  // raw bytes as stored; not necessarily UTF-8
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool is_encrypted() const { return (flags & 1u) != 0; }
};

// What tells one version of an archive file from another: the same path rewritten gets a different stamp.
struct ZipFileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  auto operator<=>(const ZipFileStamp&) const = default;
};

// One entry's uncompressed bytes, front to back, with bounded memory (the inflate window and one input buffer). The
// sizes and CRC-32 of the central directory are checked as the data goes by: the bytes that complete the entry are
// handed out only once the end of its data, its size and its CRC agree, so a damaged entry fails on its last read
// instead of ending quietly. Not for concurrent use; it keeps the archive's descriptor open while it lives.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  // The next bytes, at most `max` (> 0); empty once the whole entry was read.
  Result<std::string> read(std::size_t max);
  // Passes over up to `count` bytes without handing them out and says how many it passed (fewer only at the end).
  // A stored entry is not read for that, so its CRC is then left unchecked; a deflated one is inflated and checked.
  Result<std::uint64_t> skip(std::uint64_t count);
  // Bytes not yet read or passed over.
  std::uint64_t remaining() const;

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  // Opens the file without blocking on special files (a FIFO named x.zip must not hang) and reads the entry list.
  static Result<ZipReader> open(const std::string& path);
  // Opens and stamps the file, a regular file, without reading anything of it yet; read_directory() follows.
  static Result<ZipReader> open_file(const std::string& path);
  // Past `max_entries` entries, or `max_name_bytes` of their names together, the directory is refused (kind
  // InvalidInput, "zip archive too large to browse: ...") as soon as that is known, holding no more than that.
  Result<void> read_directory(std::uint64_t max_entries = UINT64_MAX, std::uint64_t max_name_bytes = UINT64_MAX);

  const ZipFileStamp& stamp() const { return stamp_; }

  ZipReader(ZipReader&& other) noexcept = default;
  ZipReader& operator=(ZipReader&& other) noexcept = default;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // In central directory order, duplicates included.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's whole uncompressed content, CRC-checked. `entry` must be one of this reader's entries, or a copy of
  // one taken from an earlier reader of the same stamp (the name only serves the messages).
  Result<std::string> extract(const ZipEntry& entry) const;
  // A stream over the entry's content, under the same conditions; no size limit.
  Result<ZipEntryStream> open_entry(const ZipEntry& entry) const;

 private:
  ZipReader(std::shared_ptr<const UniqueFd> fd, std::uint64_t file_size) : fd_(std::move(fd)), file_size_(file_size) {}
  Result<void> read_central_directory(std::uint64_t max_entries, std::uint64_t max_name_bytes);

  // Shared with the streams opened from this reader, which may outlive it.
  std::shared_ptr<const UniqueFd> fd_;
  std::uint64_t file_size_ = 0;
  ZipFileStamp stamp_;
  std::vector<ZipEntry> entries_;
};

// Fails (kind InvalidInput) when the entry's name is not valid UTF-8.
Result<void> require_utf8_name(const ZipEntry& entry);

// MS-DOS date and time read as UTC, in seconds since the Unix epoch. Out-of-range fields (month 0, day 31 of a short
// month, hour 24...) carry over into the next unit the way timegm does; the result may in principle precede the
// epoch, so the caller decides what to do with negative values.
std::int64_t dos_datetime_to_unix(std::uint16_t dos_date, std::uint16_t dos_time);

}  // namespace corvane
