/*
 * Tests ZipReader against archives written by the zip tool, by Python's zipfile and by a
 * byte-level builder, then against damaged, truncated, corrupted and oversized archives, and also
 * checks dos_datetime_to_unix. Hand-made archives start as RawEntry values whose header fields may
 * disagree with their data. build_zip lays these out as local headers, a central directory and an
 * end record, with optional ZIP64 records, and reports where the central directory and end record
 * begin so that damage cases can patch those bytes in place. open_bytes writes every archive to
 * the same file in a TempDir, so each call replaces the previous archive. Tests that shell out
 * need zip and python3 on the PATH.
 */
#include "volumes/archive/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace zip_reader_test {

using corvane::testing::TempDir;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// ---- fixtures made by the test ---------------------------------------------------------------------------------

void sh(const std::string& command) {
  // Fails the test with the command text when the shell exits with a nonzero status.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void python(const TempDir& dir, const std::string& script) {
  write_file(dir / "make.py", script);
  // The script runs inside the temp dir, so the archives it writes land next to make.py. -W ignore
  // silences Python warnings, such as the one zipfile raises when a name is written twice.
  sh("cd '" + dir.path().string() + "' && python3 -W ignore make.py");
}

std::uint32_t crc_of(const std::string& data) {
  // zlib's crc32 seeded with 0 is the CRC-32 that ZIP headers store.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits make zlib emit raw deflate with no zlib header or trailer, which is the
  // form ZIP method 8 stores. Level 9 with memLevel 8 gives maximum compression.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is an upper bound on the output size, so the single Z_FINISH call below can
  // finish in one pass.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut back to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An entry as a hand-made archive lays it out; the fields are what the headers claim, whatever the data holds.
struct RawEntry {
  std::string name;
  std::string data;  // as stored in the file
  // 0 means stored and 8 means deflated, matching the two constructors below.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  // The CRC of the uncompressed content, not of data.
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x21;  // 1980-01-01
  bool zip64_extra = false;       // sizes and offset only in the central directory's ZIP64 extra field
  // When set, replaces the real local header offset in the central directory only, so the entry
  // can point anywhere.
  std::optional<std::uint32_t> offset_override;
};

// Builds a consistent stored entry. Because the data is the content itself, both sizes are equal.
RawEntry stored(std::string name, std::string content) {
  RawEntry e{.name = std::move(name), .data = content};
  e.crc = crc_of(content);
  e.csize = e.usize = content.size();
  return e;
}

// Builds a consistent deflated entry. csize is the length of the raw deflate stream and usize is
// the length of the original content.
RawEntry deflated(std::string name, const std::string& content) {
  RawEntry e{.name = std::move(name), .data = raw_deflate(content), .method = 8};
  e.crc = crc_of(content);
  e.csize = e.data.size();
  e.usize = content.size();
  return e;
}

// Little-endian and truncating: put16 keeps only the low 16 bits, and put32 and put64 are built
// from two halves, low half first.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

// bytes is the whole archive. The two offsets let damage cases reach header fields by their fixed
// positions.
struct Layout {
  std::string bytes;
  // Where the first central directory header begins. This is also the byte count of all local
  // headers plus their data.
  std::size_t cd_offset = 0;
  // Where the classic end-of-central-directory record begins, after any ZIP64 end record and
  // locator.
  std::size_t end_offset = 0;
};

// Writes one local header and its data per entry, then one central header per entry, then the
// optional ZIP64 end record and locator, then the end record and comment. The headers carry
// whatever RawEntry claims; only offsets and the directory size are computed from the bytes
// actually written.
Layout build_zip(const std::vector<RawEntry>& entries, bool zip64_end = false, const std::string& comment = "") {
  Layout z;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(z.bytes.size());
    // Local file header. It has no extra field, so with zip64_extra its 32-bit size fields are
    // simply truncated.
    put32(z.bytes, 0x04034b50);
    put16(z.bytes, 20);
    put16(z.bytes, e.flags);
    put16(z.bytes, e.method);
    put16(z.bytes, e.dos_time);
    put16(z.bytes, e.dos_date);
    put32(z.bytes, e.crc);
    put32(z.bytes, e.csize & 0xFFFFFFFF);
    put32(z.bytes, e.usize & 0xFFFFFFFF);
    put16(z.bytes, e.name.size());
    put16(z.bytes, 0);
    z.bytes += e.name;
    z.bytes += e.data;
  }
  // The central directory starts right after the last entry's data.
  z.cd_offset = z.bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The offset is recorded before the entry is written, so offsets[i] is where entry i's local
    // header begins.
    const std::uint64_t offset = e.offset_override ? *e.offset_override : offsets[i];
    std::string extra;
    // ZIP64 extra field: tag 1 followed by 24 bytes holding three 64-bit values, in the order
    // uncompressed size, compressed size, local header offset.
    if (e.zip64_extra) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, e.usize);
      put64(extra, e.csize);
      put64(extra, offset);
    }
    // Central directory header. Versions 45 declare ZIP64 support.
    put32(z.bytes, 0x02014b50);
    put16(z.bytes, 45);
    put16(z.bytes, 45);
    put16(z.bytes, e.flags);
    put16(z.bytes, e.method);
    put16(z.bytes, e.dos_time);
    put16(z.bytes, e.dos_date);
    put32(z.bytes, e.crc);
    // With the extra field, the 32-bit size and offset slots are saturated to 0xFFFFFFFF, so their
    // real values exist only in the extra field.
    put32(z.bytes, e.zip64_extra ? 0xFFFFFFFF : e.csize);
    put32(z.bytes, e.zip64_extra ? 0xFFFFFFFF : e.usize);
    put16(z.bytes, e.name.size());
    put16(z.bytes, extra.size());
    // Comment length, disk number start, internal attributes and external attributes are all zero.
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put32(z.bytes, 0);
    put32(z.bytes, e.zip64_extra ? 0xFFFFFFFF : offset);
    z.bytes += e.name;
    z.bytes += extra;
  }
  // Computed from the bytes actually written, so it stays correct even when entries lie about
  // their sizes.
  const std::size_t cd_size = z.bytes.size() - z.cd_offset;
  if (zip64_end) {
    const std::size_t record_at = z.bytes.size();
    // ZIP64 end record. Its size field of 44 counts everything after the signature and the size
    // field itself: 2+2+4+4+8+8+8+8 bytes.
    put32(z.bytes, 0x06064b50);
    put64(z.bytes, 44);
    put16(z.bytes, 45);
    put16(z.bytes, 45);
    put32(z.bytes, 0);
    put32(z.bytes, 0);
    put64(z.bytes, entries.size());
    put64(z.bytes, entries.size());
    put64(z.bytes, cd_size);
    put64(z.bytes, z.cd_offset);
    // ZIP64 locator: on disk 0, pointing at record_at, with 1 disk in total.
    put32(z.bytes, 0x07064b50);
    put32(z.bytes, 0);
    put64(z.bytes, record_at);
    put32(z.bytes, 1);
  }
  z.end_offset = z.bytes.size();
  put32(z.bytes, 0x06054b50);
  put16(z.bytes, 0);
  put16(z.bytes, 0);
  // With a ZIP64 end record, the classic counts, size and offset are saturated, so the reader has
  // to follow the locator to find them.
  put16(z.bytes, zip64_end ? 0xFFFF : entries.size());
  put16(z.bytes, zip64_end ? 0xFFFF : entries.size());
  put32(z.bytes, zip64_end ? 0xFFFFFFFF : cd_size);
  put32(z.bytes, zip64_end ? 0xFFFFFFFF : z.cd_offset);
  put16(z.bytes, comment.size());
  z.bytes += comment;
  return z;
}

