/*
 * Starts the Adapter as a child with posix_spawn, a filtered environment and freshly picked ports.
 * One reader thread per captured stream fills a shared Output block with what it writes. start
 * drives spawn and retries when a port turns out to be taken, then waits for the banner and both
 * listeners. Callers copy the text under the block's mutex or wait on its condition variable for a
 * needle. wait_exit reaps and caches the status, and stop or the destructor end the child before
 * joining the readers.
 */
#include "kit/adapter_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace fs = std::filesystem;

// Held through a shared_ptr by the process object and each reader thread, so the block outlives a
// thread that is still running; mutex guards out, err and keep.
struct AdapterProcess::Output {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  // How much of each stream is kept; what follows is read and dropped.
  std::size_t keep = std::string::npos;
  std::thread out_reader;
  std::thread err_reader;
};

namespace {

// The banner is a few hundred bytes; this is what a run that keeps only the banner holds on to.
constexpr std::size_t kBannerBytes = 64 * 1024;

// Reads to end of file even past the cap, so the Adapter never blocks on a full pipe. With keep at
// 65536 and 65000 bytes kept, a 4096-byte chunk adds only 536 bytes and later chunks are dropped.
// The size check comes first, so the subtraction never goes below zero.
void read_into(int fd, std::shared_ptr<AdapterProcess::Output> o, bool is_err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(o->mutex);
    std::string& kept = is_err ? o->err : o->out;
    if (kept.size() >= o->keep) continue;
    kept.append(buf, std::min(static_cast<std::size_t>(n), o->keep - kept.size()));
    o->changed.notify_all();
  }
  ::close(fd);
}

fs::path make_temp_home() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-it-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

// Uses the first match anywhere in text: "Pairing token: abc\nx" gives "abc", a missing newline
// gives the rest of the text, and an absent prefix gives an empty string.
std::string banner_value(std::string_view text, std::string_view prefix) {
  auto pos = text.find(prefix);
  if (pos == std::string_view::npos) return {};
  auto start = pos + prefix.size();
  auto end = text.find('\n', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// "abc (reused from previous run)" is cut at the first space or carriage return to "abc"; an
// absent line stays empty.
std::string banner_token(std::string_view text) {
  std::string line = banner_value(text, "Pairing token: ");
  return line.substr(0, line.find_first_of(" \r"));
}

AdapterOptions AdapterOptions::for_bench() {
  AdapterOptions options;
  options.binary = bench_adapter_bin();
  options.keep_output = false;
  options.capture_stderr = false;
  return options;
}

std::string bench_adapter_bin() {
  const char* v = std::getenv(kBenchAdapterBinVariable);
  return v && *v ? v : CORVANE_ADAPTER_BIN;
}

AdapterProcess::AdapterProcess(AdapterOptions options) {
  std::string why;
  if (!start(std::move(options), why)) throw std::runtime_error(why);
}

bool AdapterProcess::start(AdapterOptions options, std::string& why) {
  if (options.home) {
    home_ = *options.home;
  } else {
    try {
      home_ = make_temp_home();
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
  }
  // A port taken between the pick and the bind (another server of the same test) costs a retry, not a failure.
  bool ports_given = options.env.count("CORVANE_ADAPTER_PORT") || options.env.count("CORVANE_ADAPTER_TLS_PORT");
  // Up to five spawns when the ports are picked here. A fixed port would clash again, so its first
  // result stands. Each attempt gets a fresh Output, so a killed run's banner cannot satisfy the
  // next wait.
  for (int attempt = 0;; ++attempt) {
    out_ = std::make_shared<Output>();
    if (!options.keep_output) out_->keep = kBannerBytes;
    try {
      if (spawn(options) || ports_given || attempt == 4) break;
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
    exit_status_.reset();
    join_readers();
  }
  // spawn has already waited, so a zero timeout makes this a single check that turns a
  // non-clashing but unready start into an error with both streams.
  if (options.wait_ready && !wait_ready(0s)) {
    why = "adapter did not become ready; stdout:\n" + stdout_text() + "\nstderr:\n" + stderr_text();
    return false;
  }
  return true;
}

bool AdapterProcess::spawn(const AdapterOptions& options) {
  port_ = free_port();
  tls_port_ = free_port();
  while (tls_port_ == port_) tls_port_ = free_port();

  std::map<std::string, std::string> env;
  // Only the allow-listed inherited variables survive. HOME, NO_COLOR and the ports are added
  // next, and the test's entries go last, so they override or erase any of these.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // Only what the tool chain needs passes through; the Adapter's own variables come from the test.
    if (name == "PATH" || name.starts_with("ASAN_") || name.starts_with("UBSAN_") || name.starts_with("LSAN_") ||
        name == "TMPDIR" || name == "LANG")
      env[name] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["NO_COLOR"] = "1";
  env["CORVANE_ADAPTER_PORT"] = std::to_string(port_);
  env["CORVANE_ADAPTER_TLS_PORT"] = std::to_string(tls_port_);
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // Reads back a port the test supplied so port_ matches what the Adapter binds; an unparsable
  // value keeps the picked number.
  if (auto it = env.find("CORVANE_ADAPTER_PORT"); it != env.end()) {
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(it->second));
    } catch (...) {
    }
  }
  if (auto it = env.find("CORVANE_ADAPTER_TLS_PORT"); it != env.end()) {
    try {
      tls_port_ = static_cast<std::uint16_t>(std::stoi(it->second));
    } catch (...) {
    }
  }
  // envp points into env_strings, so these must live until posix_spawn returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the parent's ends out of the child, while the dup2 actions give it
  // descriptors 1 and 2 without that flag.
  int out_pipe[2], err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard descriptors pass: whatever the test runner leaked must not look like the
  // Adapter's own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string bin = options.binary.empty() ? std::string(CORVANE_ADAPTER_BIN) : options.binary;
  std::vector<std::string> arg_strings = options.args;
  std::string program = bin;
  if (options.open_files) {
    // prlimit sets the limit and execs the Adapter in the same process: the pid stays the Adapter's.
    program = "/usr/bin/prlimit";
    const auto n = std::to_string(*options.open_files);
    arg_strings.insert(arg_strings.begin(), {"--nofile=" + n + ":" + n, "--", bin});
  }
  std::vector<char*> argv = {program.data()};
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (options.capture_stderr) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (options.capture_stderr) ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
  }
  pid_ = pid;
  // Each thread gets its own copy of out_, so a retry that replaces out_ does not free the block
  // under it.
  out_->out_reader = std::thread(read_into, out_pipe[0], out_, false);
  if (options.capture_stderr) out_->err_reader = std::thread(read_into, err_pipe[0], out_, true);
  if (!options.wait_ready) return true;
  // Only a failure whose standard output mentions the address in use asks for another attempt. Any
  // other failure returns true and leaves the report to start.
  if (wait_ready()) return true;
  auto out = stdout_text();
  return out.find("Address already in use") == std::string::npos;
}

void AdapterProcess::join_readers() {
  if (!out_) return;
  if (out_->out_reader.joinable()) out_->out_reader.join();
  if (out_->err_reader.joinable()) out_->err_reader.join();
}

void AdapterProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  join_readers();
}

