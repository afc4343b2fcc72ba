// GET /archive through the real binary, with deflate spread over every core: every kind of tree reads back whole,
// a file that grows while it is read stays a consistent entry, and a client that leaves mid-stream leaves no
// compression running behind it.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/zip_stream_check.hpp"

namespace corvane::testing {
namespace archive_route_test {

namespace fs = std::filesystem;

std::string enc(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string text(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) out += "entry " + std::to_string(rng() % 100000) + " written at step " + std::to_string(out.size() % 977) + "\n";
  out.resize(n);
  return out;
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Compares the archive with the folder on disk: the same files (links followed, links to folders and special files
// left out, as the route does), each with the same size and SHA-256 of its contents; zipfile's testzip checks every
// CRC. Prints the number of entries.
constexpr const char* kCompareWithTree = R"PY(
import hashlib, os, sys, zipfile
archive, root = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(archive)
bad = z.testzip()
if bad is not None:
    sys.exit('bad CRC in ' + bad)
got = sorted((i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest()) for i in z.infolist())
want = []
for d, dirs, files in os.walk(root):
    for f in files:
        p = os.path.join(d, f)
        if not os.path.isfile(p):
            continue
        with open(p, 'rb') as src:
            data = src.read()
        want.append((os.path.relpath(p, root), len(data), hashlib.sha256(data).hexdigest()))
want.sort()
if got != want:
    sys.exit('archive %r\nfolder  %r' % (got[:20], want[:20]))
print(len(got))
)PY";

class ArchiveRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_unique<AdapterProcess>();
    root_ = adapter_->home() / "files";
    fs::create_directories(root_);
    write_file(root_ / "compare.py", kCompareWithTree);
    write_file(root_ / "stream_check.py", kStreamingZipCheck);
  }

  std::string target(const fs::path& folder) const {
    return "/archive?path=" + enc(folder.string()) + "&token=" + adapter_->token();
  }

  // The archive of `folder` saved as `zip`; curl's exit status.
  int fetch(const fs::path& folder, const fs::path& zip) {
    int status = 0;
    run_command("curl -s -S -o '" + zip.string() + "' 'http://127.0.0.1:" + std::to_string(adapter_->port()) +
                    target(folder) + "' 2>&1",
                &status);
    return status;
  }

  // The Adapter's CPU time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(adapter_->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::unique_ptr<AdapterProcess> adapter_;
  fs::path root_;
};

TEST_F(ArchiveRoute, EveryKindOfTreeReadsBackWhole) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    int entries;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path& d) { fs::create_directories(d); }, 0},
      {"empty subfolders only", [](const fs::path& d) { fs::create_directories(d / "a" / "b"); fs::create_directories(d / "c"); }, 0},
      {"empty files",
       [](const fs::path& d) {
         write_file(d / "e1", "");
         write_file(d / "sub" / "e2", "");
       },
       2},
      {"one file over the block size, and one of exactly two blocks",
       [](const fs::path& d) {
         write_file(d / "large.txt", text((3 << 20) + 7, 1));
         write_file(d / "two-blocks.txt", text(512 * 1024, 2));
       },
       2},
      {"many small files",
       [](const fs::path& d) {
         for (int i = 0; i < 900; ++i)
           write_file(d / ("dir" + std::to_string(i % 7)) / ("f" + std::to_string(i)), text(static_cast<std::size_t>(i * 53 % 4000), i));
       },
       900},
      {"UTF-8 names",
       [](const fs::path& d) {
         write_file(d / "n\xC3\xA4me.txt", "umlaut");
         write_file(d / "\xE5\x90\x8D\xE5\x89\x8D" / "\xF0\x9F\x93\x81.bin", text(70000, 3));
       },
       2},
      {"incompressible data",
       [](const fs::path& d) {
         write_file(d / "random.bin", random_bytes((2 << 20) + 11, 4));
         write_file(d / "after.txt", "after");
       },
       2},
      // Its size reads as 0 and it holds text all the same: the entry is what reading gives, not what stat said.
      {"a file whose listed size is not its content",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink("/proc/sys/kernel/ostype", d / "ostype");
       },
       1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path tree = root_ / ("tree" + std::to_string(i));
    c.make(tree);
    const fs::path zip = root_ / ("out" + std::to_string(i) + ".zip");
    ASSERT_EQ(fetch(tree, zip), 0);
    int status = 0;
    auto compared = run_command("python3 -W error '" + (root_ / "compare.py").string() + "' '" + zip.string() + "' '" +
                                    tree.string() + "' 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << compared;
    EXPECT_EQ(compared, std::to_string(c.entries) + "\n");
    if (c.entries == 0) continue;
    auto tested = run_command("unzip -tq '" + zip.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << tested;
    auto streamed = run_command("cat '" + zip.string() + "' | python3 -W error '" +
                                    (root_ / "stream_check.py").string() + "' 2>&1 | wc -l",
                                &status);
    EXPECT_EQ(streamed, std::to_string(c.entries) + "\n");
  }
}

