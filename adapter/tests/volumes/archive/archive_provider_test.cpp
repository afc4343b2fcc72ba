/*
 * Checks ArchiveProvider, a read-only volume over a zip file, against archives that a python3
 * script writes on the spot, so entry names can hold any bytes. Each provider call is an awaitable
 * driven to its end by run on a fresh io_context. The checks cover the tree built from entry
 * names, reading from an offset with CRC checking, the index shared per version of the archive
 * file and its limits, archive errors, and refused changes. The counters archive_index_builds and
 * archive_index_nodes_built and the limits set by set_archive_index_limits are process-wide, so
 * checks compare against values read beforehand or restore the limits. Last, the generic
 * conformance suite runs over a zipped standard tree.
 */
#include "volumes/archive/archive_provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/files.hpp"
#include "volumes/provider_conformance.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace archive_provider_test {

namespace asio = boost::asio;
using corvane::testing::TempDir;
using namespace std::string_literals;

// Each call gets its own io_context. co_spawn with use_future starts the coroutine, run returns
// once no work is left, and get returns the result or rethrows what the coroutine threw. Only
// state held by the provider or globally carries over between calls.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Describes one entry to write. The date is pasted into the script as a Python tuple literal, and
// its seconds stay even because zip times are stored in two-second steps.
struct Item {
  std::string name;  // raw bytes, written as they are
  std::string data;
  // (year, month, day, hour, minute, second) for Python's ZipInfo.
  std::string date_time = "(2020, 5, 6, 7, 8, 10)";
};

// Writes two lowercase hex digits per byte, high half first, so a/ becomes 612f. The script undoes
// this with bytes.fromhex, so names and data reach Python whatever bytes they hold, quotes and NUL
// included.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's zipfile writes the archive; the subclass lets a name be any bytes (NUL and non-UTF-8 included).
std::string make_archive(const TempDir& dir, const std::vector<Item>& items, const std::string& file = "a.zip") {
  // The ZipInfo is built from a latin-1 text with NUL turned into ?, while raw keeps the true
  // bytes that Raw writes as the name. Names ending in / are stored uncompressed and all others
  // are deflated.
  std::string script = R"PY(
import sys, zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
zf = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
def put(name, data, when):
    raw = bytes.fromhex(name)
    zi = Raw(raw.decode('latin-1').replace('\0', '?'), when)
    zi.raw = raw
    zi.compress_type = zipfile.ZIP_STORED if raw.endswith(b'/') else zipfile.ZIP_DEFLATED
    zf.writestr(zi, bytes.fromhex(data))
)PY";
  // One put call is made per item in the given order, so the archive keeps both the order and any
  // duplicates.
  for (const auto& item : items)
    script += "put('" + hex(item.name) + "', '" + hex(item.data) + "', " + item.date_time + ")\n";
  script += "zf.close()\n";
  testing::write_file(dir / "make.py", script);
  const std::string path = (dir / file).string();
  // Paths are single-quoted for the shell, and -W ignore keeps Python's warnings out of the
  // output.
  const std::string command = "python3 -W ignore '" + (dir / "make.py").string() + "' '" + path + "'";
  // EXPECT rather than ASSERT, so a failed build is reported and the test goes on to whatever the
  // provider then says.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return path;
}

