// 256 MiB through the S3 provider against an s3rver on the loopback, beside curl's own SigV4 client on the same
// server: one GetObject and one PutObject each way, median of a few runs, with each side's peak memory.
//
// The provider's figures are this process's (the provider runs in it): its resident peak, reset before each run
// through /proc/self/clear_refs, next to what it held before. curl's is its resident peak, sampled while it runs. A GET
// streams the body and keeps none of it; a PUT goes through the S3 writer told the size first, as a copy tells it,
// so the one request is sent while the bytes are written; curl reads its body from a file on disk.
//
// Both sides talk to the same s3rver (a Node.js S3 stand-in that stores objects as files): its speed bounds both.

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/ports.hpp"
#include "summary.hpp"
#include "volumes/remote/s3_provider.hpp"

using corvane::testing::median;
using corvane::testing::proc_kb;

extern char** environ;

namespace s3_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kObjectBytes = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr int kRuns = 3;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// What the last phase freed goes back to the system first, so each phase's peak is its own.
void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The object's bytes: a pattern that differs per MiB, so a short or shifted transfer shows.
std::string chunk_of(std::size_t index) {
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<char>(index * 31 + i / 64);
  return chunk;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct Run {
  double ms = -1;
  long peak_kb = 0;
};

// curl's peak is sampled from /proc while it runs (every few milliseconds, once it is curl): its maximum resident
// size as wait4 reports it would start from this process's own, which the spawn shared until the exec.
Run run_curl(std::vector<std::string> args) {
  auto t0 = Clock::now();
  pid_t pid = spawn(std::move(args));
  if (pid < 0) return {};
  long peak_kb = 0;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "curl") peak_kb = std::max(peak_kb, proc_kb(pid, "VmHWM:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {ms_since(t0), peak_kb};
}

asio::awaitable<bool> provider_put(corvane::ProviderPtr provider) {
  auto writer = co_await provider->open_write("/bench/ours.bin");
  if (!writer) co_return false;
  // As a copy does: the source's size is known before its first byte.
  (*writer)->expect_size(kObjectBytes);
  for (std::size_t i = 0; i < kObjectBytes / kChunk; ++i)
    if (!co_await (*writer)->write(chunk_of(i))) co_return false;
  co_return (co_await (*writer)->shutdown()).has_value();
}

asio::awaitable<std::size_t> provider_get(corvane::ProviderPtr provider) {
  auto reader = co_await provider->open_read("/bench/ours.bin", 0);
  if (!reader) co_return 0;
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await (*reader)->read_chunk(kChunk);
    if (!chunk || chunk->empty()) co_return total;
    total += chunk->size();
  }
}

}  // namespace s3_bench

