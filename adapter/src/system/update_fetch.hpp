#pragma once
// The self-update's one-shot HTTP GET: one fresh connection per request, no keep-alive. https checks the server's
// certificate against the system's CA store (plus an extra CA file when one is given) and its host name or address;
// plain http is refused for any host but the loopback, since neither the manifest request nor the download may travel
// in the clear.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most `kMaxRedirects` of them, each hop a new
// request under the same rules: its URL must pass the same checks, and an https request is never sent on to plain
// http (not even to the loopback). The time limits apply to each hop, the size cap to the final answer's body.
//
// Time limits: `connect_limit` for resolving, connecting and the TLS handshake together; `idle_limit` for each step
// after that (writing the request, the response's head, each part of its body), so a server that stops sending is
// given up on while a slow but steady one is not. The body is capped: a Content-Length over the cap is refused
// before a byte of the body is read, and a body without one is cut off at the cap.
//
// Every Beast instantiation of this client lives in update_fetch.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::update {

inline constexpr int kMaxRedirects = 5;

struct FetchLimits {
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds idle_limit{30'000};
};

struct FetchOptions {
  FetchLimits limits;
  // A PEM file of further certificate authorities to trust besides the system's (tests make their own).
  std::optional<std::string> ca_file;
};

struct FetchResponse {
  unsigned status = 0;
  std::string status_text;  // "404 Not Found": the code and the reason phrase
  std::string body;         // read only for a status from 200 to 299
  std::optional<std::string> location;  // a redirect's Location, as sent
};

enum class FetchStage {
  Request,   // the URL, resolving, connecting, the handshake, the request or the response's head
  Body,      // reading the body
  TooLarge,  // a body over the cap, announced or read
  Redirect,  // a redirect not followed: too many, without a Location, or to a URL that is not allowed
};

struct FetchError {
  FetchStage stage = FetchStage::Request;
  std::string text;
};

// The status, and for a success the whole body of at most `max_body` bytes.
boost::asio::awaitable<std::expected<FetchResponse, FetchError>> http_get(std::string url, FetchOptions options,
                                                                          std::size_t max_body);

// Whether a URL's host is a loopback address or "localhost" (where plain http is allowed).
bool is_loopback_host(std::string_view host);

}  // namespace corvane::update
