#pragma once
// Starts the real `corvane-adapter` for a test: a temporary HOME, free ports, NO_COLOR, its standard output
// and error captured; stopped (and its files removed) when the object goes away, even on failure.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

using namespace std::chrono_literals;

std::uint16_t free_port();

struct AdapterOptions {
  // Extra environment; a value of none removes the variable. HOME, the ports and NO_COLOR are set unless
  // given here.
  std::map<std::string, std::optional<std::string>> env;
  // Reuse the HOME of an earlier run (its data directory) instead of a fresh one.
  std::optional<std::filesystem::path> home;
  // Wait until the banner is out and both listeners answer.
  bool wait_ready = true;
};

class AdapterProcess {
 public:
  explicit AdapterProcess(AdapterOptions options = {});
  ~AdapterProcess();
  AdapterProcess(const AdapterProcess&) = delete;
  AdapterProcess& operator=(const AdapterProcess&) = delete;

  pid_t pid() const { return pid_; }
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

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::filesystem::path home_;
  bool owns_home_ = true;
  std::shared_ptr<Output> out_;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything the server sent
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
  std::string host = "127.0.0.1";
};

// One request on a fresh connection ("Connection: close"), or the raw bytes given; the answer is read to
// the end. TLS accepts any certificate: pinning is what the tests check separately.
HttpResult http(std::uint16_t port, const HttpCall& call);
HttpResult send_raw(std::uint16_t port, std::string_view bytes, bool tls = false);
// The DER certificate the TLS listener presents.
std::string peer_certificate_der(std::uint16_t port);

// Runs a shell command, returning its standard output; `status` gets the exit status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace corvane::testing
