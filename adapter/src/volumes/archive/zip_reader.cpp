/*
 * Reads ZIP archives through pread on one descriptor. find_end_record finds the end record, and
 * its ZIP64 form, in the file's tail. read_central_directory walks the central directory through a
 * buffered Window into ZipEntry values. open_entry turns one entry into a ZipEntryStream whose
 * State copies or inflates its bytes and checks size and CRC at the end; extract drains such a
 * stream into a string. open_file must run before read_directory. Each offset taken from the
 * archive is compared with the fstat size before it is used.
 */
#include "volumes/archive/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace corvane {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

// Fixed part of each record, before its variable-length name, extra field and comment.
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndSize = 56;
// The end record followed by the longest comment it can announce.
constexpr std::uint64_t kEndSearchSize = kEndSize + 0xFFFF;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Unit for directory reads, input refills, CRC updates and z_stream avail_out, whose uInt fields
// must not be handed larger values.
constexpr std::size_t kChunk = 64 * 1024;

// ZIP stores integers little-endian; these assemble them byte by byte, so neither the host's byte
// order nor the pointer's alignment matters.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

IoError not_a_zip() {
  return {ErrorKind::InvalidInput, "not a zip archive"};
}
IoError damaged(std::string_view what) {
  std::string msg = "damaged zip archive: ";
  msg += what;
  return {ErrorKind::InvalidInput, std::move(msg)};
}
// Names may be any bytes; a message is text.
std::string shown(const ZipEntry& entry) {
  return utf8::lossy(entry.name);
}

// Loops because pread may return fewer bytes than asked, and retries after EINTR. The off_t check
// keeps a 64-bit offset read from the archive from turning negative in the cast.
Result<void> pread_exact(int fd, char* out, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(damaged("offset out of range"));
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // The size came from fstat; running short means the file shrank underneath us.
    if (n == 0) return std::unexpected(damaged("unexpected end of file"));
    out += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t len) {
  std::string buf(len, '\0');
  if (auto r = pread_exact(fd, buf.data(), len, offset); !r) return std::unexpected(std::move(r.error()));
  return buf;
}

// Buffered access to the central directory, so that thousands of entries cost a few reads rather than two each.
class Window {
 public:
  // end is where the central directory ends; a read is never extended past it, so the buffer stays
  // inside bytes already checked against the file.
  Window(int fd, std::uint64_t end) : fd_(fd), end_(end) {}

  // [offset, offset + len) must already be known to lie before `end`.
  Result<const unsigned char*> at(std::uint64_t offset, std::size_t len) {
    // Served from the buffer when the whole range lies inside it; the subtractions are ordered so
    // that none can wrap.
    if (offset >= start_ && offset - start_ <= buf_.size() && len <= buf_.size() - (offset - start_))
      return bytes(buf_) + (offset - start_);
    // Otherwise reads afresh from offset: kChunk, or more if one record needs it, but never past
    // end. For example, a header 100 bytes before end reads just those 100 bytes. A pointer handed
    // out earlier is invalid after such a refill, because buf_ is resized.
    std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(len, kChunk), end_ - offset);
    buf_.resize(static_cast<std::size_t>(want));
    if (auto r = pread_exact(fd_, buf_.data(), buf_.size(), offset); !r) {
      buf_.clear();
      return std::unexpected(std::move(r.error()));
    }
    start_ = offset;
    return bytes(buf_);
  }

 private:
  int fd_;
  std::uint64_t end_;
  std::uint64_t start_ = 0;
  std::string buf_;
};

// Where and how large the central directory is, taken from the plain end record or from its ZIP64
// form.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_limit = 0;  // where the central directory must end at the latest
};

