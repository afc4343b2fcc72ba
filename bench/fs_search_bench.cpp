// fs.search figures of the real executable: wall time of a name search over a tree of 500,000 entries through
// its WebSocket API (request sent -> whole answer received), beside `find -iname` and fd-find given the same
// question, for a wildcard query and a plain one; and the Adapter's peak resident memory around the searches.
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
constexpr int kRuns = 5;
constexpr double kGoalRatio = 1.0;
constexpr auto kWatchdog = std::chrono::seconds(900);
constexpr std::uint64_t kSeed = 20240612;

// File names are a word, a counter and an extension; directory names come from other words, so a query for
// a file word never matches a directory (which would add its whole subtree to the answer).
constexpr const char* kFileWords[] = {"report", "notes",  "draft", "summary", "image",  "main",  "index",
                                      "readme", "util",   "photo", "invoice", "letter", "chart", "scan",
                                      "budget", "thesis", "song",  "clip",    "backup", "log"};
constexpr const char* kExtensions[] = {".txt", ".TXT", ".md", ".json", ".cpp", ".h", ".png", ".jpg", ".log", ""};
constexpr const char* kDirWords[] = {"src", "lib", "docs", "assets", "build", "tests", "pkg", "module", "data", "cfg"};

// Breadth first: each directory gets 10 to 30 entries, 2 to 5 of them directories while the directories
// already waiting can't take the rest of the budget, files only after that; so the tree is several levels
// deep with files at every level and hardly any empty directory.
bool generate(const std::string& root) {
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<int> width(10, 30), subdirs(2, 5), file_word(0, 19), ext(0, 9), dir_word(0, 9);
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
        ok = make_file(dir_fd, name.c_str(), 0);
      }
    }
    ::close(dir_fd);
    if (!ok) return false;
    remaining -= w;
  }
  return true;
}

struct Row {
  std::string tool;
  std::optional<double> ms;  // empty: not installed
  std::size_t matches = 0;
  long maxrss_kb = 0;
  std::vector<double> runs_ms;  // every timed run, for the spread
};

struct Query {
  std::string adapter_query;
  std::vector<std::string> find_cmd;
  std::vector<std::string> fd_cmd;
  std::string label;
};

bool run_query(RpcClient& client, ChildRunner& runner, const std::string& root, const Query& q, bool have_fd,
               std::vector<Row>& rows, std::string& why) {
  std::string params = R"({"root":)";
  append_json_string(root, params);
  params += R"(,"query":)";
  append_json_string(q.adapter_query, params);
  params += "}";
  const std::string listing = (std::filesystem::temp_directory_path() / "corvane-bench-fs-search-out.txt").string();

  Row adapter{"fs.search over WebSocket (Adapter)"}, find{"find ROOT -iname"}, fd{"fdfind -HI --no-ignore"};
  std::vector<double> adapter_ms, find_ms, fd_ms;
  for (int run = 0; run <= kRuns; ++run) {
    auto answer = client.call("fs.search", params);
    if (!answer.ok) {
      why = answer.why;
      return false;
    }
    // Run 0 warms the caches and counts what each tool found (into a file, not timed).
    auto f = runner.run(q.find_cmd, run == 0 ? listing : "/dev/null");
    if (!f.ok) {
      why = "find failed";
      return false;
    }
    if (run == 0) find.matches = count_lines(listing);
    ChildRun d;
    if (have_fd) {
      d = runner.run(q.fd_cmd, run == 0 ? listing : "/dev/null");
      if (!d.ok) {
        why = "fdfind failed";
        return false;
      }
      if (run == 0) fd.matches = count_lines(listing);
    }
    if (run == 0) {
      // Files the answer holds; the directories in it are only the matches' ancestors.
      adapter.matches = count_occurrences(answer.text, "\"kind\":\"file\"");
      continue;
    }
    adapter_ms.push_back(answer.ms);
    find_ms.push_back(f.ms);
    find.maxrss_kb = std::max(find.maxrss_kb, f.maxrss_kb);
    if (have_fd) {
      fd_ms.push_back(d.ms);
      fd.maxrss_kb = std::max(fd.maxrss_kb, d.maxrss_kb);
    }
  }
  std::error_code ec;
  std::filesystem::remove(listing, ec);
  adapter.ms = median(adapter_ms);
  find.ms = median(find_ms);
  if (have_fd) fd.ms = median(fd_ms);
  adapter.runs_ms = adapter_ms;
  find.runs_ms = find_ms;
  fd.runs_ms = fd_ms;
  rows = {adapter, find, fd};
  return true;
}

