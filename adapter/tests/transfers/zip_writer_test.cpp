/*
 * Tests ZipStreamWriter by checking the bytes it appends to a caller's string and by having other
 * readers open the result: Python's zipfile, unzip, bsdtar and the project's ZipReader. The writer
 * is driven in a fixed order: begin_entry, then any writes, then end_entry for each entry, and one
 * finish at the end. Helpers at the top read little-endian fields, build archives with content fed
 * in chunks of a chosen size, and write output behind a file hole so that offsets past 4 GiB can
 * be tested without gigabytes of data. Throughout, bytes_written must equal the start offset plus
 * every byte appended, and a refused call must append nothing.
 */
#include "transfers/zip_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/files.hpp"
#include "kit/zip_stream_check.hpp"
#include "temp_dir.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace corvane {
namespace zip_writer_test {

using corvane::testing::TempDir;
using testing::read_file;
using testing::write_file;

// 2^32, the first offset too large for a 32-bit ZIP field, so starting an archive there forces the
// ZIP64 values.
constexpr std::uint64_t kFourGiB = 0x100000000ull;

// ---- reading our own output ------------------------------------------------------------------------------------

std::uint64_t le(const std::string& s, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Walks from the most significant byte down, shifting each byte in, so bytes 50 4b 03 04 at
  // width 4 give 0x04034b50; s.at throws std::out_of_range when a field runs past the end, so a
  // short archive fails the test rather than reading past the string.
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
  return v;
}
// The three field widths used by the headers and ZIP64 records checked below.
std::uint64_t u16(const std::string& s, std::size_t at) {
  return le(s, at, 2);
}
std::uint64_t u32(const std::string& s, std::size_t at) {
  return le(s, at, 4);
}
std::uint64_t u64(const std::string& s, std::size_t at) {
  return le(s, at, 8);
}

// ---- fixtures ---------------------------------------------------------------------------------------------------

// `bytes` written at offset `at` of a new file.
void write_file_at(const std::filesystem::path& path, const std::string& bytes, std::uint64_t at) {
  // The parent directory is made first so the ofstream can open the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seeking past the end before writing leaves a hole: a cheap stand-in for gigabytes of earlier entries.
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT in a void helper only returns from the helper; the calling test keeps running but is
  // marked failed.
  ASSERT_TRUE(out.good()) << path;
}

// Runs a command and returns its exit status with stdout and stderr together, for the failure message.
std::pair<int, std::string> run(const TempDir& dir, const std::string& command) {
  const std::string log = (dir / "command.log").string();
  // The shell runs in the temp directory, so scripts and archives can be named by relative path;
  // both output streams go to the log, and status is system's raw value, which the tests only
  // compare with 0.
  const int status = std::system(("cd '" + dir.path().string() + "' && " + command + " >'" + log + "' 2>&1").c_str());
  return {status, read_file(log)};
}

std::pair<int, std::string> python(const TempDir& dir, const std::string& script) {
  write_file(dir / "check.py", script);
  // -W error turns any Python warning, including one raised by zipfile, into a failing exit
  // status.
  return run(dir, "python3 -W error check.py");
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  // A fixed seed makes the same bytes on every run; each 64-bit draw fills eight bytes, lowest
  // byte first, and for n = 10 only the first two bytes of the second draw are used.
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

std::uint32_t crc_of(const std::string& data) {
  // Standard CRC-32 starting from 0, the value ZIP stores; the uInt cast bounds the length, and
  // the inputs here are at most 20 MiB.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string crc_hex(const std::string& data) {
  char text[9];
  // Eight lowercase hex digits, zero-padded, the form the streaming check's output is compared
  // against.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc_of(data)));
  return text;
}

// What a one-shot raw deflate at level 6 makes of `data`; the writer must agree with it for a single small write.
std::string raw_deflate6(const std::string& data) {
  z_stream zs{};
  // Negative window bits select raw deflate with no zlib header or trailer, which is what ZIP
  // entries hold.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is an upper bound for the whole input, so a single Z_FINISH call finishes the
  // stream; the resize then trims to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An entry's name inside the archive and the content it must decode to.
struct Input {
  std::string name;
  std::string content;
};

// The whole archive for `inputs`, each content fed in pieces of `chunk` bytes.
std::string build_archive(const std::vector<Input>& inputs, std::size_t chunk = 65536, std::uint64_t start = 0) {
  // start is the offset of the archive's first byte within the final file; header offsets and
  // bytes_written count from the file's start, not from out.
  ZipStreamWriter writer(start);
  std::string out;
  for (const auto& input : inputs) {
    writer.begin_entry(input.name, out);
    // The last chunk may be shorter, and empty content makes no write call at all, so begin_entry
    // followed directly by end_entry is also covered.
    for (std::size_t at = 0; at < input.content.size(); at += chunk)
      writer.write(std::string_view(input.content).substr(at, chunk), out);
    writer.end_entry(out);
  }
  writer.finish(out);
  EXPECT_EQ(writer.bytes_written(), start + out.size());
  return out;
}

// Checks the archive at `zip` (relative to the directory) with Python against the expected names and contents.
void expect_python_reads(const TempDir& dir, const std::string& zip, const std::vector<Input>& inputs) {
  std::string manifest;
  // Contents go to files and names to a tab-separated manifest, so Python compares raw bytes
  // without any escaping.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = "expected/" + std::to_string(i);
    write_file(dir / path, inputs[i].content);
    manifest += inputs[i].name + "\t" + path + "\n";
  }
  write_file(dir / "manifest", manifest);
  // Beyond the names, order and contents, every entry must have a data descriptor and UTF-8 flag
  // (0x808), deflate, Unix creator version 30, extract version 45, mode 0644 regular file in the
  // upper 16 attribute bits, and the date_time zipfile reports for zero date and time fields.
  auto [status, output] = python(dir, R"(
import zipfile
expected = [line.split('\t') for line in open('manifest', encoding='utf-8').read().split('\n') if line]
with zipfile.ZipFile(')" + zip + R"(') as z:
    assert z.testzip() is None
    infos = z.infolist()
    assert [i.filename for i in infos] == [name for name, _ in expected], [i.filename for i in infos]
    for info, (name, path) in zip(infos, expected):
        assert z.read(info) == open(path, 'rb').read(), name
        assert info.flag_bits == 0x808, (name, info.flag_bits)
        assert info.compress_type == zipfile.ZIP_DEFLATED, name
        assert (info.create_system, info.create_version, info.extract_version) == (3, 30, 45), name
        assert info.external_attr == 0o100644 << 16, (name, oct(info.external_attr))
        assert info.date_time == (1980, 0, 0, 0, 0, 0), (name, info.date_time)
)");
  EXPECT_EQ(status, 0) << output;
}

void expect_unzip_accepts(const TempDir& dir, const std::string& zip) {
  // unzip -t tests every entry's data and CRC, and exits 0 only if all of them pass.
  auto [status, output] = run(dir, "unzip -t '" + zip + "'");
  EXPECT_EQ(status, 0) << output;
}

void expect_reader_reads(const std::filesystem::path& zip, const std::vector<Input>& inputs) {
  // Entries are compared by index, so the writer's order must match the input order.
  auto reader = ZipReader::open(zip.string());
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const ZipEntry& entry = reader->entries()[i];
    EXPECT_EQ(entry.name, inputs[i].name);
    EXPECT_EQ(entry.crc32, crc_of(inputs[i].content)) << entry.name;
    EXPECT_EQ(entry.uncompressed_size, inputs[i].content.size()) << entry.name;
    auto content = reader->extract(entry);
    ASSERT_TRUE(content.has_value()) << entry.name << ": " << content.error().message;
    EXPECT_TRUE(*content == inputs[i].content) << entry.name;
  }
}

// ---- tests ------------------------------------------------------------------------------------------------------

TEST(ZipWriter, EmptyArchiveIsTheClassicEndRecordAlone) {
  // With no entries, finish emits only the 22-byte end record: the signature followed by zeroed
  // counts, sizes, offset and comment length; no ZIP64 records appear when nothing exceeds the
  // classic limits.
  ZipStreamWriter writer;
  std::string out;
  writer.finish(out);
  EXPECT_EQ(out, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(writer.bytes_written(), 22u);

  TempDir dir;
  write_file(dir / "empty.zip", out);
  expect_python_reads(dir, "empty.zip", {});
  expect_reader_reads(dir / "empty.zip", {});
}

TEST(ZipWriter, OneEntryArchiveFieldByField) {
  const std::string name = "a/b.txt";
  const std::string content = "123456789";  // CRC-32 check value 0xCBF43926
  const std::string deflated = raw_deflate6(content);
  const std::size_t n = name.size(), c = deflated.size();

  ZipStreamWriter writer;
  std::string zip;
  writer.begin_entry(name, zip);
  // 30 fixed header bytes, the name, then a 20-byte ZIP64 extra field: a 4-byte tag and length
  // plus two 8-byte sizes, zeroed because they are not known yet.
  EXPECT_EQ(zip.size(), 30 + n + 20) << "the local header goes out before any data";
  writer.write(content, zip);
  writer.end_entry(zip);
  const std::size_t entry_end = zip.size();
  writer.finish(zip);
  EXPECT_EQ(writer.bytes_written(), zip.size());

  // Local header.
  EXPECT_EQ(u32(zip, 0), 0x04034b50u);
  EXPECT_EQ(u16(zip, 4), 45u);      // version needed: ZIP64
  EXPECT_EQ(u16(zip, 6), 0x0808u);  // data descriptor + UTF-8 name
  EXPECT_EQ(u16(zip, 8), 8u);       // deflate
  EXPECT_EQ(u16(zip, 10), 0u);      // time
  EXPECT_EQ(u16(zip, 12), 0u);      // date
  EXPECT_EQ(u32(zip, 14), 0u);      // CRC, sizes: in the descriptor
  EXPECT_EQ(u32(zip, 18), 0u);
  EXPECT_EQ(u32(zip, 22), 0u);
  EXPECT_EQ(u16(zip, 26), n);
  EXPECT_EQ(u16(zip, 28), 20u);  // a ZIP64 field: the descriptor's sizes take 8 bytes
  EXPECT_EQ(zip.substr(30, n), name);
  EXPECT_EQ(u16(zip, 30 + n), 0x0001u);
  EXPECT_EQ(u16(zip, 30 + n + 2), 16u);
  EXPECT_EQ(u64(zip, 30 + n + 4), 0u);  // sizes not known yet
  EXPECT_EQ(u64(zip, 30 + n + 12), 0u);
  // Data.
  const std::size_t data = 30 + n + 20;
  // A single write followed by end_entry must give exactly what one-shot deflate at level 6 gives.
  EXPECT_EQ(zip.substr(data, c), deflated);
  // Data descriptor.
  const std::size_t dd = data + c;
  EXPECT_EQ(u32(zip, dd), 0x08074b50u);
  EXPECT_EQ(u32(zip, dd + 4), 0xCBF43926u);
  EXPECT_EQ(u64(zip, dd + 8), c);
  EXPECT_EQ(u64(zip, dd + 16), content.size());
  EXPECT_EQ(entry_end, dd + 24);
  // Central directory record.
  const std::size_t cd = dd + 24;
  EXPECT_EQ(u32(zip, cd), 0x02014b50u);
  EXPECT_EQ(u16(zip, cd + 4), 0x031Eu);  // made by Unix, 3.0
  EXPECT_EQ(u16(zip, cd + 6), 45u);
  EXPECT_EQ(u16(zip, cd + 8), 0x0808u);
  EXPECT_EQ(u16(zip, cd + 10), 8u);
  EXPECT_EQ(u16(zip, cd + 12), 0u);
  EXPECT_EQ(u16(zip, cd + 14), 0u);
  EXPECT_EQ(u32(zip, cd + 16), 0xCBF43926u);
  // The 32-bit sizes and offset are saturated so readers take them from the ZIP64 extra, which
  // holds uncompressed size, compressed size and offset in that order, hence 3 × 8 = 24 data bytes
  // and 28 with the tag.
  EXPECT_EQ(u32(zip, cd + 20), 0xFFFFFFFFu);  // compressed size
  EXPECT_EQ(u32(zip, cd + 24), 0xFFFFFFFFu);  // uncompressed size
  EXPECT_EQ(u16(zip, cd + 28), n);
  EXPECT_EQ(u16(zip, cd + 30), 28u);  // extra length
  EXPECT_EQ(u16(zip, cd + 32), 0u);   // comment length
  EXPECT_EQ(u16(zip, cd + 34), 0u);   // disk number start
  EXPECT_EQ(u16(zip, cd + 36), 0u);   // internal attributes
  EXPECT_EQ(u32(zip, cd + 38), 0100644u << 16);
  EXPECT_EQ(u32(zip, cd + 42), 0xFFFFFFFFu);  // local-header offset
  EXPECT_EQ(zip.substr(cd + 46, n), name);
  const std::size_t extra = cd + 46 + n;
  EXPECT_EQ(u16(zip, extra), 0x0001u);
  EXPECT_EQ(u16(zip, extra + 2), 24u);
  EXPECT_EQ(u64(zip, extra + 4), content.size());
  EXPECT_EQ(u64(zip, extra + 12), c);
  EXPECT_EQ(u64(zip, extra + 20), 0u);
  // For this name, 46 + 7 + 28 = 81 bytes.
  const std::size_t cd_size = 46 + n + 28;
  // ZIP64 end record.
  const std::size_t z64 = cd + cd_size;
  EXPECT_EQ(u32(zip, z64), 0x06064b50u);
  // The recorded size counts the bytes after the size field: 56 − 12 = 44.
  EXPECT_EQ(u64(zip, z64 + 4), 44u);
  EXPECT_EQ(u16(zip, z64 + 12), 0x031Eu);
  EXPECT_EQ(u16(zip, z64 + 14), 45u);
  EXPECT_EQ(u32(zip, z64 + 16), 0u);
  EXPECT_EQ(u32(zip, z64 + 20), 0u);
  EXPECT_EQ(u64(zip, z64 + 24), 1u);
  EXPECT_EQ(u64(zip, z64 + 32), 1u);
  EXPECT_EQ(u64(zip, z64 + 40), cd_size);
  EXPECT_EQ(u64(zip, z64 + 48), cd);
  // ZIP64 locator.
  const std::size_t loc = z64 + 56;
  EXPECT_EQ(u32(zip, loc), 0x07064b50u);
  EXPECT_EQ(u32(zip, loc + 4), 0u);
  EXPECT_EQ(u64(zip, loc + 8), z64);
  EXPECT_EQ(u32(zip, loc + 16), 1u);
  // Classic end record: real values, as they fit.
  const std::size_t end = loc + 20;
  EXPECT_EQ(u32(zip, end), 0x06054b50u);
  EXPECT_EQ(u16(zip, end + 4), 0u);
  EXPECT_EQ(u16(zip, end + 6), 0u);
  EXPECT_EQ(u16(zip, end + 8), 1u);
  EXPECT_EQ(u16(zip, end + 10), 1u);
  EXPECT_EQ(u32(zip, end + 12), cd_size);
  EXPECT_EQ(u32(zip, end + 16), cd);
  EXPECT_EQ(u16(zip, end + 20), 0u);
  EXPECT_EQ(zip.size(), end + 22);

  TempDir dir;
  write_file(dir / "one.zip", zip);
  expect_python_reads(dir, "one.zip", {{name, content}});
  expect_unzip_accepts(dir, "one.zip");
}

TEST(ZipWriter, ToolsAndOurReaderReadSeveralEntries) {
  // The UTF-8 name literal is split so that the letters after \xB8 are not read as more hex digits
  // of that escape.
  const std::vector<Input> inputs = {
      {"top.txt", "a file directly in the folder\n"},
      {"nested/deeper/notes.md", std::string(3000, 'x') + "tail"},
      {"empty.txt", ""},
      {"nested/empty-too", ""},
      {"big/random.bin", random_bytes(5 * 1024 * 1024, 1)},
      {"zeros.bin", std::string(20 * 1024 * 1024, '\0')},
      {"\xC3\xBCnic\xC3\xB8"
       "de/\xE5\x90\x8D\xE5\x89\x8D.txt",
       "UTF-8 names"},
  };
  const std::string zip = build_archive(inputs);

  TempDir dir;
  write_file(dir / "several.zip", zip);
  expect_unzip_accepts(dir, "several.zip");
  expect_python_reads(dir, "several.zip", inputs);
  expect_reader_reads(dir / "several.zip", inputs);
}

// Readers that never see the central directory: bsdtar and a Python reader, both fed through a pipe.
TEST(ZipWriter, StreamingReadersReadEveryEntryFromAPipe) {
  const std::vector<Input> inputs = {
      {"top.txt", "a file directly in the folder\n"},
      {"empty.txt", ""},
      {"nested/deeper/random.bin", random_bytes(3 * 1024 * 1024 + 17, 5)},
      {"zeros.bin", std::string(9 * 1024 * 1024, '\0')},
      {"\xC3\xBCnic\xC3\xB8"
       "de.txt",
       "UTF-8 names"},
  };
  TempDir dir;
  // 4000-byte chunks make each larger entry arrive over many writes.
  write_file(dir / "streamed.zip", build_archive(inputs, 4000));
  write_file(dir / "stream_check.py", testing::kStreamingZipCheck);
  // Fed through a pipe, the script sees only local headers, data and descriptors, and must print
  // one name, size and CRC line per entry, in order.
  auto [status, output] = run(dir, "cat streamed.zip | python3 -W error stream_check.py");
  std::string expected;
  for (const auto& input : inputs)
    expected += input.name + "\t" + std::to_string(input.content.size()) + "\t" + crc_hex(input.content) + "\n";
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, expected);

  std::filesystem::create_directories(dir / "out");
  // bsdtar reads the archive from stdin and cannot seek back to the directory.
  auto [tar_status, tar_output] = run(dir, "cat streamed.zip | bsdtar -xf - -C out");
  ASSERT_EQ(tar_status, 0) << tar_output;
  for (const auto& input : inputs) EXPECT_TRUE(read_file(dir / "out" / input.name) == input.content) << input.name;
}

TEST(ZipWriter, ChunkSizesDoNotChangeTheContent) {
  std::string content;
  // Text lines, then random bytes, then a long run of one byte, so the content mixes compressible
  // and incompressible stretches.
  for (int i = 0; content.size() < 192 * 1024; ++i) content += "line " + std::to_string(i * i % 9973) + "\n";
  content += random_bytes(64 * 1024, 2);
  content += std::string(70000, 'z');

  TempDir dir;
  // Chunks of 1 byte, a size just under 4 KiB, 64 KiB and the whole content; only the decoded
  // content and CRC are checked, not the deflated bytes.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4095}, std::size_t{65536}, content.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // The second entry is a shifted copy, so the two entries differ.
    const std::vector<Input> inputs = {{"first", content}, {"second", content.substr(1000)}};
    write_file(dir / "chunked.zip", build_archive(inputs, chunk));
    expect_reader_reads(dir / "chunked.zip", inputs);
  }
}