int main(int, char** argv) {
  using namespace s3_bench;
  corvane::testing::enter_private_network(argv);
  // The allocator as the service sets it up (app/main.cpp).
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);

  const auto port = corvane::testing::free_port();
  const fs::path dir = fs::temp_directory_path() / ("corvane-s3-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "store");
  // s3rver's continuation tokens need Node's legacy OpenSSL provider; the bench lists nothing, but starts it alike.
  pid_t server = spawn({"node", "--openssl-legacy-provider", CORVANE_TOOLS_DIR "/node_modules/s3rver/bin/s3rver.js",
                        "-d", (dir / "store").string(), "-a", "127.0.0.1", "-p", std::to_string(port), "--silent",
                        "--configure-bucket", "bench"});
  corvane::testing::Watchdog watchdog(std::chrono::minutes(20), [server] { ::kill(server, SIGKILL); });
  const auto started = Clock::now();
  while (!corvane::testing::can_connect(port)) {
    if (server < 0 || Clock::now() - started > std::chrono::seconds(30)) {
      std::fprintf(stderr, "s3rver did not start (tools/node_modules/s3rver)\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  {
    std::ofstream source(dir / "source.bin", std::ios::binary);
    for (std::size_t i = 0; i < kObjectBytes / kChunk; ++i) source << chunk_of(i);
  }

  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  corvane::S3ClientConfig config;
  config.endpoint = corvane::s3_endpoint_url("127.0.0.1", port);
  config.host = "127.0.0.1";
  config.port = port;
  config.access_key_id = "S3RVER";
  config.secret_access_key = "S3RVER";
  auto provider = corvane::make_s3_provider("s3://S3RVER@127.0.0.1", std::make_shared<corvane::S3Client>(config));

  const std::string url_base = "http://127.0.0.1:" + std::to_string(port) + "/bench/";
  auto curl = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-f",
                                     "--aws-sigv4",
                                     "aws:amz:us-east-1:s3",
                                     "--user",
                                     "S3RVER:S3RVER",
                                     "-H",
                                     "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    args.insert(args.end(), more.begin(), more.end());
    return run_curl(std::move(args));
  };

  const long rss_before_kb = proc_kb(::getpid(), "VmRSS:");
  std::vector<double> our_put, our_get, curl_put, curl_get;
  long our_put_kb = 0, our_get_kb = 0, curl_put_kb = 0, curl_get_kb = 0;
  bool ok = true;
  for (int run = 0; run < kRuns && ok; ++run) {
    reset_peak();
    auto t0 = Clock::now();
    ok = asio::co_spawn(asio::make_strand(io), provider_put(provider), asio::use_future).get();
    our_put.push_back(ms_since(t0));
    our_put_kb = std::max(our_put_kb, proc_kb(::getpid(), "VmHWM:"));

    reset_peak();
    t0 = Clock::now();
    auto got = asio::co_spawn(asio::make_strand(io), provider_get(provider), asio::use_future).get();
    our_get.push_back(ms_since(t0));
    our_get_kb = std::max(our_get_kb, proc_kb(::getpid(), "VmHWM:"));
    ok = ok && got == kObjectBytes;

    auto put = curl({"-T", (dir / "source.bin").string(), url_base + "curl.bin"});
    auto get = curl({"-o", "/dev/null", url_base + "curl.bin"});
    ok = ok && put.ms >= 0 && get.ms >= 0;
    curl_put.push_back(put.ms);
    curl_get.push_back(get.ms);
    curl_put_kb = std::max(curl_put_kb, put.peak_kb);
    curl_get_kb = std::max(curl_get_kb, get.peak_kb);
  }

  provider.reset();
  guard.reset();
  for (auto& t : threads) t.join();
  corvane::stop_blocking_pool();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }

  const double mib = static_cast<double>(kObjectBytes) / (1 << 20);
  auto line = [mib](const char* what, double ms, long kb) {
    std::printf("  %-22s %8.0f ms  %7.1f MiB/s  peak RSS %7.1f MiB\n", what, ms, mib / (ms / 1000), kb / 1024.0);
  };
  std::printf("256 MiB object on s3rver, median of %d runs (load %.2f):\n", kRuns, corvane::testing::load_average());
  line("S3 provider GET", median(our_get), our_get_kb);
  line("curl --aws-sigv4 GET", median(curl_get), curl_get_kb);
  line("S3 provider PUT", median(our_put), our_put_kb);
  line("curl --aws-sigv4 PUT", median(curl_put), curl_put_kb);
  std::printf("  (the provider's process held %.1f MiB before the runs)\n", rss_before_kb / 1024.0);
  corvane::bench::SummaryRow("s3", "S3 provider GET of 256 MiB (s3rver)", "ms")
      .adapter(our_get)
      .reference("curl --aws-sigv4", curl_get)
      .peak_mb(our_get_kb / 1024.0)
      .emit();
  corvane::bench::SummaryRow("s3", "S3 provider PUT of 256 MiB (s3rver)", "ms")
      .adapter(our_put)
      .reference("curl --aws-sigv4", curl_put)
      .peak_mb(our_put_kb / 1024.0)
      .emit();
  return 0;
}