// Fields that are all ones in the fixed header are in the ZIP64 extra field instead, in this order.
Result<void> apply_zip64_extra(ZipEntry& entry, const unsigned char* extra, std::size_t len, bool need_usize,
                               bool need_csize, bool need_offset) {
  // When no fixed field was saturated, the extra field is not parsed at all.
  if (!need_usize && !need_csize && !need_offset) return {};
  std::size_t pos = 0;
  // Walks the extra field as blocks, each with a 2-byte id and a 2-byte size; pos never exceeds
  // len, so len - pos cannot wrap.
  while (len - pos >= 4) {
    std::uint16_t id = le16(extra + pos);
    std::size_t size = le16(extra + pos + 2);
    pos += 4;
    if (size > len - pos) break;  // padding or junk after the real blocks; what we need was not found
    if (id == kZip64ExtraId) {
      const unsigned char* p = extra + pos;
      std::size_t left = size;
      auto take = [&](std::uint64_t& field) {
        if (left < 8) return false;
        field = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      // Only the saturated fields are present, in this order, so each take runs only for a flagged
      // field. With only the offset flagged, the first 8 bytes are the offset.
      if ((need_usize && !take(entry.uncompressed_size)) || (need_csize && !take(entry.compressed_size)) ||
          (need_offset && !take(entry.local_header_offset)))
        return std::unexpected(damaged("ZIP64 extra field is too short"));
      return {};
    }
    pos += size;
  }
  // A field was saturated but no ZIP64 block was found to supply it.
  return std::unexpected(damaged("ZIP64 extra field is missing"));
}

Result<EndRecord> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::unexpected(not_a_zip());
  // The last 22 + 65535 bytes at most cover every place where the end record can start.
  const std::uint64_t tail_len = std::min(file_size, kEndSearchSize);
  const std::uint64_t tail_start = file_size - tail_len;
  auto tail = read_at(fd, tail_start, static_cast<std::size_t>(tail_len));
  if (!tail) return std::unexpected(std::move(tail.error()));
  const unsigned char* t = bytes(*tail);

  // A comment may itself contain the signature, so prefer the record whose comment ends exactly at the end of the
  // file; failing that, the last record whose comment fits (some tools append bytes after the archive).
  std::optional<std::uint64_t> exact, fitting;
  // Scans backwards from the last position where a whole 22-byte record fits. For example, in a
  // 100-byte file with no comment, i starts at 78, and 78 + 22 + 0 = 100 ends exactly.
  for (std::uint64_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (le32(t + i) != kEndSig) continue;
    std::uint64_t end = i + kEndSize + le16(t + i + 20);
    if (end == tail_len) {
      exact = i;
      break;
    }
    // Only the first fitting candidate met, the one nearest the end, is kept.
    if (end < tail_len && !fitting) fitting = i;
  }
  if (!exact && !fitting) return std::unexpected(not_a_zip());
  const std::uint64_t rel = exact ? *exact : *fitting;
  const unsigned char* e = t + rel;
  const std::uint64_t end_pos = tail_start + rel;

  EndRecord rec;
  std::uint32_t disk = le16(e + 4), cd_disk = le16(e + 6);
  rec.entries = le16(e + 10);
  rec.cd_size = le32(e + 12);
  rec.cd_offset = le32(e + 16);
  // Without ZIP64, the central directory must end no later than where the end record starts.
  rec.cd_limit = end_pos;

  // A ZIP64 locator, when present, sits right before the end record, and its values replace the
  // 16- and 32-bit ones.
  if (end_pos >= kZip64LocatorSize) {
    auto loc = read_at(fd, end_pos - kZip64LocatorSize, kZip64LocatorSize);
    if (!loc) return std::unexpected(std::move(loc.error()));
    const unsigned char* l = bytes(*loc);
    if (le32(l) == kZip64LocatorSig) {
      std::uint32_t z64_disk = le32(l + 4);
      std::uint64_t z64_offset = le64(l + 8);
      std::uint32_t total_disks = le32(l + 16);
      if (z64_disk != 0 || total_disks > 1)
        return std::unexpected(IoError{ErrorKind::Unsupported, "multi-disk zip archives are not supported"});
      const std::uint64_t loc_pos = end_pos - kZip64LocatorSize;
      // The ZIP64 end record must lie wholly before the locator; the check is written so that it
      // cannot underflow.
      if (loc_pos < kZip64EndSize || z64_offset > loc_pos - kZip64EndSize)
        return std::unexpected(damaged("ZIP64 end record lies outside the file"));
      auto z = read_at(fd, z64_offset, kZip64EndSize);
      if (!z) return std::unexpected(std::move(z.error()));
      const unsigned char* zp = bytes(*z);
      // The record's stated size excludes its first 12 bytes, so a complete record declares at
      // least 56 - 12 = 44.
      if (le32(zp) != kZip64EndSig || le64(zp + 4) < kZip64EndSize - 12)
        return std::unexpected(damaged("bad ZIP64 end record"));
      disk = le32(zp + 16);
      cd_disk = le32(zp + 20);
      rec.entries = le64(zp + 32);
      rec.cd_size = le64(zp + 40);
      rec.cd_offset = le64(zp + 48);
      // With ZIP64, the central directory must end before the ZIP64 end record.
      rec.cd_limit = z64_offset;
    }
  }
  if (disk != 0 || cd_disk != 0)
    return std::unexpected(IoError{ErrorKind::Unsupported, "multi-disk zip archives are not supported"});
  // Compared by subtraction, so cd_offset + cd_size cannot overflow here or later.
  if (rec.cd_offset > rec.cd_limit || rec.cd_size > rec.cd_limit - rec.cd_offset)
    return std::unexpected(damaged("central directory lies outside the file"));
  // Every entry needs at least a 46-byte header, so the loop count and the reserve are bounded by
  // the directory's real size.
  if (rec.entries > rec.cd_size / kCentralHeaderSize)
    return std::unexpected(damaged("more entries than the central directory can hold"));
  return rec;
}

}  // namespace

