#pragma once
// Starts the real `corvane-adapter` for a test or a benchmark: a temporary HOME, free ports, NO_COLOR, its standard
// output and error read from the start; stopped (and its files removed) when the object goes away, even on failure.
// The process that uses this runs in a network namespace of its own (kit/netns.hpp), so the Adapter does too.
//
// No Asio here: benchmarks that need none use it as the integration tests do.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ports.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

struct AdapterOptions {
  // Extra environment; a value of none removes the variable. HOME, the ports and NO_COLOR are set unless
  // given here.
  std::map<std::string, std::optional<std::string>> env;
  // Reuse the HOME of an earlier run (its data directory) instead of a fresh one.
  std::optional<std::filesystem::path> home;
  // Wait until the banner is out and both listeners answer.
  bool wait_ready = true;
  // The executable; empty is the one built beside the tests.
  std::string binary;
  // Its command-line arguments after the program's name.
  std::vector<std::string> args;
  // Keep everything the Adapter writes for the test to read. Off, the output is still read to its end (an unread
  // pipe would block the Adapter in its own logging) but only its start, the banner, is kept: a benchmark's
  // long run would otherwise pile its log up in memory.
  bool keep_output = true;
  // Off, standard error goes to /dev/null instead of being read beside standard output.
  bool capture_stderr = true;
  // Runs the Adapter with this descriptor limit (RLIMIT_NOFILE, soft and hard alike, so it can't raise it), through
  // prlimit(1): a test of what a low limit does stays cheap.
  std::optional<std::uint64_t> open_files;

  // What a benchmark starts the Adapter with: the executable of `bench_adapter_bin()`, only the banner kept,
  // standard error dropped.
  static AdapterOptions for_bench();
};

// Set to another build's executable to compare two builds with the same bench.
inline constexpr const char* kBenchAdapterBinVariable = "CORVANE_BENCH_ADAPTER_BIN";
// The executable a benchmark measures: the one CORVANE_BENCH_ADAPTER_BIN names, else the one built beside it.
std::string bench_adapter_bin();

class AdapterProcess {
 public:
  // Starts at once; throws std::runtime_error (with what the Adapter wrote) when it does not become ready.
  explicit AdapterProcess(AdapterOptions options = {});
  // Not started yet: `start` does, reporting why it could not (a benchmark reports instead of throwing, and sets
  // its watchdog on the object first).
  struct NotStarted {};
  explicit AdapterProcess(NotStarted) {}
  ~AdapterProcess();
  AdapterProcess(const AdapterProcess&) = delete;
  AdapterProcess& operator=(const AdapterProcess&) = delete;

  bool start(AdapterOptions options, std::string& why);
  // SIGTERM, then the exit is awaited; past `grace` the process is killed.
  void stop(std::chrono::milliseconds grace = 20s);

  // Safe to read from another thread (a benchmark's watchdog).
  pid_t pid() const { return pid_.load(); }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share/corvane"; }

  // Values read from the banner.
  std::string token() const;
  std::string fingerprint() const;

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<std::string> stdout_lines() const;
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout = 20s) const;
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 20s) const;
  // Both listeners accept connections.
  bool wait_ready(std::chrono::milliseconds timeout = 30s) const;

  void send_signal(int signo) const;
  // The exit status, or none when it is still running after the timeout. A death by signal is 128+N.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();

  // Keeps the temporary HOME after this process ends, for a second start over the same data.
  std::filesystem::path keep_home();

  struct Output;

 private:
  // One start; false when a listener's port turned out to be taken.
  bool spawn(const AdapterOptions& options);
  void join_readers();

  std::atomic<pid_t> pid_{-1};
  std::optional<int> exit_status_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::filesystem::path home_;
  bool owns_home_ = true;
  std::shared_ptr<Output> out_;
};

// The value of the banner line that starts with `prefix` ("Pairing token: "), up to the end of its line.
std::string banner_value(std::string_view text, std::string_view prefix);
// The pairing token: the banner's token line without what follows the token ("(reused from previous run)").
std::string banner_token(std::string_view text);

// Runs a shell command, returning its standard output; `status` gets the exit status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace corvane::testing
