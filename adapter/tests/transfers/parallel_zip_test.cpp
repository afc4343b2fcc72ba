#include "transfers/parallel_zip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/files.hpp"
#include "kit/zip_stream_check.hpp"
#include "temp_dir.hpp"
#include "transfers/zip_writer.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace corvane {
namespace parallel_zip_test {

using corvane::testing::TempDir;
using testing::read_file;
using testing::write_file;

struct Input {
  std::string name;
  std::string content;
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// Text that deflate finds matches in, near and far.
std::string text(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < n) out += "line " + std::to_string(rng() % 5000) + " of the file\n";
  out.resize(n);
  return out;
}

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::pair<int, std::string> run(const TempDir& dir, const std::string& command) {
  const std::string log = (dir / "command.log").string();
  const int status = std::system(("cd '" + dir.path().string() + "' && " + command + " >'" + log + "' 2>&1").c_str());
  return {status, read_file(log)};
}

// The single-threaded writer: what the archive was before deflate went parallel.
std::string plain_archive(const std::vector<Input>& inputs, std::size_t chunk) {
  ZipStreamWriter writer;
  std::string out;
  for (const auto& input : inputs) {
    writer.begin_entry(input.name, out);
    for (std::size_t at = 0; at < input.content.size(); at += chunk)
      writer.write(std::string_view(input.content).substr(at, chunk), out);
    writer.end_entry(out);
  }
  writer.finish(out);
  return out;
}

// Wakes the test's consumer as the archive route's signal does.
struct Wake {
  std::mutex mutex;
  std::condition_variable cv;
  bool raised = false;
  void notify() {
    std::lock_guard lock(mutex);
    raised = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [this] { return raised; })) << "no deflate job ended";
    raised = false;
  }
};

// The same archive through the parallel writer on `threads` threads, each content fed in pieces of `chunk` bytes;
// `mark_last` says the last piece is the last (as the local reader does), else end_entry ends the stream.
std::string parallel_archive(const std::vector<Input>& inputs, std::size_t chunk, ParallelZip::Limits limits,
                             bool mark_last, std::size_t threads = 4) {
  boost::asio::thread_pool pool(threads);
  auto wake = std::make_shared<Wake>();
  std::string out;
  {
    ParallelZip zip([&pool](ParallelZip::Job job) { boost::asio::post(pool, std::move(job)); },
                    [wake] { wake->notify(); }, limits);
    auto make_room = [&] {
      for (;;) {
        out += zip.take();
        if (zip.has_room()) return;
        wake->wait();
      }
    };
    for (const auto& input : inputs) {
      make_room();
      zip.begin_entry(input.name);
      for (std::size_t at = 0; at < input.content.size(); at += chunk) {
        make_room();
        const auto piece = std::string_view(input.content).substr(at, chunk);
        zip.write(piece, mark_last && at + piece.size() == input.content.size());
      }
      zip.end_entry();
    }
    zip.finish();
    while (!zip.finished()) {
      out += zip.take();
      if (!zip.finished()) wake->wait();
    }
    EXPECT_TRUE(zip.idle());
    EXPECT_FALSE(zip.cancelled());
  }
  pool.join();
  return out;
}

std::uint64_t le(const std::string& s, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::uint64_t>(i)));
  return v;
}