Result<ZipReader> ZipReader::open_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing for regular files.
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Only a regular file has an st_size that offsets can be checked against; FIFOs, devices and
  // directories stop here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{ErrorKind::InvalidInput, "not a regular file"});
  ZipReader reader(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  // Device, inode, size and nanosecond mtime taken together change when the file is replaced or
  // rewritten.
  reader.stamp_ = ZipFileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  return reader;
}

// Clears first so that a repeated call starts fresh. On failure the vector is replaced by an empty
// one, which releases whatever partial list was gathered.
Result<void> ZipReader::read_directory(std::uint64_t max_entries, std::uint64_t max_name_bytes) {
  entries_.clear();
  auto read = read_central_directory(max_entries, max_name_bytes);
  if (!read) entries_ = {};
  return read;
}

Result<ZipReader> ZipReader::open(const std::string& path) {
  auto reader = open_file(path);
  if (!reader) return reader;
  if (auto r = reader->read_directory(); !r) return std::unexpected(std::move(r.error()));
  return reader;
}

Result<void> ZipReader::read_central_directory(std::uint64_t max_entries, std::uint64_t max_name_bytes) {
  auto end = find_end_record(fd_->get(), file_size_);
  if (!end) return std::unexpected(std::move(end.error()));
  // Refused on the end record's count alone, before any entry is read.
  if (end->entries > max_entries)
    return std::unexpected(IoError{ErrorKind::InvalidInput, "zip archive too large to browse: more than " +
                                                                std::to_string(max_entries) + " entries"});
  std::uint64_t name_bytes = 0;

  // Cannot overflow, because find_end_record ensured cd_offset + cd_size <= cd_limit.
  const std::uint64_t cd_end = end->cd_offset + end->cd_size;
  Window window(fd_->get(), cd_end);
  // The count is already bounded by the directory's size, but a bogus one should not reserve much up front.
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end->entries, 4096)));
  std::uint64_t pos = end->cd_offset;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    // Each record's fixed and variable parts are checked against cd_end before the Window reads
    // them, as the Window requires.
    if (cd_end - pos < kCentralHeaderSize) return std::unexpected(damaged("central directory is truncated"));
    auto fixed = window.at(pos, kCentralHeaderSize);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    const unsigned char* h = *fixed;
    if (le32(h) != kCentralHeaderSig) return std::unexpected(damaged("bad central directory entry"));

    ZipEntry entry;
    entry.flags = le16(h + 8);
    entry.method = le16(h + 10);
    entry.dos_time = le16(h + 12);
    entry.dos_date = le16(h + 14);
    entry.crc32 = le32(h + 16);
    // Kept as read, so that the all-ones markers can be recognised below.
    const std::uint32_t csize = le32(h + 20), usize = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const std::uint32_t offset = le32(h + 42);
    entry.compressed_size = csize;
    entry.uncompressed_size = usize;
    entry.local_header_offset = offset;

    const std::uint64_t var_len = name_len + extra_len + comment_len;
    if (cd_end - pos - kCentralHeaderSize < var_len) return std::unexpected(damaged("central directory is truncated"));
    // This call may refill the Window and leave h dangling; every fixed field was already read
    // from h above.
    auto var = window.at(pos + kCentralHeaderSize, static_cast<std::size_t>(var_len));
    if (!var) return std::unexpected(std::move(var.error()));
    // The name budget is checked before the name is copied, so a refused directory never holds the
    // excess.
    name_bytes += name_len;
    if (name_bytes > max_name_bytes)
      return std::unexpected(IoError{ErrorKind::InvalidInput, "zip archive too large to browse: its names take more "
                                                                  "than " + std::to_string(max_name_bytes) + " bytes"});
    entry.name.assign(reinterpret_cast<const char*>(*var), name_len);
    constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;
    if (auto r = apply_zip64_extra(entry, *var + name_len, extra_len, usize == kAllOnes, csize == kAllOnes,
                                   offset == kAllOnes);
        !r)
      return std::unexpected(std::move(r.error()));

    entries_.push_back(std::move(entry));
    // Records are packed back to back, so the next one begins right after this record's comment.
    pos += kCentralHeaderSize + var_len;
  }
  return {};
}

