// What a tree copy or move must never lose: a source that is also its destination (hard links, links back into the
// source), the holes of sparse files, special files in the tree, and a destination reached through a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/hole_copy.hpp"
#include "tree/tree_ops.hpp"
#include "volumes/local/local_provider.hpp"

namespace corvane {
namespace copy_safety_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_file;
using testing::run_coro;
using testing::TempDir;
using testing::write_file;

// The local disk through the generic step-by-step copy (not the plain provider, so no kernel copy).
class GenericLocal : public LocalProvider {};

// The outcome of one operation: the total it returned (bytes, or the error) and every progress
// report received from its channel.
struct Run {
  Result<std::uint64_t> total;
  std::vector<TransferProgress> reports;
};

// Runs one copy or move with the channel's sender given to the operation, then drains the receiver
// only after the operation has returned. This relies on the reports staying in the channel until
// then; the loop stops at the first recv that yields nothing.
asio::awaitable<Run> run_op(bool move, ProviderPtr source, std::string from, ProviderPtr destination, std::string to) {
  auto [tx, rx] = make_channel<TransferProgress>();
  // Not a conditional expression: g++ 12 destroys a temporary of a co_await inside one twice.
  Result<std::uint64_t> total = 0;
  if (move)
    total = co_await move_by_copy(source, from, destination, to, "op", std::move(tx), CancelToken{});
  else
    total = co_await copy_path(source, from, destination, to, {}, "op", std::move(tx));
  std::vector<TransferProgress> reports;
  while (auto r = co_await rx.recv()) reports.push_back(std::move(*r));
  co_return Run{std::move(total), std::move(reports)};
}

// Both ends use the same provider; run_coro drives the coroutine to its end before returning.
Run copy(ProviderPtr provider, const fs::path& from, const fs::path& to) {
  return run_coro(run_op(false, provider, from.string(), provider, to.string()));
}
Run move(ProviderPtr provider, const fs::path& from, const fs::path& to) {
  return run_coro(run_op(true, provider, from.string(), provider, to.string()));
}

// Every regular file below `root` with its content, links as "@target", other entries as "?".
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root, including a dangling link, gives an empty map, so a source that was moved away
  // compares as empty.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // A recursive_directory_iterator with default options does not descend into links to folders, so
  // a link is recorded once as "@target" and its contents are not listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status))
      out[rel] = "@" + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status))
      out[rel] = read_file(it->path());
    else if (!fs::is_directory(status))
      out[rel] = "?";
  }
  return out;
}

// The first provider copies through the kernel and the second through the generic steps. The loops
// below count on this order when they label a run "(kernel)" or "(generic)".
std::vector<ProviderPtr> both_ways() {
  return {std::make_shared<LocalProvider>(), std::make_shared<GenericLocal>()};
}

class CopySafetyTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// ---- the same data under another name -------------------------------------------------------------------------