TEST(ZipWriter, OffsetsPastFourGiBGoToZip64Fields) {
  const std::uint64_t start = kFourGiB + 0x1234;
  const std::vector<Input> inputs = {{"one.txt", "first entry"}, {"two/two.txt", random_bytes(10000, 3)}};

  // The first entry's length, measured alone, tells where the second one's header must be.
  ZipStreamWriter probe;
  std::string first;
  probe.begin_entry(inputs[0].name, first);
  probe.write(inputs[0].content, first);
  probe.end_entry(first);

  const std::string zip = build_archive(inputs, 65536, start);
  const std::size_t cd = zip.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // The first directory record's ZIP64 extra starts after its 46 fixed bytes and the name; the
  // offset sits 20 bytes in, after the tag, length and both sizes.
  const std::size_t extra1 = cd + 46 + inputs[0].name.size();
  EXPECT_EQ(u32(zip, cd + 42), 0xFFFFFFFFu);
  EXPECT_EQ(u64(zip, extra1 + 20), start);
  // Every directory record here is 46 + name + 28 bytes, so the next one starts right after the
  // first one's extra.
  const std::size_t cd2 = extra1 + 28;
  EXPECT_EQ(u32(zip, cd2), 0x02014b50u);
  EXPECT_EQ(u64(zip, cd2 + 46 + inputs[1].name.size() + 20), start + first.size());

  const std::size_t cd_size = 2 * (46 + 28) + inputs[0].name.size() + inputs[1].name.size();
  const std::size_t z64 = cd + cd_size;
  EXPECT_EQ(u32(zip, z64), 0x06064b50u);
  EXPECT_EQ(u64(zip, z64 + 40), cd_size);
  // Offsets in the ZIP64 records are absolute, so start is added to positions within zip.
  EXPECT_EQ(u64(zip, z64 + 48), start + cd);
  EXPECT_EQ(u64(zip, z64 + 56 + 8), start + z64);  // locator
  // The classic end record follows the 56-byte ZIP64 record and the 20-byte locator.
  const std::size_t end = z64 + 76;
  EXPECT_EQ(u16(zip, end + 10), 2u);
  EXPECT_EQ(u32(zip, end + 12), cd_size);
  // The directory size still fits and is written as is; only the offset is saturated.
  EXPECT_EQ(u32(zip, end + 16), 0xFFFFFFFFu);
  EXPECT_EQ(zip.size(), end + 22);

  // The same bytes behind a hole as long as the start offset are an archive with entries beyond 4 GiB.
  TempDir dir;
  // The file is start + zip.size() bytes long, with everything before start left as a hole, so the
  // offsets recorded in the archive match the file.
  write_file_at(dir / "far.zip", zip, start);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "far.zip").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), start + zip.size());
  expect_python_reads(dir, "far.zip", inputs);
  expect_unzip_accepts(dir, "far.zip");
  expect_reader_reads(dir / "far.zip", inputs);
}

