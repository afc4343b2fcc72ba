#include "tree/copy_lookahead.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.hpp"
#include "volumes/local/local_provider.hpp"
#include "temp_dir.hpp"
#include "async/cancel_token.hpp"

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

// Waits (up to 60 s, by the clock: a loaded sanitizer run may keep the helpers waiting for a pool thread) until
// `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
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

// Content of `size` bytes that differs from file to file and from block to block.
std::string content_of(std::size_t i, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (i + 1);
  for (std::size_t at = 0; at < size; at += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + at, &x, std::min(sizeof x, size - at));
  }
  return out;
}

// Finishes a file as the copying job does with what `take` handed over, whatever the helper did with it: copies
// what is left from the ends' positions (opening any end the helpers did not) and puts it in place.
void finish_copy(CopyLookahead::Ends ends, const CopyLookahead::File& file) {
  ASSERT_NE(ends.content, CopyLookahead::Ends::Content::failed) << ends.error.message;
  if (ends.in.get() < 0) {
    auto in = local_fs::open_regular_for_read(file.from);
    ASSERT_TRUE(in);
    ends.in = std::move(*in);
  }
  if (!ends.out) {
    auto out = file_replace::FileReplacement::open(file.to);
    ASSERT_TRUE(out);
    ends.out = std::move(*out);
  }
  if (ends.content != CopyLookahead::Ends::Content::complete) {
    while (true) {
      auto copied = local_fs::copy_range(ends.in.get(), ends.out.fd(), 1 << 20);
      ASSERT_TRUE(copied);
      if (*copied < (1u << 20)) break;
    }
  }
  close_ends(ends);
}

constexpr std::uint64_t kTestStep = 4096;

// Sizes around the step, and files large enough to be taken from the helper part-way.
const std::vector<std::size_t> kContentSizes = {0,         1,         kTestStep - 1,       kTestStep,
                                                kTestStep + 1, 3 * kTestStep + 5, 1u << 20, 300};

class CopyContentTest : public CopyLookaheadTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    for (std::size_t i = 0; i < kFiles; ++i)
      std::ofstream(dir / "src" / name_of(i), std::ios::binary) << content_of(i, size_of(i));
  }
  static std::size_t size_of(std::size_t i) { return kContentSizes[i % kContentSizes.size()]; }
};

TEST_F(CopyContentTest, EveryFileEndsWholeWhereverTheHelperLeftIt) {
  // Taken at once, taken after the helpers ran their window, and taken with the copy cancelled: the helper's work
  // is either used or given back at the ends' positions, never lost or doubled.
  enum class When { at_once, after_helpers, cancelled };
  for (When when : {When::at_once, When::after_helpers, When::cancelled}) {
    SCOPED_TRACE(static_cast<int>(when));
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    CancelToken cancel;
    auto ahead = std::make_shared<CopyLookahead>(files());
    ahead->copy_content(kTestStep, cancel);
    ahead->start();
    std::size_t complete = 0, partial = 0;
    std::uint64_t reported = 0, total = 0;
    if (when == When::after_helpers) {
      ASSERT_TRUE(helpers_finished(ahead));
    }
    if (when == When::cancelled) {
      ASSERT_TRUE(eventually([&] { return (reported += ahead->take_copied()) > 0; }));
      cancel.cancel();
    }
    const auto list = files();
    for (std::size_t i = 0; i < kFiles; ++i) {
      auto ends = ahead->take(i);
      reported += ahead->take_copied();
      total += size_of(i);
      complete += ends.content == CopyLookahead::Ends::Content::complete;
      partial += ends.content == CopyLookahead::Ends::Content::partial;
      EXPECT_FALSE(fs::exists(out(i))) << i;
      finish_copy(std::move(ends), list[i]);
      ASSERT_EQ(read_file(out(i)), content_of(i, size_of(i))) << i;
    }
    ahead->stop();
    ASSERT_TRUE(helpers_finished(ahead));
    EXPECT_LE(reported, total);
    if (when == When::after_helpers) {
      EXPECT_GT(complete, 0u);
      EXPECT_GT(reported, 0u);
    }
    // Nothing was given back without having been started, and a cancelled helper stops within a step.
    if (when == When::cancelled) {
      EXPECT_LE(complete + partial, CopyLookahead::kWindow);
    }
    EXPECT_EQ(prepared(), 0u);
  }
}

TEST_F(CopyContentTest, StopInTheMiddleOfALargeFileLeavesNothing) {
  // Only large files, so that the helper is part-way through one when the copy gives up.
  for (std::size_t i = 0; i < 4; ++i)
    std::ofstream(dir / "src" / name_of(i), std::ios::binary | std::ios::trunc) << content_of(i, 4u << 20);
  auto list = files();
  list.resize(4);
  auto ahead = std::make_shared<CopyLookahead>(std::move(list));
  ahead->copy_content(kTestStep, std::nullopt);
  ahead->start();
  ASSERT_TRUE(eventually([&] { return ahead->take_copied() > 0; }));
  ahead->stop();
  ASSERT_TRUE(helpers_finished(ahead));
  EXPECT_EQ(prepared(), 0u);
  EXPECT_EQ(fs::directory_iterator(dir / "out"), fs::directory_iterator());
}

}  // namespace copy_lookahead_test
}  // namespace corvane