std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Opens at the offset and reads 7 bytes at a time, so most content spans many chunks. An empty
// chunk ends the content, and the first error from open or from a chunk is returned.
Result<std::string> read_all(Provider& provider, const std::string& path, std::uint64_t offset) {
  auto reader = run(provider.open_read(path, offset));
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  for (;;) {
    auto chunk = run((*reader)->read_chunk(7));
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

// Only the error matters to some checks; g++ 12's std::expected has no transform yet.
template <class T>
Result<void> error_only(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Builds metadata with only is_dir set, which is what a folder known only from entry names
// reports: no time and no size.
Metadata dir_meta() {
  Metadata m;
  m.is_dir = true;
  return m;
}

// ---- the tree ----------------------------------------------------------------------------------------------------

TEST(ArchiveProvider, DirectoriesKnownOnlyFromNamesAreListedAndStated) {
  TempDir dir;
  // The archive holds only a/b/c.txt, so a and a/b exist only through that name.
  ArchiveProvider provider(make_archive(dir, {{"a/b/c.txt", "hello archive"}}));

  auto root = run(provider.list_with_metadata("/"));
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0], DirEntry::from("a", dir_meta()));

  auto a = run(provider.list("/a"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, std::vector<std::string>{"b"});

  for (const char* path : {"/a", "/a/b"}) {
    auto meta = run(provider.stat(path));
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(*meta, dir_meta()) << path;
  }

  auto file = run(provider.stat("/a/b/c.txt"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_FALSE(file->is_dir);
  EXPECT_FALSE(file->is_symlink);
  // A zip entry has no device id.
  EXPECT_FALSE(file->dev);
  EXPECT_EQ(file->size, 13u);
  EXPECT_EQ(file->modified, "1588748890");  // 2020-05-06 07:08:10 UTC

  auto leaf = run(provider.list_with_metadata("/a/b"));
  ASSERT_TRUE(leaf) << leaf.error().message;
  ASSERT_EQ(leaf->size(), 1u);
  // A listed entry carries the same metadata that stat gives for it.
  EXPECT_EQ((*leaf)[0], DirEntry::from("c.txt", *file));
}

TEST(ArchiveProvider, ExplicitDirectoryEntryKeepsItsFieldsWhateverTheOrder) {
  const Item explicit_dir{"a/", "", "(1999, 12, 31, 23, 59, 58)"};
  const Item child{"a/x", "x"};
  // Both orders must give the explicit entry's own time, whether or not the child's name made the
  // folder first.
  for (const auto& order : {std::vector<Item>{explicit_dir, child}, std::vector<Item>{child, explicit_dir}}) {
    SCOPED_TRACE(order[0].name);
    TempDir dir;
    ArchiveProvider provider(make_archive(dir, order));
    Metadata expected = dir_meta();
    // This is 1999-12-31 23:59:58 read as UTC, in seconds since the epoch.
    expected.modified = "946684798";

    auto meta = run(provider.stat("/a"));
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(*meta, expected);

    auto root = run(provider.list_with_metadata("/"));
    ASSERT_TRUE(root) << root.error().message;
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0], DirEntry::from("a", expected));
  }
}

TEST(ArchiveProvider, TrailingSlashMattersForStatButNotForListing) {
  TempDir dir;
  ArchiveProvider provider(make_archive(dir, {{"a/x", "1"}, {"a/y", "22"}}));

  // stat takes the path as given, so the trailing slash makes it a different, absent name.
  auto meta = run(provider.stat("/a/"));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(meta.error().message, "/a/ not found in archive");

  // Listing ignores trailing slashes, one or more.
  for (const char* path : {"/a", "/a/", "/a//"}) {
    auto listed = run(provider.list_with_metadata(path));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"x", "y"})) << path;
  }
}

TEST(ArchiveProvider, ListingIsSortedByBytesAndEmptyForFilesAndMissingPaths) {
  TempDir dir;
  // The four names are b, a, B/inner and a two-byte UTF-8 name.
  ArchiveProvider provider(make_archive(dir, {{"b", ""}, {"a", ""}, {"B/inner", ""}, {"\xc3\xa9", ""}}));
  auto root = run(provider.list("/"));
  ASSERT_TRUE(root) << root.error().message;
  // Plain byte order puts B (0x42) before a and b, and the name starting with byte 0xc3 last.
  EXPECT_EQ(*root, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));

  // A file, a missing path, a path under a file and the empty path all list as empty without
  // error.
  for (const char* path : {"/a", "/missing", "/B/inner", ""}) {
    auto listed = run(provider.list_with_metadata(path));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->empty()) << path;
  }
}

TEST(ArchiveProvider, LaterDuplicateWinsTheIndexWhileReadingTakesTheFirst) {
  TempDir dir;
  ArchiveProvider provider(make_archive(dir, {{"dup", "first"}, {"dup", "second, longer"}}));
  // stat reports the later entry: second, longer is 14 bytes.
  auto meta = run(provider.stat("/dup"));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->size, 14u);
  auto root = run(provider.list("/"));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, std::vector<std::string>{"dup"});
  // Reading finds the first entry with that name.
  auto content = read_all(provider, "/dup", 0);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "first");
}