TEST(ZipWriter, DirectoryStartingPastFourGiBGetsZip64RecordsEvenWithoutEntries) {
  // What is left when the only file failed part-way through gigabytes of data.
  const std::uint64_t start = kFourGiB + 7;
  ZipStreamWriter writer(start);
  std::string zip;
  writer.finish(zip);
  // 56 + 20 + 22 = 98: even with no entries, a directory offset past 4 GiB needs the ZIP64 end
  // record and locator.
  ASSERT_EQ(zip.size(), 56u + 20 + 22);
  EXPECT_EQ(u32(zip, 0), 0x06064b50u);
  EXPECT_EQ(u64(zip, 24), 0u);
  EXPECT_EQ(u64(zip, 40), 0u);
  EXPECT_EQ(u64(zip, 48), start);
  // The locator's offset of the ZIP64 end record is also start, since the empty directory takes no
  // bytes.
  EXPECT_EQ(u64(zip, 64), start);
  EXPECT_EQ(u16(zip, 76 + 10), 0u);
  EXPECT_EQ(u32(zip, 76 + 16), 0xFFFFFFFFu);

  TempDir dir;
  write_file_at(dir / "far-empty.zip", zip, start);
  expect_python_reads(dir, "far-empty.zip", {});
  expect_reader_reads(dir / "far-empty.zip", {});
}

