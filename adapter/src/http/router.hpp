#pragma once
// The route table and the cross-origin layer, as plain functions of (request, state) → response so they
// can be exercised without a socket. The listeners in `server` feed every request through `handle`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace corvane {

struct AccessState;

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

// A request body as it arrives from the connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next bytes (up to `max`); an empty chunk is the end of the body.
  virtual boost::asio::awaitable<Result<std::string>> read_some(std::size_t max) = 0;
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

enum class Route { Ws, File, Upload, Mkdir, Archive, Terminal, Identity, Healthz, None };

Route match_route(std::string_view path);
// The method a route is registered for ("GET" or "PUT").
std::string_view route_method(Route route);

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

// The whole router behind the cross-origin layer, for requests that aren't WebSocket upgrades.
// A HEAD request gets the GET answer with its headers and an empty body.
HttpResponse handle(const HttpRequest& req, AccessState& state, const CorsLayer& cors);

}  // namespace corvane