// Everything about the two archives that is not the compressed bytes must be the same: the entries in the same
// order with the same records (local header, descriptor, central directory) apart from compressed sizes and the
// offsets those move, and the same contents read back.
void expect_same_meaning(const TempDir& dir, const std::string& plain, const std::string& parallel,
                         const std::vector<Input>& inputs) {
  write_file(dir / "plain.zip", plain);
  write_file(dir / "parallel.zip", parallel);
  auto a = ZipReader::open((dir / "plain.zip").string());
  auto b = ZipReader::open((dir / "parallel.zip").string());
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  ASSERT_EQ(b->entries().size(), inputs.size());
  ASSERT_EQ(a->entries().size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const ZipEntry& x = a->entries()[i];
    const ZipEntry& y = b->entries()[i];
    SCOPED_TRACE(inputs[i].name);
    EXPECT_EQ(y.name, inputs[i].name);
    EXPECT_EQ(y.name, x.name);
    EXPECT_EQ(y.flags, x.flags);
    EXPECT_EQ(y.method, x.method);
    EXPECT_EQ(y.dos_time, x.dos_time);
    EXPECT_EQ(y.dos_date, x.dos_date);
    EXPECT_EQ(y.crc32, crc_of(inputs[i].content));
    EXPECT_EQ(y.crc32, x.crc32);
    EXPECT_EQ(y.uncompressed_size, inputs[i].content.size());
    // The local header holds no sizes: byte for byte the same.
    const std::uint64_t header = 30 + y.name.size() + 20;
    EXPECT_EQ(parallel.substr(y.local_header_offset, header), plain.substr(x.local_header_offset, header));
    // The data descriptor right after the data: signature, CRC, and the sizes the directory gives.
    const std::uint64_t descriptor = y.local_header_offset + header + y.compressed_size;
    EXPECT_EQ(le(parallel, descriptor, 4), 0x08074b50u);
    EXPECT_EQ(le(parallel, descriptor + 4, 4), y.crc32);
    EXPECT_EQ(le(parallel, descriptor + 8, 8), y.compressed_size);
    EXPECT_EQ(le(parallel, descriptor + 16, 8), y.uncompressed_size);
    auto content = b->extract(y);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_TRUE(*content == inputs[i].content);
  }

  if (!inputs.empty()) {  // unzip calls an archive without entries empty, and fails it
    auto [status, output] = run(dir, "unzip -tq parallel.zip");
    EXPECT_EQ(status, 0) << output;
  }
  // A reader that never sees the central directory reads the same entries from a pipe.
  write_file(dir / "stream_check.py", testing::kStreamingZipCheck);
  std::string expected;
  for (const auto& input : inputs) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(crc_of(input.content)));
    expected += input.name + "\t" + std::to_string(input.content.size()) + "\t" + crc + "\n";
  }
  auto [streamed_status, streamed] = run(dir, "cat parallel.zip | python3 -W error stream_check.py");
  EXPECT_EQ(streamed_status, 0) << streamed;
  EXPECT_EQ(streamed, expected);
}

TEST(ParallelZip, SameArchiveMeaningAsThePlainWriter) {
  std::vector<Input> many_small;
  for (int i = 0; i < 700; ++i)
    many_small.push_back({"small/f" + std::to_string(i) + ".txt", text(static_cast<std::size_t>(i * 37 % 900), i)});
  constexpr std::size_t kBlock = 16 * 1024;
  struct Case {
    const char* what;
    std::vector<Input> inputs;
    std::size_t chunk;
    ParallelZip::Limits limits;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, 4096, {kBlock, 4}},
      {"empty files only", {{"a", ""}, {"b/c", ""}, {"d", ""}}, 4096, {kBlock, 4}},
      {"one file of many blocks, fed in odd pieces",
       {{"big.txt", text(40 * kBlock + 123, 1)}},
       7777,
       {kBlock, 3}},
      {"a file of exactly two blocks", {{"two.bin", text(2 * kBlock, 2)}, {"after", "x"}}, kBlock, {kBlock, 2}},
      {"blocks of the real size", {{"real.txt", text(3 << 20, 3)}, {"z", "z"}}, 1 << 20, {256 * 1024, 6}},
      {"many small files", many_small, 4096, {kBlock, 4}},
      {"UTF-8 names",
       {{"\xC3\xBCnic\xC3\xB8"
         "de/\xE5\x90\x8D\xE5\x89\x8D.txt",
         "UTF-8 names"},
        {"\xF0\x9F\x93\x81/e\xCC\x81t\xC3\xA9", text(5000, 4)}},
       4096,
       {kBlock, 4}},
      {"incompressible data", {{"random.bin", random_bytes(10 * kBlock + 5, 5)}, {"t", "tail"}}, 10000, {kBlock, 4}},
      {"a window of one job", {{"w1", text(9 * kBlock, 6)}, {"w2", random_bytes(3000, 7)}}, 5000, {kBlock, 1}},
      // Jobs fill buffers that earlier jobs of other sizes and contents left behind.
      {"buffers passed from job to job",
       {{"r1", random_bytes(6 * kBlock + 77, 13)},
        {"s1", "s"},
        {"s2", text(900, 14)},
        {"t1", text(5 * kBlock, 15)},
        {"e", ""},
        {"r2", random_bytes(kBlock / 3, 16)}},
       3000,
       {kBlock, 2}},
  };
  for (const auto& c : cases) {
    for (bool mark_last : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (mark_last ? ", last piece marked" : ", ended by end_entry"));
      TempDir dir;
      const std::string plain = plain_archive(c.inputs, c.chunk);
      const std::string parallel = parallel_archive(c.inputs, c.chunk, c.limits, mark_last);
      expect_same_meaning(dir, plain, parallel, c.inputs);
    }
  }
}