// Every call overwrites t.zip in the same directory, so loops can reuse one TempDir.
Result<ZipReader> open_bytes(const TempDir& dir, const std::string& bytes) {
  write_file(dir / "t.zip", bytes);
  return ZipReader::open((dir / "t.zip").string());
}

// Name -> content of every entry, failing the test on any error.
std::map<std::string, std::string> extract_all(const ZipReader& reader) {
  std::map<std::string, std::string> out;
  for (const auto& e : reader.entries()) {
    auto data = reader.extract(e);
    EXPECT_TRUE(data.has_value()) << e.name << ": " << data.error().message;
    // A failed entry is reported and left out. Duplicate names keep the content of the last entry
    // with that name.
    if (data) out[e.name] = *data;
  }
  return out;
}

// Returns the first entry with the name, or null when none matches.
const ZipEntry* find(const ZipReader& reader, const std::string& name) {
  for (const auto& e : reader.entries())
    if (e.name == name) return &e;
  return nullptr;
}

std::string text_of(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " of some compressible text\n";
  return s;
}

// ---- archives from real tools ----------------------------------------------------------------------------------

TEST(ZipReader, ReadsWhatTheZipToolWrites) {
  TempDir dir;
  const std::string hello = text_of(200);
  std::filesystem::create_directories(dir / "src/sub");
  write_file(dir / "src/hello.txt", hello);
  write_file(dir / "src/sub/empty.txt", "");
  // TZ=UTC makes both touch and zip use UTC, so the stored DOS time is 2001-02-03 04:05:06 UTC.
  // The six seconds are even and survive DOS's 2-second resolution. -X leaves out extra
  // attributes, and -0 stores the data without compressing it.
  sh("cd '" + dir.path().string() +
     "/src' && TZ=UTC touch -d '2001-02-03 04:05:06' hello.txt sub sub/empty.txt && "
     "TZ=UTC zip -q -X -r ../deflated.zip hello.txt sub && TZ=UTC zip -q -X -0 -r ../stored.zip hello.txt sub");

  for (auto [file, method] : {std::pair{"deflated.zip", 8}, std::pair{"stored.zip", 0}}) {
    SCOPED_TRACE(file);
    auto reader = ZipReader::open((dir / file).string());
    ASSERT_TRUE(reader) << reader.error().message;
    // hello.txt, sub/ and sub/empty.txt: zip -r adds the directory as an entry of its own.
    ASSERT_EQ(reader->entries().size(), 3u);
    const ZipEntry* h = find(*reader, "hello.txt");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->method, method);
    EXPECT_EQ(h->uncompressed_size, hello.size());
    EXPECT_EQ(h->crc32, crc_of(hello));
    EXPECT_FALSE(h->is_dir());
    // 2001-01-01 is 978307200; adding 33 days and 4:05:06 gives 981173106.
    EXPECT_EQ(dos_datetime_to_unix(h->dos_date, h->dos_time), 981173106);
    const ZipEntry* sub = find(*reader, "sub/");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->is_dir());
    auto contents = extract_all(*reader);
    EXPECT_EQ(contents["hello.txt"], hello);
    EXPECT_EQ(contents["sub/empty.txt"], "");
    // A directory entry extracts to empty content.
    EXPECT_EQ(contents["sub/"], "");
  }
}

