// index.scan figures of the real executable over a tree of 500,000 entries: wall time from the request to the
// completing tree.index of an uncached scan, beside `find -printf '%s %T@\n'` (which stats every entry as the
// walk does) and fd-find over the same tree; the time a scan with a cached tree takes to deliver that tree; and
// the Adapter's peak resident memory, also per entry.
//
// The tree is generated once under the temporary directory and removed at the end unless
// CORVANE_BENCH_KEEP_TREES is set, in which case a later run with the same parameters reuses it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fs_bench_support.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

using namespace corvane::bench;

namespace {

constexpr int kEntries = 500'000;
constexpr int kRuns = 3;
constexpr double kGoalRatio = 1.0;
constexpr auto kWatchdog = std::chrono::seconds(1200);
constexpr std::uint64_t kSeed = 20240613;

constexpr const char* kFileWords[] = {"report", "notes", "draft", "summary", "image", "main", "index", "readme"};
constexpr const char* kExtensions[] = {".txt", ".md", ".json", ".cpp", ".png", ""};
constexpr const char* kDirWords[] = {"src", "lib", "docs", "assets", "build", "tests", "pkg", "data"};

// Breadth first, 10 to 30 entries per directory, 2 to 5 of them directories while the waiting directories can't
// take the rest of the budget; files of 0 to 4095 bytes, so sizes add up to something.
bool generate(const std::string& root) {
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<int> width(10, 30), subdirs(2, 5), file_word(0, 7), ext(0, 5), dir_word(0, 7),
      size(0, 4095);
  std::deque<std::string> pending{root};
  int remaining = kEntries, serial = 0;
  while (!pending.empty() && remaining > 0) {
    std::string dir = std::move(pending.front());
    pending.pop_front();
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    int w = std::min(width(rng), remaining);
    const bool waiting_can_take_rest = static_cast<long>(pending.size()) * 20 >= remaining - w;
    int dirs = waiting_can_take_rest ? 0 : std::min(subdirs(rng), w);
    bool ok = true;
    for (int i = 0; i < w && ok; ++i) {
      std::string name;
      if (i < dirs) {
        name = std::string(kDirWords[dir_word(rng)]) + "_" + std::to_string(++serial);
        ok = ::mkdirat(dir_fd, name.c_str(), 0755) == 0;
        pending.push_back(dir + "/" + name);
      } else {
        name = std::string(kFileWords[file_word(rng)]) + "-" + std::to_string(++serial) + kExtensions[ext(rng)];
        ok = make_file(dir_fd, name.c_str(), static_cast<std::size_t>(size(rng)));
      }
    }
    ::close(dir_fd);
    if (!ok) return false;
    remaining -= w;
  }
  return true;
}

// A WebSocket client that times a request up to a chosen notification rather than to its answer.
class ScanClient {
 public:
  bool open(std::uint16_t port, const std::string& token, std::string& why) { return client_.open(port, token, why); }

  // Sends the request; reads until a message whose first 160 bytes hold `marker`. Gives the milliseconds and
  // that message's length, or none (with `why`) on failure or when the walk ends otherwise.
  std::optional<std::pair<double, std::size_t>> until(const std::string& method, const std::string& params,
                                                      std::string_view marker, std::string& why) {
    const std::string request = client_.next_request(method, params);
    auto t0 = Clock::now();
    if (!client_.send_text(request)) {
      why = method + " failed on the connection";
      return std::nullopt;
    }
    for (;;) {
      std::string failure;
      auto msg = client_.next_view(&failure);
      if (!msg) {
        why = method + " failed on the connection: " + failure;
        return std::nullopt;
      }
      auto head = msg->substr(0, 160);
      if (head.find(marker) != std::string_view::npos) return std::pair{ms_since(t0), msg->size()};
      if (head.find("\"index.error\"") != std::string_view::npos || head.find("\"error\":") != std::string_view::npos) {
        why = std::string(msg->substr(0, 300));
        return std::nullopt;
      }
    }
  }

  // A plain call; gives the answer text.
  std::string call(const std::string& method, const std::string& params) { return client_.call(method, params).text; }

