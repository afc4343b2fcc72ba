// fs.list figures of the real executable: wall time to list one directory of 100,000 entries over its
// WebSocket API (request sent -> whole answer received), beside two floors (a small C program built next to this
// bench: getdents64 + statx of every entry and nothing else, and the same calls writing one JSON-like line each)
// and beside `ls -f -l`; and
// the Adapter's peak resident memory around the listings, beside the floor's and ls's own peaks.
//
// The directory is generated once under the temporary directory and removed at the end unless
// CORVANE_BENCH_KEEP_TREES is set, in which case a later run with the same parameters reuses it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fs_bench_support.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

using namespace corvane::bench;

namespace {

constexpr int kEntries = 100'000;
constexpr int kSubdirectories = 100;
constexpr int kRuns = 5;
constexpr double kGoalRatio = 1.5;
constexpr auto kWatchdog = std::chrono::seconds(600);
constexpr std::uint64_t kSeed = 20240611;

// Names of varied length (1 to 60 characters before a counter that keeps them distinct) with a few
// extensions; files of 0 to 512 bytes; the subdirectories spread evenly among the files.
bool generate(const std::string& root) {
  int dir_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  std::mt19937_64 rng(kSeed);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
  static constexpr const char* kExtensions[] = {".txt", ".md", ".json", ".cpp", ".png", ".log", ""};
  std::uniform_int_distribution<int> stem_len(1, 60), letter(0, sizeof kAlphabet - 2), ext(0, 6), size(0, 512);
  const int every = kEntries / kSubdirectories;
  bool ok = true;
  for (int i = 0; i < kEntries && ok; ++i) {
    std::string name;
    for (int k = stem_len(rng); k > 0; --k) name += kAlphabet[letter(rng)];
    name += "-" + std::to_string(i);
    if (i % every == every - 1) {
      ok = ::mkdirat(dir_fd, name.c_str(), 0755) == 0;
    } else {
      name += kExtensions[ext(rng)];
      ok = make_file(dir_fd, name.c_str(), static_cast<std::size_t>(size(rng)));
    }
  }
  ::close(dir_fd);
  return ok;
}

}  // namespace

