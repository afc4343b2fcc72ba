/*
 * Tests a check that reports whether a byte range of an open file is held in the page cache. The
 * check is run two ways through a boolean parameter: once through
 * `detail::range_in_page_cache_by_mapping` and once through `range_in_page_cache`. A freshly
 * written file is expected to be cached, then not cached after `fdatasync` and
 * `POSIX_FADV_DONTNEED`, until a `pread` brings one page back. Ranges past the end, pipes and
 * invalid descriptors must all report false.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "http/page_cache.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace page_cache_test {

using testing::TempDir;

class PageCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter picks the mapping-based check and false the public one, so every `TEST_P`
  // runs against both; the instantiation below names them "Mapping" and "Kernel".
  bool cached(int fd, std::uint64_t offset, std::uint64_t length) const {
    return GetParam() ? detail::range_in_page_cache_by_mapping(fd, offset, length)
                      : range_in_page_cache(fd, offset, length);
  }
  TempDir dir;
};

TEST_P(PageCacheTest, WrittenFileIsCachedUntilDroppedAndNothingPastItsEnd) {
  const std::string path = (dir / "f").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 3 * 4096 + 100 = 12388 bytes: three full 4096-byte pages plus 100 bytes in a fourth, so the
  // end falls inside a page.
  const std::string data(3 * 4096 + 100, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(cached(fd, 0, data.size()));
  EXPECT_TRUE(cached(fd, 4000, 200));  // across a page boundary
  EXPECT_TRUE(cached(fd, data.size(), 0));
  EXPECT_FALSE(cached(fd, 0, data.size() + 1));  // past the end: the sender must see the file end itself
  EXPECT_FALSE(cached(fd, data.size() + 1, 1));

  // Written back and dropped: a read would wait for the disk. Memory-backed files are never dropped.
  struct ::statfs fs {};
  ASSERT_EQ(::fstatfs(fd, &fs), 0);
  // Pages on tmpfs cannot be written back and dropped, so the steps that expect a miss cannot hold
  // there.
  if (fs.f_type == TMPFS_MAGIC) {
    ::close(fd);
    GTEST_SKIP() << "the temporary directory is in memory";
  }
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_FALSE(cached(fd, 0, data.size()));
  char byte = 0;
  // Offset 4096 * 2 + 10 = 8202 lies in the third page (8192 to 12287), so only that page returns;
  // the range 0 to 12288 still covers the two dropped pages before it.
  ASSERT_EQ(::pread(fd, &byte, 1, 4096 * 2 + 10), 1);  // one page read back in
  EXPECT_TRUE(cached(fd, 4096 * 2, 4096));
  EXPECT_FALSE(cached(fd, 0, 4096 * 3));
  ::close(fd);
}

TEST_P(PageCacheTest, NotARegularFileIsNeverCached) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(cached(pipe_fds[0], 0, 1));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(cached(-1, 0, 1));
}

INSTANTIATE_TEST_SUITE_P(BothWays, PageCacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mapping" : "Kernel"; });

}  // namespace page_cache_test
}  // namespace corvane