 private:
  RpcClient client_;
};

constexpr std::string_view kFinalTree = R"("method":"tree.index","params":{"fromCache":false,"provisional":false)";
constexpr std::string_view kCachedTree = R"("method":"tree.index","params":{"fromCache":true)";

// Waits (bounded) until the cache lists the root: the write after a completed walk runs in the background.
bool wait_cached(ScanClient& client, const std::string& root_json) {
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
    if (client.call("cache.list", "{}").find("\"root\":" + root_json) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int, char** argv) {
  // First: the tools and the Adapter run on a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  ChildRunner runner;
  if (!runner.start()) {
    std::fprintf(stderr, "cannot start the process that runs the reference tools\n");
    return 1;
  }
  char tree_name[96];
  std::snprintf(tree_name, sizeof tree_name, "corvane-bench-index-scan-v1-n%d-s%llu", kEntries,
                static_cast<unsigned long long>(kSeed));
  GeneratedTree tree(tree_name, generate);
  if (!tree.ok()) {
    std::fprintf(stderr, "cannot generate the tree under %s\n", tree.root().c_str());
    return 1;
  }
  const std::string root = tree.root();
  const bool have_fd = on_path("fdfind");

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  Watchdog watchdog(kWatchdog, kill_adapter(adapter));
  std::string why;
  ScanClient client;
  if (!adapter.start(AdapterOptions::for_bench(), why) || !client.open(adapter.port(), adapter.token(), why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::string root_json;
  append_json_string(root, root_json);
  const std::string params = R"({"root":)" + root_json + "}";
  const std::string delete_params = params;

  const double load_before = load_average();
  const long hwm_before = proc_kb(adapter.pid(), "VmHWM:");
  std::vector<double> scan_ms, cached_ms, find_ms, fd_ms;
  std::size_t tree_bytes = 0;
  long find_rss = 0, fd_rss = 0;
  for (int run = 0; run <= kRuns; ++run) {
    // Uncached: the previous run's entry is removed once its background write is done.
    if (run > 0) {
      if (!wait_cached(client, root_json)) {
        std::fprintf(stderr, "the cache entry of the previous scan did not appear\n");
        return 1;
      }
      client.call("cache.delete", delete_params);
    }
    auto scanned = client.until("index.scan", params, kFinalTree, why);
    if (!scanned) {
      std::fprintf(stderr, "index.scan failed: %s\n", why.c_str());
      return 1;
    }
    if (!wait_cached(client, root_json)) {
      std::fprintf(stderr, "the scan's cache entry did not appear\n");
      return 1;
    }
    // Cached: the first tree.index is the cached one; the walk behind it is let finish before going on.
    auto cached = client.until("index.scan", params, kCachedTree, why);
    if (!cached) {
      std::fprintf(stderr, "cached index.scan failed: %s\n", why.c_str());
      return 1;
    }
    std::string ignored;
    auto settled = client.until("ping", "{}", kFinalTree, ignored);
    (void)settled;
    auto f = runner.run({"find", root, "-printf", "%s %T@\n"});
    ChildRun d;
    if (have_fd) d = runner.run({"fdfind", "-HI", "--no-ignore", ".", root});
    if (run == 0) continue;  // warm-up: caches and the watch set up
    scan_ms.push_back(scanned->first);
    tree_bytes = scanned->second;
    cached_ms.push_back(cached->first);
    find_ms.push_back(f.ms);
    find_rss = std::max(find_rss, f.maxrss_kb);
    if (have_fd) {
      fd_ms.push_back(d.ms);
      fd_rss = std::max(fd_rss, d.maxrss_kb);
    }
  }
  const long hwm_after = proc_kb(adapter.pid(), "VmHWM:");
  const long rss_after = proc_kb(adapter.pid(), "VmRSS:");
  const double load_after = load_average();
  adapter.stop();

  const double find_median = median(find_ms);
  std::printf(
      "corvane-adapter index.scan over a tree of %d entries\n"
      "%s (%s)\nAdapter: %s; %u cores, load average %.1f before and %.1f after; median of %d runs after 1 "
      "warm-up\n\n",
      kEntries, root.c_str(), tree.how().c_str(), bench_adapter_bin().c_str(), std::thread::hardware_concurrency(),
      load_before, load_after, kRuns);
  std::printf("%-52s %12s %14s %12s\n", "what", "median", "ratio to find", "peak RSS");
  std::printf("%-52s %9.1f ms %13.2fx %12s\n", "index.scan, uncached, to the final tree.index", median(scan_ms),
              median(scan_ms) / find_median, "");
  std::printf("%-52s %9.1f ms %13.2fx %12s\n", "index.scan, cached, to the cached tree.index", median(cached_ms),
              median(cached_ms) / find_median, "");
  std::printf("%-52s %9.1f ms %13.2fx %9.1f MB\n", "find ROOT -printf '%s %T@\\n'", find_median, 1.0,
              static_cast<double>(find_rss) / 1024);
  if (have_fd)
    std::printf("%-52s %9.1f ms %13.2fx %9.1f MB\n", "fdfind -HI --no-ignore . ROOT", median(fd_ms),
                median(fd_ms) / find_median, static_cast<double>(fd_rss) / 1024);
  else
    std::printf("fdfind: not installed\n");
  const double ratio = median(scan_ms) / find_median;
  std::printf("goal: index.scan <= %.1fx find: %s (%.2fx)\n", kGoalRatio, ratio <= kGoalRatio ? "met" : "missed",
              ratio);
  std::printf(
      "(find and fdfind are timed from spawn to exit with output to /dev/null; the final tree.index was "
      "%.1f MB)\n\n",
      static_cast<double>(tree_bytes) / (1024 * 1024));

  std::printf("Adapter resident memory\n\n");
  std::printf("%-46s %9.1f MB\n", "VmHWM before the scans", static_cast<double>(hwm_before) / 1024);
  std::printf("%-46s %9.1f MB\n", "VmHWM after the scans", static_cast<double>(hwm_after) / 1024);
  std::printf("%-46s %9.1f MB\n", "VmRSS after the scans", static_cast<double>(rss_after) / 1024);
  std::printf("%-46s %9.0f bytes\n", "peak growth per entry",
              static_cast<double>(hwm_after - hwm_before) * 1024 / kEntries);
  corvane::bench::SummaryRow("index_scan", "index.scan uncached, " + std::to_string(kEntries) + " entries", "ms")
      .adapter(scan_ms)
      .reference("find -printf", find_ms)
      .goal(corvane::bench::ratio_goal("<=", kGoalRatio, "find"), ratio <= kGoalRatio)
      .peak_mb(static_cast<double>(hwm_after) / 1024)
      .emit();
  return 0;
}