TEST(ZipReader, ReadsWhatPythonWritesIncludingDuplicatesAndRawNames) {
  TempDir dir;
  // Raw bypasses zipfile's name encoding, so the byte 0xE9 is stored as-is. The comment embeds the
  // bytes of an end-record signature, which the reader must not mistake for the real record.
  python(dir, R"PY(
import zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
def put(zf, raw, data, method):
    zi = Raw(raw.decode('latin-1'), (2024, 2, 29, 12, 34, 56))
    zi.raw = raw
    zi.compress_type = method
    zf.writestr(zi, data)
with zipfile.ZipFile('p.zip', 'w') as zf:
    put(zf, b'stored.txt', b'plain bytes', zipfile.ZIP_STORED)
    put(zf, b'deflated.txt', b'abc' * 5000, zipfile.ZIP_DEFLATED)
    put(zf, b'empty', b'', zipfile.ZIP_DEFLATED)
    put(zf, b'd/', b'', zipfile.ZIP_STORED)
    put(zf, b'dup.txt', b'first', zipfile.ZIP_STORED)
    put(zf, b'caf\xe9.txt', b'latin', zipfile.ZIP_DEFLATED)
    put(zf, 'caf\u00e9-utf8.txt'.encode('utf-8'), b'utf8', zipfile.ZIP_DEFLATED)
    put(zf, b'dup.txt', b'second', zipfile.ZIP_DEFLATED)
    zf.comment = b'a comment holding PK\x05\x06 in the middle'
)PY");
  auto reader = ZipReader::open((dir / "p.zip").string());
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) names.push_back(e.name);
  // Names are raw bytes in directory order, and both dup.txt entries are kept.
  EXPECT_EQ(names, (std::vector<std::string>{"stored.txt", "deflated.txt", "empty", "d/", "dup.txt", "caf\xe9.txt",
                                             "caf\xc3\xa9-utf8.txt", "dup.txt"}));
  const auto& entries = reader->entries();
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[1].method, 8);
  EXPECT_EQ(dos_datetime_to_unix(entries[0].dos_date, entries[0].dos_time), 1709210096);

  std::vector<std::string> contents;
  for (const auto& e : entries) {
    auto data = reader->extract(e);
    ASSERT_TRUE(data) << e.name << ": " << data.error().message;
    contents.push_back(*data);
  }
  std::string abc;
  for (int i = 0; i < 5000; ++i) abc += "abc";
  EXPECT_EQ(contents, (std::vector<std::string>{"plain bytes", abc, "", "", "first", "latin", "utf8", "second"}));

  // Entry 6 is UTF-8 é. Entry 5 holds the lone latin-1 byte 0xE9, which is not valid UTF-8.
  EXPECT_TRUE(require_utf8_name(entries[6]));
  auto bad = require_utf8_name(entries[5]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message, "archive entry name is not valid UTF-8");
}