TEST(ArchiveProvider, EntryStampedAtTheDosEpochReports315532800) {
  TempDir dir;
  ArchiveProvider provider(make_archive(dir, {{"old", "o", "(1980, 1, 1, 0, 0, 0)"}}));
  // 1980-01-01 00:00 is the earliest time a zip entry can hold, and read as UTC it is 315532800
  // seconds after the Unix epoch.
  auto meta = run(provider.stat("/old"));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->modified, "315532800");
}

// ---- names an archive should not be able to smuggle in ----------------------------------------------------------

TEST(ArchiveProvider, UnsafeNamesAreSkipped) {
  TempDir dir;
  // The unsafe names hold a .. or . component, an empty component, a leading slash, or a NUL byte.
  // The s suffix makes each literal keep the bytes after its NUL.
  const std::vector<std::string> unsafe = {"../x", "a//b", "a/./b",  "/abs", "./y",  "c/../d", "e/..",
                                           "..",   ".",    "f/\0g"s, "h\0"s, "..//", "i/../",  "j/./k/"};
  std::vector<Item> items;
  for (const auto& name : unsafe) items.push_back({name, "bad"});
  items.push_back({"good/file", "good"});
  // Two dots inside a component are fine; only .. as a whole component is unsafe.
  items.push_back({"dots..ok", "fine"});
  ArchiveProvider provider(make_archive(dir, items));

  auto root = run(provider.list_with_metadata("/"));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(names_of(*root), (std::vector<std::string>{"dots..ok", "good"}));

  // Skipped names leave nothing behind: no folder a, c, e, f, i, j or abs is made from them.
  for (const char* path : {"/..", "/.", "/a", "/c", "/e", "/f", "/i", "/j", "/abs"}) {
    auto meta = run(provider.stat(path));
    ASSERT_FALSE(meta) << path;
    EXPECT_EQ(meta.error().kind, ErrorKind::NotFound) << path;
    auto listed = run(provider.list(path));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->empty()) << path;
  }
  // Reading by the unsafe names themselves, in path form, also finds nothing.
  for (const char* path : {"/../x", "/a//b", "/a/./b", "//abs", "/./y"}) {
    auto content = read_all(provider, path, 0);
    ASSERT_FALSE(content) << path;
    EXPECT_EQ(content.error().kind, ErrorKind::NotFound) << path;
  }
  auto good = read_all(provider, "/good/file", 0);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, "good");
}

TEST(ArchiveProvider, NonUtf8NameFailsTheIndexButNotReadingOthers) {
  TempDir dir;
  ArchiveProvider provider(make_archive(dir, {{"ok.txt", "fine"}, {"caf\xe9", "latin-1"}}));
  // One name that is not UTF-8 fails every call that needs the index with InvalidInput, even for
  // an entry that is itself fine.
  for (auto& result : {error_only(run(provider.stat("/ok.txt"))), error_only(run(provider.list_with_metadata("/"))),
                       error_only(run(provider.list("/")))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "archive entry name is not valid UTF-8");
  }
  // Reading does not fail with it: ok.txt reads normally, and the bad name is simply not found.
  auto content = read_all(provider, "/ok.txt", 0);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "fine");
  auto skipped = read_all(provider, "/caf\xe9", 0);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().kind, ErrorKind::NotFound);
}

// ---- reading ---------------------------------------------------------------------------------------------------