// Cut into blocks that are each primed with the 32 KiB before them, the archive is hardly larger than one stream.
TEST(ParallelZip, BlocksKeepTheCompressionRatio) {
  const std::vector<Input> inputs = {{"log.txt", text(4 << 20, 8)}};
  const std::string plain = plain_archive(inputs, 1 << 20);
  const std::string parallel = parallel_archive(inputs, 1 << 20, {64 * 1024, 8}, true);
  EXPECT_LT(parallel.size(), plain.size() + plain.size() / 50) << plain.size() << " vs " << parallel.size();
}

// Jobs held by the test instead of a pool, to look at what the writer keeps between producer and consumer.
struct HeldJobs {
  std::deque<ParallelZip::Job> jobs;
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

TEST(ParallelZip, WindowBoundsWhatIsHeld) {
  HeldJobs held;
  int wakes = 0;
  constexpr std::size_t kBlock = 8192;
  ParallelZip zip([&held](ParallelZip::Job job) { held.jobs.push_back(std::move(job)); }, [&wakes] { ++wakes; },
                  {kBlock, 3});
  zip.begin_entry("f");
  std::size_t blocks = 0;
  while (zip.has_room()) {
    zip.write(random_bytes(kBlock, 9 + blocks));
    ++blocks;
  }
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(held.jobs.size(), 3u);
  EXPECT_EQ(zip.jobs_alive(), 3u);
  // Input and the dictionaries, nothing more.
  EXPECT_LE(zip.bytes_held(), 3 * (kBlock + 32 * 1024) + 16);
  EXPECT_EQ(zip.take(), "") << "nothing is done yet";
  held.run_all();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(zip.jobs_alive(), 0u);
  const std::string bytes = zip.take();
  EXPECT_GT(bytes.size(), 3 * kBlock) << "random data does not shrink";
  EXPECT_TRUE(zip.has_room());
  EXPECT_EQ(zip.bytes_held(), 0u);
}

TEST(ParallelZip, CancelDropsQueuedWorkAndItsMemory) {
  HeldJobs held;
  int wakes = 0;
  constexpr std::size_t kBlock = 8192;
  ParallelZip zip([&held](ParallelZip::Job job) { held.jobs.push_back(std::move(job)); }, [&wakes] { ++wakes; },
                  {kBlock, 4});
  zip.begin_entry("f");
  zip.write(random_bytes(4 * kBlock, 10));
  ASSERT_EQ(held.jobs.size(), 4u);
  held.jobs.front()();  // one done and not taken
  held.jobs.pop_front();
  ASSERT_EQ(wakes, 1);
  ASSERT_GT(zip.bytes_held(), 0u);

  zip.cancel();
  EXPECT_TRUE(zip.cancelled());
  EXPECT_EQ(wakes, 2) << "a consumer asleep is woken once";
  EXPECT_FALSE(zip.has_room());
  // The queued jobs do no deflate work when they run, wake nobody, and leave nothing behind.
  held.run_all();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(zip.jobs_alive(), 0u);
  EXPECT_EQ(zip.bytes_held(), 0u);
  EXPECT_EQ(zip.buffers_kept(), 0u) << "a cancelled archive keeps no buffer for later jobs";
  EXPECT_EQ(zip.take(), "");
  // The producer's later calls are harmless no-ops.
  zip.write("more");
  zip.end_entry();
  zip.finish();
  EXPECT_TRUE(held.jobs.empty());
  EXPECT_FALSE(zip.finished());
}

// Jobs that are over leave their buffers to the next ones, no more of them than the window's jobs use, and the
// archive's end gives them all back.
TEST(ParallelZip, BuffersAreReusedWithinTheWindowsBound) {
  HeldJobs held;
  constexpr std::size_t kBlock = 8192;
  constexpr std::size_t kWindow = 3;
  ParallelZip zip([&held](ParallelZip::Job job) { held.jobs.push_back(std::move(job)); }, [] {}, {kBlock, kWindow});
  std::size_t most = 0;
  for (int round = 0; round < 20; ++round) {
    zip.begin_entry("f" + std::to_string(round));
    while (zip.has_room()) zip.write(round % 2 ? random_bytes(kBlock, 20 + round) : text(kBlock + 100, 40 + round));
    zip.end_entry();
    zip.flush();
    held.run_all();
    ASSERT_FALSE(zip.take().empty());
    most = std::max(most, zip.buffers_kept());
  }
  EXPECT_GT(most, 0u);
  // Two per job (input and output) for the window and the job being gathered, and two to spare.
  EXPECT_LE(most, 2 * (kWindow + 1) + 2);
  zip.cancel();
  EXPECT_EQ(zip.buffers_kept(), 0u);
  EXPECT_EQ(zip.bytes_held(), 0u);
}

// On real threads: a cancel while jobs run and wait leaves no job alive and no buffer held, and a job thrown away
// unrun (a pool stopped before it ran) counts as gone too.
TEST(ParallelZip, CancelWhileJobsRunEndsThemAll) {
  boost::asio::thread_pool pool(3);
  const std::string data = text(64 << 20, 11);
  {
    ParallelZip zip([&pool](ParallelZip::Job job) { boost::asio::post(pool, std::move(job)); }, [] {},
                    {256 * 1024, 64});
    zip.begin_entry("big");
    zip.write(data);
    ASSERT_GT(zip.jobs_alive(), 0u);
    zip.cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((zip.jobs_alive() > 0 || zip.bytes_held() > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zip.jobs_alive(), 0u);
    EXPECT_EQ(zip.bytes_held(), 0u);
    EXPECT_EQ(zip.buffers_kept(), 0u);
  }
  pool.join();

  HeldJobs held;
  ParallelZip zip([&held](ParallelZip::Job job) { held.jobs.push_back(std::move(job)); }, [] {}, {4096, 4});
  zip.begin_entry("x");
  zip.write(random_bytes(8192, 12));
  ASSERT_EQ(zip.jobs_alive(), 2u);
  held.jobs.clear();
  EXPECT_EQ(zip.jobs_alive(), 0u);
}

TEST(ParallelZip, MisuseIsRefused) {
  HeldJobs held;
  ParallelZip zip([&held](ParallelZip::Job job) { held.jobs.push_back(std::move(job)); }, [] {}, {4096, 4});
  EXPECT_THROW(zip.write("x"), std::logic_error);
  EXPECT_THROW(zip.end_entry(), std::logic_error);
  EXPECT_THROW(zip.begin_entry(std::string(65536, 'n')), std::length_error);
  zip.begin_entry("e");
  EXPECT_THROW(zip.begin_entry("again"), std::logic_error);
  zip.write("last", true);
  EXPECT_THROW(zip.write("after the last"), std::logic_error);
  zip.end_entry();
}

}  // namespace parallel_zip_test
}  // namespace corvane