TEST(ZipReader, ReadsPythonZip64Archives) {
  TempDir dir;
  // force_zip64 puts ZIP64 extra fields into the local headers; more than 65535 entries need the ZIP64 end record.
  python(dir, R"PY(
import zipfile
with zipfile.ZipFile('forced.zip', 'w', zipfile.ZIP_DEFLATED) as zf:
    with zf.open('big.txt', 'w', force_zip64=True) as f:
        f.write(b'zip64 ' * 1000)
    zf.writestr('after.txt', b'after')
with zipfile.ZipFile('many.zip', 'w') as zf:
    for i in range(70000):
        zf.writestr('e%05d' % i, b'%d' % i)
)PY");
  {
    auto reader = ZipReader::open((dir / "forced.zip").string());
    ASSERT_TRUE(reader) << reader.error().message;
    auto contents = extract_all(*reader);
    std::string big;
    for (int i = 0; i < 1000; ++i) big += "zip64 ";
    EXPECT_EQ(contents["big.txt"], big);
    EXPECT_EQ(contents["after.txt"], "after");
  }
  {
    auto reader = ZipReader::open((dir / "many.zip").string());
    ASSERT_TRUE(reader) << reader.error().message;
    ASSERT_EQ(reader->entries().size(), 70000u);
    EXPECT_EQ(reader->entries().front().name, "e00000");
    const ZipEntry& last = reader->entries().back();
    EXPECT_EQ(last.name, "e69999");
    auto data = reader->extract(last);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(*data, "69999");
  }
}

