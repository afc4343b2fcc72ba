#include "transfers/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace corvane {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;

constexpr std::uint16_t kVersionMadeBy = 0x031E;   // Unix, 3.0
constexpr std::uint16_t kVersionNeeded = 45;       // ZIP64
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;  // sizes after the data, UTF-8 name
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;  // regular file, rw-r--r--
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kZip64ExtraDataSize = 24;  // uncompressed size, compressed size, local-header offset
constexpr std::uint16_t kLocalZip64DataSize = 16;  // uncompressed size, compressed size
constexpr std::uint64_t kZip64EndRemainder = 44;   // the ZIP64 end record's size, not counting its first 12 bytes

constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

constexpr int kLevel = 6;
constexpr std::size_t kOutChunk = 32 * 1024;
// zlib counts in uInt; larger inputs go in pieces.
constexpr std::size_t kMaxZlibInput = 1u << 30;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A value the classic records can hold, or the marker that sends readers to the ZIP64 record. The largest value
// itself is the marker, so it does not fit either.
std::uint16_t fit16(std::uint64_t v) {
  return v < kMax16 ? static_cast<std::uint16_t>(v) : kMax16;
}
std::uint32_t fit32(std::uint64_t v) {
  return v < kMax32 ? static_cast<std::uint32_t>(v) : kMax32;
}

[[noreturn]] void misuse(const char* what) {
  throw std::logic_error(std::string("ZipStreamWriter: ") + what);
}

}  // namespace

struct ZipStreamWriter::Impl {
  enum class State { Idle, InEntry, Finished };

  // The z_stream points at its own internal state and so never moves; the Impl lives behind a pointer for that.
  z_stream zs{};
  bool deflate_ready = false;
  std::array<char, kOutChunk> buffer{};

  State state = State::Idle;
  std::uint64_t position = 0;

  // Open entry.
  enum class Feed { None, Deflate, Deflated };
  Feed feed = Feed::None;
  std::string name;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;

  // Completed entries' records, already in their final form.
  std::string central_directory;
  std::uint64_t entry_count = 0;

  ~Impl() {
    if (deflate_ready) deflateEnd(&zs);
  }

  void emit(std::string& out, std::string_view bytes) {
    out.append(bytes);
    position += bytes.size();
  }

  void start_deflate() {
    if (!deflate_ready) {
      // Negative window bits: raw deflate, no zlib header or trailer; the ZIP records carry the CRC instead.
      const int ret = deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (ret == Z_MEM_ERROR) throw std::bad_alloc();
      if (ret != Z_OK) throw std::runtime_error("ZipStreamWriter: deflateInit2 failed");
      deflate_ready = true;
    } else if (deflateReset(&zs) != Z_OK) {
      throw std::runtime_error("ZipStreamWriter: deflateReset failed");
    }
  }

  // Runs deflate over the pending input until it needs more (Z_NO_FLUSH) or has said everything (Z_FINISH).
  void pump(int flush, std::string& out) {
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(buffer.size());
      const int ret = deflate(&zs, flush);
      const std::size_t produced = buffer.size() - zs.avail_out;
      emit(out, std::string_view(buffer.data(), produced));
      compressed += produced;
      if (ret == Z_STREAM_END) return;
      // Z_BUF_ERROR only means no progress was possible, which the checks below already cover.
      if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error("ZipStreamWriter: deflate failed");
      if (flush == Z_NO_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) return;
    }
  }
};

ZipStreamWriter::ZipStreamWriter(std::uint64_t start_offset) : impl_(std::make_unique<Impl>()) {
  impl_->position = start_offset;
}
ZipStreamWriter::ZipStreamWriter(ZipStreamWriter&&) noexcept = default;
ZipStreamWriter& ZipStreamWriter::operator=(ZipStreamWriter&&) noexcept = default;
ZipStreamWriter::~ZipStreamWriter() = default;

void ZipStreamWriter::begin_entry(std::string_view name, std::string& out) {
  if (!impl_) misuse("used after move");
  Impl& w = *impl_;
  if (w.state == Impl::State::InEntry) misuse("begin_entry while an entry is open");
  if (w.state == Impl::State::Finished) misuse("begin_entry after finish");
  if (name.size() > kMax16) throw std::length_error("zip entry name is longer than 65535 bytes");

  w.feed = Impl::Feed::None;
  w.name.assign(name);
  w.header_offset = w.position;
  w.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  w.uncompressed = 0;
  w.compressed = 0;

  std::string header;
  header.reserve(30 + name.size() + 4 + kLocalZip64DataSize);
  put32(header, kLocalHeaderSig);
  put16(header, kVersionNeeded);
  put16(header, kFlags);
  put16(header, kMethodDeflate);
  put16(header, 0);  // time
  put16(header, 0);  // date
  put32(header, 0);  // CRC-32, in the data descriptor
  put32(header, 0);  // compressed size, likewise
  put32(header, 0);  // uncompressed size, likewise
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 4 + kLocalZip64DataSize);
  header.append(name);
  // The sizes are not known yet; the field's presence alone announces the 8-byte data descriptor.
  put16(header, kZip64ExtraId);
  put16(header, kLocalZip64DataSize);
  put64(header, 0);  // uncompressed size
  put64(header, 0);  // compressed size
  w.emit(out, header);
  w.state = Impl::State::InEntry;
}