TEST(ZipWriter, MoreEntriesThanTheClassicCountHolds) {
  // More than 65535, the largest count a 16-bit field can hold.
  constexpr std::size_t kCount = 70000;
  std::vector<Input> inputs;
  inputs.reserve(kCount);
  // Every thousandth entry holds one byte, the rest are empty, keeping the archive small.
  for (std::size_t i = 0; i < kCount; ++i) inputs.push_back({"f/" + std::to_string(i), i % 1000 == 0 ? "x" : ""});
  const std::string zip = build_archive(inputs);
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(u16(zip, end + 8), 0xFFFFu);
  EXPECT_EQ(u16(zip, end + 10), 0xFFFFu);
  // end − 20 − 56 is the start of the ZIP64 end record, and its total entry count is 32 bytes in.
  EXPECT_EQ(u64(zip, end - 20 - 56 + 32), kCount);

  TempDir dir;
  write_file(dir / "many.zip", zip);
  auto [status, output] = python(dir, R"(
import zipfile
with zipfile.ZipFile('many.zip') as z:
    names = z.namelist()
    assert len(names) == 70000 and names[69999] == 'f/69999', len(names)
    assert z.read('f/69000') == b'x' and z.read('f/69999') == b''
)");
  EXPECT_EQ(status, 0) << output;
  expect_reader_reads(dir / "many.zip", inputs);
}