TEST(ZipReader, ReadsZip64ExtraFieldsInTheCentralDirectory) {
  TempDir dir;
  const std::string content = text_of(50);
  RawEntry a = deflated("a.txt", content);
  a.zip64_extra = true;
  RawEntry b = stored("b.txt", "bee");
  b.zip64_extra = true;
  // Both entries hold their sizes and offsets only in ZIP64 extra fields, and the counts only in
  // the ZIP64 end record.
  auto reader = open_bytes(dir, build_zip({a, b}, /*zip64_end=*/true).bytes);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[0].uncompressed_size, content.size());
  EXPECT_EQ(reader->entries()[0].compressed_size, a.data.size());
  // The first local header starts at byte 0, so an offset of 0 read from the extra field proves
  // that field was used.
  EXPECT_EQ(reader->entries()[0].local_header_offset, 0u);
  EXPECT_GT(reader->entries()[1].local_header_offset, 0u);
  auto contents = extract_all(*reader);
  EXPECT_EQ(contents["a.txt"], content);
  EXPECT_EQ(contents["b.txt"], "bee");
}

TEST(ZipReader, EmptyArchiveAndLongestCommentAndTrailingBytes) {
  TempDir dir;
  python(dir, R"PY(
import zipfile
zipfile.ZipFile('empty.zip', 'w').close()
with zipfile.ZipFile('comment.zip', 'w') as zf:
    zf.writestr('x', b'x')
    zf.comment = b'c' * 65535
)PY");
  // An empty archive is just the end record and has no entries.
  auto empty = ZipReader::open((dir / "empty.zip").string());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->entries().empty());

  // 65535 is the longest comment a 16-bit length allows, so the end record sits as far from the
  // end of the file as it can.
  auto commented = ZipReader::open((dir / "comment.zip").string());
  ASSERT_TRUE(commented) << commented.error().message;
  EXPECT_EQ(extract_all(*commented)["x"], "x");

  // Bytes appended after the end record are not covered by its comment length, yet the record must
  // still be found.
  auto trailing = open_bytes(dir, build_zip({stored("s", "data")}).bytes + "appended by some tool");
  ASSERT_TRUE(trailing) << trailing.error().message;
  EXPECT_EQ(extract_all(*trailing)["s"], "data");
}

// ---- refusals and damage ---------------------------------------------------------------------------------------

TEST(ZipReader, OpenErrorsComeFromTheSystem) {
  TempDir dir;
  auto missing = ZipReader::open((dir / "missing.zip").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The message is the system's text for ENOENT.
  EXPECT_EQ(missing.error().message, "No such file or directory");

  std::filesystem::create_directory(dir / "dir.zip");
  auto directory = ZipReader::open((dir / "dir.zip").string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(directory.error().message, "not a regular file");

  // Root ignores permission bits, so this check only runs for other users.
  if (::geteuid() != 0) {
    write_file(dir / "locked.zip", build_zip({}).bytes);
    std::filesystem::permissions(dir / "locked.zip", std::filesystem::perms::none);
    auto locked = ZipReader::open((dir / "locked.zip").string());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ErrorKind::PermissionDenied);
  }
}

TEST(ZipReader, FifoNamedLikeAnArchiveFailsWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = (dir / "x.zip").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears. The open runs on another thread so
  // that a hang shows up as a timeout.
  auto pending = std::async(std::launch::async, [fifo] { return ZipReader::open(fifo); });
  if (pending.wait_for(30s) != std::future_status::ready) {
    // Let the stuck reader go so that the test ends; the failure is already certain.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "opening a FIFO blocked";
  }
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(result.error().message, "not a regular file");
}

TEST(ZipReader, RefusesEncryptedEntriesFromTheZipTool) {
  TempDir dir;
  write_file(dir / "secret.txt", "hidden");
  // zip -P uses traditional encryption, which sets bit 0 of the flags. The entry is still listed,
  // but it cannot be extracted.
  sh("cd '" + dir.path().string() + "' && zip -q -P password enc.zip secret.txt");
  auto reader = ZipReader::open((dir / "enc.zip").string());
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_TRUE(reader->entries()[0].is_encrypted());
  auto data = reader->extract(reader->entries()[0]);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(data.error().message, "encrypted zip entries are not supported");
}

TEST(ZipReader, NotAZipArchive) {
  TempDir dir;
  // Empty, two bytes, 100 bytes of x and about 100 KB of text: none of them contain an end record.
  for (const std::string& bytes : {std::string(), std::string("PK"), std::string(100, 'x'), text_of(3000)}) {
    auto reader = open_bytes(dir, bytes);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(reader.error().message, "not a zip archive");
  }
}

// edit_entries changes the RawEntry values before layout, and edit_bytes patches the finished
// bytes. fails_on_open chooses whether open must fail or whether opening works and only extracting
// entry 0 fails.
struct DamageCase {
  const char* label;
  std::function<void(std::vector<RawEntry>&)> edit_entries;
  std::function<void(Layout&)> edit_bytes;
  bool fails_on_open;
  ErrorKind kind;
  std::string message;
};

// Replaces exactly 4 bytes, so the archive's length and every other offset stay the same.
void put32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
  std::string le;
  put32(le, v);
  bytes.replace(at, 4, le);
}
void put16_at(std::string& bytes, std::size_t at, std::uint16_t v) {
  std::string le;
  put16(le, v);
  bytes.replace(at, 2, le);
}

