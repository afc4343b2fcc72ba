#include "http/router.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "http/access.hpp"
#include "core/env_profile.hpp"
#include "base/hex.hpp"
#include "json/json_strict.hpp"
#include "core/provenance.hpp"

namespace corvane {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

constexpr const char* kVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

HttpResponse healthz() {
  return text_response(200, "ok");
}

HttpResponse identity_route(AccessState& state) {
  auto provenance = read_provenance(env::provenance_path());
  boost::json::object o;
  o["fingerprint"] = state.identity.fingerprint;
  o["identityPubRaw"] = hex::encode(state.identity.raw_public_key());
  o["provenance"] = provenance ? boost::json::value(provenance_to_wire(*provenance)) : boost::json::value(nullptr);
  HttpResponse r;
  r.set_header("Content-Type", "application/json");
  r.body = json::write(o);
  return r;
}

// Routes whose handlers arrive with their subsystems answer plainly until then.
HttpResponse not_yet_available() {
  return text_response(501, "not available on this Adapter yet");
}

}  // namespace

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse empty_response(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}


std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

Route match_route(std::string_view path) {
  static constexpr std::pair<std::string_view, Route> kTable[] = {
      {"/ws", Route::Ws},
      {"/file", Route::File},
      {"/upload", Route::Upload},
      {"/mkdir", Route::Mkdir},
      {"/archive", Route::Archive},
      {"/terminal", Route::Terminal},
      {"/identity", Route::Identity},
      {"/healthz", Route::Healthz},
  };
  for (const auto& [p, r] : kTable)
    if (p == path) return r;
  return Route::None;
}

std::string_view route_method(Route route) {
  return route == Route::Upload || route == Route::Mkdir ? "PUT" : "GET";
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

CorsLayer::CorsLayer(const std::vector<std::string>& allowed_origins) {
  for (const auto& o : allowed_origins)
    if (is_valid_header_value(o)) origins_.push_back(o);
}

bool CorsLayer::is_preflight(const HttpRequest& req) const {
  return req.method == "OPTIONS" && req.header("Access-Control-Request-Method").has_value();
}

HttpResponse CorsLayer::preflight(const HttpRequest& req) const {
  HttpResponse r;
  r.status = 200;
  r.set_header("Access-Control-Allow-Methods", "GET,PUT");
  decorate(req, r);
  return r;
}

void CorsLayer::decorate(const HttpRequest& req, HttpResponse& resp) const {
  if (auto origin = req.header("Origin")) {
    if (std::find(origins_.begin(), origins_.end(), *origin) != origins_.end())
      resp.set_header("Access-Control-Allow-Origin", std::string(*origin));
  }
  resp.headers.emplace_back("Vary", kVary);
}

HttpResponse handle(const HttpRequest& req, AccessState& state, const CorsLayer& cors) {
  if (cors.is_preflight(req)) return cors.preflight(req);

  HttpResponse resp;
  Route route = match_route(req.path());
  bool is_get_like = req.method == "GET" || req.method == "HEAD";
  std::string_view wanted = route_method(route);
  if (route == Route::None) {
    resp = empty_response(404);
  } else if (!(wanted == "GET" ? is_get_like : req.method == wanted)) {
    resp = empty_response(405);
    resp.set_header("Allow", wanted == "GET" ? "GET,HEAD" : "PUT");
  } else {
    switch (route) {
      case Route::Healthz: resp = healthz(); break;
      case Route::Identity: resp = identity_route(state); break;
      // Upgrades are taken by the listener before the router; a plain GET gets here.
      case Route::Ws: resp = text_response(400, "expected a WebSocket upgrade"); break;
      default: resp = not_yet_available(); break;
    }
  }
  cors.decorate(req, resp);
  return resp;
}

}  // namespace corvane
