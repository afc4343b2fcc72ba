#pragma once
// The route table and the cross-origin layer, as plain functions of (request, table) → response so they
// can be exercised without a socket. Subsystems register their routes here; the listeners (`http_exchange`)
// look each request up in the table and know no route by name.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace corvane {

class IdentityKeyPair;
class UpgradeSession;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request-target: path and optional query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // "ip:port" of the peer, for logs

  // The first header of that name (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view path() const;
  std::string_view query() const;  // without the "?"; empty when none
};

// A stretch of an open regular file that a body consists of, which a plain-TCP listener may send without
// copying it through user space. The descriptor stays owned by the body source.
struct FileRegion {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A response body produced while it is sent. An error ends the response without its proper end (a short
// fixed-length body, or a chunked body without its last chunk), so the client sees a failed transfer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes; an empty chunk ends the body.
  virtual boost::asio::awaitable<Result<std::string>> next() = 0;
  // The whole body as a file region, when it is one.
  virtual std::optional<FileRegion> file_region() { return std::nullopt; }
};

// The rest of a body on a plain connection, for a caller that moves it to its destination itself: one thread reading
// the socket and writing the file at once, with no hand-off between them and the bytes still in the processor's cache
// when they are written. A body of stated length ends where `remaining()` says; a chunked one where its framing says,
// which the caller takes apart itself (http/chunked_framing.hpp) and reports with `ended()`.
class RawRequestBody {
 public:
  virtual ~RawRequestBody() = default;
  // Tells a client that asked to be told before it sends the body, then gives what the connection has already read
  // of the body (of a chunked one: all it has read, which may run past the body's end): the caller takes the rest from
  // `descriptor()`.
  virtual boost::asio::awaitable<Result<std::string>> start() = 0;
  // The connection's socket, non-blocking. Never read past `remaining()` bytes from it: what follows is the next
  // request's.
  virtual int descriptor() const = 0;
  // Of a stated length, what is left to read; of a chunked body, the most the caller may read at once until `ended()`
  // (anything it reads past the end it gives back there).
  virtual std::uint64_t remaining() const = 0;
  // Records bytes the caller read from the descriptor.
  virtual void took(std::uint64_t n) = 0;
  // Whether the body is chunked, and the request's HTTP version (10 or 11), which its framing's rules depend on.
  virtual bool chunked() const = 0;
  virtual int version() const = 0;
  // A chunked body's end: `after` holds what the caller read past it, the next request's bytes, which go back to the
  // connection.
  virtual void ended(std::string after) = 0;
  // Waits until the descriptor has bytes or an end, at most the body's read time limit; a failure in the words a
  // read of the body would have had.
  virtual boost::asio::awaitable<Result<void>> readable() = 0;
  // A read of the descriptor that failed with `error` (0: the connection ended before the body), in the same words.
  virtual IoError failure(int error) const = 0;
};

// A request body as it arrives from the connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next bytes (up to `max`); an empty chunk is the end of the body.
  virtual boost::asio::awaitable<Result<std::string>> read_some(std::size_t max) = 0;
  // Whether the whole body has been taken from the connection, so a next request may follow on it.
  virtual bool complete() const = 0;
  // Before the first read_some only: the body's rest as a raw descriptor, when it is of that kind (a body on a plain
  // connection); null otherwise. Once used, the body is read through it alone. It lives as long as the body.
  virtual RawRequestBody* raw() { return nullptr; }
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from here instead of `body`: with a Content-Length of `stream_length`, or chunked
  // when that is absent.
  std::shared_ptr<BodySource> stream;
  std::optional<std::uint64_t> stream_length;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// A plain-text answer ("text/plain; charset=utf-8") and an answer with no body.
HttpResponse text_response(unsigned status, std::string body);
HttpResponse empty_response(unsigned status);

class CorsLayer {
 public:
  // Entries that aren't valid header values are left out here (they still count for the origin rule).
  explicit CorsLayer(const std::vector<std::string>& allowed_origins);
  bool is_preflight(const HttpRequest& req) const;
  HttpResponse preflight(const HttpRequest& req) const;
  void decorate(const HttpRequest& req, HttpResponse& resp) const;

 private:
  std::vector<std::string> origins_;
};

bool is_valid_header_value(std::string_view value);

// A request answered from memory.
using PlainHandler = std::function<HttpResponse(const HttpRequest& request)>;
// A request answered by a coroutine: it may await the disk or a volume and answer with a streamed body. `body` is
// set only on a route registered with a streamed body, for a request with the route's method.
using StreamingHandler =
    std::function<boost::asio::awaitable<HttpResponse>(HttpRequest request, std::shared_ptr<RequestBody> body)>;

// The answer to an upgrade request: a session that takes the connection over, or the status of the refusal (sent
// with an empty body).
struct UpgradeDecision {
  unsigned status = 400;
  std::shared_ptr<UpgradeSession> session;  // http_upgrade.hpp
};
// Decides on a GET upgrade request from its head alone, on the connection's strand (no disk).
using UpgradeHandler = std::function<UpgradeDecision(const HttpRequest& request)>;

// What one path answers. Exactly one method is registered per path ("GET", which HEAD shares, or "PUT"); another
// method gets 405 with an Allow header.
struct RouteEntry {
  std::string method;
  // Requests answered from memory (every request of the route that the two below don't take).
  PlainHandler plain;
  // The plain handler reads files: it runs as a pool job, off the event loop.
  bool blocking = false;
  // Requests with the route's method that aren't preflights.
  StreamingHandler streaming;
  // The body of such a request reaches `streaming` as it arrives, in any length; any other request's body is read
  // whole first and may be at most 1 MiB.
  bool streams_body = false;
  // GET requests that ask to upgrade the connection and aren't preflights.
  UpgradeHandler upgrade;

  // HEAD counts as GET.
  bool allows(std::string_view request_method) const;
};

// Filled at start-up, then only read (shared by every connection without a lock).
class RouteTable {
 public:
  void add(std::string path, std::string method, PlainHandler handler);
  void add_blocking(std::string path, std::string method, PlainHandler handler);
  void add_streaming(std::string path, std::string method, StreamingHandler handler);
  // As add_streaming, and the handler gets the request's body as it arrives (an upload).
  void add_streaming_body(std::string path, std::string method, StreamingHandler handler);
  // A GET route whose upgrade requests `upgrade` decides on; other GET requests get `plain`'s answer.
  void add_upgrade(std::string path, PlainHandler plain, UpgradeHandler upgrade);

  // The entry of exactly this path (no prefix match, case-sensitive); none when no route has it.
  const RouteEntry* find(std::string_view path) const;

 private:
  void insert(std::string path, RouteEntry entry);

  std::map<std::string, RouteEntry, std::less<>> routes_;
};

// The whole router behind the cross-origin layer, for requests that aren't upgrades and that no streaming handler
// takes: preflight, 404, 405, the plain handler. A HEAD request gets the GET answer with its headers and an empty
// body.
HttpResponse handle(const HttpRequest& req, const RouteTable& routes, const CorsLayer& cors);

// The router's own handlers, for the app to register: "ok", the identity's public half with the build's provenance
// (reads a file: register it as blocking), and the plain answer of a route whose subsystem hasn't arrived yet.
HttpResponse healthz(const HttpRequest& request);
PlainHandler identity_handler(const IdentityKeyPair& identity);
HttpResponse not_yet_available(const HttpRequest& request);

}  // namespace corvane