TEST(ZipWriter, EntryOpenAtFinishIsLeftOutOfTheDirectory) {
  const Input kept{"kept.txt", "complete before the failure"};
  const std::string partial = random_bytes(1024 * 1024, 4);
  // Covers an entry cut off right after its header and one cut off after part of its data.
  for (bool with_data : {false, true}) {
    SCOPED_TRACE(with_data ? "partial data written" : "header only");
    ZipStreamWriter writer;
    std::string zip;
    writer.begin_entry(kept.name, zip);
    writer.write(kept.content, zip);
    writer.end_entry(zip);
    const std::size_t kept_end = zip.size();
    writer.begin_entry("broken.bin", zip);
    if (with_data) writer.write(partial, zip);
    const std::size_t broken_end = zip.size();
    writer.finish(zip);

    // finish does not take back bytes already appended, so the broken entry's local header stays
    // right after the kept entry.
    EXPECT_EQ(zip.substr(kept_end, 4), std::string("PK\x03\x04", 4)) << "the partial entry's bytes stay in the stream";
    if (with_data) {
      EXPECT_GT(broken_end, kept_end + 30 + 10) << "deflate emitted some of the partial data";
    }
    // No data descriptor is written for the open entry; its directory follows at once.
    EXPECT_EQ(u32(zip, broken_end), 0x02014b50u) << "the directory follows the partial bytes at once";
    EXPECT_EQ(zip.find("broken.bin", broken_end), std::string::npos);

    TempDir dir;
    write_file(dir / "cut.zip", zip);
    // Readers that work from the central directory see only the kept entry.
    expect_python_reads(dir, "cut.zip", {kept});
    expect_reader_reads(dir / "cut.zip", {kept});
  }
}