void ZipStreamWriter::write(std::string_view data, std::string& out) {
  if (!impl_) misuse("used after move");
  Impl& w = *impl_;
  if (w.state != Impl::State::InEntry) misuse("write without an open entry");
  if (w.feed == Impl::Feed::Deflated) misuse("write after write_deflated in one entry");
  // The deflate state is set up on the entry's first data, so entries fed already deflated never pay for it.
  if (w.feed == Impl::Feed::None) {
    w.start_deflate();
    w.feed = Impl::Feed::Deflate;
  }
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxZlibInput);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    w.crc = static_cast<std::uint32_t>(crc32(w.crc, p, static_cast<uInt>(n)));
    w.uncompressed += n;
    // deflate does not write through next_in; zlib's type merely predates const.
    w.zs.next_in = const_cast<Bytef*>(p);
    w.zs.avail_in = static_cast<uInt>(n);
    w.pump(Z_NO_FLUSH, out);
    data.remove_prefix(n);
  }
}

void ZipStreamWriter::write_deflated(std::string_view deflated, std::uint32_t crc, std::uint64_t size,
                                     std::string& out) {
  if (!impl_) misuse("used after move");
  Impl& w = *impl_;
  if (w.state != Impl::State::InEntry) misuse("write_deflated without an open entry");
  if (w.feed == Impl::Feed::Deflate) misuse("write_deflated after write in one entry");
  w.feed = Impl::Feed::Deflated;
  w.crc = static_cast<std::uint32_t>(crc32_combine(w.crc, crc, static_cast<z_off_t>(size)));
  w.uncompressed += size;
  w.compressed += deflated.size();
  w.emit(out, deflated);
}

void ZipStreamWriter::end_entry(std::string& out) {
  if (!impl_) misuse("used after move");
  Impl& w = *impl_;
  if (w.state != Impl::State::InEntry) misuse("end_entry without an open entry");
  if (w.feed != Impl::Feed::Deflated) {
    // An entry without data still gets a deflate stream: the empty final block.
    if (w.feed == Impl::Feed::None) w.start_deflate();
    w.zs.next_in = nullptr;
    w.zs.avail_in = 0;
    w.pump(Z_FINISH, out);
  }

  std::string descriptor;
  put32(descriptor, kDataDescriptorSig);
  put32(descriptor, w.crc);
  put64(descriptor, w.compressed);
  put64(descriptor, w.uncompressed);
  w.emit(out, descriptor);

  std::string& cd = w.central_directory;
  put32(cd, kCentralHeaderSig);
  put16(cd, kVersionMadeBy);
  put16(cd, kVersionNeeded);
  put16(cd, kFlags);
  put16(cd, kMethodDeflate);
  put16(cd, 0);  // time
  put16(cd, 0);  // date
  put32(cd, w.crc);
  put32(cd, kMax32);  // compressed size
  put32(cd, kMax32);  // uncompressed size
  put16(cd, static_cast<std::uint16_t>(w.name.size()));
  put16(cd, 4 + kZip64ExtraDataSize);
  put16(cd, 0);  // comment length
  put16(cd, 0);  // disk number start
  put16(cd, 0);  // internal attributes
  put32(cd, kExternalAttributes);
  put32(cd, kMax32);  // local-header offset
  cd.append(w.name);
  put16(cd, kZip64ExtraId);
  put16(cd, kZip64ExtraDataSize);
  put64(cd, w.uncompressed);
  put64(cd, w.compressed);
  put64(cd, w.header_offset);
  ++w.entry_count;

  w.name.clear();
  w.name.shrink_to_fit();
  w.state = Impl::State::Idle;
}

void ZipStreamWriter::finish(std::string& out) {
  if (!impl_) misuse("used after move");
  Impl& w = *impl_;
  if (w.state == Impl::State::Finished) misuse("finish called twice");
  // An open entry is the remains of a file whose reading failed; without a record it is invisible to readers.
  w.state = Impl::State::Finished;
  if (w.deflate_ready) {
    deflateEnd(&w.zs);
    w.deflate_ready = false;
  }

  const std::uint64_t cd_offset = w.position;
  const std::uint64_t cd_size = w.central_directory.size();
  const std::uint64_t count = w.entry_count;
  w.emit(out, w.central_directory);
  w.central_directory.clear();
  w.central_directory.shrink_to_fit();

  std::string tail;
  if (count > 0 || cd_offset >= kMax32) {
    const std::uint64_t zip64_end_offset = w.position;
    put32(tail, kZip64EndSig);
    put64(tail, kZip64EndRemainder);
    put16(tail, kVersionMadeBy);
    put16(tail, kVersionNeeded);
    put32(tail, 0);  // this disk
    put32(tail, 0);  // disk where the central directory starts
    put64(tail, count);
    put64(tail, count);
    put64(tail, cd_size);
    put64(tail, cd_offset);

    put32(tail, kZip64LocatorSig);
    put32(tail, 0);  // disk holding the ZIP64 end record
    put64(tail, zip64_end_offset);
    put32(tail, 1);  // total number of disks
  }
  put32(tail, kEndSig);
  put16(tail, 0);  // this disk
  put16(tail, 0);  // disk where the central directory starts
  put16(tail, fit16(count));
  put16(tail, fit16(count));
  put32(tail, fit32(cd_size));
  put32(tail, fit32(cd_offset));
  put16(tail, 0);  // comment length
  w.emit(out, tail);
}

std::uint64_t ZipStreamWriter::bytes_written() const {
  if (!impl_) misuse("used after move");
  return impl_->position;
}

}  // namespace corvane
