#pragma once
// The test web service (kit/test_web.cjs, on Node) as a peer: answers the delegated-session request of a sending
// Adapter with a bridge session on a test relay and a ticket signed with the given relay-ticket seed, on a free
// loopback port of the caller's network namespace; stopped by the destructor. Its control routes answer plain HTTP
// (or HTTPS, with a certificate) on the same port (see the script's head).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kit/test_relay.hpp"

namespace corvane::testing {

class TestWeb {
 public:
  // `relay_port`: the test relay whose control routes announce the bridges (plain HTTP).
  TestWeb(std::uint16_t relay_port, std::string ticket_seed_hex, std::optional<TestRelayTls> tls = std::nullopt);
  ~TestWeb();
  TestWeb(const TestWeb&) = delete;
  TestWeb& operator=(const TestWeb&) = delete;

  void stop();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https://): an install base URL whose API base is "{this}/api".
  std::string base_url() const;

  std::string state() const;
  // POST /control/{route} with a JSON body; the answer's body.
  std::string control(const std::string& route, const std::string& json_body) const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool tls_ = false;
};

}  // namespace corvane::testing
