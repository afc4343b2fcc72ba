// Plan figures of the real executable, each beside what the machine does without the Adapter:
//
// 1. A ~2 GiB tree (10,000 small files in nested folders plus a few large files holding most of the bytes)
//    copied by one `execution.dispatch` copy operation, timed from sending the request to the operation's
//    "done" report, beside `cp -r` of the same tree on the same disk; with the peak resident memory of each (the
//    Adapter's VmHWM, reset before each of its runs, and cp's maxrss), the highest of the timed runs.
// 2. The plan log's cost per operation: 10,000 mkdir operations in one plan beside 10,000 mkdir(2) calls of
//    the same folders, alone and each between two synced log lines as the plan log writes them, which splits
//    the overhead into the syncs and the Adapter's own work; and one hop to a blocking pool and back, alone.
//
// Nothing is dropped from the page cache: every figure is run once untimed first so that both sides of a
// comparison start warm, and each copy is removed (and the removal synced) before the next run starts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kCopyRuns = 5;  // timed runs per figure, after one untimed warm-up run
constexpr int kMkdirRuns = 5;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kTreeBytes = 2 * kGiB;
constexpr int kTopFolders = 10, kSubFolders = 10, kFilesPerFolder = 100;  // 10,000 small files
constexpr int kLargeFiles = 4;
constexpr int kMkdirOps = 10000;
// A hung Adapter must not hang the bench: past this the child is killed and the run counts as failed.
constexpr auto kWatchdog = std::chrono::minutes(30);

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------------------
// The test tree. Bytes come from a xorshift block so that no file is all zeros, and every large-file block
// differs in its first bytes.

std::string random_block(std::size_t size) {
  std::string block(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return block;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_file(const fs::path& path, const std::string& block, std::uint64_t size, std::uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::string piece;
  for (std::uint64_t done = 0, i = 0; ok && done < size; ++i) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    const std::size_t from = static_cast<std::size_t>((seed * 4099 + i * 131) % (block.size() - n + 1));
    piece.assign(block, from, n);
    const std::uint64_t tag = seed * 1000003 + i;
    std::memcpy(piece.data(), &tag, std::min(sizeof tag, n));
    ok = write_all(fd, piece.data(), n);
    done += n;
  }
  return ::close(fd) == 0 && ok;
}

struct TreeShape {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  std::uint64_t small_bytes = 0;
  std::uint64_t large_file_bytes = 0;
};

std::optional<TreeShape> make_tree(const fs::path& root) {
  TreeShape shape;
  const std::string block = random_block(8 * kMiB);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::error_code ec;
  fs::create_directories(root / "large", ec);
  if (ec) return std::nullopt;
  shape.folders = 2;
  std::uint64_t seed = 1;
  char name[64];
  for (int a = 0; a < kTopFolders; ++a) {
    for (int b = 0; b < kSubFolders; ++b) {
      std::snprintf(name, sizeof name, "a%02d/b%02d", a, b);
      const fs::path folder = root / name;
      fs::create_directories(folder, ec);
      if (ec) return std::nullopt;
      shape.folders += b == 0 ? 2 : 1;
      for (int f = 0; f < kFilesPerFolder; ++f) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t size = kKiB + x % (7 * kKiB);  // 1 to 8 KiB
        std::snprintf(name, sizeof name, "f%03d.txt", f);
        if (!write_file(folder / name, block, size, seed++)) return std::nullopt;
        ++shape.files;
        shape.small_bytes += size;
      }
    }
  }
  shape.large_file_bytes = (kTreeBytes - shape.small_bytes) / kLargeFiles;
  for (int i = 0; i < kLargeFiles; ++i) {
    std::snprintf(name, sizeof name, "big-%d.bin", i);
    if (!write_file(root / "large" / name, block, shape.large_file_bytes, seed++)) return std::nullopt;
    ++shape.files;
  }
  shape.bytes = shape.small_bytes + kLargeFiles * shape.large_file_bytes;
  return shape;
}

// File count and bytes of a tree, for checking a copy without timing it.
std::pair<std::uint64_t, std::uint64_t> count_tree(const fs::path& root) {
  std::uint64_t files = 0, bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) {
      ++files;
      bytes += it->file_size();
    }
  }
  return {files, bytes};
}