TEST(ArchiveProvider, OpenReadStartsAtTheOffset) {
  TempDir dir;
  std::string content;
  // 300 numbered lines of 7, 8 or 9 bytes make 2,590 bytes, read as many 7-byte chunks.
  for (int i = 0; i < 300; ++i) content += "line " + std::to_string(i) + "\n";
  ArchiveProvider provider(make_archive(dir, {{"a/b/c.txt", content}, {"a/d/", ""}}));
  struct Case {
    std::uint64_t offset;
    std::string expected;
  };
  // Offsets at or past the end, up to the largest uint64, read as empty without error.
  const Case cases[] = {
      {0, content},         {3, content.substr(3)},     {content.size() - 1, content.substr(content.size() - 1)},
      {content.size(), ""}, {content.size() + 100, ""}, {~std::uint64_t{0}, ""}};
  for (const auto& c : cases) {
    auto got = read_all(provider, "/a/b/c.txt", c.offset);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.offset;
  }
  // A directory entry of its own reads as its (empty) content; one known only from names is not an entry.
  auto explicit_dir = read_all(provider, "/a/d", 0);
  ASSERT_TRUE(explicit_dir) << explicit_dir.error().message;
  EXPECT_EQ(*explicit_dir, "");
  auto synthesised = read_all(provider, "/a/b", 0);
  ASSERT_FALSE(synthesised);
  EXPECT_EQ(synthesised.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(synthesised.error().message, "/a/b not found in archive");
}

// ---- the index: built once per version of the archive, bounded whatever the names ----------------------------

TEST(ArchiveProvider, IndexIsBuiltOncePerVersionOfTheArchive) {
  TempDir dir;
  const std::string path = make_archive(dir, {{"a/b.txt", "one"}, {"a/c/", ""}, {"d.txt", "two"}});
  // The counter is process-wide, so counts are taken relative to this value.
  const auto before = archive_index_builds();
  // Path resolution makes a provider per request: the index belongs to the file, not to the provider.
  ArchiveProvider first(path), second(path);
  ASSERT_TRUE(run(first.stat("/a/b.txt")));
  ASSERT_TRUE(run(first.list("/")));
  ASSERT_TRUE(run(first.list_with_metadata("/a")));
  auto content = read_all(first, "/d.txt", 0);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "two");
  ASSERT_TRUE(run(second.stat("/d.txt")));
  // Four calls on first and one on second made a single build in all.
  EXPECT_EQ(archive_index_builds(), before + 1);

  // The archive rewritten in place is a new version: indexed afresh, and its entries are the new ones.
  make_archive(dir, {{"new.txt", "three"}});
  auto listed = run(second.list("/"));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<std::string>{"new.txt"});
  // second's listing built the index of the new version, and first then sees it too, so d.txt is
  // gone.
  EXPECT_EQ(archive_index_builds(), before + 2);
  auto gone = run(first.stat("/d.txt"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);

  // Callers at the same time share one build (or find it done).
  make_archive(dir, {{"x/1", "1"}, {"x/2", "2"}, {"y", "3"}});
  asio::io_context io;
  std::vector<std::future<Result<std::vector<DirEntry>>>> calls;
  // Eight listings start on one io_context before it runs, so they overlap. All of them must get
  // the same entries while the counter moves by one.
  for (int i = 0; i < 8; ++i) calls.push_back(asio::co_spawn(io, first.list_with_metadata("/x"), asio::use_future));
  io.run();
  for (auto& call : calls) {
    auto entries = call.get();
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"1", "2"}));
  }
  EXPECT_EQ(archive_index_builds(), before + 3);
}

TEST(ArchiveProvider, OverlongAndOverdeepNamesFailTheListingButNotReading) {
  std::string long_name;
  for (std::size_t i = 0; i < 32767; ++i) long_name += "a/";
  long_name += "b";  // 65,535 bytes, the most a header holds
  std::string deep;
  // kMaxArchiveNesting folders above the file is one too many; substr(2) drops one folder, which
  // brings it within the limit.
  for (std::size_t i = 0; i < kMaxArchiveNesting; ++i) deep += "d/";
  deep += "f";
  struct Case {
    std::string name;
    std::string error;  // empty: listed
  };
  // The names one byte over kMaxArchiveNameBytes and exactly at it mark the edge of the name
  // limit.
  const Case cases[] = {
      {long_name, "archive entry name is longer than 4096 bytes"},
      {std::string(kMaxArchiveNameBytes + 1, 'n'), "archive entry name is longer than 4096 bytes"},
      {std::string(kMaxArchiveNameBytes, 'n'), ""},
      {deep, "archive entry is nested more than 256 folders deep"},
      {deep.substr(2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    TempDir dir;
    // Each case puts a good entry beside the tested one, to show what a bad name affects.
    ArchiveProvider provider(make_archive(dir, {{"ok.txt", "fine"}, {c.name, "x"}}));
    auto listed = run(provider.list_with_metadata("/"));
    auto stated = run(provider.stat("/ok.txt"));
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_EQ(listed->size(), 2u);
      EXPECT_TRUE(stated);
      auto leaf = read_all(provider, "/" + c.name, 0);
      ASSERT_TRUE(leaf) << leaf.error().message;
      EXPECT_EQ(*leaf, "x");
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(listed.error().message, c.error);
      ASSERT_FALSE(stated);
      EXPECT_EQ(stated.error().message, c.error);
    }
    auto content = read_all(provider, "/ok.txt", 0);
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, "fine");
  }
}

