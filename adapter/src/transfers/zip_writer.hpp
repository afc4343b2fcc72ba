#pragma once
// A streaming ZIP64 writer over zlib that does no I/O: every call appends the bytes it produced to the caller's
// string, and the caller sends them wherever it likes (the archive route writes them into its pipe, which is how the
// walk is slowed down to the client's pace). Memory stays constant per entry: the deflate state plus what one call
// produces. Only the central directory grows, by one record per completed entry.
//
// Records written, and the choices behind them:
// - Local header: version needed 4.5, flags 0x0808 (sizes in a data descriptor, UTF-8 name), deflate, time and date
//   0, CRC and both sizes 0, then a ZIP64 extra field (0x0001) whose uncompressed and compressed sizes are 0 too.
//   That field is what tells a streaming reader (one that never sees the central directory: `bsdtar -xf -` from a
//   pipe, stream-unzip libraries) that the data descriptor after the data carries 8-byte sizes.
// - Data descriptor: signature, CRC-32, then the real compressed and uncompressed sizes, 8 bytes each. No entry
//   size is known in advance, so every entry takes this form; 4-byte sizes would cap entries at 4 GiB and, written
//   as 0xFFFFFFFF markers, leave streaming readers unable to check what they read.
// - Central directory record: made by 0x031E (Unix, 3.0; Unix so that extractors apply the permission bits),
//   needed 4.5, external attributes 0100644 << 16 (a regular file, rw-r--r--); sizes and local-header offset
//   0xFFFFFFFF with the real values in a ZIP64 extra field (0x0001: uncompressed size, compressed size, offset).
// - End: the ZIP64 end record and its locator when there is at least one entry (or when the central directory
//   starts past what 4 bytes hold), then the classic end record. Its fields hold the real values where they fit and
//   0xFFFF / 0xFFFFFFFF where they do not; readers that know ZIP64 follow the locator, and the others still see
//   a consistent count and offset for small archives. An archive without entries is the 22-byte classic record.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class ZipStreamWriter {
 public:
  // `start_offset`: where the first byte this writer produces lies in the archive (0 unless something precedes it).
  explicit ZipStreamWriter(std::uint64_t start_offset = 0);
  ZipStreamWriter(ZipStreamWriter&&) noexcept;
  ZipStreamWriter& operator=(ZipStreamWriter&&) noexcept;
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;
  ~ZipStreamWriter();

  // Opens a streamed entry and appends its local header. The name is stored as given (the caller's UTF-8 text).
  // Throws std::length_error, before anything is appended, for a name longer than a header can say (65,535 bytes).
  void begin_entry(std::string_view name, std::string& out);
  // Compresses `data` into the open entry and appends whatever deflate produced so far (possibly nothing).
  void write(std::string_view data, std::string& out);
  // Appends data of the open entry that was deflated elsewhere (raw deflate at the same level, on another thread):
  // `crc` and `size` are the CRC-32 and length of the input behind `deflated`. Pieces from separate deflate streams
  // join into one valid stream when every piece but the last ends on a byte boundary without the final-block bit
  // (Z_SYNC_FLUSH or Z_FULL_FLUSH) and the last one ends the stream (Z_FINISH); the caller keeps to that, which is
  // why an entry takes either write() or write_deflated(), never both.
  void write_deflated(std::string_view deflated, std::uint32_t crc, std::uint64_t size, std::string& out);
  // Flushes the compressor and appends the data descriptor; the entry then belongs in the central directory.
  void end_entry(std::string& out);
  // Appends the central directory and the end records. An entry still open is dropped: its bytes stay in the
  // stream, but no central-directory record points at them. Nothing may be called afterwards.
  void finish(std::string& out);

  // Position of the next byte in the archive: the start offset plus everything appended so far.
  std::uint64_t bytes_written() const;

  // Calling out of order (write or end_entry without an open entry, begin_entry while one is open, anything after
  // finish) throws std::logic_error: that is a bug in the caller, not bad input.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