bool same_content(const fs::path& a, const fs::path& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(kMiB), bb(kMiB);
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = ::read(fb, bb.data(), bb.size());
    if (na != nb || na < 0 || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) same = false;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Every file of `from` has an equal file at the same place in `to`, and `to` has nothing more.
bool same_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::uint64_t compared = 0;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (!same_content(it->path(), to / fs::relative(it->path(), from))) return false;
    ++compared;
  }
  return !ec && count_tree(to).first == compared;
}

// Removes a copy and makes the removal durable, so that no run pays for the write-back of the one before.
void remove_and_settle(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  ::sync();
}

// ---------------------------------------------------------------------------------------------------------
// The Adapter as a child process with a throw-away home, so no identity or token of the user is touched.

std::atomic<pid_t> g_adapter_pid{-1};

// ---------------------------------------------------------------------------------------------------------
// One blocking WebSocket client that dispatches plans and reads their reports.

// The text value of `"key":"..."` in a flat message; the bench only looks at keys whose values it chose.
std::string_view text_field(std::string_view msg, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto at = msg.find(needle);
  if (at == std::string_view::npos) return {};
  auto begin = at + needle.size();
  auto end = msg.find('"', begin);
  return end == std::string_view::npos ? std::string_view{} : msg.substr(begin, end - begin);
}

class PlanClient {
 public:
  bool open(std::uint16_t port, const std::string& token, std::string& why) { return client_.open(port, token, why); }

  struct PlanTimes {
    double done = 0;         // request sent -> `last_op` reported done
    double last_report = 0;  // request sent -> the last "running" report before that
  };

  // Sends one plan and reads until `last_op` is done and the dispatch is answered; none, with `why` set, when
  // the plan was refused, an operation failed or the connection did.
  std::optional<PlanTimes> run(const std::string& ops_json, const std::string& last_op, std::string& why) {
    const std::string request = client_.next_request("execution.dispatch", R"({"ops":)" + ops_json + "}");
    const std::string answer_id = "\"id\":" + std::to_string(client_.last_id());
    bool accepted = false;
    std::optional<PlanTimes> times;
    PlanTimes seen;
    auto t0 = Clock::now();
    if (!client_.send_text(request)) {
      why = "the plan could not be sent";
      return std::nullopt;
    }
    while (!accepted || !times) {
      std::string failure;
      auto msg = client_.next_view(&failure);
      if (!msg) {
        why = "the connection failed: " + failure;
        return std::nullopt;
      }
      if (msg->find("\"execution.progress\"") != std::string_view::npos) {
        auto status = text_field(*msg, "status");
        if (status == "failed") {
          why = "operation " + std::string(text_field(*msg, "opId")) + " failed: " + std::string(*msg);
          return std::nullopt;
        }
        if (status == "running") seen.last_report = seconds_since(t0);
        if (status == "done" && text_field(*msg, "opId") == last_op) {
          seen.done = seconds_since(t0);
          times = seen;
        }
        continue;
      }
      if (msg->find(answer_id) != std::string_view::npos) {
        if (msg->find("\"accepted\":true") == std::string_view::npos) {
          why = "dispatch refused: " + std::string(*msg);
          return std::nullopt;
        }
        accepted = true;
      }
    }
    return times;
  }

 private:
  RpcClient client_;
};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------------------

// The seconds `cp -r` took and its maximum resident size in KiB.
std::optional<std::pair<double, long>> run_cp(const fs::path& from, const fs::path& to) {
  std::string cp = "cp", flag = "-r", a = from.string(), b = to.string();
  std::vector<char*> argv = {cp.data(), flag.data(), a.data(), b.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  double s = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{s, usage.ru_maxrss};
}

// Starts the Adapter's peak resident size (VmHWM) afresh.
bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// The folders made one after the other by mkdir(2). With `log`, each also gets what the plan log writes for an
// operation: a start record appended and its data synced before the mkdir, a done record likewise after it.
std::optional<double> mkdir_loop(const std::vector<std::string>& paths, const fs::path* log) {
  int fd = -1;
  if (log && (fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) < 0)
    return std::nullopt;
  bool ok = true;
  char line[96];
  const auto append = [&](const char* event, std::size_t i) {
    int n = std::snprintf(line, sizeof line, "{\"event\":\"%s\",\"opId\":\"%zu\"}\n", event, i + 1);
    return write_all(fd, line, static_cast<std::size_t>(n)) && ::fdatasync(fd) == 0;
  };
  auto t0 = Clock::now();
  for (std::size_t i = 0; ok && i < paths.size(); ++i) {
    if (fd >= 0) ok = append("opStart", i);
    ok = ok && ::mkdir(paths[i].c_str(), 0777) == 0;
    if (fd >= 0) ok = ok && append("opDone", i);
  }
  double s = seconds_since(t0);
  if (fd >= 0) {
    ::close(fd);
    std::error_code ec;
    fs::remove(*log, ec);
  }
  if (!ok) return std::nullopt;
  return s;
}

// One hop from an event-loop thread to a blocking pool and back, as the Adapter makes for each disk call, with
// its thread counts (an event loop run by one thread per core, at least 2; a pool of at least 4 threads) and
// nothing to do on either side.
double pool_round_trip() {
  constexpr int kTrips = 5000;
  const unsigned loop_threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(loop_threads));
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  auto guard = asio::make_work_guard(io);
  int left = kTrips;
  // Each hop starts after the previous one ended, so the counter is never touched by two threads at once.
  std::function<void()> trip = [&] {
    asio::post(pool, [&] {
      asio::post(io, [&] {
        if (--left > 0)
          trip();
        else
          guard.reset();
      });
    });
  };
  auto t0 = Clock::now();
  asio::post(io, trip);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loop_threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  const double s = seconds_since(t0);
  pool.join();
  return s / kTrips;
}

