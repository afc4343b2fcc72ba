#pragma once
// The route table and the cross-origin layer, as plain functions of (request, state) → response so they
// can be exercised without a socket. The listeners in `server` feed every request through `handle`.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct AppState;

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

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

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
HttpResponse handle(const HttpRequest& req, AppState& state, const CorsLayer& cors);

}  // namespace corvane
