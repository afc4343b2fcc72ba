// The test kit's own promises: the test program runs on a private loopback, and the helpers every test and bench
// leans on (banner values, figures, fixture files) say what they mean.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/netns.hpp"
#include "kit/ports.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {
namespace test_kit_test {

namespace fs = std::filesystem;

TEST(TestKit, TestsRunOnALoopbackOfTheirOwn) {
  EXPECT_TRUE(in_private_network());
  // Every interface that is up is a loopback, and there is one.
  ifaddrs* list = nullptr;
  // getifaddrs gives one entry per address, so an interface can appear more than once in up; only
  // whether up is empty is checked.
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<std::string> up;
  for (const ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_flags & IFF_UP) {
      EXPECT_TRUE(a->ifa_flags & IFF_LOOPBACK) << a->ifa_name << " is up";
      up.emplace_back(a->ifa_name);
    }
  ::freeifaddrs(list);
  EXPECT_FALSE(up.empty()) << "lo is down";

  // And it carries a connection.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zero sin_port asks the kernel for any free port on 127.0.0.1. getsockname then reads back
  // the port it chose, and ntohs turns it into the host order that can_connect takes.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_TRUE(can_connect(ntohs(addr.sin_port)));
  ::close(server);
}

// The token line ends in \r\n and carries a note in parentheses. banner_value stops at the line
// end, banner_token drops the note and also works without one, and a text with no token line gives
// an empty string.
TEST(TestKit, BannerValuesStopAtTheirLineAndTheTokenAtItsNote) {
  const std::string banner =
      "Identity fingerprint: sha256:00ff\n"
      "Pairing token: ABCD-EFGH (reused from previous run)\r\n"
      "Loopback authorization link: http://127.0.0.1:1/\n";
  EXPECT_EQ(banner_value(banner, "Identity fingerprint: "), "sha256:00ff");
  EXPECT_EQ(banner_token(banner), "ABCD-EFGH");
  EXPECT_EQ(banner_token("Pairing token: WXYZ-1234\n"), "WXYZ-1234");
  EXPECT_EQ(banner_token("no banner yet"), "");
}

TEST(TestKit, MedianAndPercentileOfTheSortedValues) {
  struct Case {
    std::vector<double> values;
    double median, p90;
  };
  // The expected values fit the sorted element at index n/2 for the median and at floor(0.9·n) for
  // p90. For example {4,1,3,2} sorts to 1,2,3,4, so index 2 gives 3 and index 3 gives 4; an empty
  // list gives 0 for both.
  for (const auto& c : {Case{{}, 0, 0}, Case{{5}, 5, 5}, Case{{3, 1, 2}, 2, 3}, Case{{4, 1, 3, 2}, 3, 4},
                        Case{{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 10}}) {
    EXPECT_EQ(median(c.values), c.median) << c.values.size();
    EXPECT_EQ(percentile(c.values, 0.9), c.p90) << c.values.size();
  }
}

TEST(TestKit, FixtureFilesAreWrittenWholeWithTheirFolders) {
  TempDir dir;
  // The parent folders a/b are made on demand, and the NUL in the middle survives because the
  // string is built with an explicit length of 3.
  write_file(dir / "a/b/c.bin", std::string("x\0y", 3));
  EXPECT_EQ(read_file(dir / "a/b/c.bin"), std::string("x\0y", 3));
  write_file(dir / "a/b/c.bin", "z");
  EXPECT_EQ(read_file(dir / "a/b/c.bin"), "z");
  EXPECT_EQ(read_file(dir / "missing"), "");
  // c.bin is a regular file, so no path beneath it can be created and write_file throws.
  EXPECT_THROW(write_file(dir / "a/b/c.bin/under-a-file", "x"), std::exception);

  make_tree(dir / "t", {TreeEntry::file("f/g.txt", "g"), TreeEntry::folder("empty"), TreeEntry::link("l", "f")});
  EXPECT_EQ(read_file(dir / "t/f/g.txt"), "g");
  EXPECT_TRUE(fs::is_directory(dir / "t/empty"));
  EXPECT_TRUE(fs::is_empty(dir / "t/empty"));
  EXPECT_EQ(fs::read_symlink(dir / "t/l"), "f");
}

TEST(TestKit, DistinctBytesDifferInEveryMebibyte) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 3 MiB + 5 covers three whole mebibytes and a short tail; the prefix check shows the bytes
  // depend only on their position, not on the total size.
  const std::string bytes = distinct_bytes(3 * kMiB + 5);
  ASSERT_EQ(bytes.size(), 3 * kMiB + 5);
  EXPECT_NE(bytes.substr(0, kMiB), bytes.substr(kMiB, kMiB));
  EXPECT_NE(bytes.substr(kMiB, kMiB), bytes.substr(2 * kMiB, kMiB));
  EXPECT_EQ(distinct_bytes(kMiB + 1), bytes.substr(0, kMiB + 1)) << "the same size prefix for every caller";
  EXPECT_EQ(bytes.find(std::string(64, '\0')), std::string::npos);
}

}  // namespace test_kit_test
}  // namespace corvane::testing