TEST(ZipReader, DamagedArchivesFailWithTheirReason) {
  const std::string content = text_of(100);
  const std::string deflated_data = raw_deflate(content);
  // End-record fields: +4 is the disk number, +10 is the total entry count (after the 4-byte
  // signature and three 2-byte fields) and +16 is the directory offset. Central-header field +28
  // is the name length: 4+2+2+2+2+2+2+4+4+4 bytes in.
  const std::vector<DamageCase> cases = {
      {"central directory past the end", nullptr, [](Layout& z) { put32_at(z.bytes, z.end_offset + 16, 0x7FFFFFFF); },
       true, ErrorKind::InvalidInput, "damaged zip archive: central directory lies outside the file"},
      {"more entries than fit", nullptr, [](Layout& z) { put16_at(z.bytes, z.end_offset + 10, 0xFFFE); }, true,
       ErrorKind::InvalidInput, "damaged zip archive: more entries than the central directory can hold"},
      {"bad central signature", nullptr, [](Layout& z) { z.bytes[z.cd_offset] = 'X'; }, true, ErrorKind::InvalidInput,
       "damaged zip archive: bad central directory entry"},
      {"name runs past the directory", nullptr, [](Layout& z) { put16_at(z.bytes, z.cd_offset + 28, 0xFFFF); }, true,
       ErrorKind::InvalidInput, "damaged zip archive: central directory is truncated"},
      {"multi-disk", nullptr, [](Layout& z) { put16_at(z.bytes, z.end_offset + 4, 1); }, true, ErrorKind::Unsupported,
       "multi-disk zip archives are not supported"},
      {"ZIP64 field missing",
       [](std::vector<RawEntry>& e) {
         e[0].usize = 0xFFFFFFFF;  // saturated without the extra field that should carry the real value
       },
       nullptr, true, ErrorKind::InvalidInput, "damaged zip archive: ZIP64 extra field is missing"},
      {"local header past the end", [](std::vector<RawEntry>& e) { e[0].offset_override = 0x7FFFFF00; }, nullptr, false,
       ErrorKind::InvalidInput, "damaged zip archive: entry header lies outside the file"},
      {"bad local signature", nullptr, [](Layout& z) { z.bytes[0] = 'X'; }, false, ErrorKind::InvalidInput,
       "damaged zip archive: bad local header"},
      {"data past the end", [](std::vector<RawEntry>& e) { e[0].csize = 0x7FFFFFFF; }, nullptr, false,
       ErrorKind::InvalidInput, "damaged zip archive: entry data lies outside the file"},
      {"wrong CRC", [](std::vector<RawEntry>& e) { e[0].crc ^= 1; }, nullptr, false, ErrorKind::InvalidInput,
       "CRC mismatch in a.txt"},
      {"stored sizes differ",
       [](std::vector<RawEntry>& e) {
         // The data is still deflated bytes, but the entry claims to be stored with sizes that
         // differ by one.
         e[0].method = 0;
         e[0].usize = e[0].csize + 1;
       },
       nullptr, false, ErrorKind::InvalidInput, "damaged zip archive: stored entry sizes differ"},
      {"deflate data cut short",
       [](std::vector<RawEntry>& e) {
         // Both headers agree on the shortened length, so only the deflate stream itself ends
         // early.
         e[0].data.resize(e[0].data.size() / 2);
         e[0].csize = e[0].data.size();
       },
       nullptr, false, ErrorKind::InvalidInput, "damaged zip archive: compressed data of a.txt ends early"},
      {"garbage deflate data", [](std::vector<RawEntry>& e) { e[0].data = std::string(e[0].data.size(), '\xff'); },
       nullptr, false, ErrorKind::InvalidInput, "damaged zip archive: invalid compressed data in a.txt"},
      {"shorter than declared", [](std::vector<RawEntry>& e) { e[0].usize += 10; }, nullptr, false,
       ErrorKind::InvalidInput, "damaged zip archive: a.txt is shorter than it declares"},
      {"unsupported method", [](std::vector<RawEntry>& e) { e[0].method = 12; }, nullptr, false, ErrorKind::Unsupported,
       "unsupported compression method 12"},
      {"encrypted flag", [](std::vector<RawEntry>& e) { e[0].flags |= 1; }, nullptr, false, ErrorKind::Unsupported,
       "encrypted zip entries are not supported"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from a fresh copy of the same two entries. b.txt is stored and is never
    // edited by entry edits.
    std::vector<RawEntry> entries = {deflated("a.txt", content), stored("b.txt", "fine")};
    if (c.edit_entries) c.edit_entries(entries);
    Layout z = build_zip(entries);
    if (c.edit_bytes) c.edit_bytes(z);
    auto reader = open_bytes(dir, z.bytes);
    if (c.fails_on_open) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind, c.kind);
      EXPECT_EQ(reader.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().message;
    auto data = reader->extract(reader->entries()[0]);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind, c.kind);
    EXPECT_EQ(data.error().message, c.message);
    // The damage is confined to its entry.
    auto other = reader->extract(reader->entries()[1]);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(*other, "fine");
  }
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
  TempDir dir;
  write_file(dir / "one.txt", text_of(20));
  write_file(dir / "two.txt", "two");
  sh("cd '" + dir.path().string() + "' && zip -q -X small.zip one.txt two.txt");
  const std::string whole = read_file(dir / "small.zip");
  ASSERT_GT(whole.size(), 100u);
  // Each prefix loses at least the last byte of the end record, because the archive has no
  // comment, and the result must be a clean InvalidInput error.
  for (std::size_t len = 0; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    auto reader = open_bytes(dir, whole.substr(0, len));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(reader.error().message.empty());
  }
}

