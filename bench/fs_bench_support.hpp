#pragma once
// What the file-system benchmarks share: the Adapter as a child with a throw-away home, a blocking WebSocket
// client that times one JSON-RPC call from the first byte sent to the last byte of the answer, reference tools
// run as children with their peak memory, and generated trees kept between runs on request.
//
// Header-only Asio/Beast, like the ping bench: nothing here shares compiled code with the Adapter.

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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"

extern char** environ;

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline long proc_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t key_len = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, key_len, key) == 0) return std::atol(line.c_str() + key_len);
  return -1;
}

// The 1-minute load average: the figures of a busy machine are read differently.
inline double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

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

// ---------------------------------------------------------------------------------------------------------
// The Adapter as a child process with a throw-away home, so no identity or token of the user is touched.

// Set to another build's executable to compare two builds with the same bench.
inline constexpr const char* kAdapterBinEnv = "CORVANE_BENCH_ADAPTER_BIN";

inline std::string adapter_bin() {
  const char* v = std::getenv(kAdapterBinEnv);
  return v && *v ? v : CORVANE_ADAPTER_BIN;
}

class AdapterProcess {
 public:
  ~AdapterProcess() { stop(); }

  bool start(std::string& why) {
    std::string home = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
      why = "cannot make a temporary home";
      return false;
    }
    home_ = home;
    port = free_port();
    std::uint16_t tls_port = free_port();
    while (tls_port == port) tls_port = free_port();
    std::vector<std::string> env_s = {"HOME=" + home_, "NO_COLOR=1", "CORVANE_ADAPTER_PORT=" + std::to_string(port),
                                      "CORVANE_ADAPTER_TLS_PORT=" + std::to_string(tls_port)};
    std::string bin = adapter_bin();
    std::vector<char*> argv = {bin.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the target, so only the write end reaches the child, as its stdout.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      pid = -1;
      why = "cannot start " + bin + ": " + std::strerror(rc);
      return false;
    }

    const std::string_view marker = "Pairing token: ";
    std::string out;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (token.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        why = "no pairing token in the banner within 20 s";
        return false;
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        why = "the Adapter closed its output before printing the pairing token";
        return false;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (auto at = out.find(marker); at != std::string::npos) {
        auto begin = at + marker.size();
        auto end = out.find_first_of(" \r\n", begin);
        if (end != std::string::npos) token = out.substr(begin, end - begin);
      }
    }
    // The pipe keeps being read: an Adapter that fills an unread pipe would block in its own logging.
    drain_ = std::thread([this] {
      char buf[4096];
      while (!stop_drain_.load()) {
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(out_fd_, buf, sizeof buf) <= 0) break;
      }
    });
    while (!can_connect(port)) {
      if (Clock::now() > deadline) {
        why = "the plain listener did not accept within 20 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    stop_drain_ = true;
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
      home_.clear();
    }
  }

  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;

 private:
  std::string home_;
  int out_fd_ = -1;
  std::thread drain_;
  std::atomic<bool> stop_drain_{false};
};

// A hung Adapter must not hang the bench: past the limit the Adapter is killed and the bench exits.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const pid_t& adapter_pid) {
    thread_ = std::thread([this, limit, &adapter_pid] {
      auto until = Clock::now() + limit;
      while (!done_.load()) {
        if (Clock::now() > until) {
          std::fprintf(stderr, "the bench did not finish within %lld s; stopping\n",
                       static_cast<long long>(limit.count()));
          if (adapter_pid > 0) ::kill(adapter_pid, SIGKILL);
          std::_Exit(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------------------
// One blocking WebSocket connection making strictly sequential calls.

inline void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

struct CallResult {
  bool ok = false;
  double ms = 0;
  std::string text;  // the whole answer
  std::string why;
};

class RpcClient {
 public:
  bool open(std::uint16_t port, const std::string& token, std::string& why) {
    namespace asio = boost::asio;
    try {
      ws_ = std::make_unique<Ws>(io_);
      asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
      ws_->next_layer().connect(ep);
      ws_->next_layer().set_option(asio::ip::tcp::no_delay(true));
      // Answers for whole trees are large; the client must not be the limit.
      ws_->read_message_max(std::uint64_t{1} << 34);
      ws_->handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
      ws_->text(true);
      boost::beast::flat_buffer first;  // the greeting notification
      ws_->read(first);
    } catch (const std::exception& e) {
      why = std::string("cannot open a WebSocket to the Adapter: ") + e.what();
      return false;
    }
    return true;
  }

  // `params` is the JSON text of the params object.
  CallResult call(const std::string& method, const std::string& params) {
    CallResult r;
    ++id_;
    std::string request =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id_) + R"(,"method":")" + method + R"(","params":)" + params + "}";
    const std::string id_key = "\"id\":" + std::to_string(id_) + ",";
    try {
      auto t0 = Clock::now();
      ws_->write(boost::asio::buffer(request));
      for (;;) {
        buffer_.clear();
        ws_->read(buffer_);
        auto data = buffer_.cdata();
        std::string_view msg(static_cast<const char*>(data.data()), data.size());
        // The envelope comes first, so the id is found near the start even in a huge answer.
        if (msg.substr(0, 64).find(id_key) == std::string_view::npos) continue;  // a notification
        r.ms = ms_since(t0);
        r.text.assign(msg);
        break;
      }
    } catch (const std::exception& e) {
      r.why = method + " failed on the connection: " + e.what();
      return r;
    }
    if (r.text.substr(0, 64).find("\"result\":") == std::string::npos) {
      r.why = method + " answered with an error: " + r.text.substr(0, 300);
      return r;
    }
    r.ok = true;
    return r;
  }

 private:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io_;
  std::unique_ptr<Ws> ws_;
  boost::beast::flat_buffer buffer_;
  long id_ = 0;
};

inline std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace corvane::bench
