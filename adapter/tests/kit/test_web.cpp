/*
 * Runs the Node test web service as a child process. The constructor gives it a free port, the
 * test relay's address, the ticket seed in hex and, when TLS is wanted, a key and certificate,
 * then waits up to 30 s for it to listen. stop kills and reaps it. state and control send HTTP
 * requests to its control routes on that same port.
 */
#include "kit/test_web.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/child.hpp"
#include "kit/http_client.hpp"
#include "kit/ports.hpp"

namespace corvane::testing {

TestWeb::TestWeb(std::uint16_t relay_port, std::string ticket_seed_hex, std::optional<TestRelayTls> tls) {
  port_ = free_port();
  tls_ = tls.has_value();
  // The relay is always reached over plain http, even when this service serves https.
  std::vector<std::string> args = {"node", CORVANE_KIT_DIR "/test_web.cjs", "--port=" + std::to_string(port_),
                                   "--relay=http://127.0.0.1:" + std::to_string(relay_port),
                                   "--seed=" + ticket_seed_hex};
  if (tls) {
    args.push_back("--tlsKey=" + tls->key);
    args.push_back("--tlsCert=" + tls->cert);
  }
  pid_ = spawn_tied(args, {.env = {"NODE_PATH=" CORVANE_TOOLS_DIR "/node_modules"}});
  const auto listening = wait_listening(pid_, port_, std::chrono::seconds(30));
  if (listening == Listening::yes) return;
  if (listening == Listening::ended)
    throw std::runtime_error("the test web service ended before it listened (is tools/node_modules there?)");
  // No destructor runs after a throwing constructor, so a child still running is killed here.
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