TEST(ArchiveProvider, DamagedEntryFailsOnItsLastReadNotQuietly) {
  TempDir dir;
  std::string data;
  // 100,000 numbers with commas make 588,890 bytes, about nine 64 KiB chunks.
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + ",";
  const std::string path = make_archive(dir, {{"data.csv", data}});
  // Change one stored CRC byte in the central directory: every byte inflates, but the check fails.
  std::string bytes = testing::read_file(path);
  // A central directory header starts with PK\x01\x02, and rfind finds the last one, which is the
  // only one here.
  const auto cd = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // The CRC-32 sits 16 bytes into a central directory header, and xor with 0x55 changes it.
  bytes[cd + 16] = static_cast<char>(bytes[cd + 16] ^ 0x55);
  testing::write_file(path, bytes);
  ArchiveProvider provider(path);
  auto reader = run(provider.open_read("/data.csv", 0));
  ASSERT_TRUE(reader) << reader.error().message;
  std::string got;
  for (;;) {
    // Each chunk must carry either data or the error; an empty chunk before the error means the
    // damage went unreported.
    auto chunk = run((*reader)->read_chunk(65536));
    if (!chunk) {
      EXPECT_EQ(chunk.error().message, "CRC mismatch in data.csv");
      break;
    }
    ASSERT_FALSE(chunk->empty()) << "ended without reporting the damage";
    got += *chunk;
  }
  EXPECT_LT(got.size(), data.size()) << "the bytes that complete the entry wait for the check";
}

// ---- errors of the archive itself --------------------------------------------------------------------------------

TEST(ArchiveProvider, ArchiveErrorsPassThrough) {
  TempDir dir;
  testing::write_file(dir / "text.zip", "not an archive at all");
  struct Case {
    std::string archive;
    ErrorKind kind;
    std::string message;
  };
  // A missing file keeps the system's error text, while a file that is not a zip and a directory
  // each get their own InvalidInput text.
  const Case cases[] = {{(dir / "missing.zip").string(), ErrorKind::NotFound, "No such file or directory"},
                        {(dir / "text.zip").string(), ErrorKind::InvalidInput, "not a zip archive"},
                        {dir.path().string(), ErrorKind::InvalidInput, "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // The provider is built without error, and every call below that needs the archive reports the
    // failure: stat, list and open_read alike.
    ArchiveProvider provider(c.archive);
    auto meta = run(provider.stat("/x"));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, c.kind);
    EXPECT_EQ(meta.error().message, c.message);
    auto listed = run(provider.list("/"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.message);
    auto reader = run(provider.open_read("/x", 0));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message, c.message);
    // The root is a directory without looking at the archive at all.
    auto root = run(provider.stat("/"));
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, dir_meta());
  }
}

// Python's zipfile writes `count` empty stored entries, each name `prefix` + its number (four digits) + `suffix`.
std::string make_many(const TempDir& dir, int count, const std::string& prefix, const std::string& suffix,
                      const std::string& file) {
  // count, prefix and suffix come from argv, so the script never changes. Names are the prefix, i
  // as four digits, then the suffix: prefix dir/ with i = 3 gives dir/0003.
  const std::string script = R"PY(
import sys, zipfile
count, prefix, suffix = int(sys.argv[2]), sys.argv[3], sys.argv[4]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as zf:
    for i in range(count):
        zf.writestr(prefix + '%04d' % i + suffix, b'')
)PY";
  testing::write_file(dir / "many.py", script);
  const std::string path = (dir / file).string();
  // The prefix and suffix are single-quoted, so an empty prefix still passes as an argument.
  const std::string command = "python3 -W ignore '" + (dir / "many.py").string() + "' '" + path + "' " +
                              std::to_string(count) + " '" + prefix + "' '" + suffix + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return path;
}

// Puts the limits back however a test ends.
struct LimitsGuard {
  // Lowers the process-wide limits for as long as the guard lives.
  explicit LimitsGuard(ArchiveIndexLimits lowered) { set_archive_index_limits(lowered); }
  ~LimitsGuard() { set_archive_index_limits(ArchiveIndexLimits{}); }
  // Not copyable, so exactly one guard resets the limits.
  LimitsGuard(const LimitsGuard&) = delete;
  LimitsGuard& operator=(const LimitsGuard&) = delete;
};

