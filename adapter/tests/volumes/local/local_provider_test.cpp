/*
 * Runs LocalProvider, the local_fs helpers and the FileReplacement entry points against real files
 * in a fresh TempDir. It checks error kinds and messages, whole-second times, byte-ordered
 * listings, device-based volume ids, and the refusal of NUL bytes and non-regular files. A
 * FakeProvider that supplies only list and stat checks Provider's default listing and link
 * answers, and a table checks join_path and parent_path. At the end, LocalFixture feeds the shared
 * ProviderConformance suite a conformance tree built under its own TempDir. Coroutine calls are
 * driven to completion with run_coro.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>

#include "base/file_replace.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "volumes/provider_conformance.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace local_provider_test {

namespace asio = boost::asio;
using testing::run_coro;
using testing::TempDir;
using testing::write_file;

// Asks for 3 bytes per chunk, so even short files take several reads across chunk boundaries; an
// empty chunk ends the loop. A failure of the open or of any chunk is returned instead of the text
// gathered so far.
asio::awaitable<Result<std::string>> read_all(ProviderPtr provider, std::string path, std::uint64_t offset) {
  auto reader = co_await provider->open_read(path, offset);
  if (!reader) co_return std::unexpected(reader.error());
  std::string out;
  for (;;) {
    auto chunk = co_await (*reader)->read_chunk(3);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return out;
    out += *chunk;
  }
}

// Each test gets its own temporary folder and LocalProvider; `at` turns a name into the absolute
// path text the provider takes.
class LocalProviderTest : public ::testing::Test {
 protected:
  TempDir dir;
  ProviderPtr p = std::make_shared<LocalProvider>();
  std::string at(const std::string& name) { return (dir / name).string(); }
};

// The last guard: whatever reaches the provider with a NUL byte is refused, and the shorter path in front of the
// NUL (which the system call would have taken) is never touched.
TEST_F(LocalProviderTest, EveryCallRefusesAPathWithANulByte) {
  using namespace std::string_literals;
  testing::write_file(dir / "keepme", "kept");
  std::filesystem::create_directory(dir / "folder");
  // The `s` literal keeps the embedded NUL; a plain C string would stop at it and hand the
  // provider the harmless prefix instead.
  const std::string file = at("keepme") + "\0.bak"s;
  const std::string folder = at("folder") + "\0x"s;
  // ASSERT_FALSE returns only from this lambda, so one call that wrongly succeeds still lets every
  // later call and the final checks run.
  auto refused = [](const auto& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << what;
    EXPECT_EQ(r.error().message, "path contains a NUL byte") << what;
  };
  refused(run_coro(p->stat(file)), "stat");
  refused(run_coro(p->list(folder)), "list");
  refused(run_coro(p->list_with_metadata(folder)), "list_with_metadata");
  refused(run_coro(p->create_dir(folder)), "create_dir");
  refused(run_coro(p->remove_file(file)), "remove_file");
  refused(run_coro(p->remove_dir(folder)), "remove_dir");
  refused(run_coro(p->rename(file, at("moved"))), "rename from");
  // Here the NUL is only in the destination, so checking the source path alone would let this call
  // through.
  refused(run_coro(p->rename(at("keepme"), at("moved") + "\0x"s)), "rename to");
  refused(run_coro(p->open_read(file, 0)), "open_read");
  refused(run_coro(p->open_write(file)), "open_write");
  refused(run_coro(p->read_link(file)), "read_link");
  refused(run_coro(p->symlink("keepme", at("link") + "\0x"s)), "symlink");
  // These helpers are synchronous and return their Result directly, so they need no run_coro.
  refused(local_fs::create_dir_all(folder + "/deeper"), "create_dir_all");
  refused(local_fs::list_types(folder), "list_types");
  refused(file_replace::FileReplacement::create(file), "FileReplacement::create");
  refused(file_replace::FileReplacement::open(file), "FileReplacement::open");
  // Every prefix in front of a NUL must be untouched: keepme keeps its bytes and folder stays
  // empty.
  EXPECT_EQ(testing::read_file(dir / "keepme"), "kept");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
  EXPECT_FALSE(std::filesystem::exists(dir / "moved"));
  // symlink_status does not follow the link, so even a dangling link named "link" would make this
  // fail.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
}

// A link to a folder and the folder itself are in the conformance suite; a link to nothing is the local disk's.
TEST_F(LocalProviderTest, StatOfADanglingLinkIsTheLink) {
  // The link's target does not exist; stat must report the link itself rather than follow it and
  // fail with NotFound.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  auto dangling = run_coro(p->stat(at("dangling")));
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->is_symlink);
}

TEST_F(LocalProviderTest, ModifiedIsWholeSecondsAndAbsentBeforeEpoch) {
  write_file(dir / "new", "x");
  write_file(dir / "old", "x");
  // With 999999999 ns, rounding would give 1700000001; expecting "1700000000" shows the
  // nanoseconds are cut off.
  struct timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("new").c_str(), times, 0), 0);
  // One 365-day year before the epoch; a negative time yields no `modified` at all rather than a
  // negative number.
  struct timespec old_times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("old").c_str(), old_times, 0), 0);
  EXPECT_EQ(run_coro(p->stat(at("new")))->modified, std::optional<std::string>("1700000000"));
  EXPECT_EQ(run_coro(p->stat(at("old")))->modified, std::nullopt);
}

// Opening a FIFO for reading would block until a writer appears, so the test would hang if the
// provider opened it without checking first. The directory's message is the system's own text,
// unlike the FIFO's.
TEST_F(LocalProviderTest, OpenReadRefusesFifosAndDirectoriesWithoutBlocking) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto fifo = run_coro(read_all(p, at("pipe"), 0));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "not a regular file");
  auto directory = run_coro(read_all(p, dir.path().string(), 0));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory");
  // Only failure is checked here, not its kind or message.
  auto writer = run_coro(p->open_write(at("pipe")));
  EXPECT_FALSE(writer);
}

// The kinds are in the conformance suite; the sentence is the system's own.
TEST_F(LocalProviderTest, ListingAFileSaysNotADirectory) {
  write_file(dir / "file", "1");
  auto not_dir = run_coro(p->list(at("file")));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "Not a directory");
}

TEST_F(LocalProviderTest, ListingKeepsRawNamesAndSortsByBytes) {
  // Byte order puts ".hidden" before "A" before "a" before "b", which a case-folding or locale
  // sort would not; the dot name shows hidden entries are listed.
  for (const char* name : {"b", "A", "a", ".hidden"}) write_file(dir / name, name);
  const std::string latin1 = "caf\xe9";  // not UTF-8
  write_file(dir / latin1, "x");
  auto names = run_coro(p->list(dir.path().string()));
  ASSERT_TRUE(names);
  // Five: the four ASCII names plus the non-UTF-8 one, which is kept rather than dropped.
  EXPECT_EQ(names->size(), 5u);
  auto entries = run_coro(p->list_with_metadata(dir.path().string()));
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{".hidden", "A", "a", "b", latin1}));
  // The last entry is the non-UTF-8 name (its first byte 'c' sorts after "b"), whose content "x"
  // is 1 byte.
  EXPECT_EQ(entries->back().size, 1u);
}

// Links are reported as DT_LNK whether their target exists or not, so the types come from the
// entries themselves and not from what they point to.
TEST_F(LocalProviderTest, TypedListingGivesEachEntrysKindInByteOrder) {
  write_file(dir / "b.txt", "b");
  std::filesystem::create_directory(dir / "A");
  std::filesystem::create_symlink("A", dir / "link");
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string latin1 = "caf\xe9";
  write_file(dir / latin1, "x");
  auto entries = local_fs::list_types(dir.path().string());
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"A", DT_DIR}, {"b.txt", DT_REG}, {latin1, DT_REG}, {"dangling", DT_LNK}, {"link", DT_LNK},
                     {"pipe", DT_FIFO}}));
  auto missing = local_fs::list_types(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // A file given as the folder fails with the same kind as a missing one, because ENOTDIR maps to
  // NotFound.
  auto file = local_fs::list_types(at("b.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::NotFound);  // ENOTDIR
}

// An existing path's id is "local-dev-" plus its st_dev; a path that cannot be stat'ed yields its
// own text.
TEST_F(LocalProviderTest, VolumeIdNamesTheDeviceOrFallsBackToThePath) {
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(*run_coro(p->volume_id(dir.path().string())), "local-dev-" + std::to_string(st.st_dev));
  EXPECT_EQ(*run_coro(p->volume_id(at("missing"))), at("missing"));
  struct ::stat proc {};
  // Only when /proc exists and is on a different device: two filesystems must then get different
  // ids.
  if (::stat("/proc", &proc) == 0 && proc.st_dev != st.st_dev) {
    EXPECT_NE(*run_coro(p->volume_id("/proc")), *run_coro(p->volume_id(dir.path().string())));
  }
  EXPECT_TRUE(p->is_local());
}

// A provider with only `list` and `stat`, to check the default listing.
class FakeProvider : public Provider {
 public:
  // Returned as they are by list, for any folder.
  std::vector<std::string> names;
  // Full child paths whose stat fails with NotFound, as if removed between the listing and the
  // stat.
  std::set<std::string> vanished;
  asio::awaitable<Result<Metadata>> stat(std::string path) override {
    if (vanished.count(path)) co_return std::unexpected(IoError{ErrorKind::NotFound, "gone"});
    // The size is the length of the path asked for, so an entry's size shows which joined path was
    // stat'ed.
    co_return Metadata{std::nullopt, std::nullopt, path.size(), false, false};
  }
  asio::awaitable<Result<std::vector<std::string>>> list(std::string) override { co_return names; }
  asio::awaitable<Result<void>> create_dir(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> remove_file(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> remove_dir(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> rename(std::string, std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string, std::uint64_t) override {
    co_return std::unexpected(IoError{});
  }
  asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string) override {
    co_return std::unexpected(IoError{});
  }
  asio::awaitable<Result<std::string>> volume_id(std::string) override { co_return "fake"; }
  bool is_local() const override { return false; }
};

// The default listing stats join_path(folder, name) for each name, drops children that answer
// NotFound, and sorts the rest by bytes.
TEST(ProviderDefaults, ListWithMetadataSortsByBytesAndDropsVanishedChildren) {
  auto fake = std::make_shared<FakeProvider>();
  fake->names = {"b", "A", "gone", "a"};
  fake->vanished = {"/d/gone"};
  auto entries = run_coro(fake->list_with_metadata("/d"));
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "a", "b"}));
  // "/d/A" has 4 bytes, proving the child was stat'ed at the joined path and not at its bare name.
  EXPECT_EQ((*entries)[0].size, std::string("/d/A").size());
  // Neither link call is overridden, so both defaults must answer Unsupported with this fixed
  // sentence.
  for (auto r : {run_coro(fake->read_link("/x")).error(), run_coro(fake->symlink("a", "b")).error()}) {
    EXPECT_EQ(r.kind, ErrorKind::Unsupported);
    EXPECT_EQ(r.message, "this provider has no real symlink concept");
  }
}

TEST(ProviderPaths, JoinAndParent) {
  struct Join {
    const char* base;
    const char* name;
    const char* expected;
  };
  // An empty base and "/" both give "/x", and a base's trailing slash is not doubled.
  for (const auto& c : {Join{"", "x", "/x"}, Join{"/", "x", "/x"}, Join{"/a/", "x", "/a/x"}, Join{"/a", "x", "/a/x"}})
    EXPECT_EQ(join_path(c.base, c.name), c.expected) << c.base;
  struct Parent {
    const char* path;
    const char* expected;
  };
  // The root and single relative names have parent ""; trailing and doubled slashes are ignored,
  // so "/a//" gives "/".
  for (const auto& c : {Parent{"/", ""}, Parent{"/a", "/"}, Parent{"a/b", "a"}, Parent{"/a//", "/"},
                        Parent{"/a/b/", "/a"}, Parent{"a", ""}, Parent{"", ""}})
    EXPECT_EQ(parent_path(c.path), c.expected) << c.path;
}

// ---- the conformance suite over the local disk ---------------------------------------------------------------

class LocalFixture final : public testing::ProviderFixture {
 public:
  // The tree is built in the constructor, and the suite makes one fixture per case, so each case
  // starts from an unchanged tree.
  LocalFixture() { testing::make_tree(root(), testing::conformance_tree(testing::LinkSupport::Full)); }
  ProviderPtr provider() override { return std::make_shared<LocalProvider>(); }
  // The root is returned without a trailing slash.
  std::string path(std::string_view relative) const override {
    return relative.empty() ? root().string() : (root() / relative).string();
  }
  // Built once and shared by every fixture; listing a file is NotFound because ENOTDIR maps there.
  const testing::ProviderCapabilities& capabilities() const override {
    static const testing::ProviderCapabilities can{
        .writable = true,
        .links = testing::LinkSupport::Full,
        .file_times = true,
        .device_ids = true,
        .listing_missing = ErrorKind::NotFound,
        .listing_a_file = ErrorKind::NotFound,  // ENOTDIR
    };
    return can;
  }
  // Reads the folder through std::filesystem rather than the provider, sorted, so the suite can
  // look for leftovers after a failed write.
  std::optional<std::vector<std::string>> stored_names(std::string_view relative) const override {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(relative.empty() ? root() : root() / relative))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path root() const { return dir_ / "tree"; }
  TempDir dir_;
};

using testing::ProviderConformance;
// Makes every ProviderConformance case run once over the local disk under the name "local".
INSTANTIATE_TEST_SUITE_P(Local, ProviderConformance,
                         ::testing::Values(testing::ProviderCase{"local", [] {
                           return std::unique_ptr<testing::ProviderFixture>(std::make_unique<LocalFixture>());
                         }}));

}  // namespace local_provider_test
}  // namespace corvane
