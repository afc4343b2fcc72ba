#pragma once
// A small synchronous ZIP reader for the archive view: the central directory (ZIP64 included) and single-entry
// extraction of stored and deflated entries. Archives come from anywhere, so every offset and length is checked
// against the file, and extraction keeps memory bounded whatever the archive claims. Call it from the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/fd.hpp"

namespace corvane {

// Extraction holds a whole entry in memory; anything declaring more is refused rather than trusted.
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

class ZipReader {
 public:
  // Opens the file without blocking on special files (a FIFO named x.zip must not hang) and reads the entry list.
  static Result<ZipReader> open(const std::string& path);

  ZipReader(ZipReader&& other) noexcept = default;
  ZipReader& operator=(ZipReader&& other) noexcept = default;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // In central directory order, duplicates included.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's whole uncompressed content, CRC-checked. `entry` must be one of this reader's entries.
  Result<std::string> extract(const ZipEntry& entry) const;

 private:
  ZipReader(UniqueFd fd, std::uint64_t file_size) : fd_(std::move(fd)), file_size_(file_size) {}
  Result<void> read_central_directory();

  UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
};

// Fails (kind InvalidInput) when the entry's name is not valid UTF-8.
Result<void> require_utf8_name(const ZipEntry& entry);

// MS-DOS date and time read as UTC, in seconds since the Unix epoch. Out-of-range fields (month 0, day 31 of a short
// month, hour 24...) carry over into the next unit the way timegm does; the result may in principle precede the
// epoch, so the caller decides what to do with negative values.
std::int64_t dos_datetime_to_unix(std::uint16_t dos_date, std::uint16_t dos_time);

}  // namespace corvane