TEST_F(CopySafetyTest, SameDataUnderAnotherNameIsRefusedAndNothingIsLost) {
  // One scenario: how the tree is built, which path is copied or moved onto which, and the
  // expected error message. The message is joined onto the case's root before it is compared.
  struct Case {
    const char* name;
    bool move;
    std::function<void(const fs::path& root)> arrange;
    const char* from;
    const char* to;
    const char* message;  // relative to the case's root; empty: succeeds
  };
  // cp -al makes "snap" a tree of hard links to the same inodes as "src", so copying src onto snap
  // would write each file onto itself.
  const auto snapshot = [](const fs::path& root) {
    write_file(root / "src/a.txt", "alpha");
    write_file(root / "src/sub/b.txt", "beta");
    ASSERT_EQ(std::system(("cp -al '" + (root / "src").string() + "' '" + (root / "snap").string() + "'").c_str()), 0);
  };
  const Case cases[] = {
      {"copy onto its hard-link snapshot", false, snapshot, "src", "snap",
       "snap/a.txt: source and destination are the same file"},
      {"move onto its hard-link snapshot", true, snapshot, "src", "snap",
       "snap/a.txt: source and destination are the same file"},
      {"move onto a folder holding a link back into the source", true,
       [](const fs::path& root) {
         // dst/sub is a link back to src/sub. A move that followed the link would write b.txt onto
         // itself and then delete the source.
         write_file(root / "src/sub/b.txt", "beta");
         fs::create_directories(root / "dst");
         fs::create_directory_symlink(root / "src/sub", root / "dst/sub");
       },
       "src", "dst", ""},
      {"copy of a folder onto its own parent, which holds the folder itself", false,
       [](const fs::path& root) {
         // a/b holds a folder named b, so copying a/b into a makes the destination a/b the source
         // itself.
         write_file(root / "a/b/b/g.txt", "gamma");
         write_file(root / "a/b/f.txt", "phi");
       },
       "a/b", "a", "a/b: cannot copy a folder into itself"},
  };
  for (const auto& c : cases) {
    int way = 0;
    for (const auto& provider : both_ways()) {
      SCOPED_TRACE(std::string(c.name) + (way == 0 ? " (kernel)" : " (generic)"));
      // The case name's first 12 characters plus a per-case counter, e.g. "copy onto it0" and
      // "copy onto it1". These stay distinct across the four cases and both providers.
      const fs::path root = dir / (std::string(c.name).substr(0, 12) + std::to_string(way++));
      c.arrange(root);
      // Taken before the run, so a refused operation can be checked to have changed nothing in the
      // source.
      const auto before = contents(root / c.from);
      auto run = c.move ? move(provider, root / c.from, root / c.to) : copy(provider, root / c.from, root / c.to);
      if (*c.message == '\0') {
        ASSERT_TRUE(run.total) << run.total.error().message;
        // Moved: gone from the source only because the copy holds it whole.
        EXPECT_FALSE(fs::exists(root / c.from));
        // For the link case, equality also shows that dst/sub became a real folder holding b.txt:
        // a link left in place would appear as "@..." instead.
        EXPECT_EQ(contents(root / c.to), before);
        continue;
      }
      // A refusal is an InvalidInput error naming the full path, e.g. root/"snap/a.txt: source and
      // destination are the same file", and the source stays exactly as it was.
      ASSERT_FALSE(run.total);
      EXPECT_EQ(run.total.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(run.total.error().message, (root / c.message).string());
      EXPECT_EQ(contents(root / c.from), before);
    }
  }
}

// ---- sparse files ---------------------------------------------------------------------------------------------

constexpr std::uint64_t kGiB = 1ull << 30;

// A file of `size` bytes with `data` written at each offset, the rest holes.
void write_sparse(const fs::path& path, std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::string>>& data) {
  fs::create_directories(path.parent_path());
  // Writes each piece at its offset with pwrite; ftruncate then sets the final size, so everything
  // that was never written stays a hole.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_GE(fd.get(), 0);
  for (const auto& [at, bytes] : data)
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  // For "tail-hole", one byte at offset 7 followed by a truncate to 50 MiB leaves nearly the whole
  // file as a trailing hole.
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

std::uint64_t allocated(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte units, whatever the file system's block size, so this gives the
  // bytes actually allocated.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Reads both files in 1 MiB blocks. A different read count means the lengths differ; both counts
// zero means both ended with equal bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
}

TEST_F(CopySafetyTest, SparseFileKeepsItsHolesInTreeAndFileCopiesAndMoves) {
  const std::string page(4096, 'd');
  write_sparse(dir / "src/image", kGiB, {{0, page}, {kGiB / 2 + 123, page}});
  // Two 4 KiB pages need at most a few blocks, one extra where the page at kGiB/2+123 straddles a
  // block edge. Over 64 KiB means the holes were filled, so the test cannot judge.
  if (allocated(dir / "src/image") > 64 * 1024) GTEST_SKIP() << "this file system keeps no holes";
  write_sparse(dir / "src/tail-hole", 50 * 1048576, {{7, "x"}});
  // The image is copied once inside the tree copy and once on its own, and both results must keep
  // their holes.
  const fs::path targets[] = {dir / "tree-copy", dir / "file-copy"};
  ASSERT_TRUE(copy(std::make_shared<LocalProvider>(), dir / "src", targets[0]).total);
  ASSERT_TRUE(copy(std::make_shared<LocalProvider>(), dir / "src/image", targets[1]).total);
  for (const auto& image : {targets[0] / "image", targets[1]}) {
    SCOPED_TRACE(image.string());
    EXPECT_EQ(fs::file_size(image), kGiB);
    EXPECT_LE(allocated(image), 64u * 1024);
    EXPECT_TRUE(same_bytes(dir / "src/image", image));
  }
  EXPECT_EQ(fs::file_size(targets[0] / "tail-hole"), 50u * 1048576);
  EXPECT_LE(allocated(targets[0] / "tail-hole"), 64u * 1024);
  EXPECT_TRUE(same_bytes(dir / "src/tail-hole", targets[0] / "tail-hole"));
}

// The fast path (hole lookups) against the plain kernel copy: the same bytes for every layout, whatever the step.
TEST_F(CopySafetyTest, HoleKeepingCopyGivesTheBytesOfThePlainCopy) {
  const std::uint64_t kStep = 1048576;
  struct Layout {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::string>> data;
  };
  // The layouts cover the step's edge cases. In "data across a step boundary", the 70000 bytes
  // start 3 bytes before the first step ends, so they spill well into the second step.
  const Layout layouts[] = {
      {"all hole", 3 * kStep + 5, {}},
      {"data at both ends", 5 * kStep, {{0, "head"}, {5 * kStep - 4, "tail"}}},
      {"data across a step boundary", 4 * kStep + 17, {{kStep - 3, std::string(70000, 'q')}, {3 * kStep, "m"}}},
      {"hole at the end", 2 * kStep + 1, {{100, "z"}}},
      {"dense", 70000, {{0, std::string(70000, 'w')}}},
      {"empty", 0, {}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path from = dir / "from";
    write_sparse(from, layout.size, layout.data);
    std::map<std::string, std::uint64_t> counted;
    // Each way copies the same source into its own output file, dir/plain or dir/holes, step by
    // step.
    for (const char* way : {"plain", "holes"}) {
      UniqueFd in(::open(from.c_str(), O_RDONLY));
      UniqueFd out(::open((dir / way).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      std::uint64_t total = 0;
      for (;;) {
        auto copied = std::string(way) == "plain" ? local_fs::copy_range(in.get(), out.get(), kStep)
                                                  : copy_range_keeping_holes(in.get(), out.get(), kStep);
        ASSERT_TRUE(copied) << copied.error().message;
        total += *copied;
        // A short return marks the end. With size 5*kStep, five calls return kStep each and the
        // sixth returns 0, which ends the loop.
        if (*copied < kStep) break;
      }
      counted[way] = total;
    }
    EXPECT_EQ(counted["plain"], layout.size);
    EXPECT_EQ(counted["holes"], layout.size);
    // The size is checked on its own because a trailing hole written by nothing exists only if the
    // copy sets the final length.
    EXPECT_EQ(fs::file_size(dir / "holes"), layout.size);
    EXPECT_TRUE(same_bytes(dir / "plain", dir / "holes"));
    EXPECT_TRUE(same_bytes(from, dir / "holes"));
  }
}

// ---- special files --------------------------------------------------------------------------------------------

void make_socket(const fs::path& path) {
  // bind creates the socket's entry in the file system; closing the descriptor at scope exit
  // leaves that entry in place as a special file.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_GE(fd.get(), 0);
  fs::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, which is why each run's root is named with a bare counter.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(CopySafetyTest, SpecialFilesAreSkippedNamedAndKeptWhileTheRestIsCopied) {
  int index = 0;
  for (bool moving : {false, true}) {
    for (const auto& provider : both_ways()) {
      SCOPED_TRACE(std::string(moving ? "move" : "copy") + (index % 2 == 0 ? " (kernel)" : " (generic)"));
      // Short: a socket's path has a small limit.
      const fs::path root = dir / std::to_string(index++);
      write_file(root / "s/a.txt", "first");
      ASSERT_EQ(::mkfifo((root / "s/b.fifo").c_str(), 0600), 0);
      write_file(root / "s/c.txt", "after");
      make_socket(root / "s/d/e.sock");
      write_file(root / "s/d/f.txt", "deep");
      for (int i = 0; i < 10; ++i) write_file(root / "s/many" / ("m" + std::to_string(i)), std::to_string(i));
      // A FIFO among ten regular files checks that skipping one entry does not stop the copy of
      // its neighbours.
      ASSERT_EQ(::mkfifo((root / "s/many/m5x").c_str(), 0600), 0);

      auto run = moving ? move(provider, root / "s", root / "t") : copy(provider, root / "s", root / "t");
      ASSERT_TRUE(run.total) << run.total.error().message;
      EXPECT_EQ(read_file(root / "t/a.txt"), "first");
      EXPECT_EQ(read_file(root / "t/c.txt"), "after");
      EXPECT_EQ(read_file(root / "t/d/f.txt"), "deep");
      EXPECT_EQ(read_file(root / "t/many/m9"), "9");
      // Each special entry must be absent at the destination and still present at the source, even
      // after a move.
      for (const char* special : {"b.fifo", "d/e.sock", "many/m5x"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "t" / special))) << special;
        // A move too leaves what it could not copy where it was.
        EXPECT_TRUE(fs::exists(fs::symlink_status(root / "s" / special))) << special;
      }
      if (moving) {
        EXPECT_FALSE(fs::exists(root / "s/a.txt"));
        EXPECT_FALSE(fs::exists(root / "s/many/m9"));
      }
      // Exactly one report carries a message, and that message names all three skipped paths in
      // the order the tree was walked.
      int named = 0;
      for (const auto& report : run.reports) {
        if (!report.message) continue;
        ++named;
        EXPECT_EQ(*report.message, "skipped 3 special files (FIFO, socket or device): " + (root / "s/b.fifo").string() +
                                       ", " + (root / "s/d/e.sock").string() + ", " +
                                       (root / "s/many/m5x").string());
      }
      EXPECT_EQ(named, 1);
    }
  }
}

TEST_F(CopySafetyTest, TreeErrorsNameThePathThatFailed) {
  int index = 0;
  for (const auto& provider : both_ways()) {
    const fs::path root = dir / std::to_string(index++);
    write_file(root / "src/d/f.txt", "f");
    write_file(root / "out/d", "a file where a folder goes");
    auto run = copy(provider, root / "src", root / "out");
    ASSERT_FALSE(run.total);
    // The error names the file being created, followed by the system's text, and the blocking file
    // is left untouched.
    EXPECT_EQ(run.total.error().message, (root / "out/d/f.txt").string() + ": Not a directory");
    EXPECT_EQ(read_file(root / "out/d"), "a file where a folder goes");
  }
}

// ---- links at the destination, and a listing that names an entry twice ----------------------------------------

// A remote-like volume over a local folder whose root listing names "x" twice: first as a link to `outside`, then as
// a file, as a hostile server can.
class TwiceListed : public LocalProvider {
 public:
  explicit TwiceListed(std::string outside) : outside_(std::move(outside)) {}
  // Reports itself as not local while still serving from the local disk underneath.
  bool is_local() const override { return false; }
  asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override {
    auto listed = co_await LocalProvider::list_with_metadata(path);
    // Errors and the "/sub" listing pass through unchanged; only other listings, here the root,
    // get the two extra "x" entries.
    if (!listed || path.ends_with("/sub")) co_return listed;
    // The link's size is the target path's length; the file's size is 6, the length of "hostil"
    // served by open_read.
    DirEntry link{"x", std::nullopt, std::nullopt, outside_.size(), false, true};
    DirEntry file{"x", std::nullopt, std::nullopt, 6, false, false};
    // Inserted at the front with the link first, so a copy that takes the first entry for a name
    // sees the link.
    listed->insert(listed->begin(), {link, file});
    co_return listed;
  }
  asio::awaitable<Result<Metadata>> stat(std::string path) override {
    // Every lookup of x answers as the link, matching the listing's first entry.
    if (path.ends_with("/x")) co_return Metadata{std::nullopt, std::nullopt, outside_.size(), false, true};
    co_return co_await LocalProvider::stat(std::move(path));
  }
  asio::awaitable<Result<std::string>> read_link(std::string path) override {
    if (path.ends_with("/x")) co_return outside_;
    co_return co_await LocalProvider::read_link(std::move(path));
  }
  asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path, std::uint64_t offset) override {
    // Reading x yields the six bytes "hostil", starting at the requested offset.
    if (path.ends_with("/x")) co_return std::make_unique<MemoryReader>("hostil", offset);
    co_return co_await LocalProvider::open_read(std::move(path), offset);
  }

 private:
  // The absolute path that x links to, which lies outside the destination.
  std::string outside_;
};

TEST_F(CopySafetyTest, CopyNeverWritesThroughALinkOutOfTheDestination) {
  // The link's target is tested both existing and missing, since a missing target could be created
  // through a followed link.
  for (bool outside_exists : {true, false}) {
    SCOPED_TRACE(outside_exists ? "the link's target exists" : "the link leads nowhere");
    const fs::path root = dir / (outside_exists ? "exists" : "missing");
    const fs::path outside = root / "outside/victim";
    fs::create_directories(outside.parent_path());
    if (outside_exists) write_file(outside, "precious");
    write_file(root / "remote/y.txt", "why");
    write_file(root / "remote/sub/z.txt", "zed");
    // Links planted at the destination where the copy puts a file and a folder.
    fs::create_directories(root / "local");
    // A file link where y.txt is copied and a folder link where sub is created, both pointing at
    // "outside".
    fs::create_symlink(outside, root / "local/y.txt");
    fs::create_directory_symlink(root / "outside", root / "local/sub");

    auto remote = std::make_shared<TwiceListed>(outside.string());
    // The remote-like volume is the source and a plain local provider is the destination.
    auto run = run_coro(run_op(false, remote, (root / "remote").string(), std::make_shared<LocalProvider>(),
                               (root / "local").string()));
    ASSERT_TRUE(run.total) << run.total.error().message;
    // Copied once, as first listed: a link, never followed.
    EXPECT_TRUE(fs::is_symlink(root / "local/x"));
    // The link is recreated with its target text as listed, and nothing is written to that target.
    EXPECT_EQ(fs::read_symlink(root / "local/x"), outside);
    // The planted links are replaced themselves.
    EXPECT_FALSE(fs::is_symlink(root / "local/y.txt"));
    EXPECT_EQ(read_file(root / "local/y.txt"), "why");
    EXPECT_FALSE(fs::is_symlink(root / "local/sub"));
    EXPECT_EQ(read_file(root / "local/sub/z.txt"), "zed");
    // Nothing outside was written or made.
    EXPECT_EQ(fs::exists(outside), outside_exists);
    if (outside_exists) {
      EXPECT_EQ(read_file(outside), "precious");
    }
    // z.txt would appear in "outside" had the copy written through the planted folder link.
    EXPECT_FALSE(fs::exists(root / "outside/z.txt"));
  }
}

}  // namespace copy_safety_test
}  // namespace corvane