TEST(ZipReader, SingleByteCorruptionNeverCrashes) {
  TempDir dir;
  RawEntry big = deflated("big.txt", text_of(30));
  big.zip64_extra = true;
  // ZIP64 extra fields and the ZIP64 end record are included, so those parsing paths are corrupted
  // too.
  const std::string whole = build_zip({deflated("a.txt", text_of(10)), stored("b.txt", "bee"), big}, true).bytes;
  std::size_t opened = 0;
  for (std::size_t at = 0; at < whole.size(); ++at) {
    // Three values per byte: zero, all ones, and the byte with its top bit flipped. A value may
    // equal the original byte, which leaves that archive intact.
    for (char value : {'\x00', '\xff', static_cast<char>(whole[at] ^ 0x80)}) {
      std::string bytes = whole;
      bytes[at] = value;
      auto reader = open_bytes(dir, bytes);
      if (!reader) {
        EXPECT_FALSE(reader.error().message.empty());
        continue;
      }
      ++opened;
      // Whatever the damage, extraction either succeeds or reports an error; the sanitizers watch the rest.
      for (const auto& e : reader->entries()) {
        auto data = reader->extract(e);
        if (data) {
          EXPECT_EQ(data->size(), e.uncompressed_size);
          EXPECT_LE(data->size(), kMaxZipEntrySize);
        } else {
          EXPECT_FALSE(data.error().message.empty());
        }
      }
    }
  }
  // Guards against a build where every variant fails to open, which would leave the extraction
  // checks unexercised.
  EXPECT_GT(opened, 0u);
}

