#include "tree/copy_lookahead.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace copy_lookahead_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

constexpr std::size_t kFiles = 100;

std::string name_of(std::size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03zu", i);
  return name;
}

// Destinations prepared in `folder` and not yet in place: this process's descriptors of new files there, which have
// no name (O_TMPFILE: "#inode (deleted)") or a hidden temporary one.
std::size_t prepared_in(const fs::path& folder) {
  std::size_t count = 0;
  const std::string prefix = folder.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with(prefix)) continue;
    const auto name = target.substr(prefix.size());
    if (name.starts_with("#") || name.find(file_replace::kTemporaryMark) != std::string::npos) ++count;
  }
  return count;
}

// Waits (up to 10 s) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits (up to 20 s) until no helper is queued or running: each helper job owns a reference to the lookahead, so
// once only the test's own is left, the helpers have done all they were going to do.
bool helpers_finished(const std::shared_ptr<CopyLookahead>& ahead) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ahead.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class CopyLookaheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    for (std::size_t i = 0; i < kFiles; ++i) std::ofstream(dir / "src" / name_of(i)) << "content " << i;
  }

  std::vector<CopyLookahead::File> files() const {
    std::vector<CopyLookahead::File> out;
    for (std::size_t i = 0; i < kFiles; ++i)
      out.push_back({(dir / "src" / name_of(i)).string(), (dir / "out" / name_of(i)).string()});
    return out;
  }

  fs::path out(std::size_t i) const { return dir / "out" / name_of(i); }
  std::size_t prepared() const { return prepared_in(dir / "out"); }
  bool prepared_at_least(std::size_t n) const {
    return eventually([&] { return prepared() >= n; });
  }

  TempDir dir;
};

// As the copy does with a file it finished: the source closed, the destination put in place.
void close_ends(CopyLookahead::Ends& ends) {
  ends.in.reset();
  if (ends.out) {
    EXPECT_TRUE(ends.out.commit());
  }
}