// Owned through a unique_ptr, so the z_stream inside never moves once inflateInit2 has tied it to
// its address.
struct ZipEntryStream::State {
  std::shared_ptr<const UniqueFd> fd;
  std::string name;  // for messages
  bool deflated = false;
  std::uint64_t data_at = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  std::uint32_t expected_crc = 0;

  // in_pos counts against csize and out_pos against usize; skip advances out_pos alone for stored
  // data.
  std::uint64_t in_pos = 0;   // compressed bytes taken from the file
  std::uint64_t out_pos = 0;  // uncompressed bytes produced
  uLong crc = crc32(0L, Z_NULL, 0);
  bool crc_known = true;  // false once stored bytes were passed over unread
  bool stream_ended = false;
  bool finished = false;  // the end was reached and checked

  bool inflating = false;
  z_stream zs{};  // never moves: the state lives behind a pointer
  std::string in;

  // Releases zlib's memory only when inflateInit2 succeeded.
  ~State() {
    if (inflating) inflateEnd(&zs);
  }

  IoError outgrown() const { return {ErrorKind::InvalidInput, "archive entry is larger than it declares"}; }

  // Reads the next chunk only when zlib has used all of the previous one and compressed bytes
  // remain. At csize it leaves avail_in at 0, which inflate_some turns into an early-end error.
  Result<void> refill() {
    if (zs.avail_in != 0 || in_pos == csize) return {};
    // in_pos never passes csize, so reading stays within the compressed data that open_entry
    // checked against the file.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(csize - in_pos, kChunk));
    in.resize(kChunk);
    if (auto r = pread_exact(fd->get(), in.data(), n, data_at + in_pos); !r) return r;
    in_pos += n;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    return {};
  }

  // Inflates into [out, out + len), at most that much; how much it made (0 only at the stream's end).
  Result<std::size_t> inflate_some(char* out, std::size_t len) {
    for (;;) {
      if (auto r = refill(); !r) return std::unexpected(std::move(r.error()));
      zs.next_out = reinterpret_cast<Bytef*>(out);
      // At most kChunk per call, since avail_out is a uInt.
      zs.avail_out = static_cast<uInt>(std::min<std::size_t>(len, kChunk));
      const uInt offered = zs.avail_out;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = offered - zs.avail_out;
      if (ret == Z_STREAM_END) {
        stream_ended = true;
        return produced;
      }
      // Z_OK with no output means zlib took input only, so the loop refills and calls again.
      if (ret == Z_OK) {
        if (produced > 0) return produced;
        continue;
      }
      // A buffer error after all input is used means the deflate stream stops before its end
      // marker.
      if (ret == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == csize)
        return std::unexpected(damaged("compressed data of " + name + " ends early"));
      if (ret == Z_MEM_ERROR) return std::unexpected(IoError::other("out of memory while inflating"));
      return std::unexpected(damaged("invalid compressed data in " + name));
    }
  }

