/*
 * Exercises file_io on real files in a temporary folder, on pipes and FIFOs, and on a tmpfs mount.
 * It covers whole-file reads with a byte cap, reads limited to regular files, atomic replacing
 * writes that set an exact mode, and folder creation. Errors are checked by their ErrorKind and by
 * the system's message text, and writes also by the step they name. The helpers put, get, mode_of
 * and names_in set up files and inspect the results: contents, permission bits, and the sorted
 * listing that shows no temporary file was left behind.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "base/fd.hpp"

namespace corvane {
namespace file_io_test {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary that is closed at the end of the statement, so the bytes are on disk
// before the caller goes on.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports a symlink itself, not its target. The 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names are sorted so that a comparison with an expected vector does not depend on the order
// the folder is listed in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Larger than one read of the reader, and not a multiple of it.
std::string big_text() {
  std::string text;
  // The loop stops at the first line that brings the text to 200,000 bytes or more.
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(FileIoRead, ReadsWholeFilesAndRefusesWhatIsNotThere) {
  TempDir tmp;
  put(tmp / "empty", "");
  put(tmp / "small", std::string("a\0b\n", 4));
  put(tmp / "big", big_text());
  put(tmp / "sub", "a file, not a folder");
  fs::create_directory(tmp / "dir");
  struct Case {
    std::string name;
    fs::path path;
    std::size_t cap;
    std::optional<std::string> contents;  // none: the read fails as below
    ErrorKind kind = ErrorKind::Other;
    std::string message;
  };
  // Each case runs through both read_file and read_regular_file and expects the same outcome from
  // each.
  const std::vector<Case> cases = {
      {"empty", tmp / "empty", file_io::kNoLimit, ""},
      {"bytes kept as they are", tmp / "small", file_io::kNoLimit, std::string("a\0b\n", 4)},
      {"many reads", tmp / "big", file_io::kNoLimit, big_text()},
      {"exactly the cap", tmp / "small", 4, std::string("a\0b\n", 4)},
      {"one byte over the cap", tmp / "small", 3, std::nullopt, ErrorKind::InvalidInput, "file too large"},
      {"far over the cap", tmp / "big", 1000, std::nullopt, ErrorKind::InvalidInput, "file too large"},
      {"missing", tmp / "missing", file_io::kNoLimit, std::nullopt, ErrorKind::NotFound, "No such file or directory"},
      {"under a file", tmp / "sub" / "x", file_io::kNoLimit, std::nullopt, ErrorKind::NotFound, "Not a directory"},
      {"a folder", tmp / "dir", file_io::kNoLimit, std::nullopt, ErrorKind::Other, "Is a directory"},
  };
  for (const auto& c : cases) {
    for (bool regular_only : {false, true}) {
      SCOPED_TRACE(c.name + (regular_only ? " (regular only)" : ""));
      auto read = regular_only ? file_io::read_regular_file(c.path, c.cap) : file_io::read_file(c.path, c.cap);
      if (c.contents) {
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, *c.contents);
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().message, c.message);
      }
    }
  }
}

TEST(FileIoRead, ACapHoldsForDataWithoutAKnownSize) {
  // A pipe tells no size up front, as a pseudo file or a file that grows while it is read.
  for (std::size_t cap : {9u, 10u}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd in(ends[0]), out(ends[1]);
    ASSERT_EQ(::write(out.get(), "0123456789", 10), 10);
    // Closing the write end lets the reader see end of file after the 10 bytes instead of waiting
    // for more.
    out.reset();
    auto read = file_io::read_all(in.get(), cap);
    if (cap == 10) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, file_io::kFileTooLarge);
    }
  }
}

TEST(FileIoRead, ReadAllStartsAtTheDescriptorsPosition) {
  TempDir tmp;
  put(tmp / "f", "header:body");
  UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // After "header:" (7 bytes) the 4 bytes "body" remain, exactly the cap, so the read must begin
  // at the offset and not at byte 0.
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  EXPECT_EQ(file_io::read_all(fd.get(), 4), "body");
}

TEST(FileIoRead, RegularOnlyRefusesAFifoWithoutBlocking) {
  TempDir tmp;
  const auto fifo = tmp / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a reader that opened it would wait for ever.
  auto read = file_io::read_regular_file(fifo);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(read.error().message, file_io::kNotRegular);
}

TEST(FileIoWrite, CreatesWithExactlyTheModeWhateverTheUmask) {
  TempDir tmp;
  // A mask such as 077 would turn 0644 into 0600 if it were applied, so every pair checks that the
  // requested mode is set as given.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
      SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << ", mode " << mode);
      const auto path = tmp / "f";
      fs::remove(path);
      const mode_t saved = ::umask(mask);
      auto written = file_io::write_file_atomic(path, "contents", mode);
      ::umask(saved);
      ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
      EXPECT_EQ(get(path), "contents");
      EXPECT_EQ(mode_of(path), mode);
      // Only the target is in the folder, so the temporary used for the write is gone.
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f"});
    }
  }
}

TEST(FileIoWrite, ReplacesTheFileWholeAndNeverWritesIntoTheOldOne) {
  TempDir tmp;
  const auto path = tmp / "state";
  put(path, "old contents, longer than the new");
  ::chmod(path.c_str(), 0644);
  // Whoever holds the old file open keeps reading the old file: the new one is another inode, put in place by a
  // rename, not the old one truncated and rewritten.
  UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(old.get(), 0);
  // The old file was 0644, so getting 0600 shows the mode comes from the argument and not from the
  // file it replaces.
  auto written = file_io::write_file_atomic(path, "new", 0600);
  ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
  EXPECT_EQ(get(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // The descriptor opened before the write still reads the full old contents.
  EXPECT_EQ(file_io::read_all(old.get()), "old contents, longer than the new");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});

  // A link at the target is replaced, never followed.
  const auto victim = tmp / "victim";
  put(victim, "keep me");
  const auto link = tmp / "link";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(file_io::write_file_atomic(link, "through the link?", 0600).has_value());
  EXPECT_EQ(get(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(get(link), "through the link?");
}

TEST(FileIoWrite, AFailureNamesItsStepAndLeavesNoTemporary) {
  TempDir tmp;
  put(tmp / "file", "a file");
  fs::create_directories(tmp / "full-dir" / "inside");
  put(tmp / "target", "old");
  struct Case {
    std::string name;
    fs::path path;
    std::string step;
    ErrorKind kind;
    std::string message;
  };
  // Tests run as root, whom a folder's permissions don't stop: these paths fail for every user.
  const std::vector<Case> cases = {
      {"missing folder", tmp / "missing" / "f", "create temporary file", ErrorKind::NotFound,
       "No such file or directory"},
      {"folder is a file", tmp / "file" / "f", "create temporary file", ErrorKind::NotFound, "Not a directory"},
      {"target is a folder with entries", tmp / "full-dir", "rename", ErrorKind::Other, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = file_io::write_file_atomic(c.path, "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().error.kind, c.kind);
    EXPECT_EQ(written.error().error.message, c.message);
    // Every failure leaves the listing as it was: no temporary file and no change to the folder
    // that blocked the rename.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "full-dir", "target"}));
    EXPECT_EQ(names_in(tmp / "full-dir"), std::vector<std::string>{"inside"});
  }

  // A write that fails half-way, as on a full disk: the old file stays whole.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG ("File too large") instead of
  // killing the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // A soft limit of 4 bytes is shorter than the new contents, so the write step fails part-way.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = file_io::write_file_atomic(tmp / "target", "new contents that do not fit", 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, "write");
  EXPECT_EQ(written.error().error.message, "File too large");
  // The target still holds "old", since only the temporary file met the limit.
  EXPECT_EQ(get(tmp / "target"), "old");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "full-dir", "target"}));
}

// A fresh folder on a tmpfs mount, removed afterwards; none when the machine has no tmpfs at hand.
class TmpfsDir {
 public:
  TmpfsDir() {
    // The candidate folders are tried in order, and a base that is not tmpfs or where mkdtemp
    // fails is skipped. mkdtemp rewrites the XXXXXX in the string's own buffer, which is why the
    // path is taken from tmpl afterwards.
    for (const char* base : {"/dev/shm", "/run", "/tmp"}) {
      struct statfs fs_info {};
      if (::statfs(base, &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC) continue;
      std::string tmpl = std::string(base) + "/corvane-file-io-XXXXXX";
      if (!::mkdtemp(tmpl.data())) continue;
      path_ = tmpl;
      return;
    }
  }
  ~TmpfsDir() {
    // The error_code overload keeps the destructor from throwing when the removal fails.
    std::error_code ec;
    if (path_) fs::remove_all(*path_, ec);
  }
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

TEST(FileIoWrite, SyncsOnTmpfs) {
  TmpfsDir tmp;
  if (!tmp.path()) GTEST_SKIP() << "no writable tmpfs mount";
  const auto path = *tmp.path() / "sub" / "f";
  ASSERT_TRUE(file_io::create_dirs(path.parent_path(), 0700).has_value());
  // The second write is longer than the first, so each write must replace the file whole and read
  // back exactly.
  for (const std::string contents : {"first", "second, longer"}) {
    auto written = file_io::write_file_atomic(path, contents, 0600);
    ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
    EXPECT_EQ(file_io::read_file(path), contents);
  }
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"f"});
  file_io::sync_dir(path.parent_path());
}

TEST(FileIoDirs, MakesEveryMissingFolderWithTheMode) {
  TempDir tmp;
  put(tmp / "file", "x");
  // With the umask at 0, the created folders carry exactly the mode passed in.
  const mode_t saved = ::umask(0);
  auto made = file_io::create_dirs(tmp / "a" / "b" / "c", 0700);
  // Calling again on folders that already exist succeeds and changes nothing.
  auto again = file_io::create_dirs(tmp / "a" / "b" / "c", 0700);
  // A path under a regular file cannot be created and fails with ENOTDIR.
  auto under_file = file_io::create_dirs(tmp / "file" / "sub", 0700);
  ::umask(saved);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(again.has_value());
  for (const auto& dir : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "c"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message, "Not a directory");
  // Something already there counts as made: its user meets what it is.
  EXPECT_TRUE(file_io::create_dirs(tmp / "file", 0700).has_value());
}

}  // namespace file_io_test
}  // namespace corvane
