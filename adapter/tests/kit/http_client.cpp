/*
 * Sends one HTTP/1.1 request per connection over plain TCP or TLS, reads until the server closes,
 * and splits the answer into status, headers and body. Conn owns the socket and the OpenSSL
 * objects. connect_to builds it, write_all and read_all move the bytes, and parse_response takes
 * them apart. peer_certificate_der reuses the same connection path to fetch the server's
 * certificate.
 */
#include "kit/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace corvane::testing {

// Names compare case-insensitively and the first match wins.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

// Same matching as header(), but returns every value in the order received, for headers that
// repeat.
std::vector<std::string> HttpResult::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      out.push_back(v);
  return out;
}

namespace {

struct Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // The SSL object is freed before its context, and the socket is closed last.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                  : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes, an error occurs or the receive timeout set in connect_to expires.
  // No Content-Length is consulted, so the answer is complete only because requests ask for
  // Connection: close.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Certificates are not verified, and the SNI name is always "localhost" whatever the address.
// Throws on a failed connect or handshake; the unique_ptr then releases what was built.
std::unique_ptr<Conn> connect_to(std::uint16_t port, bool tls, const std::string& host = "127.0.0.1") {
  auto c = std::make_unique<Conn>();
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The 15-second receive timeout makes read_all return instead of blocking when a server neither
  // answers nor closes.
  timeval tv{15, 0};
  ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  if (tls) {
    c->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    c->ssl = SSL_new(c->ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    if (SSL_connect(c->ssl) != 1) throw std::runtime_error("TLS handshake failed");
  }
  return c;
}

// Without a blank line the answer stays only in raw and status stays 0. The code starts at offset
// 9, past "HTTP/1.1 ": for "HTTP/1.1 204 No Content", atoi gives 204. A status line shorter than
// 12 characters leaves 0.
HttpResult parse_response(std::string raw) {
  HttpResult r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  if (status_line.size() >= 12) r.status = std::atoi(status_line.c_str() + 9);
  // Each header line starts after a CRLF. Lines without a colon are skipped, and leading spaces of
  // a value are stripped while trailing ones are kept.
  while (pos != std::string::npos && pos < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end;
  }
  return r;
}

}  // namespace

HttpResult http(std::uint16_t port, const HttpCall& call) {
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\nHost: " + call.host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // PUT and POST always carry Content-Length, even with an empty body; other methods carry it only
  // when a body is given.
  if (!call.body.empty() || call.method == "PUT" || call.method == "POST")
    req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  req += "\r\n" + call.body;
  return send_raw(port, req, call.tls, call.address);
}

HttpResult send_raw(std::uint16_t port, std::string_view bytes, bool tls, const std::string& address) {
  auto c = connect_to(port, tls, address);
  // The result of write_all is not checked; whatever the server sends back is parsed either way.
  c->write_all(bytes);
  return parse_response(c->read_all());
}

// Only the handshake runs and no request is sent. Returns an empty string when the server presents
// no certificate.
std::string peer_certificate_der(std::uint16_t port) {
  auto c = connect_to(port, true);
  X509* cert = SSL_get1_peer_certificate(c->ssl);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace corvane::testing
