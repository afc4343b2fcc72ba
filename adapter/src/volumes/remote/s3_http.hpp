#pragma once
// A small HTTP/1.1 client for one S3 endpoint: plain TCP, or TLS (the system's CA store and a host-name check)
// when the endpoint's port is 443. Connections are kept alive and reused by later requests of the same client;
// request bodies are sent from memory or from a file, response bodies are read as a stream, chunk by chunk, so
// nothing of a large object is held whole.
//
// Every failure belongs to one class, which the S3 client names in its errors. A detail text goes with it: the
// system's words for the socket error, never anything of the request's headers (they carry the signature).
//
// Time limits: 15 s to resolve, connect and finish the TLS handshake; 60 s for each step after that (a part of the
// request written, the response's head, a part of its body). A connection that stays quiet longer is given up.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "base/fd.hpp"

namespace corvane::s3 {

enum class HttpFailure {
  Construct,  // the request could not be built (a header value with a line break, ...)
  Timeout,    // a time limit passed
  Dispatch,   // resolving, connecting, the handshake or writing the request failed
  Response,   // the answer could not be read or made no sense
};

struct HttpError {
  HttpFailure failure = HttpFailure::Dispatch;
  std::string detail;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds step_limit{60'000};
};

// A request body: nothing, bytes in memory (in the parts they were written in, sent one after another, so they are
// never copied into one buffer), or the first `length` bytes of a file (read on the blocking pool). Either may be
// sent again when a kept-alive connection turns out to have been closed by the server.
struct RequestBody {
  std::shared_ptr<const std::vector<std::string>> parts;
  std::shared_ptr<const UniqueFd> file;
  // Pieces handed over while the request is under way, `length` bytes in all. Ending before that aborts the request
  // (the connection is dropped, so the service stores nothing); such a request is never sent again.
  std::shared_ptr<Receiver<std::string>> stream;
  std::uint64_t length = 0;  // of the file or the stream
  std::uint64_t size() const {
    if (!parts) return length;
    std::uint64_t total = 0;
    for (const auto& p : *parts) total += p.size();
    return total;
  }
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE"
  std::string target;  // already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  RequestBody body;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  unsigned status() const;
  std::optional<std::string> header(std::string_view name) const;
  // The body's next bytes, at most `max`; empty at its end. Once the body has been read to its end the connection
  // goes back to the client for the next request.
  boost::asio::awaitable<HttpResult<std::string>> read_chunk(std::size_t max);
  // The whole body; a body over `limit` bytes is a response failure.
  boost::asio::awaitable<HttpResult<std::string>> read_all(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpEndpoint endpoint);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpEndpoint& endpoint() const;
  // The Host header: the host, with ":port" unless the port is the scheme's own (80, 443).
  std::string host_header() const;
  // Sends the request (Host, Content-Length and the headers given) and reads the response's head.
  boost::asio::awaitable<HttpResult<std::unique_ptr<HttpResponse>>> send(HttpRequest request);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace corvane::s3
