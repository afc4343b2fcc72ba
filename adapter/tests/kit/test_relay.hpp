#pragma once
// The test relay (kit/test_relay.cjs, on Node with tools/node_modules' `ws`) as a peer: a fresh one on a free loopback
// port of the caller's network namespace, with the given misbehaviour switches ("--noHello", "--halfOpen",
// "--duplicate", "--lateBridgeMs=N", "--pairDeadlineMs=N"), stopped by the destructor. Its control routes answer
// plain HTTP on the same port (see the script's head).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// With these it serves wss:// with that key and certificate.
struct TestRelayTls {
  std::string key;
  std::string cert;
};

class TestRelay {
 public:
  // `port` 0 picks a free one; a given port serves a relay that comes back where an earlier one was.
  explicit TestRelay(std::vector<std::string> switches = {}, std::optional<TestRelayTls> tls = std::nullopt,
                     std::uint16_t port = 0);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  void stop();
  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}" (or wss://), the relay base URL.
  std::string base_url() const;

  // GET /control/state: what the relay saw, as JSON text.
  std::string state() const;
  // POST /control/{route} with a JSON body; the answer's body.
  std::string control(const std::string& route, const std::string& json_body) const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool tls_ = false;
};

}  // namespace corvane::testing
