/*
 * Runs the Node test relay as a child process and talks to it. The constructor builds its command
 * line and starts it with NODE_PATH set to the tools' modules, then waits up to 30 s for the port
 * to listen. stop kills and reaps it. state and control send HTTP requests, over TLS when the
 * relay serves it, to the same port that carries the WebSocket traffic.
 */
#include "kit/test_relay.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "kit/child.hpp"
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
  pid_ = spawn_tied(args, {.env = {"NODE_PATH=" CORVANE_TOOLS_DIR "/node_modules"}});
  const auto listening = wait_listening(pid_, port_, std::chrono::seconds(30));
  if (listening == Listening::yes) return;
  if (listening == Listening::ended)
    throw std::runtime_error("the test relay ended before it listened (is tools/node_modules there?)");
  // A throwing constructor gets no destructor call, so a relay still running after the timeout
  // must be killed here, before the throw.
  stop();
  throw std::runtime_error("the test relay did not listen in time");
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
  // Setting pid_ to -1 makes a second call, such as the destructor's after an explicit stop, do
  // nothing.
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
