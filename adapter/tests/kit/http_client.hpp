#pragma once
// A small blocking HTTP client for tests, over plain TCP or TLS to the loopback: one request per connection,
// the whole answer read. No Asio (OpenSSL for TLS).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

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
  std::string host = "127.0.0.1";  // the Host header's name (the port follows)
  std::string address = "127.0.0.1";  // the IPv4 address connected to (an address of the loopback)
};

// One request on a fresh connection ("Connection: close"), or the raw bytes given; the answer is read to
// the end. TLS accepts any certificate: pinning is what the tests check separately.
HttpResult http(std::uint16_t port, const HttpCall& call);
HttpResult send_raw(std::uint16_t port, std::string_view bytes, bool tls = false,
                    const std::string& address = "127.0.0.1");
// The DER certificate the TLS listener presents.
std::string peer_certificate_der(std::uint16_t port);

}  // namespace corvane::testing
