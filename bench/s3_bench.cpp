// 256 MiB through the S3 provider against an s3rver on the loopback, beside curl's own SigV4 client on the same
// server: one GetObject and one PutObject each way per run, several runs in alternating order, with each side's
// fastest, median and slowest time, the median of the per-run ratios, and each side's peak memory and CPU time (the
// provider's includes making the bytes it uploads; curl's, reading them from its file).
//
// The provider's figures are this process's (the provider runs in it): its resident peak, reset before each run
// through /proc/self/clear_refs, next to what it held before. curl's is its resident peak, sampled while it runs. A GET
// streams the body and keeps none of it; a PUT goes through the S3 writer told the size first, as a copy tells it,
// so the one request is sent while the bytes are written; curl reads its body from a file on disk.
//
// Both sides talk to the same s3rver (a Node.js S3 stand-in that stores objects as files): its speed bounds both, so
// it gets cores of its own (by default the last two), and this process and curl the two before them; the two sides
// take turns going first, so a slow spell of a shared machine falls on both. Other cores:
// `corvane_bench_s3 [runs] [server-cpus client-cpus]`, e.g. `corvane_bench_s3 9 6,7 4,5`.

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
// Enough runs that one slow spell on a shared machine moves neither median.
constexpr int kDefaultRuns = 7;
constexpr int kLeastRuns = 5;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// "4,5" or "4-7" as a CPU set; empty when it names none.
cpu_set_t parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto dash = item.find('-');
    try {
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
        if (cpu >= 0) CPU_SET(cpu, &set);
    } catch (...) {
    }
  }
  return set;
}

