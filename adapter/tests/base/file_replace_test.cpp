#include "base/file_replace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "kit/files.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {

// While armed, getrandom gives a fixed sequence (byte i of the stream is i + seed), so that a test knows every name
// a writer will try. Unarmed it is the system call.
std::atomic<bool> fixed_random{false};
std::atomic<unsigned> fixed_random_next{0};

}  // namespace corvane::testing

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (corvane::testing::fixed_random.load()) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(corvane::testing::fixed_random_next++);
    return static_cast<ssize_t>(length);
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace corvane::file_replace {
namespace file_replace_test {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct Anonymous {
  explicit Anonymous(bool allowed) { testing::allow_anonymous_files(allowed); }
  ~Anonymous() { testing::allow_anonymous_files(true); }
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct ::stat status_of(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

Result<void> write_whole(const std::string& path, const std::string& bytes) {
  auto file = FileReplacement::open(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file_io::write_all(file->fd(), bytes); !written) return written;
  return file->commit();
}

// The temporary names a writer tries, in order, while getrandom is fixed from `seed` on.
std::vector<std::string> temporary_names(const std::string& name, unsigned seed, int count) {
  std::vector<std::string> out;
  unsigned next = seed;
  for (int i = 0; i < count; ++i) {
    std::string digits;
    for (int b = 0; b < 8; ++b) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(next++));
      digits += hex;
    }
    out.push_back("." + name + kTemporaryMark + digits);
  }
  return out;
}

class FileReplaceTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;
  Anonymous anonymous{GetParam()};
  std::string at(const std::string& name) { return (dir / name).string(); }
};

INSTANTIATE_TEST_SUITE_P(Ways, FileReplaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Anonymous" : "Named"; });

TEST_P(FileReplaceTest, EachKindOfDestinationTakesItsWay) {
  write_file(dir / "single", "old single");
  ::chmod(at("single").c_str(), 0640);
  (void)::setxattr(at("single").c_str(), "user.tag", "kept", 4, 0);
  write_file(dir / "linked", "old linked");
  fs::create_hard_link(dir / "linked", dir / "other-name");
  write_file(dir / "target", "old target");
  fs::create_symlink("target", dir / "link");
  const auto single_before = status_of(dir / "single");

  struct Case {
    const char* name;
    FileReplacement::Way way;
  };
  for (const Case& c : {Case{"new", FileReplacement::Way::created}, Case{"single", FileReplacement::Way::replaced},
                        Case{"linked", FileReplacement::Way::in_place}, Case{"link", FileReplacement::Way::replaced}}) {
    SCOPED_TRACE(c.name);
    auto file = FileReplacement::open(at(c.name));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->way(), c.way);
    ASSERT_TRUE(file_io::write_all(file->fd(), std::string("new ") + c.name));
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(read_file(dir / "new"), "new new");
  EXPECT_EQ(status_of(dir / "new").st_mode & 0777, 0666u & ~022u);
  // Replaced: a new inode with the old one's mode and attributes.
  const auto single_after = status_of(dir / "single");
  EXPECT_EQ(read_file(dir / "single"), "new single");
  EXPECT_NE(single_after.st_ino, single_before.st_ino);
  EXPECT_EQ(single_after.st_mode & 07777, 0640u);
  char tag[8] = {};
  if (::getxattr(at("single").c_str(), "user.tag", tag, sizeof tag) >= 0) {
    EXPECT_STREQ(tag, "kept");
  }
  // In place: both names still share the content.
  EXPECT_EQ(read_file(dir / "other-name"), "new linked");
  EXPECT_EQ(status_of(dir / "linked").st_nlink, 2u);
  // Through a link: the link stays, its target has the content.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "new link");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "single", "linked", "other-name", "target", "link"}));

  // What is not a regular file is refused before anything changes.
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  auto folder = FileReplacement::open(at("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
  auto fifo = FileReplacement::open(at("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "No such device or address");
}

TEST_P(FileReplaceTest, AbandonedOrFailedContentLeavesTheOldFileWholeAndNothingBeside) {
  write_file(dir / "report.txt", "the old report");
  const auto before = names_in(dir.path());
  {
    auto file = FileReplacement::open(at("report.txt"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file_io::write_all(file->fd(), std::string(100000, 'x')));
    EXPECT_EQ(read_file(dir / "report.txt"), "the old report");
    // Dropped without a commit, as a cancelled copy drops it.
  }
  EXPECT_EQ(read_file(dir / "report.txt"), "the old report");
  EXPECT_EQ(names_in(dir.path()), before);
  {
    auto file = FileReplacement::open(at("fresh.txt"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file_io::write_all(file->fd(), "never complete"));
    file->abandon();
  }
  EXPECT_EQ(names_in(dir.path()), before);
}

// Every name a writer would try holds a link to a file outside: none is followed, the writer gives up with
// "File exists" when all are taken and takes the first free one otherwise.
TEST_P(FileReplaceTest, PlantedLinksAtEveryTemporaryNameAreNeverFollowed) {
  write_file(dir / "victim", "untouched");
  write_file(dir / "dest", "old");
  struct Case {
    const char* name;
    const char* destination;
    int planted;
    bool succeeds;
  };
  const Case cases[] = {
      {"replacing, every name taken", "dest", 16, false},
      {"replacing, the first three taken", "dest", 3, true},
      {"a new file, every name taken", "new", 16, false},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With O_TMPFILE a new file never has a temporary name: nothing to plant for it.
    const bool named = !GetParam() || std::string(c.destination) == "dest";
    if (!named) continue;
    seed += 40;
    const auto names = temporary_names(c.destination, seed, c.planted);
    for (const auto& name : names) fs::create_symlink(dir / "victim", dir / name);
    corvane::testing::fixed_random_next = seed;
    corvane::testing::fixed_random = true;
    auto written = write_whole(at(c.destination), "new content");
    corvane::testing::fixed_random = false;
    EXPECT_EQ(static_cast<bool>(written), c.succeeds);
    if (!written) {
      EXPECT_EQ(written.error().message, "File exists");
    }
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    for (const auto& name : names) {
      EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
      fs::remove(dir / name);
    }
    EXPECT_EQ(read_file(dir / c.destination), c.succeeds ? "new content" : std::string(c.destination) == "dest" ? "old" : "");
    if (std::string(c.destination) == "dest") write_file(dir / "dest", "old");
  }
}

// A temporary whose writer died (no lock on it) goes the next time its destination is written; one in use stays.
TEST_P(FileReplaceTest, LeftoversOfACrashGoWhenTheSameDestinationIsWrittenAgain) {
  write_file(dir / "dest", "old");
  // A writer at work on the same destination, through a hidden name.
  std::optional<Anonymous> named_writer;
  named_writer.emplace(false);
  auto live = FileReplacement::open(at("dest"));
  ASSERT_TRUE(live);
  named_writer.reset();
  write_file(dir / ("." "dest" + std::string(kTemporaryMark) + "0123456789abcdef"), "left by a crash");
  write_file(dir / ("." "other" + std::string(kTemporaryMark) + "0123456789abcdef"), "another file's");
  write_file(dir / ("." "dest" + std::string(kTemporaryMark) + "not-ours"), "a user's file");
  const auto with_live = names_in(dir.path());

  ASSERT_TRUE(write_whole(at("dest"), "second"));
  auto after = names_in(dir.path());
  EXPECT_FALSE(after.count(".dest" + std::string(kTemporaryMark) + "0123456789abcdef"));
  EXPECT_TRUE(after.count(".other" + std::string(kTemporaryMark) + "0123456789abcdef"));
  EXPECT_TRUE(after.count(".dest" + std::string(kTemporaryMark) + "not-ours"));
  EXPECT_EQ(after.size(), with_live.size() - 1);
  ASSERT_TRUE(file_io::write_all(live->fd(), "live"));
  ASSERT_TRUE(live->commit());
  EXPECT_EQ(read_file(dir / "dest"), "live");
  EXPECT_EQ(names_in(dir.path()).size(), with_live.size() - 2);
}

// Runs `body` in a child process and answers its exit status (0 when `body` returned true); 77 means skipped.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As an ordinary user (tests run as root, whom no permission stops): a file's own permissions decide whether it may
// be written, its folder's only whether it is replaced beside itself or written in place.
TEST_P(FileReplaceTest, TheFilesOwnPermissionsDecideNotItsFolders) {
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directories(dir / "open");
  fs::create_directories(dir / "closed");
  write_file(dir / "open/readonly.txt", "keep me");
  write_file(dir / "closed/writable.txt", "old");
  for (const char* p : {"open", "closed", "open/readonly.txt", "closed/writable.txt"})
    ASSERT_EQ(::chown(at(p).c_str(), 65534, 65534), 0);
  ::chmod(at("open/readonly.txt").c_str(), 0444);
  ::chmod(at("closed").c_str(), 0555);
  const auto readonly = at("open/readonly.txt");
  const auto writable = at("closed/writable.txt");
  const int status = in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
    auto refused = FileReplacement::open(readonly);
    if (refused || refused.error().kind != ErrorKind::PermissionDenied) return 1;
    auto in_place = FileReplacement::open(writable);
    if (!in_place || in_place->way() != FileReplacement::Way::in_place) return 2;
    if (!file_io::write_all(in_place->fd(), "new") || !in_place->commit()) return 3;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "could not become user nobody";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "open/readonly.txt"), "keep me");
  EXPECT_EQ(read_file(dir / "closed/writable.txt"), "new");
  EXPECT_EQ(names_in(dir / "open"), std::set<std::string>{"readonly.txt"});
}

// A small file system of its own (a tmpfs in a private mount namespace of a child) fills up during the new
// content: the old file is whole and nothing is left beside it.
TEST_P(FileReplaceTest, AFullDiskLeavesTheOldFileWhole) {
  const auto mount_point = dir / "small";
  fs::create_directories(mount_point);
  const std::string old(200000, 'o');
  const int status = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("corvane-full", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    const auto path = (mount_point / "report.txt").string();
    if (!write_whole(path, old)) return 1;
    auto file = FileReplacement::open(path);
    if (!file) return 2;
    auto written = file_io::write_all(file->fd(), std::string(4 << 20, 'n'));
    if (written || written.error().message != "No space left on device") return 3;
    file->abandon();
    if (read_file(path) != old) return 4;
    if (names_in(mount_point) != std::set<std::string>{"report.txt"}) return 5;
    // And the full disk did not keep a later, smaller replacement from working.
    if (!write_whole(path, "small")) return 6;
    return read_file(path) == "small" ? 0 : 7;
  });
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs root)";
  EXPECT_EQ(status, 0);
}

// A writer killed part-way: the old file is whole; a nameless new file leaves nothing, a named one is hidden and
// goes at the next write of the same destination.
TEST_P(FileReplaceTest, AKilledWriterLeavesTheOldFileWhole) {
  write_file(dir / "dest", "the old content");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto file = FileReplacement::open(at("dest"));
    if (!file || !file_io::write_all(file->fd(), std::string(65536, 'n'))) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(read_file(dir / "dest"), "the old content");
  const auto left = names_in(dir.path());
  if (GetParam()) {
    EXPECT_EQ(left, std::set<std::string>{"dest"});
  } else {
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.begin()->starts_with(".dest" + std::string(kTemporaryMark)));
  }
  ASSERT_TRUE(write_whole(at("dest"), "next"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dest"});
}

TEST_P(FileReplaceTest, MadeRelativeToAHeldFolderWithOrWithoutALookFirst) {
  fs::create_directories(dir / "sub");
  auto folder = std::make_shared<const UniqueFd>(::open(at("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder->get(), 0);
  write_file(dir / "sub" / "there", "already there");

  // Looked at first: what is there is refused, untouched.
  auto refused = FileReplacement::create_in(folder, at("sub/there"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "sub" / "there"), "already there");

  auto made = FileReplacement::create_in(folder, at("sub/new"), false);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->way(), FileReplacement::Way::created);
  ASSERT_TRUE(file_io::write_all(made->fd(), "new content"));
  ASSERT_TRUE(made->commit());
  EXPECT_EQ(read_file(dir / "sub" / "new"), "new content");
  EXPECT_EQ(status_of(dir / "sub" / "new").st_mode & 0777, 0666u & ~022u);

  // Taken as absent without a look: a name that appeared meanwhile is gone over once the content is complete, and
  // an abandoned one leaves it as it was.
  auto abandoned = FileReplacement::create_in(folder, at("sub/there"), true);
  ASSERT_TRUE(abandoned) << abandoned.error().message;
  ASSERT_TRUE(file_io::write_all(abandoned->fd(), "never shown"));
  abandoned->abandon();
  EXPECT_EQ(read_file(dir / "sub" / "there"), "already there");
  auto over = FileReplacement::create_in(folder, at("sub/there"), true);
  ASSERT_TRUE(over) << over.error().message;
  ASSERT_TRUE(file_io::write_all(over->fd(), "whole new"));
  ASSERT_TRUE(over->commit());
  EXPECT_EQ(read_file(dir / "sub" / "there"), "whole new");
  EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"new", "there"}));

  // The folder held open was removed: nothing can be made in it, and nothing appears anywhere else.
  fs::remove_all(dir / "sub");
  auto gone = FileReplacement::create_in(folder, at("sub/late"), true);
  EXPECT_FALSE(gone);
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

}  // namespace file_replace_test
}  // namespace corvane::file_replace
