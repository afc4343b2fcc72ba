/*
 * Tests opening a path strictly beneath a held directory fd in two ways, the kernel's `openat2`
 * and a walk done in user space, and the `BeneathProvider` built on them. The fixture lays out a
 * tree whose links stay beneath, leave, loop or dangle, and holds an `O_PATH` fd on `root`.
 * `open_as` runs one named way and reduces its result to a string, and `ino` gives the matching
 * string for a real path, so both ways can be checked against one table. `WayGuard` forces the way
 * that `open_beneath` picks, and the last tests run the rebase hook for absolute links and the
 * provider's scope.
 */
#include "volumes/local/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace beneath_test {

namespace fs = std::filesystem;
using testing::run_coro;
using testing::write_file;

// Forces one way for the length of a test.
class WayGuard {
 public:
  // The destructor resets to `std::nullopt`, so a failing `ASSERT`, which returns from the test
  // body, still restores the default choice.
  explicit WayGuard(BeneathWay way) { set_beneath_way_for_tests(way); }
  ~WayGuard() { set_beneath_way_for_tests(std::nullopt); }
};

// root/
//   dir/file.txt, dir/inner/deep.txt
//   rel-in -> dir                 relative, stays beneath
//   rel-file -> dir/file.txt
//   rel-out -> ../outside         climbs out
//   via-dotdot -> dir/../dir      climbs and comes back
//   abs-in -> <root>/dir          absolute, names a place beneath
//   abs-out -> <outside>
//   magic -> /proc/self/root      a magic link, and absolute
//   loop -> loop
//   dangling -> missing
// outside/secret.txt
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    // `canonical` resolves any link in the temp dir's path, so paths built by `at()`, including
    // absolute link targets, name places directly.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(at("root/dir/inner"));
    fs::create_directories(at("outside"));
    write_file(at("root/dir/file.txt"), "inside");
    write_file(at("root/dir/inner/deep.txt"), "deep");
    write_file(at("outside/secret.txt"), "secret");
    fs::create_directory_symlink("dir", at("root/rel-in"));
    fs::create_symlink("dir/file.txt", at("root/rel-file"));
    fs::create_directory_symlink("../outside", at("root/rel-out"));
    fs::create_directory_symlink("dir/../dir", at("root/via-dotdot"));
    fs::create_directory_symlink(at("root/dir"), at("root/abs-in"));
    fs::create_directory_symlink(at("outside"), at("root/abs-out"));
    fs::create_directory_symlink("/proc/self/root", at("root/magic"));
    fs::create_symlink("loop", at("root/loop"));
    fs::create_symlink("missing", at("root/dangling"));
    // Every open under test is relative to this fd; `O_PATH` is enough since it only serves as a
    // directory anchor.
    root_ = UniqueFd(::open(at("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root_.get(), 0);
  }

  std::string at(const std::string& rel) const { return base_ + "/" + rel; }

  // "ok <what it is>" or "error <kind>" (with "leaves" for the refusal of leaving).
  std::string open_as(BeneathWay way, const std::string& rest, int flags,
                      const RebaseAbsolute& rebase = {}) const {
    // The way is chosen here directly, not through `beneath_way()`, so one test can run both ways
    // side by side.
    auto fd = way == BeneathWay::openat2 ? open_beneath_openat2(root_.get(), rest, flags)
                                         : open_beneath_walk(root_.get(), rest, flags, rebase);
    // A refusal for leaving the root reads `leaves`; any other error reads as its `ErrorKind`
    // number.
    if (!fd) return leaves_root(fd.error()) ? "leaves" : "error " + std::to_string(static_cast<int>(fd.error().kind));
    struct ::stat st {};
    ::fstatat(fd->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    return "ok " + std::to_string(st.st_ino);
  }

  std::string ino(const std::string& rel) const {
    struct ::stat st {};
    ::lstat(at(rel).c_str(), &st);
    return "ok " + std::to_string(st.st_ino);
  }

  testing::TempDir tmp_;
  std::string base_;
  UniqueFd root_;
};

TEST_F(Beneath, KernelAndWalkAgree) {
  if (beneath_way() != BeneathWay::openat2) GTEST_SKIP() << "this kernel has no openat2: the walk is the only way";
  const std::string missing = "error " + std::to_string(static_cast<int>(ErrorKind::NotFound));
  struct Case {
    std::string rest;
    int flags;
    std::string want;
  };
  // Note `abs-in`: it points beneath the root yet leaves without a rebase hook. `rel-out` opens as
  // the link itself under `O_NOFOLLOW` but leaves when followed.
  const std::vector<Case> cases = {
      {"", O_PATH, ino("root")},
      {"dir", O_PATH | O_DIRECTORY, ino("root/dir")},
      {"dir/file.txt", O_RDONLY, ino("root/dir/file.txt")},
      {"dir//inner/./deep.txt", O_RDONLY, ino("root/dir/inner/deep.txt")},
      {"dir/inner/../file.txt", O_RDONLY, ino("root/dir/file.txt")},
      {"rel-in/file.txt", O_RDONLY, ino("root/dir/file.txt")},
      {"rel-file", O_RDONLY, ino("root/dir/file.txt")},
      {"rel-file", O_PATH | O_NOFOLLOW, ino("root/rel-file")},
      {"via-dotdot/inner", O_PATH, ino("root/dir/inner")},
      {"rel-out", O_PATH | O_NOFOLLOW, ino("root/rel-out")},  // the link itself is beneath
      {"rel-out", O_PATH, "leaves"},
      {"rel-out/secret.txt", O_RDONLY, "leaves"},
      {"..", O_PATH, "leaves"},
      {"dir/../../outside", O_PATH, "leaves"},
      {"abs-in/file.txt", O_RDONLY, "leaves"},  // absolute links leave, unless rebased
      {"abs-out/secret.txt", O_RDONLY, "leaves"},
      {"magic/etc", O_PATH, "leaves"},
      {"dangling", O_PATH, missing},
      {"dir/nothing", O_PATH, missing},
      {"dir/file.txt/x", O_PATH, missing},  // ENOTDIR is a missing place too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_as(BeneathWay::openat2, c.rest, c.flags), c.want) << "openat2 " << c.rest;
    EXPECT_EQ(open_as(BeneathWay::walk, c.rest, c.flags), c.want) << "walk " << c.rest;
  }
  // A loop: both refuse it (the kernel's and the walk's error kinds may differ; neither opens anything).
  EXPECT_EQ(open_as(BeneathWay::openat2, "loop", O_PATH).rfind("ok", 0), std::string::npos);
  EXPECT_EQ(open_as(BeneathWay::walk, "loop", O_PATH).rfind("ok", 0), std::string::npos);
}

TEST_F(Beneath, AbsoluteLinksFollowedOnlyWhenTheyLeadBackBelow) {
  const std::string root_text = at("root");
  RebaseAbsolute rebase = [root_text](std::string_view target) -> std::optional<std::string> {
    // The trailing `/` keeps a sibling such as `<base>/rootx/...` from matching. `<root>/dir`
    // becomes `dir`, while `<base>/outside` and `/proc/self/root` get no rebase and are refused.
    if (target.starts_with(root_text + "/")) return std::string(target.substr(root_text.size() + 1));
    return std::nullopt;
  };
  for (auto way : {BeneathWay::openat2, BeneathWay::walk}) {
    // The guard makes `open_beneath` below use this way, so the rebase hook is checked on both.
    WayGuard guard(way);
    auto in = open_beneath(root_.get(), "abs-in/file.txt", O_RDONLY, rebase);
    ASSERT_TRUE(in) << static_cast<int>(way);
    EXPECT_EQ(open_as(BeneathWay::walk, "abs-in/file.txt", O_RDONLY, rebase), ino("root/dir/file.txt"));
    auto out = open_beneath(root_.get(), "abs-out/secret.txt", O_RDONLY, rebase);
    ASSERT_FALSE(out);
    EXPECT_TRUE(leaves_root(out.error()));
    EXPECT_FALSE(open_beneath(root_.get(), "magic/etc", O_PATH, rebase));
  }
}

TEST_F(Beneath, ProviderServesItsPlaceAndNothingOutside) {
  for (auto way : {BeneathWay::openat2, BeneathWay::walk}) {
    WayGuard guard(way);
    auto base = std::make_shared<const UniqueFd>(::open(at("root/dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto provider = std::make_shared<BeneathProvider>(base, base, "/client/dir");
    auto listed = run_coro(provider->list("/client/dir/"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{"file.txt", "inner"}));
    auto meta = run_coro(provider->stat("/client/dir/inner"));
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->is_dir);
    // Reading from offset 2 of `inside` gives `side`.
    auto reader = run_coro(provider->open_read("/client/dir/file.txt", 2));
    ASSERT_TRUE(reader);
    auto chunk = run_coro((*reader)->read_chunk(100));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, "side");
    // The place stays the held one when its name is taken by another.
    fs::rename(at("root/dir"), at("root/moved"));
    fs::create_directory_symlink(at("outside"), at("root/dir"));
    auto again = run_coro(provider->list("/client/dir"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (std::vector<std::string>{"file.txt", "inner"}));
    // Restoring the tree lets the next way start from the same layout.
    fs::remove(at("root/dir"));
    fs::rename(at("root/moved"), at("root/dir"));

    EXPECT_FALSE(run_coro(provider->list("/client/other")));
    // `/client/dirx` shares the text prefix of the scope but is not beneath it, so it is refused.
    EXPECT_FALSE(run_coro(provider->list("/client/dirx")));
    EXPECT_FALSE(run_coro(provider->create_dir("/client/dir/new")));
    EXPECT_FALSE(fs::exists(at("root/dir/new")));
  }
  auto root = std::make_shared<const UniqueFd>(::open(at("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto provider = std::make_shared<BeneathProvider>(root, root, "/r");
  auto out = run_coro(provider->list("/r/rel-out"));
  ASSERT_FALSE(out);
  // Leaving through a link is reported with the `kLeavesScope` message.
  EXPECT_EQ(out.error().message, kLeavesScope);
  EXPECT_FALSE(run_coro(provider->open_read("/r/rel-out/secret.txt", 0)));
  auto link = run_coro(provider->stat("/r/rel-out"));
  ASSERT_TRUE(link) << "the link itself lies beneath";
  EXPECT_TRUE(link->is_symlink);
  // A link that stays beneath is followed: `rel-in` lists `dir`'s two entries.
  auto through = run_coro(provider->list("/r/rel-in"));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->size(), 2u);
}

}  // namespace beneath_test
}  // namespace corvane