int main(int, char** argv) {
  // First: the tools and the Adapter run on a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  ChildRunner runner;
  if (!start_tool_runner(runner)) return 1;
  char tree_name[96];
  std::snprintf(tree_name, sizeof tree_name, "corvane-bench-fs-list-v1-n%d-d%d-s%llu", kEntries, kSubdirectories,
                static_cast<unsigned long long>(kSeed));
  GeneratedTree tree(tree_name, generate);
  if (!tree.ok()) {
    std::fprintf(stderr, "cannot generate the directory under %s\n", tree.root().c_str());
    return 1;
  }
  const std::string dir = tree.root();

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  Watchdog watchdog(kWatchdog, kill_adapter(adapter));
  std::string why;
  RpcClient client;
  if (!adapter.start(AdapterOptions::for_bench(), why) || !client.open(adapter.port(), adapter.token(), why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::string params = R"({"path":)";
  append_json_string(dir, params);
  params += "}";

  const double load_before = load_average();
  const long hwm_before = proc_kb(adapter.pid(), "VmHWM:");
  std::vector<double> adapter_ms, floor_ms, syscall_ms, ls_ms;
  long floor_rss = 0, ls_rss = 0;
  std::size_t answer_entries = 0, answer_bytes = 0;
  const std::vector<std::string> floor_cmd = {CORVANE_LIST_FLOOR_BIN, dir};
  const std::vector<std::string> syscall_cmd = {CORVANE_LIST_FLOOR_BIN, "--syscalls-only", dir};
  const std::vector<std::string> ls_cmd = {"ls", "-f", "-l", dir};

  // Interleaved, so a drift of the machine during the bench touches every tool alike; run 0 warms the caches.
  for (int run = 0; run <= kRuns; ++run) {
    auto answer = client.call("fs.list", params);
    if (!answer.ok) {
      std::fprintf(stderr, "%s\n", answer.why.c_str());
      return 1;
    }
    auto floor = runner.run(floor_cmd);
    auto syscalls = runner.run(syscall_cmd);
    auto ls = runner.run(ls_cmd);
    if (!floor.ok || !syscalls.ok || !ls.ok) {
      std::fprintf(stderr, "%s failed\n", !floor.ok ? "the floor" : !syscalls.ok ? "the syscall floor" : "ls -f -l");
      return 1;
    }
    if (run == 0) {
      answer_entries = count_occurrences(answer.text, "\"kind\":");
      answer_bytes = answer.text.size();
      if (answer_entries != kEntries) {
        std::fprintf(stderr, "fs.list answered with %zu entries instead of %d\n", answer_entries, kEntries);
        return 1;
      }
      continue;
    }
    adapter_ms.push_back(answer.ms);
    floor_ms.push_back(floor.ms);
    syscall_ms.push_back(syscalls.ms);
    ls_ms.push_back(ls.ms);
    floor_rss = std::max(floor_rss, floor.maxrss_kb);
    ls_rss = std::max(ls_rss, ls.maxrss_kb);
  }
  const long hwm_after = proc_kb(adapter.pid(), "VmHWM:");
  const long rss_after = proc_kb(adapter.pid(), "VmRSS:");
  const double load_after = load_average();
  adapter.stop();

  const double floor_median = median(floor_ms);
  const double syscall_median = median(syscall_ms);
  auto ratio = [](double ms, double to) { return to > 0 ? ms / to : 0; };
  std::printf(
      "corvane-adapter fs.list of one directory: %d entries (%d files, %d directories)\n"
      "%s (%s)\nAdapter: %s; %u cores, load average %.1f before and %.1f after; median [lowest - highest] of %d "
      "runs after 1 warm-up\nanswer: %zu entries, %.1f MB of JSON\n\n",
      kEntries, kEntries - kSubdirectories, kSubdirectories, dir.c_str(), tree.how().c_str(), bench_adapter_bin().c_str(),
      std::thread::hardware_concurrency(), load_before, load_after, kRuns, answer_entries,
      static_cast<double>(answer_bytes) / 1e6);
  std::printf("%-46s %28s %16s %16s\n", "tool", "median [lowest - highest]", "x syscall floor", "x JSON floor");
  auto row = [&](const char* name, const std::vector<double>& ms) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.1f ms [%.1f - %.1f]", median(ms), percentile(ms, 0), percentile(ms, 1));
    std::printf("%-46s %28s %15.2fx %15.2fx\n", name, cell, ratio(median(ms), syscall_median),
                ratio(median(ms), floor_median));
  };
  row("fs.list over WebSocket (Adapter)", adapter_ms);
  row("floor: getdents64 + statx, nothing written (C)", syscall_ms);
  row("floor: the same + JSON lines written (C)", floor_ms);
  row("ls -f -l DIR > /dev/null", ls_ms);
  const double r = ratio(median(adapter_ms), syscall_median);
  std::printf("\ngoal: fs.list <= %.1fx the syscall floor: %s (%.2fx)\n", kGoalRatio, r <= kGoalRatio ? "met" : "missed",
              r);
  std::printf("(the floors and ls are timed from spawn to exit, so they include starting a process)\n\n");

  std::printf("peak resident memory while listing %d entries\n\n", kEntries);
  std::printf("%-46s %12s\n", "figure", "peak");
  std::printf("%-46s %9.1f MB\n", "Adapter VmHWM before the listings", static_cast<double>(hwm_before) / 1024);
  std::printf("%-46s %9.1f MB\n", "Adapter VmHWM after the listings", static_cast<double>(hwm_after) / 1024);
  std::printf("%-46s %9.1f MB\n", "Adapter VmRSS after the listings", static_cast<double>(rss_after) / 1024);
  std::printf("%-46s %9.1f MB\n", "floor peak (ru_maxrss)", static_cast<double>(floor_rss) / 1024);
  std::printf("%-46s %9.1f MB\n", "ls -f -l peak (ru_maxrss)", static_cast<double>(ls_rss) / 1024);
  corvane::bench::SummaryRow("fs_list", "fs.list of one directory, " + std::to_string(kEntries) + " entries", "ms")
      .adapter(adapter_ms)
      .reference("getdents64 + statx floor (C)", syscall_ms)
      .goal(corvane::bench::ratio_goal("<=", kGoalRatio, "syscall floor"), r <= kGoalRatio)
      .peak_mb(static_cast<double>(hwm_after) / 1024)
      .emit();
  corvane::bench::SummaryRow("fs_list", "fs.list of one directory, " + std::to_string(kEntries) + " entries", "ms")
      .adapter(adapter_ms)
      .reference("ls -f -l", ls_ms)
      .emit();
  return 0;
}