// Kills without a grace period, then removes HOME unless keep_home was called; the error_code
// keeps the destructor from throwing.
AdapterProcess::~AdapterProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  join_readers();
  if (owns_home_ && !home_.empty()) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

fs::path AdapterProcess::keep_home() {
  owns_home_ = false;
  return home_;
}

std::string AdapterProcess::token() const {
  return banner_token(stdout_text());
}
std::string AdapterProcess::fingerprint() const {
  return banner_value(stdout_text(), "Identity fingerprint: ");
}

std::string AdapterProcess::stdout_text() const {
  if (!out_) return {};
  std::lock_guard lock(out_->mutex);
  return out_->out;
}

std::string AdapterProcess::stderr_text() const {
  if (!out_) return {};
  std::lock_guard lock(out_->mutex);
  return out_->err;
}

// "a\n\nb\n" gives "a", "", "b": the final newline adds no empty entry.
std::vector<std::string> AdapterProcess::stdout_lines() const {
  std::vector<std::string> lines;
  std::string text = stdout_text();
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The predicate is checked before sleeping and on every notify, so text already received counts at
// once. With keep_output off, a needle past the first 64 KiB never matches.
bool AdapterProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(out_->mutex);
  return out_->changed.wait_for(lock, timeout, [&] { return out_->out.find(needle) != std::string::npos; });
}

bool AdapterProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(out_->mutex);
  return out_->changed.wait_for(lock, timeout, [&] { return out_->err.find(needle) != std::string::npos; });
}

// One deadline covers both phases: time spent waiting for the banner shortens the 10 ms polling of
// the listeners.
bool AdapterProcess::wait_ready(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_for_stdout("Loopback authorization link: ", timeout)) return false;
  for (;;) {
    if (can_connect(port_) && can_connect(tls_port_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void AdapterProcess::send_signal(int signo) const {
  ::kill(pid_, signo);
}

// Non-blocking waitpid is polled every 10 ms and the result is cached for later calls. A SIGKILL
// death (9) yields 137, and a zero timeout polls once.
std::optional<int> AdapterProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool AdapterProcess::running() {
  return !wait_exit(0ms).has_value();
}

// Runs through the shell; status is -1 when popen fails or the shell did not exit normally.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace corvane::testing
