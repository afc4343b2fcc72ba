#include "kit/test_relay.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "kit/http_client.hpp"
#include "kit/ports.hpp"

namespace corvane::testing {

TestRelay::TestRelay(std::vector<std::string> switches, std::optional<TestRelayTls> tls, std::uint16_t port) {
  port_ = port != 0 ? port : free_port();
  tls_ = tls.has_value();
  std::vector<std::string> args = {"node", CORVANE_KIT_DIR "/test_relay.cjs", "--port=" + std::to_string(port_)};
  if (tls) {
    args.push_back("--tlsKey=" + tls->key);
    args.push_back("--tlsCert=" + tls->cert);
  }
  for (auto& s : switches) args.push_back(s);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed mid-run must not leave its peer behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("NODE_PATH", CORVANE_TOOLS_DIR "/node_modules", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test relay ended before it listened (is tools/node_modules there?)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("the test relay did not listen in time");
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TestRelay::base_url() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_); }

std::string TestRelay::state() const {
  HttpCall call;
  call.target = "/control/state";
  call.tls = tls_;
  return http(port_, call).body;
}

std::string TestRelay::control(const std::string& route, const std::string& json_body) const {
  HttpCall call;
  call.method = "POST";
  call.target = "/control/" + route;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = json_body;
  call.tls = tls_;
  return http(port_, call).body;
}

}  // namespace corvane::testing
