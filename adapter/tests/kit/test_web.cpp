#include "kit/test_web.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/http_client.hpp"
#include "kit/ports.hpp"

namespace corvane::testing {

TestWeb::TestWeb(std::uint16_t relay_port, std::string ticket_seed_hex, std::optional<TestRelayTls> tls) {
  port_ = free_port();
  tls_ = tls.has_value();
  std::vector<std::string> args = {"node", CORVANE_KIT_DIR "/test_web.cjs", "--port=" + std::to_string(port_),
                                   "--relay=http://127.0.0.1:" + std::to_string(relay_port),
                                   "--seed=" + ticket_seed_hex};
  if (tls) {
    args.push_back("--tlsKey=" + tls->key);
    args.push_back("--tlsCert=" + tls->cert);
  }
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
      throw std::runtime_error("the test web service ended before it listened (is tools/node_modules there?)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("the test web service did not listen in time");
}

TestWeb::~TestWeb() {
  stop();
}

void TestWeb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TestWeb::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string TestWeb::state() const {
  HttpCall call;
  call.target = "/control/state";
  call.tls = tls_;
  return http(port_, call).body;
}

std::string TestWeb::control(const std::string& route, const std::string& json_body) const {
  HttpCall call;
  call.method = "POST";
  call.target = "/control/" + route;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = json_body;
  call.tls = tls_;
  return http(port_, call).body;
}

}  // namespace corvane::testing