TEST(ArchiveProvider, ArchiveOfTooManyNestedNamesIsRefusedOnceAndRemembered) {
  TempDir dir;
  // 4,000 names 256 levels deep, each under its own first folder: 1,024,000 names in the tree from a small archive.
  std::string chain;
  // The chain has kMaxArchiveNesting − 2 folders. With the numbered folder on top, the file sits
  // one folder short of the nesting limit, so nesting is not what refuses the archive.
  for (std::size_t i = 0; i + 2 < kMaxArchiveNesting; ++i) chain += "d/";
  // With an empty prefix the names run from 0000/d/…/f to 3999/d/…/f, and no two share a first
  // folder.
  const std::string path = make_many(dir, 4000, "", "/" + chain + "f", "deep.zip");
  const std::string expected =
      "zip archive too large to browse: more than " + std::to_string(kMaxArchiveIndexNodes) + " files and folders";
  ArchiveProvider provider(path);
  // Both counters are read before the first call, because earlier checks in the process have moved
  // them.
  const auto builds = archive_index_builds();
  const auto nodes = archive_index_nodes_built();
  auto listed = run(provider.list("/"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(listed.error().message, expected);
  // The build stopped at the budget rather than making the whole tree.
  const auto after_first = archive_index_nodes_built();
  EXPECT_LE(after_first - nodes, kMaxArchiveIndexNodes);
  EXPECT_EQ(archive_index_builds(), builds + 1);

  // The same version of the file: the same error at once, from every operation, without another build.
  ArchiveProvider again(path);
  auto relisted = run(again.list_with_metadata("/0001"));
  ASSERT_FALSE(relisted);
  EXPECT_EQ(relisted.error().message, expected);
  auto stated = run(again.stat("/0001"));
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error().message, expected);
  // Unlike a name that is not UTF-8, this refusal also stops reading.
  auto read = run(again.open_read("/0001/" + chain + "f", 0));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, expected);
  EXPECT_EQ(archive_index_builds(), builds + 1);
  // No nodes were built for the later calls, because the refusal was remembered for this version.
  EXPECT_EQ(archive_index_nodes_built(), after_first);

  // A new version of the file is judged afresh.
  make_archive(dir, {{"small.txt", "fits"}}, "deep.zip");
  // provider, made before the rewrite, sees the new version.
  auto small = run(provider.list("/"));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(archive_index_builds(), builds + 2);
}

TEST(ArchiveProvider, EveryIndexLimitRefusesTheArchiveWithItsOwnSentence) {
  TempDir dir;
  struct Case {
    const char* name;
    ArchiveIndexLimits limits;
    int count;
    std::string prefix, suffix;
    std::string error;  // empty: listed
  };
  // Each row lowers one limit and sits either at it or one past it. Six names under dir/ make
  // seven files and folders, which is over 6. Names are counted as stored, 5 × 8 = 40 bytes, so 39
  // refuses and 40 passes, while the tree's names would total 1 + 5 × 6 = 31.
  const Case cases[] = {
      {"entries at the limit", {.entries = 5}, 5, "e", "", ""},
      {"entries past the limit", {.entries = 5}, 6, "e", "", "zip archive too large to browse: more than 5 entries"},
      // Five names and their one folder.
      {"nodes at the limit", {.nodes = 6}, 5, "dir/", "", ""},
      {"nodes past the limit", {.nodes = 6}, 6, "dir/", "",
       "zip archive too large to browse: more than 6 files and folders"},
      // Each name is 8 bytes ("n/0000xx"); the tree's names ("n" once, "0000xx" each) take fewer than the directory's.
      {"names past the limit", {.name_bytes = 39}, 5, "n/", "xx",
       "zip archive too large to browse: its names take more than 39 bytes"},
      {"names at the limit", {.name_bytes = 40}, 5, "n/", "xx", ""},
  };
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file per case, so no case meets an index built for another.
    const std::string path = make_many(dir, c.count, c.prefix, c.suffix, std::to_string(file++) + ".zip");
    // The limits are lowered after the archive is made and before the provider exists, and
    // restored at the end of each pass.
    LimitsGuard lowered(c.limits);
    ArchiveProvider provider(path);
    auto listed = run(provider.list_with_metadata("/"));
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message;
      continue;
    }
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(listed.error().message, c.error);
  }
}