// ---- zip bombs -------------------------------------------------------------------------------------------------

TEST(ZipReader, RefusesEntriesDeclaredLargerThanTheCap) {
  TempDir dir;
  // 1 MiB of zeros is declared as one byte over the cap and must be refused from the declaration
  // alone.
  RawEntry e = deflated("bomb", std::string(1 << 20, '\0'));
  e.usize = kMaxZipEntrySize + 1;
  e.zip64_extra = true;
  auto reader = open_bytes(dir, build_zip({e}).bytes);
  ASSERT_TRUE(reader) << reader.error().message;
  auto data = reader->extract(reader->entries()[0]);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ErrorKind::Unsupported);
  // The expected numbers imply that kMaxZipEntrySize is 268435456, which is 2^28 bytes or 256 MiB.
  EXPECT_EQ(data.error().message, "archive entry is too large to open (268435457 bytes, the limit is 268435456)");
}

TEST(ZipReader, StopsInflatingWhenAnEntryOutgrowsItsDeclaredSize) {
  TempDir dir;
  // 16 MiB of zeros deflate to a few KiB; the headers claim a thousand bytes.
  const std::string zeros(16 << 20, '\0');
  RawEntry lying = deflated("bomb", zeros);
  // Inflating has to stop once the output passes 1000 bytes, well before the 16 MiB is produced.
  lying.usize = 1000;
  auto reader = open_bytes(dir, build_zip({lying}).bytes);
  ASSERT_TRUE(reader) << reader.error().message;
  auto data = reader->extract(reader->entries()[0]);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(data.error().message, "archive entry is larger than it declares");

  // The same data declared honestly is fine: the limit is the declaration, not the ratio.
  RawEntry honest = deflated("ok", zeros);
  // 16 MiB is under the cap, so the full content is returned.
  auto good = open_bytes(dir, build_zip({honest}).bytes);
  ASSERT_TRUE(good) << good.error().message;
  auto content = good->extract(good->entries()[0]);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, zeros);
}

// ---- MS-DOS time -----------------------------------------------------------------------------------------------

TEST(ZipReader, DosDateTimeReadAsUtc) {
  struct Case {
    std::uint16_t date, time;
    std::int64_t unix;
  };
  // Packs DOS date bits: years since 1980 in bits 9 and up, the month in bits 5–8 and the day in
  // bits 0–4. For example, 1980-01-01 packs to 0x21.
  auto date = [](int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); };
  // Seconds are stored halved, so an odd second loses one: 59 would come back as 58.
  auto time = [](int h, int m, int s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); };
  // Out-of-range fields carry over instead of failing. Month 0 of 1980 is 31 days before
  // 1980-01-01 (312854400), and 1981-02-31 becomes March 3. Year 2107 is 1980 plus the 7-bit
  // maximum of 127.
  const Case cases[] = {
      {0x0021, 0x0000, 315532800},                                          // 1980-01-01 00:00:00
      {date(2001, 2, 3), time(4, 5, 6), 981173106},                         //
      {date(2024, 2, 29), time(12, 34, 56), 1709210096},                    // leap day
      {date(2107, 12, 31), time(23, 59, 58), 4354819198},                   // the last moment DOS can express
      {date(1980, 0, 1), 0, 312854400},                                     // month 0: the December before
      {date(1981, 2, 31), 0, 352425600},                                    // carries into March
      {date(1980, 1, 1), static_cast<std::uint16_t>(24 << 11), 315619200},  // hour 24: the next day
  };
  // Each raw date and time is printed on failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(dos_datetime_to_unix(c.date, c.time), c.unix) << c.date << " " << c.time;
}

}  // namespace zip_reader_test
}  // namespace corvane
