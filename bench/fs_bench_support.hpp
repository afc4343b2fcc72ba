#pragma once
// What the file-system benchmarks share beyond the test kit (the Adapter as a child with a throw-away home, the
// JSON-RPC client that times one call from the first byte sent to the last byte of the answer, figures): reference
// tools run as children with their peak memory, and generated trees kept between runs on request.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/rpc_client.hpp"

extern char** environ;

namespace corvane::bench {

using testing::AdapterOptions;
using testing::AdapterProcess;
using testing::append_json_string;
using testing::bench_adapter_bin;
using testing::Clock;
using testing::load_average;
using testing::median;
using testing::ms_since;
using testing::percentile;
using testing::proc_kb;
using testing::RpcAnswer;
using testing::RpcClient;
using testing::Watchdog;

// Set (to anything but "0") to keep generated trees for the next run instead of removing them at the end.
inline constexpr const char* kKeepTreesEnv = "CORVANE_BENCH_KEEP_TREES";

inline bool keep_trees() {
  const char* v = std::getenv(kKeepTreesEnv);
  return v && *v && std::string_view(v) != "0";
}

// A tree under the temporary directory whose name carries every generation parameter, so a kept tree is only
// reused by a bench that would generate the same one. The stamp is written last: a tree whose generation was
// interrupted has none and is made again.
class GeneratedTree {
 public:
  GeneratedTree(const std::string& name, const std::function<bool(const std::string& root)>& generate) {
    base_ = (std::filesystem::temp_directory_path() / name).string();
    root_ = base_ + "/tree";
    const std::string stamp = base_ + "/complete";
    std::error_code ec;
    if (std::filesystem::exists(stamp, ec)) {
      reused_ = true;
      ok_ = true;
      return;
    }
    std::filesystem::remove_all(base_, ec);
    std::filesystem::create_directories(root_, ec);
    if (ec) return;
    auto t0 = Clock::now();
    if (!generate(root_)) return;
    ::sync();  // so write-back does not land in the middle of a measured run
    generate_ms_ = ms_since(t0);
    std::ofstream(stamp) << "ok\n";
    ok_ = true;
  }

  ~GeneratedTree() {
    if (keep_trees()) return;
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  GeneratedTree(const GeneratedTree&) = delete;
  GeneratedTree& operator=(const GeneratedTree&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::string how() const {
    char took[48];
    std::snprintf(took, sizeof took, "generated in %.1f s", generate_ms_ / 1000);
    std::string out = reused_ ? "reused from an earlier run" : took;
    out += keep_trees() ? "; kept" : "; removed at exit, CORVANE_BENCH_KEEP_TREES=1 keeps it";
    return out;
  }

 private:
  std::string base_, root_;
  bool ok_ = false, reused_ = false;
  double generate_ms_ = 0;
};

// Creates `name` in `dir_fd` holding `size` bytes of filler.
inline bool make_file(int dir_fd, const char* name, std::size_t size) {
  static const std::string filler(4096, 'x');
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = size == 0 || ::write(fd, filler.data(), std::min(size, filler.size())) >= 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Reference tools, run as children: wall time from spawn to exit and the child's own peak resident memory.

struct ChildRun {
  bool ok = false;
  double ms = 0;
  long maxrss_kb = 0;
};

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace detail {

inline ChildRun spawn_and_wait(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun r;
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  r.ms = ms_since(t0);
  r.maxrss_kb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

inline bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace detail

// Runs reference tools from a small process forked before the bench grows. A spawned child's ru_maxrss
// starts from its spawner's peak (Linux carries the peak of the memory image an exec replaces, and a vfork
// child's image is its parent's), so spawning from the bench itself, which holds whole answers, would report
// the bench's peak instead of the tool's. Requests and answers go over a socketpair.
class ChildRunner {
 public:
  // Call first in main: before any thread and any large allocation.
  bool start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(sv[0]);
      serve(sv[1]);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    return true;
  }

  ~ChildRunner() {
    if (fd_ >= 0) ::close(fd_);  // the runner sees the end of its requests and exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Standard output goes to `out_path` (/dev/null when timing); standard error is dropped.
  ChildRun run(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
    std::string request;
    for (const auto& a : args) request += a + '\0';
    request += out_path;
    std::uint64_t n = request.size();
    ChildRun r;
    if (!detail::write_all(fd_, &n, sizeof n) || !detail::write_all(fd_, request.data(), request.size()) ||
        !detail::read_all(fd_, &r, sizeof r))
      return ChildRun{};
    return r;
  }

 private:
  [[noreturn]] static void serve(int fd) {
    for (;;) {
      std::uint64_t n = 0;
      if (!detail::read_all(fd, &n, sizeof n)) std::_Exit(0);
      std::string request(n, '\0');
      if (!detail::read_all(fd, request.data(), n)) std::_Exit(0);
      std::vector<std::string> parts;
      for (std::size_t at = 0;;) {
        auto zero = request.find('\0', at);
        parts.push_back(request.substr(at, zero == std::string::npos ? std::string::npos : zero - at));
        if (zero == std::string::npos) break;
        at = zero + 1;
      }
      std::string out_path = std::move(parts.back());
      parts.pop_back();
      ChildRun r = detail::spawn_and_wait(parts, out_path);
      if (!detail::write_all(fd, &r, sizeof r)) std::_Exit(0);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// The runner every file-system bench starts first, before any thread: false (said on stderr) when it cannot.
inline bool start_tool_runner(ChildRunner& runner) {
  if (runner.start()) return true;
  std::fprintf(stderr, "cannot start the process that runs the reference tools\n");
  return false;
}

inline std::size_t count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t n = 0;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    n += static_cast<std::size_t>(std::count(buf, buf + in.gcount(), '\n'));
    if (!in) break;
  }
  return n;
}

// What the watchdog does when a bench overruns: the Adapter must not outlive the bench.
inline std::function<void()> kill_adapter(const AdapterProcess& adapter) {
  return [&adapter] {
    if (pid_t pid = adapter.pid(); pid > 0) ::kill(pid, SIGKILL);
  };
}

inline std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace corvane::bench