  // Fills [out, out + len) whole; len never exceeds what the entry declares is left.
  Result<void> fill(char* out, std::size_t len) {
    // For stored data, input and output positions coincide, so bytes are copied straight from
    // data_at + out_pos.
    if (!deflated) {
      if (auto r = pread_exact(fd->get(), out, len, data_at + out_pos); !r) return r;
    } else {
      std::size_t got = 0;
      while (got < len) {
        // Inflate reached the stream's end before the declared size was produced.
        if (stream_ended) return std::unexpected(damaged(name + " is shorter than it declares"));
        auto n = inflate_some(out + got, len - got);
        if (!n) return std::unexpected(std::move(n.error()));
        got += *n;
      }
    }
    // Updated in kChunk steps because crc32 takes a uInt length; skipped entirely once crc_known
    // is false.
    for (std::size_t at = 0; crc_known && at < len; at += kChunk)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out + at), static_cast<uInt>(std::min(kChunk, len - at)));
    out_pos += len;
    return {};
  }

  // Everything declared was produced: the compressed data must end here, and the CRC agree.
  Result<void> finish() {
    if (deflated) {
      char extra = 0;
      while (!stream_ended) {
        auto n = inflate_some(&extra, 1);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n > 0) return std::unexpected(outgrown());
      }
    }
    if (crc_known && static_cast<std::uint32_t>(crc) != expected_crc)
      return std::unexpected(IoError{ErrorKind::InvalidInput, "CRC mismatch in " + name});
    finished = true;
    return {};
  }
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::uint64_t ZipEntryStream::remaining() const {
  return state_->usize - state_->out_pos;
}

