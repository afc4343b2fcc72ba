// index.scan figures of the real executable over generated trees: wall time from the request to the completing
// tree.index of an uncached scan, beside `find -printf '%s %T@\n'` (which stats every entry as the walk does) and
// fd-find over the same tree; the time a scan with a cached tree takes to deliver that tree, against the uncached
// scan (goal: at most 0.3 of it); and the Adapter's peak resident memory during an uncached scan against the size
// of the final tree's text (goal: at most twice it). Each run starts a fresh Adapter, so its peak belongs to that
// run alone. Two trees: a wide one of 500,000 entries with short names, and one of long names down deep paths.
//
// The trees are generated once under the temporary directory and removed at the end unless
// CORVANE_BENCH_KEEP_TREES is set, in which case a later run with the same parameters reuses them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "fs_bench_support.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

using namespace corvane::bench;

namespace {

constexpr int kEntries = 500'000;
constexpr int kDeepEntries = 200'000;
constexpr int kRuns = 5;
constexpr double kGoalRatio = 1.0;
constexpr double kCachedGoal = 0.3;
constexpr double kMemoryGoal = 2.0;
constexpr auto kWatchdog = std::chrono::seconds(2400);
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

// Long names (40 to 90 characters) down deep paths: chains of folders 8 to 16 levels deep, from the root or from a
// folder of an earlier chain (down to about 30 levels, paths under 3,000 bytes), with 3 to 12 empty files in each
// folder on the way.
bool generate_deep(const std::string& root) {
  std::mt19937_64 rng(kSeed + 1);
  std::uniform_int_distribution<int> name_len(40, 90), chain(8, 16), files(3, 12), letter(0, 25), side(0, 3);
  auto long_name = [&](const char* tag, int serial) {
    std::string name = std::string(tag) + "-" + std::to_string(serial) + "-";
    for (int n = name_len(rng); static_cast<int>(name.size()) < n;) name.push_back(static_cast<char>('a' + letter(rng)));
    return name;
  };
  int remaining = kDeepEntries, serial = 0;
  std::vector<std::pair<std::string, int>> starts;
  for (int top = 0; top < 6; ++top) starts.emplace_back(root, 0);
  for (std::size_t next = 0; remaining > 0; ++next) {
    auto [dir, depth] = starts[next % starts.size()];
    for (int level = chain(rng); level > 0 && remaining > 0; --level) {
      dir += "/" + long_name("folder", ++serial);
      ++depth;
      if (::mkdir(dir.c_str(), 0755) != 0) return false;
      --remaining;
      int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) return false;
      bool ok = true;
      for (int f = files(rng); f > 0 && remaining > 0 && ok; --f, --remaining)
        ok = make_file(dir_fd, (long_name("file", ++serial) + ".txt").c_str(), 0);
      ::close(dir_fd);
      if (!ok) return false;
      if (depth < 14 && side(rng) == 0) starts.emplace_back(dir, depth);
    }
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

struct Figures {
  std::vector<double> scan_ms, cached_ms, cached_ratio, peak_mb, text_mb, memory_ratio, find_ms, fd_ms;
  long find_rss = 0, fd_rss = 0;
};

std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char out[96];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const std::string f = std::string(format) + " [" + format + " .. " + format + "]";
  std::snprintf(out, sizeof out, f.c_str(), median(v), *lo, *hi);
  return out;
}

// One warm-up and kRuns measured runs, each with a fresh Adapter: an uncached scan (its time and the Adapter's peak
// memory over its resident set before it), then, once its cache entry is written, a cached scan of the same root.
bool measure(const std::string& root, ChildRunner& runner, bool have_fd, Figures& out) {
  std::string root_json;
  append_json_string(root, root_json);
  const std::string params = R"({"root":)" + root_json + "}";
  for (int run = 0; run <= kRuns; ++run) {
    AdapterProcess adapter{AdapterProcess::NotStarted{}};
    Watchdog watchdog(kWatchdog, kill_adapter(adapter));
    std::string why;
    ScanClient client;
    if (!adapter.start(AdapterOptions::for_bench(), why) || !client.open(adapter.port(), adapter.token(), why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return false;
    }
    const long rss_before = proc_kb(adapter.pid(), "VmRSS:");
    auto scanned = client.until("index.scan", params, kFinalTree, why);
    if (!scanned) {
      std::fprintf(stderr, "index.scan failed: %s\n", why.c_str());
      return false;
    }
    // The cache write after the walk is part of the scan's peak.
    if (!wait_cached(client, root_json)) {
      std::fprintf(stderr, "the scan's cache entry did not appear\n");
      return false;
    }
    const long hwm = proc_kb(adapter.pid(), "VmHWM:");
    auto cached = client.until("index.scan", params, kCachedTree, why);
    if (!cached) {
      std::fprintf(stderr, "cached index.scan failed: %s\n", why.c_str());
      return false;
    }
    std::string ignored;
    auto settled = client.until("ping", "{}", kFinalTree, ignored);
    (void)settled;
    adapter.stop();
    auto f = runner.run({"find", root, "-printf", "%s %T@\n"});
    ChildRun d;
    if (have_fd) d = runner.run({"fdfind", "-HI", "--no-ignore", ".", root});
    if (run == 0) continue;  // warm-up: the page cache
    out.scan_ms.push_back(scanned->first);
    out.cached_ms.push_back(cached->first);
    out.cached_ratio.push_back(cached->first / scanned->first);
    const double text_mb = static_cast<double>(scanned->second) / (1024 * 1024);
    const double peak_mb = static_cast<double>(hwm - rss_before) / 1024;
    out.text_mb.push_back(text_mb);
    out.peak_mb.push_back(peak_mb);
    out.memory_ratio.push_back(peak_mb / text_mb);
    out.find_ms.push_back(f.ms);
    out.find_rss = std::max(out.find_rss, f.maxrss_kb);
    if (have_fd) {
      out.fd_ms.push_back(d.ms);
      out.fd_rss = std::max(out.fd_rss, d.maxrss_kb);
    }
  }
  return true;
}

void report(const char* shape, int entries, const GeneratedTree& tree, const Figures& f, bool have_fd,
            double load_before, double load_after) {
  std::printf(
      "corvane-adapter index.scan over %s of %d entries\n%s (%s)\nAdapter: %s; %u cores, load average %.1f before "
      "and %.1f after; median [min .. max] of %d runs after 1 warm-up, a fresh Adapter each\n\n",
      shape, entries, tree.root().c_str(), tree.how().c_str(), bench_adapter_bin().c_str(),
      std::thread::hardware_concurrency(), load_before, load_after, kRuns);
  const double find_median = median(f.find_ms);
  std::printf("%-48s %-30s %14s %10s\n", "what", "ms", "ratio to find", "peak RSS");
  std::printf("%-48s %-30s %13.2fx\n", "index.scan, uncached, to the final tree.index",
              spread(f.scan_ms, "%.1f").c_str(), median(f.scan_ms) / find_median);
  std::printf("%-48s %-30s %13.2fx\n", "index.scan, cached, to the cached tree.index",
              spread(f.cached_ms, "%.1f").c_str(), median(f.cached_ms) / find_median);
  std::printf("%-48s %-30s %13.2fx %7.1f MB\n", "find ROOT -printf '%s %T@\\n'", spread(f.find_ms, "%.1f").c_str(), 1.0,
              static_cast<double>(f.find_rss) / 1024);
  if (have_fd)
    std::printf("%-48s %-30s %13.2fx %7.1f MB\n", "fdfind -HI --no-ignore . ROOT", spread(f.fd_ms, "%.1f").c_str(),
                median(f.fd_ms) / find_median, static_cast<double>(f.fd_rss) / 1024);
  else
    std::printf("fdfind: not installed\n");
  const double ratio = median(f.scan_ms) / find_median;
  std::printf("goal: uncached index.scan <= %.1fx find: %s (%.2fx)\n", kGoalRatio, ratio <= kGoalRatio ? "met" : "missed",
              ratio);
  const double cached_ratio = median(f.cached_ratio);
  std::printf("cached tree.index / uncached final tree.index: %s; goal <= %.1fx: %s\n",
              spread(f.cached_ratio, "%.3fx").c_str(), kCachedGoal, cached_ratio <= kCachedGoal ? "met" : "missed");
  const double memory_ratio = median(f.memory_ratio);
  std::printf("peak RSS growth of an uncached scan: %s MB for a final tree.index of %.1f MB\n",
              spread(f.peak_mb, "%.1f").c_str(), median(f.text_mb));
  std::printf("peak growth / final text: %s; goal <= %.1fx: %s\n\n", spread(f.memory_ratio, "%.2fx").c_str(),
              kMemoryGoal, memory_ratio <= kMemoryGoal ? "met" : "missed");
  const std::string what = std::string(shape) + ", " + std::to_string(entries) + " entries";
  SummaryRow("index_scan", "index.scan uncached, " + what, "ms")
      .adapter(f.scan_ms)
      .reference("find -printf", f.find_ms)
      .goal(ratio_goal("<=", kGoalRatio, "find"), ratio <= kGoalRatio)
      .emit();
  SummaryRow("index_scan", "index.scan cached, to the cached tree.index, " + what, "ms")
      .adapter(f.cached_ms)
      .reference("the same scan uncached", f.scan_ms)
      .goal(ratio_goal("<=", kCachedGoal, "uncached"), cached_ratio <= kCachedGoal)
      .emit();
  SummaryRow("index_scan", "index.scan uncached peak RSS growth, " + what, "MB")
      .adapter(f.peak_mb)
      .reference("the final tree.index text", f.text_mb)
      .goal(ratio_goal("<=", kMemoryGoal, "the text"), memory_ratio <= kMemoryGoal)
      .emit();
  std::fflush(stdout);
}

}  // namespace

int main(int, char** argv) {
  // First: the tools and the Adapter run on a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  ChildRunner runner;
  if (!start_tool_runner(runner)) return 1;
  const bool have_fd = on_path("fdfind");
  struct Shape {
    const char* what;
    const char* stem;
    int entries;
    bool (*generate)(const std::string&);
  };
  const Shape shapes[] = {{"a wide tree with short names", "corvane-bench-index-scan-v1", kEntries, generate},
                          {"a tree of long names down deep paths", "corvane-bench-index-scan-deep-v1", kDeepEntries,
                           generate_deep}};
  for (const auto& shape : shapes) {
    char tree_name[96];
    std::snprintf(tree_name, sizeof tree_name, "%s-n%d-s%llu", shape.stem, shape.entries,
                  static_cast<unsigned long long>(kSeed));
    GeneratedTree tree(tree_name, shape.generate);
    if (!tree.ok()) {
      std::fprintf(stderr, "cannot generate the tree under %s\n", tree.root().c_str());
      return 1;
    }
    const double load_before = load_average();
    Figures figures;
    if (!measure(tree.root(), runner, have_fd, figures)) return 1;
    report(shape.what, shape.entries, tree, figures, have_fd, load_before, load_average());
  }
  return 0;
}