std::string fs_type_name(const fs::path& path) {
  struct ::statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

void note(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int, char** argv) {
  // First: the Adapter and the client share a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  std::string root_s = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!::mkdtemp(root_s.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path root = root_s;
  const fs::path home = root / "home", src = root / "src", dst = root / "dst", mk = root / "mk";

  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    auto until = Clock::now() + kWatchdog;
    while (!finished.load()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the bench did not finish within %lld min; stopping\n",
                     static_cast<long long>(kWatchdog.count()));
        if (pid_t pid = g_adapter_pid.load(); pid > 0) ::kill(pid, SIGKILL);
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  auto cleanup = [&] {
    adapter.stop();
    g_adapter_pid = -1;
    std::error_code ec;
    fs::remove_all(root, ec);
    finished = true;
    watchdog.join();
  };
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    cleanup();
    return 1;
  };

  std::error_code ec;
  fs::create_directories(home, ec);
  const auto space = fs::space(root, ec);
  if (!ec && space.available < 3 * kTreeBytes)
    return fail("not enough free space in " + root.parent_path().string() + " for the tree and one copy");

  note("making the test tree...");
  auto shape = make_tree(src);
  if (!shape) return fail("cannot write the test tree under " + root.string());
  ::sync();

  std::string why;
  AdapterOptions options = AdapterOptions::for_bench();
  options.home = home;
  const bool started = adapter.start(options, why);
  g_adapter_pid = adapter.pid();
  if (!started) return fail(why);
  std::optional<PlanClient> client;
  client.emplace();
  if (!client->open(adapter.port(), adapter.token(), why)) return fail(why);

  // ---- 1. tree copy ----
  const std::string copy_ops = R"([{"id":"1","type":"copy","source":)" + json_string(src.string()) + R"(,"dest":)" +
                               json_string(dst.string()) + "}]";
  std::vector<double> adapter_copy, adapter_copied, cp_copy;
  long adapter_peak_kb = 0, cp_peak_kb = 0;
  try {
    for (int run = 0; run <= kCopyRuns; ++run) {
      std::fprintf(stderr, "copy run %d of %d%s...\n", run, kCopyRuns, run == 0 ? " (warm-up)" : "");
      // Alternating which side goes first, so neither always follows the other's write-back.
      for (int side = 0; side < 2; ++side) {
        const bool adapter_side = (side == 0) == (run % 2 == 0);
        std::optional<double> s;
        if (adapter_side) {
          if (!reset_peak(adapter.pid())) return fail("cannot reset the Adapter's peak memory");
          auto t = client->run(copy_ops, "1", why);
          if (!t) return fail("the Adapter's copy failed: " + why);
          s = t->done;
          if (run > 0) adapter_peak_kb = std::max(adapter_peak_kb, proc_kb(adapter.pid(), "VmHWM:"));
          if (run > 0) adapter_copied.push_back(t->last_report);
          // The first copy is checked byte for byte; later ones by count and size.
          if (run == 0 ? !same_tree(src, dst) : count_tree(dst) != count_tree(src))
            return fail("the Adapter's copy differs from the source");
        } else {
          auto c = run_cp(src, dst);
          if (!c) return fail("cp -r failed");
          s = c->first;
          if (run > 0) cp_peak_kb = std::max(cp_peak_kb, c->second);
        }
        remove_and_settle(dst);
        if (run > 0) (adapter_side ? adapter_copy : cp_copy).push_back(*s);
      }
    }
  } catch (const std::exception& e) {
    return fail(std::string("the WebSocket to the Adapter failed: ") + e.what());
  }

  // ---- 2. plan-log overhead ----
  fs::create_directories(mk, ec);
  std::vector<std::string> mk_paths;
  std::string mkdir_ops = "[";
  for (int i = 1; i <= kMkdirOps; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%05d", i);
    mk_paths.push_back((mk / name).string());
    if (i > 1) mkdir_ops += ',';
    mkdir_ops += R"({"id":")" + std::to_string(i) + R"(","type":"mkdir","dest":)" + json_string(mk_paths.back()) + "}";
  }
  mkdir_ops += "]";
  const std::string last_mkdir = std::to_string(kMkdirOps);
  auto clear_mk = [&] {
    remove_and_settle(mk);
    fs::create_directories(mk, ec);
    ::sync();
  };
  // Three sides, their order turned each run: the plan, the same disk work without the Adapter, the mkdirs alone.
  const fs::path floor_log = root / "floor-log.jsonl";
  std::vector<double> mkdir_s[3];
  try {
    for (int run = 0; run <= kMkdirRuns; ++run) {
      std::fprintf(stderr, "mkdir run %d of %d%s...\n", run, kMkdirRuns, run == 0 ? " (warm-up)" : "");
      for (int turn = 0; turn < 3; ++turn) {
        const int side = (run + turn) % 3;
        double s = 0;
        if (side == 0) {
          auto t = client->run(mkdir_ops, last_mkdir, why);
          if (!t) return fail("the Adapter's mkdir plan failed: " + why);
          s = t->done;
        } else {
          auto t = mkdir_loop(mk_paths, side == 1 ? &floor_log : nullptr);
          if (!t) return fail("mkdir(2), write or fdatasync failed in " + root.string());
          s = *t;
        }
        if (std::uint64_t made = std::distance(fs::directory_iterator(mk), fs::directory_iterator{});
            made != static_cast<std::uint64_t>(kMkdirOps))
          return fail("expected " + std::to_string(kMkdirOps) + " folders, found " + std::to_string(made));
        clear_mk();
        if (run > 0) mkdir_s[side].push_back(s);
      }
    }
  } catch (const std::exception& e) {
    return fail(std::string("the WebSocket to the Adapter failed: ") + e.what());
  }
  note("timing pool round trips...");
  std::vector<double> trip_s;
  for (int run = 0; run <= kMkdirRuns; ++run) {
    double s = pool_round_trip();
    if (run > 0) trip_s.push_back(s);
  }
  const std::string fs_type = fs_type_name(root);
  cleanup();

  // ---- figures ----
  const double gib = static_cast<double>(shape->bytes) / static_cast<double>(kGiB);
  std::printf(
      "corvane-adapter plans: medians after one untimed warm-up run of each side; %s on %s (%.0f GiB free\n"
      "at start); nothing dropped from the page cache, every copy removed and synced before the next run\n\n",
      root.parent_path().c_str(), fs_type.c_str(), static_cast<double>(space.available) / kGiB);

  const double a_copy = median(adapter_copy), a_copied = median(adapter_copied), c_copy = median(cp_copy);
  std::printf(
      "1. copy of a %.2f GiB tree (%d runs): %llu files (%llu of 1-8 KiB, %.1f MiB, in %llu folders; %d of %.0f "
      "MiB)\n\n",
      gib, kCopyRuns, static_cast<unsigned long long>(shape->files),
      static_cast<unsigned long long>(shape->files - kLargeFiles), static_cast<double>(shape->small_bytes) / kMiB,
      static_cast<unsigned long long>(shape->folders), kLargeFiles,
      static_cast<double>(shape->large_file_bytes) / kMiB);
  std::printf("%-38s %12s %12s %8s  %-12s %s\n", "figure", "Adapter", "cp -r", "ratio", "goal", "");
  std::printf("%-38s %10.2f s %10.2f s %7.3fx  %-12s %s\n", "request -> \"done\"", a_copy, c_copy, a_copy / c_copy,
              "<= 1.0x cp", a_copy <= c_copy ? "met" : "missed");
  std::printf("%-38s %10.2f s %12s %7.3fx\n", "request -> last byte report", a_copied, "", a_copied / c_copy);
  std::printf("%-38s %10.2f s\n", "last byte report -> \"done\"", a_copy - a_copied);
  std::printf("%-38s %6.0f MiB/s %6.0f MiB/s\n", "throughput (to \"done\")", gib * 1024 / a_copy, gib * 1024 / c_copy);
  std::printf("%-38s %8.1f MiB %8.1f MiB\n", "peak resident memory (highest run)", adapter_peak_kb / 1024.0,
              cp_peak_kb / 1024.0);
  std::printf("%-38s", "runs (to \"done\"; Adapter | cp)");
  for (double s : adapter_copy) std::printf(" %.2f", s);
  std::printf("  |");
  for (double s : cp_copy) std::printf(" %.2f", s);
  std::printf(
      "\n\n(after the last bytes the plan log's \"done\" record is appended and fdatasync'ed before \"done\" is\n"
      " reported; on ext4 that sync waits for the journal, which may wait for write-back of the copy's data)\n\n");

  const double plan_us = median(mkdir_s[0]) / kMkdirOps * 1e6, floor_us = median(mkdir_s[1]) / kMkdirOps * 1e6,
               bare_us = median(mkdir_s[2]) / kMkdirOps * 1e6, trip_us = median(trip_s) * 1e6;
  const double overhead = plan_us - bare_us, syncs = floor_us - bare_us, rest = plan_us - floor_us;
  const auto share = [overhead](double part) { return overhead > 0 ? 100 * part / overhead : 0.0; };
  std::printf("2. plan-log overhead (%d runs): one plan of %d mkdir operations, distinct new folders in one parent\n\n",
              kMkdirRuns, kMkdirOps);
  std::printf("%-44s %10s %10s\n", "figure", "total", "per op");
  std::printf("%-44s %8.2f s %7.1f us\n", "Adapter plan (request -> last \"done\")", median(mkdir_s[0]), plan_us);
  std::printf("%-44s %8.2f s %7.1f us\n", "mkdir(2) + 2 synced log lines, one thread", median(mkdir_s[1]), floor_us);
  std::printf("%-44s %8.2f s %7.1f us\n", "mkdir(2) alone", median(mkdir_s[2]), bare_us);
  std::printf("\n%-44s %10s %7.1f us\n", "overhead: Adapter plan - mkdir(2)", "", overhead);
  std::printf("%-44s %10s %7.1f us  %3.0f %%\n", "  of which the 2 synced log lines", "", syncs, share(syncs));
  std::printf("%-44s %10s %7.1f us  %3.0f %%\n", "  of which the Adapter's own work", "", rest, share(rest));
  std::printf("%-44s %10s %7.1f us\n", "1 blocking-pool round trip (alone)", "", trip_us);
  std::printf(
      "\n(every operation is logged twice, when it starts and when it is done: a line appended and fdatasync'ed\n"
      " each time. The Adapter's own work is what remains: an operation makes three hops to the blocking pool\n"
      " and back (each append, and the status calls with the mkdir), each timed alone in the last row, and it\n"
      " also sets a time-limit timer and sends its \"done\" report.)\n");
  {
    using corvane::bench::Spread;
    const Spread a = Spread::of(adapter_copy), c = Spread::of(cp_copy), m = Spread::of(mkdir_s[0]);
    std::printf("spread (lowest-highest): copy Adapter %.2f-%.2f s, cp %.2f-%.2f s; plan of mkdirs %.2f-%.2f s\n",
                a.min, a.max, c.min, c.max, m.min, m.max);
  }

  using corvane::bench::SummaryRow;
  char copy_name[64];
  std::snprintf(copy_name, sizeof copy_name, "plan copy of a %.2f GiB tree, to \"done\"", gib);
  SummaryRow("plans", copy_name, "s")
      .adapter(adapter_copy)
      .reference("cp -r", cp_copy)
      .goal("<= 1.0x cp", a_copy <= c_copy)
      .peak_mb(adapter_peak_kb / 1024.0)
      .emit();
  auto per_op = [](std::vector<double> runs) {
    for (double& v : runs) v = v / kMkdirOps * 1e6;
    return runs;
  };
  SummaryRow("plans", "plan of mkdirs, per operation (2 synced log lines)", "us")
      .adapter(per_op(mkdir_s[0]))
      .reference("mkdir(2) + 2 synced lines", per_op(mkdir_s[1]))
      .emit();
  return 0;
}