TEST_F(ArchiveRoute, FileGrowingWhileReadIsAConsistentEntry) {
  const fs::path tree = root_ / "growing";
  const std::string start = text(24 << 20, 5);
  write_file(tree / "grow.log", start);
  write_file(tree / "z-after.txt", "after the growing one");
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    int fd = ::open((tree / "grow.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const std::string more = text(64 * 1024, 6);
    // Bounded, so that a reader racing it to the end always gets there.
    for (int i = 0; i < 512 && !stop; ++i)
      if (::write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) break;
    ::close(fd);
  });
  const fs::path zip = root_ / "growing.zip";
  const int fetched = fetch(tree, zip);
  stop = true;
  appender.join();
  ASSERT_EQ(fetched, 0);

  int status = 0;
  auto tested = run_command("unzip -tq '" + zip.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << tested;
  // The entry is some prefix of what the file became, at least what it held before, and its CRC is its own.
  write_file(root_ / "prefix.py", R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
entry = z.read('grow.log')
with open(sys.argv[2], 'rb') as f:
    final = f.read()
assert len(entry) >= int(sys.argv[3]), (len(entry), sys.argv[3])
assert final.startswith(entry), 'not a prefix'
assert z.read('z-after.txt') == b'after the growing one'
print('ok')
)PY");
  auto checked = run_command("python3 -W error '" + (root_ / "prefix.py").string() + "' '" + zip.string() + "' '" +
                                 (tree / "grow.log").string() + "' " + std::to_string(start.size()) + " 2>&1",
                             &status);
  EXPECT_EQ(checked, "ok\n");
}

TEST_F(ArchiveRoute, ClientLeavingMidStreamLeavesNoCompressionRunning) {
  const fs::path tree = root_ / "large";
  for (int i = 0; i < 8; ++i) write_file(tree / ("part" + std::to_string(i) + ".log"), text(12 << 20, 10 + i));

  // What a whole archive of the tree costs the Adapter.
  const long before_whole = cpu_ticks();
  auto whole = http(adapter_->port(), HttpCall{.target = target(tree)});
  ASSERT_EQ(whole.status, 200);
  const long whole_ticks = cpu_ticks() - before_whole;
  ASSERT_GT(whole_ticks, 0);

  // The same archive, left after its first MiB.
  const long before_drop = cpu_ticks();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(adapter_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET " + target(tree) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(adapter_->port()) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::size_t received = 0;
  char buf[65536];
  while (received < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);

  // Wait for the Adapter to go quiet: no more than one tick of CPU over a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  long last = cpu_ticks();
  int quiet_samples = 0;
  while (quiet_samples < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = cpu_ticks();
    quiet_samples = now - last <= 1 ? quiet_samples + 1 : 0;
    if (quiet_samples == 0) last = now;
  }
  EXPECT_EQ(quiet_samples, 10) << "the Adapter kept working after the client left";
  const long after_drop = cpu_ticks() - before_drop;
  // Only what was in flight when the client left was compressed: a small share of the whole.
  EXPECT_LT(after_drop * 3, whole_ticks) << after_drop << " ticks after the drop, " << whole_ticks << " for all";

  // And the next archive is whole.
  write_file(root_ / "small" / "a.txt", "a");
  const fs::path zip = root_ / "small.zip";
  ASSERT_EQ(fetch(root_ / "small", zip), 0);
  int status = 0;
  run_command("unzip -tq '" + zip.string() + "'", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace archive_route_test
}  // namespace corvane::testing