TEST(ArchiveProvider, StatOfAMissingEntryNamesThePath) {
  TempDir dir;
  ArchiveProvider provider(make_archive(dir, {{"a", "1"}}));
  // The message repeats the path as given, so a relative name, an empty path and a trailing slash
  // are each named in their own not-found message.
  for (const char* path : {"/b", "a", "", "/a/"}) {
    auto meta = run(provider.stat(path));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(meta.error().message, std::string(path) + " not found in archive");
  }
}

// ---- the fixed answers ---------------------------------------------------------------------------------------------

TEST(ArchiveProvider, EveryChangeIsRefusedWithoutOpeningTheArchive) {
  TempDir dir;
  // The archive does not exist: a refusal that opened it would report that instead.
  ArchiveProvider provider((dir / "missing.zip").string());
  // Each change returns Result<void> or goes through error_only, so all five are compared the same
  // way.
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> operations = {
      {"create_dir", [&] { return run(provider.create_dir("/d")); }},
      {"remove_file", [&] { return run(provider.remove_file("/f")); }},
      {"remove_dir", [&] { return run(provider.remove_dir("/d")); }},
      {"rename", [&] { return run(provider.rename("/a", "/b")); }},
      {"open_write", [&] { return error_only(run(provider.open_write("/f"))); }},
  };
  for (const auto& [name, op] : operations) {
    auto result = op();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied) << name;
    EXPECT_EQ(result.error().message,
              "this is a read-only view of an archive's contents \xe2\x80\x94 extract a file first to edit it")
        << name;
  }
}

// The refusal of links is in the conformance suite.
TEST(ArchiveProvider, IdentityNamesTheArchive) {
  ArchiveProvider provider("/data/some archive.zip");
  EXPECT_FALSE(provider.is_local());
  // The path given is ignored; the id comes from the archive's own path, spaces kept.
  auto id = run(provider.volume_id("/anything/at/all"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "archive-ref:/data/some archive.zip");
}

// ---- the conformance suite over an archive -------------------------------------------------------------------

// The standard tree zipped by Python's zipfile, every folder with an entry of its own (the empty one needs it).
class ZipFixture final : public testing::ProviderFixture {
 public:
  // Builds the standard conformance tree without links, then zips it with Python. os.walk goes
  // from the top with sorted names, and zf.write stores each folder and file under its path
  // relative to the tree.
  ZipFixture() {
    testing::make_tree(dir_ / "tree", testing::conformance_tree(testing::LinkSupport::None));
    testing::write_file(dir_ / "zip.py", R"PY(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as zf:
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs + sorted(files):
            full = os.path.join(folder, name)
            zf.write(full, os.path.relpath(full, root))
)PY");
    const std::string command = "python3 -W ignore '" + (dir_ / "zip.py").string() + "' '" +
                                (dir_ / "tree").string() + "' '" + archive() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Makes a new provider per request over the same archive file.
  ProviderPtr provider() override { return std::make_shared<ArchiveProvider>(archive()); }
  // Volume paths are the relative path under /.
  std::string path(std::string_view relative) const override { return "/" + std::string(relative); }
  // A function-local static built once and returned by reference; its message is the same refusal
  // checked above.
  const testing::ProviderCapabilities& capabilities() const override {
    static const testing::ProviderCapabilities can{
        .writable = false,
        .read_only_message =
            "this is a read-only view of an archive's contents \xe2\x80\x94 extract a file first to edit it",
        .links = testing::LinkSupport::None,
        .file_times = true,
        .device_ids = false,
        .listing_missing = std::nullopt,
        .listing_a_file = std::nullopt,
    };
    return can;
  }

 private:
  // The archive sits beside the tree in the same temporary directory.
  std::string archive() const { return (dir_ / "tree.zip").string(); }
  TempDir dir_;
};

using testing::ProviderConformance;
// Runs every conformance check with a fresh ZipFixture, which builds its archive in its
// constructor.
INSTANTIATE_TEST_SUITE_P(ZipArchive, ProviderConformance,
                         ::testing::Values(testing::ProviderCase{"zip archive", [] {
                           return std::unique_ptr<testing::ProviderFixture>(std::make_unique<ZipFixture>());
                         }}));

}  // namespace archive_provider_test
}  // namespace corvane