Result<std::string> ZipEntryStream::read(std::size_t max) {
  State& s = *state_;
  std::string out;
  // After a successful finish, every call returns empty, which is the end signal.
  if (s.finished) return out;
  // Capped at what is left, so output never exceeds usize. At the last byte, finish runs before
  // the bytes are returned, so a bad CRC or an overlong stream fails this read.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, s.usize - s.out_pos)));
  if (auto r = s.fill(out.data(), out.size()); !r) return std::unexpected(std::move(r.error()));
  if (s.out_pos == s.usize) {
    if (auto r = s.finish(); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Stored data only moves out_pos, and the skipped bytes never enter the CRC, so crc_known turns
// false and finish stops comparing it. Deflated data cannot be passed over without inflating, so
// it goes through read in kChunk pieces.
Result<std::uint64_t> ZipEntryStream::skip(std::uint64_t count) {
  State& s = *state_;
  const std::uint64_t wanted = std::min(count, s.usize - s.out_pos);
  if (!s.deflated) {
    if (wanted > 0) s.crc_known = false;
    s.out_pos += wanted;
    // A stream that has already finished is not checked a second time.
    if (s.out_pos == s.usize && !s.finished) {
      if (auto r = s.finish(); !r) return std::unexpected(std::move(r.error()));
    }
    return wanted;
  }
  std::uint64_t passed = 0;
  while (passed < wanted) {
    auto chunk = read(static_cast<std::size_t>(std::min<std::uint64_t>(wanted - passed, kChunk)));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    passed += chunk->size();
  }
  return passed;
}

// Validates method, encryption and positions, then builds the State the stream reads from.
Result<ZipEntryStream> ZipReader::open_entry(const ZipEntry& entry) const {
  if (entry.is_encrypted())
    return std::unexpected(IoError{ErrorKind::Unsupported, "encrypted zip entries are not supported"});
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    return std::unexpected(
        IoError{ErrorKind::Unsupported, "unsupported compression method " + std::to_string(entry.method)});

  // The central directory is authoritative for sizes and method; the local header only tells where data starts.
  const std::uint64_t header_at = entry.local_header_offset;
  // The local header must fit inside the file; the comparison is ordered so that it cannot
  // overflow.
  if (header_at > file_size_ || file_size_ - header_at < kLocalHeaderSize)
    return std::unexpected(damaged("entry header lies outside the file"));
  auto local = read_at(fd_->get(), header_at, kLocalHeaderSize);
  if (!local) return std::unexpected(std::move(local.error()));
  const unsigned char* lh = bytes(*local);
  if (le32(lh) != kLocalHeaderSig) return std::unexpected(damaged("bad local header"));
  // The local header's own name and extra lengths, which may differ from the central directory's,
  // decide where the data begins.
  const std::uint64_t data_at = header_at + kLocalHeaderSize + le16(lh + 26) + le16(lh + 28);
  if (data_at > file_size_ || entry.compressed_size > file_size_ - data_at)
    return std::unexpected(damaged("entry data lies outside the file"));
  // Stored bytes are copied unchanged, so the two sizes must match; fill depends on it.
  if (entry.method == kMethodStored && entry.compressed_size != entry.uncompressed_size)
    return std::unexpected(damaged("stored entry sizes differ"));

  auto state = std::make_unique<ZipEntryStream::State>();
  state->fd = fd_;
  state->name = shown(entry);
  state->data_at = data_at;
  state->csize = entry.compressed_size;
  state->usize = entry.uncompressed_size;
  state->expected_crc = entry.crc32;
  // Some writers mark empty entries (directories mostly) as deflated without any deflate data.
  state->deflated = entry.method == kMethodDeflate && !(entry.compressed_size == 0 && entry.uncompressed_size == 0);
  if (state->deflated) {
    // Negative window bits select raw deflate data, without a zlib header or trailer, as ZIP
    // stores it.
    if (inflateInit2(&state->zs, -MAX_WBITS) != Z_OK)
      return std::unexpected(IoError::other("could not start inflating"));
    // Set only after a successful init, so the destructor ends only a started stream.
    state->inflating = true;
  }
  ZipEntryStream stream(std::move(state));
  // An empty entry is complete before any read; its CRC is still checked.
  if (entry.uncompressed_size == 0) {
    // For a deflated empty entry, finish also requires the stream to end without producing a byte.
    if (auto r = stream.state_->finish(); !r) return std::unexpected(std::move(r.error()));
  }
  return stream;
}

// The memory limit applies only to unencrypted entries of the two supported methods; other entries
// reach open_entry, which refuses them with its own message.
Result<std::string> ZipReader::extract(const ZipEntry& entry) const {
  if (entry.method == kMethodStored || entry.method == kMethodDeflate) {
    if (entry.uncompressed_size > kMaxZipEntrySize && !entry.is_encrypted())
      return std::unexpected(IoError{ErrorKind::Unsupported,
                                     "archive entry is too large to open (" + std::to_string(entry.uncompressed_size) +
                                         " bytes, the limit is " + std::to_string(kMaxZipEntrySize) + ")"});
  }
  auto stream = open_entry(entry);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::string out;
  // Grown as the data arrives: a declared size is a claim, not a reason to reserve memory.
  for (;;) {
    // Reads 16 × 64 KiB = 1 MiB at a time until the empty read that follows the checked end.
    auto chunk = stream->read(16 * kChunk);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

Result<void> require_utf8_name(const ZipEntry& entry) {
  if (utf8::is_valid(entry.name)) return {};
  return std::unexpected(IoError{ErrorKind::InvalidInput, "archive entry name is not valid UTF-8"});
}

namespace {
// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12); H. Hinnant's days_from_civil.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March so that the leap day falls last and the day of the year follows one
  // formula; 400-year eras of 146097 days repeat exactly.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
}  // namespace

std::int64_t dos_datetime_to_unix(std::uint16_t dos_date, std::uint16_t dos_time) {
  // Date bits: 7 for years since 1980, 4 for the month, 5 for the day. Time bits: 5 for the hour,
  // 6 for the minute, 5 for two-second units.
  const std::int64_t year = 1980 + (dos_date >> 9);
  const std::int64_t month = (dos_date >> 5) & 0x0F;
  const std::int64_t day = dos_date & 0x1F;
  const std::int64_t hour = dos_time >> 11;
  const std::int64_t minute = (dos_time >> 5) & 0x3F;
  const std::int64_t second = 2 * (dos_time & 0x1F);
  // Normalise the month first (month 0 is the December before), then let the day and time fields carry over.
  const std::int64_t months = year * 12 + (month - 1);
  // For example, month field 13 in year 1980 gives months = 1980 × 12 + 12, so y = 1981 and m = 1.
  const std::int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  const std::int64_t m = months - y * 12 + 1;
  // Day 0 adds -1, the last day of the month before; hours up to 31 and minutes up to 63 simply
  // add on as seconds.
  const std::int64_t days = days_from_civil(y, m, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace corvane