// Threads and children started after this run on these CPUs only; false when the set is empty or refused.
bool pin_to(const std::string& cpus) {
  auto set = parse_cpus(cpus);
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread_of(const std::vector<double>& values) {
  if (values.empty()) return {};
  return {*std::min_element(values.begin(), values.end()), median(values),
          *std::max_element(values.begin(), values.end())};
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
  double cpu_ms = 0;
};

double cpu_ms_of(const rusage& usage) {
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// This process's CPU time so far, every thread's (the provider's work runs on the I/O threads).
double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_ms_of(usage);
}

// curl's peak is sampled from /proc while it runs (every few milliseconds, once it is curl): its maximum resident
// size as wait4 reports it would start from this process's own, which the spawn shared until the exec.
Run run_curl(std::vector<std::string> args) {
  auto t0 = Clock::now();
  pid_t pid = spawn(std::move(args));
  if (pid < 0) return {};
  long peak_kb = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) break;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "curl") peak_kb = std::max(peak_kb, proc_kb(pid, "VmHWM:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {ms_since(t0), peak_kb, cpu_ms_of(usage)};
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

int main(int argc, char** argv) {
  using namespace s3_bench;
  corvane::testing::enter_private_network(argv);
  // The allocator as the service sets it up (app/main.cpp).
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);

  const int runs = argc > 1 ? std::max(kLeastRuns, std::atoi(argv[1])) : kDefaultRuns;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::string server_cpus = cpus >= 4 ? std::to_string(cpus - 2) + "," + std::to_string(cpus - 1) : "";
  std::string client_cpus = cpus >= 4 ? std::to_string(cpus - 4) + "," + std::to_string(cpus - 3) : "";
  if (argc > 3) {
    server_cpus = argv[2];
    client_cpus = argv[3];
  }

  const auto port = corvane::testing::free_port();
  const fs::path dir = fs::temp_directory_path() / ("corvane-s3-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "store");
  // s3rver inherits the CPUs this process has when it is spawned; everything started later, the client's.
  const bool server_pinned = !server_cpus.empty() && pin_to(server_cpus);
  // s3rver's continuation tokens need Node's legacy OpenSSL provider; the bench lists nothing, but starts it alike.
  pid_t server = spawn({"node", "--openssl-legacy-provider", CORVANE_TOOLS_DIR "/node_modules/s3rver/bin/s3rver.js",
                        "-d", (dir / "store").string(), "-a", "127.0.0.1", "-p", std::to_string(port), "--silent",
                        "--configure-bucket", "bench"});
  const bool client_pinned = !client_cpus.empty() && pin_to(client_cpus);
  corvane::testing::Watchdog watchdog(std::chrono::minutes(30), [server] { ::kill(server, SIGKILL); });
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
  // CPU time per run: the server bounds the wall time, so this is where each client's own cost shows.
  std::vector<double> our_put_cpu, our_get_cpu, curl_put_cpu, curl_get_cpu;
  long our_put_kb = 0, our_get_kb = 0, curl_put_kb = 0, curl_get_kb = 0;
  bool ok = true;
  auto ours_put = [&] {
    reset_peak();
    const auto cpu0 = own_cpu_ms();
    auto t0 = Clock::now();
    ok = ok && asio::co_spawn(asio::make_strand(io), provider_put(provider), asio::use_future).get();
    our_put.push_back(ms_since(t0));
    our_put_cpu.push_back(own_cpu_ms() - cpu0);
    our_put_kb = std::max(our_put_kb, proc_kb(::getpid(), "VmHWM:"));
  };
  auto ours_get = [&] {
    reset_peak();
    const auto cpu0 = own_cpu_ms();
    auto t0 = Clock::now();
    auto got = asio::co_spawn(asio::make_strand(io), provider_get(provider), asio::use_future).get();
    our_get.push_back(ms_since(t0));
    our_get_cpu.push_back(own_cpu_ms() - cpu0);
    our_get_kb = std::max(our_get_kb, proc_kb(::getpid(), "VmHWM:"));
    ok = ok && got == kObjectBytes;
  };
  auto theirs_put = [&] {
    auto put = curl({"-T", (dir / "source.bin").string(), url_base + "curl.bin"});
    ok = ok && put.ms >= 0;
    curl_put.push_back(put.ms);
    curl_put_cpu.push_back(put.cpu_ms);
    curl_put_kb = std::max(curl_put_kb, put.peak_kb);
  };
  auto theirs_get = [&] {
    auto get = curl({"-o", "/dev/null", url_base + "curl.bin"});
    ok = ok && get.ms >= 0;
    curl_get.push_back(get.ms);
    curl_get_cpu.push_back(get.cpu_ms);
    curl_get_kb = std::max(curl_get_kb, get.peak_kb);
  };
  // Each side's PUT, then each side's GET, the side going first changing from run to run.
  for (int run = 0; run < runs && ok; ++run) {
    if (run % 2 == 0) {
      ours_put();
      theirs_put();
      ours_get();
      theirs_get();
    } else {
      theirs_put();
      ours_put();
      theirs_get();
      ours_get();
    }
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
  auto line = [mib](const char* what, const std::vector<double>& ms, long kb, const std::vector<double>& cpu) {
    const auto s = spread_of(ms);
    std::printf("  %-22s %6.0f / %6.0f / %6.0f ms  %7.1f MiB/s  peak RSS %7.1f MiB  CPU %5.0f ms\n", what, s.min,
                s.median, s.max, mib / (s.median / 1000), kb / 1024.0, median(cpu));
  };
  // Each run's ratio pairs the two sides' times of that run; above 1.00 the provider was the faster.
  auto ratio = [](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(theirs[i] / ours[i]);
    const auto s = spread_of(ratios);
    std::printf("  %-22s median %.2fx (runs %.2fx .. %.2fx; medians %.2fx)\n", what, s.median, s.min, s.max,
                median(theirs) / median(ours));
  };
  std::printf("256 MiB object on s3rver, %d runs in alternating order, min / median / max (load %.2f)\n", runs,
              corvane::testing::load_average());
  std::printf("  s3rver on CPUs %s, the provider and curl on CPUs %s\n", server_pinned ? server_cpus.c_str() : "(any)",
              client_pinned ? client_cpus.c_str() : "(any)");
  line("S3 provider GET", our_get, our_get_kb, our_get_cpu);
  line("curl --aws-sigv4 GET", curl_get, curl_get_kb, curl_get_cpu);
  line("S3 provider PUT", our_put, our_put_kb, our_put_cpu);
  line("curl --aws-sigv4 PUT", curl_put, curl_put_kb, curl_put_cpu);
  std::printf("  speed against curl (curl's time / the provider's):\n");
  ratio("GET", our_get, curl_get);
  ratio("PUT", our_put, curl_put);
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
