// Copying onto files that are already there: 1,000 files of 1-8 KiB copied by one `execution.dispatch` copy
// operation over a folder holding files of the same names, timed from the request to the operation's "done" report,
// beside `cp -rT` doing the same over the same folder. Each side's peak memory is printed beside its time: the
// Adapter's resident peak during the copy (its peak reset before each run through /proc/PID/clear_refs), and cp's
// maximum resident size.
//
// The Adapter replaces each file beside itself and renames it over the old one only once its new content is synced,
// so that a failure or a crash never costs the old file; cp truncates and writes each file in place, without a sync.
// The difference is what that safety costs. Every run starts from the old files written again and synced.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/rpc_client.hpp"
#include "summary.hpp"

using corvane::testing::AdapterOptions;
using corvane::testing::AdapterProcess;
using corvane::testing::median;
using corvane::testing::proc_kb;
using corvane::testing::RpcClient;

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kRuns = 5;  // timed runs per side, after one untimed warm-up run

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d.bin", i);
  return name;
}

bool write_tree(const fs::path& dir, char fill) {
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream out(dir / name_of(i), std::ios::binary | std::ios::trunc);
    out << std::string(1024 + static_cast<std::size_t>(i * 7919 % 7168), static_cast<char>(fill + i % 23));
    if (!out) return false;
  }
  return true;
}

bool same_files(const fs::path& a, const fs::path& b) {
  for (int i = 0; i < kFiles; ++i) {
    std::ifstream x(a / name_of(i), std::ios::binary), y(b / name_of(i), std::ios::binary);
    std::string sx{std::istreambuf_iterator<char>(x), {}}, sy{std::istreambuf_iterator<char>(y), {}};
    if (sx != sy) return false;
  }
  return std::distance(fs::directory_iterator(b), fs::directory_iterator{}) == kFiles;
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
};

std::optional<Run> run_cp(const fs::path& from, const fs::path& to) {
  std::string cp = "cp", flag = "-rT", a = from.string(), b = to.string();
  std::vector<char*> argv = {cp.data(), flag.data(), a.data(), b.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r{seconds_since(t0), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return r;
}

// The copy as one plan; none when it failed.
std::optional<double> run_plan(RpcClient& client, const std::string& params, std::string& why) {
  auto t0 = Clock::now();
  auto answer = client.call("execution.dispatch", params);
  if (!answer.answered || answer.text.find("\"accepted\":true") == std::string::npos) {
    why = "dispatch refused: " + answer.text + answer.why;
    return std::nullopt;
  }
  for (;;) {
    std::string failure;
    auto msg = client.next(&failure);
    if (!msg) {
      why = "the connection failed: " + failure;
      return std::nullopt;
    }
    if (msg->find("\"execution.progress\"") == std::string::npos) continue;
    if (msg->find("\"status\":\"failed\"") != std::string::npos) {
      why = "the copy failed: " + *msg;
      return std::nullopt;
    }
    if (msg->find("\"status\":\"done\"") != std::string::npos) return seconds_since(t0);
  }
}

bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

}  // namespace

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  std::string root_s = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!::mkdtemp(root_s.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path root = root_s, home = root / "home", src = root / "src", dst = root / "dst";
  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  corvane::testing::Watchdog watchdog(std::chrono::seconds(600), [&adapter] {
    if (pid_t pid = adapter.pid(); pid > 0) ::kill(pid, SIGKILL);
  });
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    adapter.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 1;
  };
  fs::create_directories(home);
  fs::create_directories(src);
  fs::create_directories(dst);
  if (!write_tree(src, 'a')) return fail("cannot write the source files under " + root.string());

  std::string why;
  AdapterOptions options = AdapterOptions::for_bench();
  options.home = home;
  if (!adapter.start(options, why)) return fail(why);
  RpcClient client;
  if (!client.open(adapter.port(), adapter.token(), why)) return fail(why);
  const std::string params = R"({"ops":[{"id":"1","type":"copy","source":")" + src.string() + R"(","dest":")" +
                             dst.string() + R"("}]})";

  std::vector<double> adapter_s, cp_s, adapter_peak, cp_peak;
  long adapter_before = 0;
  for (int run = 0; run <= kRuns; ++run) {
    std::fprintf(stderr, "run %d of %d%s...\n", run, kRuns, run == 0 ? " (warm-up)" : "");
    for (int side = 0; side < 2; ++side) {
      const bool adapter_side = (side == 0) == (run % 2 == 0);
      if (!write_tree(dst, 'o')) return fail("cannot write the old files");
      ::sync();
      if (adapter_side) {
        if (!reset_peak(adapter.pid())) return fail("cannot reset the Adapter's peak memory");
        adapter_before = proc_kb(adapter.pid(), "VmRSS:");
        auto s = run_plan(client, params, why);
        if (!s) return fail(why);
        const long peak = proc_kb(adapter.pid(), "VmHWM:");
        if (!same_files(src, dst)) return fail("the Adapter's copy differs from the source");
        if (run > 0) {
          adapter_s.push_back(*s);
          adapter_peak.push_back(static_cast<double>(peak));
        }
      } else {
        auto r = run_cp(src, dst);
        if (!r) return fail("cp -rT failed");
        if (!same_files(src, dst)) return fail("cp's copy differs from the source");
        if (run > 0) {
          cp_s.push_back(r->seconds);
          cp_peak.push_back(static_cast<double>(r->peak_kb));
        }
      }
    }
  }
  adapter.stop();
  std::error_code ec;
  fs::remove_all(root, ec);

  const double a = median(adapter_s), c = median(cp_s);
  std::printf("corvane-adapter replace: %d files of 1-8 KiB copied onto files of the same names in %s; medians of %d\n"
              "runs after one untimed warm-up of each side; the old files written again and synced before each run\n\n",
              kFiles, root.parent_path().c_str(), kRuns);
  std::printf("%-34s %12s %12s %8s\n", "figure", "Adapter", "cp -rT", "ratio");
  std::printf("%-34s %10.3f s %10.3f s %7.2fx\n", "request -> \"done\" / cp exit", a, c, a / c);
  std::printf("%-34s %8.1f MiB %8.1f MiB\n", "peak resident memory", median(adapter_peak) / 1024,
              median(cp_peak) / 1024);
  std::printf("%-34s %8.1f MiB\n", "Adapter resident before the copy", static_cast<double>(adapter_before) / 1024);
  std::printf("%-34s", "runs (Adapter | cp)");
  for (double s : adapter_s) std::printf(" %.3f", s);
  std::printf("  |");
  for (double s : cp_s) std::printf(" %.3f", s);
  std::printf("\n\n(the Adapter syncs each replaced file's data before renaming it over the old one; cp writes in place\n"
              " and does not sync, so an interrupted cp leaves truncated files)\n");
  char workload[64];
  std::snprintf(workload, sizeof workload, "replace %d small files (synced)", kFiles);
  corvane::bench::SummaryRow("replace", workload, "s")
      .adapter(adapter_s)
      .reference("cp -rT (no sync)", cp_s)
      .peak_mb(median(adapter_peak) / 1024)
      .emit();
  return 0;
}