void print_rows(const Query& q, const std::vector<Row>& rows) {
  const double find_ms = *rows[1].ms;
  std::printf("query %s\n", q.label.c_str());
  std::printf("%-38s %12s %14s %10s %12s %16s\n", "tool", "median", "ratio to find", "matches", "peak RSS",
              "lowest-highest");
  for (const auto& r : rows) {
    if (!r.ms) {
      std::printf("fdfind: not installed\n");
      continue;
    }
    const auto spread = corvane::bench::Spread::of(r.runs_ms);
    if (r.maxrss_kb > 0)
      std::printf("%-38s %9.1f ms %13.2fx %10zu %9.1f MB %7.1f-%.1f ms\n", r.tool.c_str(), *r.ms, *r.ms / find_ms,
                  r.matches, static_cast<double>(r.maxrss_kb) / 1024, spread.min, spread.max);
    else
      std::printf("%-38s %9.1f ms %13.2fx %10zu %12s %7.1f-%.1f ms\n", r.tool.c_str(), *r.ms, *r.ms / find_ms,
                  r.matches, "", spread.min, spread.max);
  }
  const double ratio = *rows[0].ms / find_ms;
  std::printf("goal: fs.search <= %.1fx find: %s (%.2fx)\n\n", kGoalRatio, ratio <= kGoalRatio ? "met" : "missed",
              ratio);
}

}  // namespace

int main(int, char** argv) {
  // First: the tools and the Adapter run on a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  ChildRunner runner;
  if (!start_tool_runner(runner)) return 1;
  char tree_name[96];
  std::snprintf(tree_name, sizeof tree_name, "corvane-bench-fs-search-v1-n%d-s%llu", kEntries,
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
  RpcClient client;
  if (!adapter.start(AdapterOptions::for_bench(), why) || !client.open(adapter.port(), adapter.token(), why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

  // The plain query is a word only file names hold. The Adapter matches its characters in order anywhere in
  // the name, the others match it as a substring; the matches column shows whether that differs here.
  const std::vector<Query> queries = {
      {"*.txt",
       {"find", root, "-iname", "*.txt"},
       {"fdfind", "-HI", "--no-ignore", "-g", "*.txt", root},
       "\"*.txt\" (find -iname '*.txt', fdfind -g '*.txt')"},
      {"invoice",
       {"find", root, "-iname", "*invoice*"},
       {"fdfind", "-HI", "--no-ignore", "-i", "-F", "invoice", root},
       "\"invoice\" (find -iname '*invoice*', fdfind -i -F invoice)"},
  };

  const double load_before = load_average();
  const long hwm_before = proc_kb(adapter.pid(), "VmHWM:");
  std::vector<std::vector<Row>> results;
  for (const auto& q : queries) {
    std::vector<Row> rows;
    if (!run_query(client, runner, root, q, have_fd, rows, why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    results.push_back(std::move(rows));
  }
  const long hwm_after = proc_kb(adapter.pid(), "VmHWM:");
  const long rss_after = proc_kb(adapter.pid(), "VmRSS:");
  const double load_after = load_average();
  adapter.stop();

  std::printf(
      "corvane-adapter fs.search over a tree of %d entries\n"
      "%s (%s)\nAdapter: %s; %u cores, load average %.1f before and %.1f after; median of %d runs after 1 "
      "warm-up\n\n",
      kEntries, root.c_str(), tree.how().c_str(), bench_adapter_bin().c_str(), std::thread::hardware_concurrency(),
      load_before, load_after, kRuns);
  for (std::size_t i = 0; i < queries.size(); ++i) print_rows(queries[i], results[i]);
  std::printf("(find and fdfind are timed from spawn to exit with output to /dev/null; peak RSS is ru_maxrss)\n\n");

  std::printf("Adapter peak resident memory around the searches\n\n");
  std::printf("%-46s %9.1f MB\n", "Adapter VmHWM before the searches", static_cast<double>(hwm_before) / 1024);
  std::printf("%-46s %9.1f MB\n", "Adapter VmHWM after the searches", static_cast<double>(hwm_after) / 1024);
  std::printf("%-46s %9.1f MB\n", "Adapter VmRSS after the searches", static_cast<double>(rss_after) / 1024);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& rows = results[i];
    const double ratio = *rows[0].ms / *rows[1].ms;
    corvane::bench::SummaryRow("fs_search", "fs.search " + queries[i].adapter_query + ", " +
                                                 std::to_string(kEntries) + " entries",
                               "ms")
        .adapter(rows[0].runs_ms)
        .reference("find -iname", rows[1].runs_ms)
        .ratio(ratio)
        .goal(corvane::bench::ratio_goal("<=", kGoalRatio, "find"), ratio <= kGoalRatio)
        .peak_mb(static_cast<double>(hwm_after) / 1024)
        .emit();
  }
  return 0;
}
