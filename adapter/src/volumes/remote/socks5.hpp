#pragma once
// A SOCKS5 client (RFC 1928) of the smallest useful kind: no authentication, CONNECT only. The encoding and the
// reading of replies are pure functions, so they are checked byte for byte without a proxy; `socks5_connect` runs
// the exchange over a socket it opens itself. It blocks, and belongs on a thread of its own (the SSH driver's), which
// can stop it through `stop_fd`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvane::socks5 {

// Version 5, one method offered: "no authentication required".
std::string encode_greeting();

// The proxy's choice of method (2 bytes); anything but "no authentication" is refused.
Result<void> check_method_reply(std::string_view reply);

// CONNECT to (host, port). An IPv4 or IPv6 literal goes as an address; anything else as a domain name that the proxy
// resolves. A name over 255 bytes (the length field's limit) or an empty one is refused.
Result<std::string> encode_connect(std::string_view host, std::uint16_t port);

// The length of the whole CONNECT reply, known from its first 5 bytes (version, reply code, reserved, address type,
// first address byte); an error when those are not a SOCKS5 reply.
Result<std::size_t> connect_reply_length(std::string_view head);

// A complete CONNECT reply: success, or the reply code's text as the error.
Result<void> check_connect_reply(std::string_view reply);

// The text of a reply code ("connection refused", ...).
std::string reply_code_text(std::uint8_t code);

// Opens a TCP connection to the proxy and asks it to connect to (host, port); on success the socket carries the
// proxied stream. Errors read "SOCKS5 proxy {proxy_host}:{proxy_port}: {reason}": the connect error's kind when the
// proxy cannot be reached, kind other for a refused handshake or CONNECT. A readable `stop_fd` (when >= 0) abandons
// the attempt with kind interrupted.
Result<UniqueFd> socks5_connect(const std::string& proxy_host, std::uint16_t proxy_port, const std::string& host,
                                std::uint16_t port, int stop_fd);

}  // namespace corvane::socks5