TEST(ZipWriter, CallsOutOfOrderThrowLogicError) {
  using Step = std::function<void(ZipStreamWriter&, std::string&)>;
  const Step begin = [](ZipStreamWriter& w, std::string& out) { w.begin_entry("e", out); };
  const Step write = [](ZipStreamWriter& w, std::string& out) { w.write("data", out); };
  const Step end = [](ZipStreamWriter& w, std::string& out) { w.end_entry(out); };
  const Step finish = [](ZipStreamWriter& w, std::string& out) { w.finish(out); };
  // Already-deflated data: the empty final block, as another thread's compressor would have made it.
  const Step deflated = [](ZipStreamWriter& w, std::string& out) { w.write_deflated(std::string("\x03\x00", 2), 0, 0, out); };
  // before runs in order on a fresh writer, then misuse must throw std::logic_error.
  struct Case {
    const char* what;
    std::vector<Step> before;
    Step misuse;
  };
  const std::vector<Case> cases = {
      {"write before any entry", {}, write},
      {"write after the entry ended", {begin, end}, write},
      {"end without an entry", {}, end},
      {"end twice", {begin, end}, end},
      {"begin while an entry is open", {begin}, begin},
      {"begin after finish", {finish}, begin},
      {"write after finish dropped the open entry", {begin, finish}, write},
      {"end after finish dropped the open entry", {begin, finish}, end},
      {"finish twice", {begin, end, finish}, finish},
      {"deflated data without an entry", {}, deflated},
      {"deflated data after finish", {finish}, deflated},
      // One entry's stream is either made here or elsewhere: mixing the two would not be one deflate stream.
      {"deflated data after own deflate", {begin, write}, deflated},
      {"own deflate after deflated data", {begin, deflated}, write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipStreamWriter writer;
    std::string out;
    for (const auto& step : c.before) step(writer, out);
    const std::size_t before = out.size();
    EXPECT_THROW(c.misuse(writer, out), std::logic_error);
    // A refused call leaves both the output and the byte count as they were.
    EXPECT_EQ(out.size(), before) << "nothing is appended by a refused call";
    EXPECT_EQ(writer.bytes_written(), out.size());
  }
}

TEST(ZipWriter, OverlongNameIsRefusedBeforeAnythingIsWritten) {
  ZipStreamWriter writer;
  std::string out;
  // 65536 bytes is one more than the 16-bit name length field holds; std::length_error is thrown
  // before any byte is appended.
  EXPECT_THROW(writer.begin_entry(std::string(65536, 'n'), out), std::length_error);
  EXPECT_TRUE(out.empty());
  // Still usable: the longest name a header can hold works.
  const std::vector<Input> inputs = {{std::string(65535, 'n'), "ok"}};
  writer.begin_entry(inputs[0].name, out);
  writer.write(inputs[0].content, out);
  writer.end_entry(out);
  writer.finish(out);

  TempDir dir;
  write_file(dir / "long.zip", out);
  expect_reader_reads(dir / "long.zip", inputs);
}

}  // namespace zip_writer_test
}  // namespace corvane