std::string read_fd(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST_F(CopyLookaheadTest, OpensAWindowOfFilesAheadAndHandsThemOver) {
  auto ahead = std::make_shared<CopyLookahead>(files());
  ahead->start();
  const std::size_t window = CopyLookahead::kWindow;
  ASSERT_TRUE(prepared_at_least(window));
  // The helpers wait at the window's edge, and give up after a short while; they never run further ahead.
  ASSERT_TRUE(helpers_finished(ahead));
  EXPECT_EQ(prepared(), window);
  // Nothing prepared has a name yet.
  for (std::size_t i = 0; i < kFiles; ++i) EXPECT_FALSE(fs::exists(out(i))) << i;

  std::size_t both = 0;
  for (std::size_t i = 0; i < kFiles; ++i) {
    auto ends = ahead->take(i);
    if (ends.in.get() >= 0) {
      EXPECT_EQ(read_fd(ends.in.get()), "content " + std::to_string(i)) << i;
    }
    EXPECT_FALSE(fs::exists(out(i))) << i;
    if (ends.out) {
      EXPECT_EQ(ends.out.way(), file_replace::FileReplacement::Way::created);
      struct ::stat st {};
      ASSERT_EQ(::fstat(ends.out.fd(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(::write(ends.out.fd(), "x", 1), 1);
    }
    if (ends.in.get() >= 0 && ends.out) ++both;
    close_ends(ends);
  }
  EXPECT_GE(both, window);
  ahead->stop();
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (fs::exists(out(i))) {
      EXPECT_EQ(read_file(out(i)), "x") << i;
    }
  }
}

TEST_F(CopyLookaheadTest, StopRemovesWhatWasCreatedAndNotTaken) {
  auto ahead = std::make_shared<CopyLookahead>(files());
  ahead->start();
  ASSERT_TRUE(prepared_at_least(CopyLookahead::kWindow));
  for (std::size_t i = 0; i < 10; ++i) {
    auto ends = ahead->take(i);
    EXPECT_TRUE(ends.out) << i;
    close_ends(ends);
  }
  ahead->stop();
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(out(i))) << i;
  for (std::size_t i = 10; i < kFiles; ++i) EXPECT_FALSE(fs::exists(out(i))) << i;
  // Stopped for good: taking more finds nothing opened and starts no helper.
  auto ends = ahead->take(10);
  EXPECT_EQ(ends.in.get(), -1);
  EXPECT_FALSE(ends.out);
  ASSERT_TRUE(helpers_finished(ahead));
  EXPECT_EQ(prepared(), 0u);
  EXPECT_FALSE(fs::exists(out(11)));
}

TEST_F(CopyLookaheadTest, TheLastOwnerRemovesWhatWasNeverTaken) {
  auto ahead = std::make_shared<CopyLookahead>(files());
  ahead->start();
  ASSERT_TRUE(prepared_at_least(CopyLookahead::kWindow));
  ahead.reset();
  // The helpers may still hold it for their short wait at the window's edge.
  EXPECT_TRUE(eventually([&] { return prepared() == 0; }));
  EXPECT_EQ(fs::directory_iterator(dir / "out"), fs::directory_iterator());
}

TEST_F(CopyLookaheadTest, LeavesExistingDestinationsAndSkippedEntriesToTheCaller) {
  auto list = files();
  for (std::size_t i = 0; i < kFiles; i += 3) std::ofstream(out(i)) << "old " << i;
  for (std::size_t i = 1; i < kFiles; i += 7) list[i] = {};  // a folder or a link: not the helpers'
  auto ahead = std::make_shared<CopyLookahead>(std::move(list));
  ahead->start();
  ASSERT_TRUE(prepared_at_least(1));
  // The sources have a helper of their own: both have filled the window once neither runs.
  ASSERT_TRUE(helpers_finished(ahead));
  for (std::size_t i = 0; i < CopyLookahead::kWindow; ++i) {
    const bool existing = i % 3 == 0, skipped = i % 7 == 1;
    auto ends = ahead->take(i);
    if (skipped) {
      EXPECT_EQ(ends.in.get(), -1) << i;
      EXPECT_FALSE(ends.out) << i;
      EXPECT_EQ(fs::exists(out(i)), existing) << i;
    } else if (existing) {
      EXPECT_EQ(read_file(out(i)), "old " + std::to_string(i)) << i;
      EXPECT_GE(ends.in.get(), 0) << i;  // the source is opened all the same
      EXPECT_FALSE(ends.out) << i;
    } else {
      EXPECT_GE(ends.in.get(), 0) << i;
      EXPECT_TRUE(ends.out) << i;
    }
    close_ends(ends);
  }
  ahead->stop();
  for (std::size_t i = 0; i < kFiles; i += 3) EXPECT_EQ(read_file(out(i)), "old " + std::to_string(i)) << i;
}

TEST_F(CopyLookaheadTest, AStretchCountsFromItsFirstEntry) {
  auto all = files();
  std::vector<CopyLookahead::File> stretch(all.begin() + 40, all.begin() + 50);
  auto ahead = std::make_shared<CopyLookahead>(std::move(stretch), 40);
  ahead->start();
  ASSERT_TRUE(prepared_at_least(10));
  ASSERT_TRUE(helpers_finished(ahead));
  EXPECT_EQ(prepared(), 10u);
  EXPECT_FALSE(ahead->take(39).out);
  for (std::size_t i = 40; i < 50; ++i) {
    auto ends = ahead->take(i);
    ASSERT_TRUE(ends.out) << i;
    EXPECT_EQ(::write(ends.out.fd(), name_of(i).data(), 4), 4);
    close_ends(ends);
    EXPECT_EQ(read_file(out(i)), name_of(i));
  }
  EXPECT_FALSE(ahead->take(50).out);
  ahead->stop();
  EXPECT_FALSE(fs::exists(out(39)));
  EXPECT_FALSE(fs::exists(out(50)));
}

TEST_F(CopyLookaheadTest, WhatFailsToOpenIsLeftToTheCaller) {
  // The destination folder is gone and half the sources too: those opens fail in the helpers, and the caller
  // meets the errors itself.
  auto list = files();
  fs::remove_all(dir / "out");
  for (std::size_t i = 0; i < kFiles; i += 2) fs::remove(dir / "src" / name_of(i));
  auto ahead = std::make_shared<CopyLookahead>(std::move(list));
  ahead->start();
  ASSERT_TRUE(helpers_finished(ahead));
  for (std::size_t i = 0; i < kFiles; ++i) {
    auto ends = ahead->take(i);
    EXPECT_FALSE(ends.out) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(ends.in.get(), -1) << i;
    } else if (i < CopyLookahead::kWindow) {
      EXPECT_GE(ends.in.get(), 0) << i;  // opened before the helpers finished
    }
    close_ends(ends);
  }
  ahead->stop();
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace copy_lookahead_test
}  // namespace corvane
