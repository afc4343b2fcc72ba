/*
 * Holds the buffered request and response types with case-insensitive header lookup, a route table
 * keyed by exact path, a CORS layer, and handle(). handle turns one request into a response. It
 * answers CORS preflights first, then looks up the path with the query stripped and checks the
 * method. It calls the plain handler, or answers 501 when the route has none. Finally it adds CORS
 * headers, so every non-preflight answer carries Vary, including 404 and 405. Paths are registered
 * once at start-up, and a duplicate throws.
 */
#include "http/router.hpp"

#include "base/ascii.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "http/access.hpp"
#include "core/env_profile.hpp"
#include "base/hex.hpp"
#include "json/json_strict.hpp"
#include "core/provenance.hpp"
#include "core/identity.hpp"

namespace corvane {

namespace {

// These are the request headers the CORS answer depends on, so a cache keeps a separate copy for
// each combination of them.
constexpr const char* kVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

}  // namespace

HttpResponse healthz(const HttpRequest&) {
  return text_response(200, "ok");
}

PlainHandler identity_handler(const IdentityKeyPair& identity) {
  // The fingerprint and hex public key are captured once. Provenance is reread on every request,
  // and a missing file gives JSON null.
  return [fingerprint = identity.fingerprint, public_raw = hex::encode(identity.raw_public_key())](const HttpRequest&) {
    auto provenance = read_provenance(env::provenance_path());
    boost::json::object o;
    o["fingerprint"] = fingerprint;
    o["identityPubRaw"] = public_raw;
    o["provenance"] = provenance ? boost::json::value(provenance_to_wire(*provenance)) : boost::json::value(nullptr);
    HttpResponse r;
    r.set_header("Content-Type", "application/json");
    r.body = json::write(o);
    return r;
  };
}

// Routes whose handlers arrive with their subsystems answer plainly until then.
HttpResponse not_yet_available(const HttpRequest&) {
  return text_response(501, "not available on this Adapter yet");
}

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
  // Linear scan where the first match wins: a repeated header's later values are never returned.
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // npos makes substr take the whole target. For example, "/a?x=1" gives "/a", and "/a" stays
  // "/a".
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Both "/a" and "/a?" give an empty query.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void HttpResponse::set_header(std::string name, std::string value) {
  // A case-insensitive match keeps the existing name's spelling and replaces only the value.
  // Otherwise the header is appended.
  for (auto& [k, v] : headers)
    if (ascii_iequals(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool RouteEntry::allows(std::string_view request_method) const {
  // Exact, case-sensitive match, except that a GET route also accepts HEAD.
  return request_method == method || (method == "GET" && request_method == "HEAD");
}

void RouteTable::insert(std::string path, RouteEntry entry) {
  // Two subsystems claiming one path is a wiring mistake, found at start-up.
  if (!routes_.emplace(std::move(path), std::move(entry)).second) throw std::logic_error("route registered twice");
}

void RouteTable::add(std::string path, std::string method, PlainHandler handler) {
  insert(std::move(path), RouteEntry{.method = std::move(method), .plain = std::move(handler)});
}

void RouteTable::add_blocking(std::string path, std::string method, PlainHandler handler) {
  insert(std::move(path), RouteEntry{.method = std::move(method), .plain = std::move(handler), .blocking = true});
}

void RouteTable::add_streaming(std::string path, std::string method, StreamingHandler handler) {
  insert(std::move(path), RouteEntry{.method = std::move(method), .streaming = std::move(handler)});
}

void RouteTable::add_streaming_body(std::string path, std::string method, StreamingHandler handler) {
  insert(std::move(path),
         RouteEntry{.method = std::move(method), .streaming = std::move(handler), .streams_body = true});
}

void RouteTable::add_upgrade(std::string path, PlainHandler plain, UpgradeHandler upgrade) {
  insert(std::move(path), RouteEntry{.method = "GET", .plain = std::move(plain), .upgrade = std::move(upgrade)});
}

const RouteEntry* RouteTable::find(std::string_view path) const {
  // Exact path match only: no prefix matching and no trailing-slash folding.
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Rejects control bytes other than tab, and DEL. Bytes from 0x80 up pass.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

CorsLayer::CorsLayer(const std::vector<std::string>& allowed_origins) {
  // Origins containing control bytes are dropped here, so they can never be echoed into a response
  // header.
  for (const auto& o : allowed_origins)
    if (is_valid_header_value(o)) origins_.push_back(o);
}

bool CorsLayer::is_preflight(const HttpRequest& req) const {
  // A bare OPTIONS is not a preflight. It goes through the route table like any other method.
  return req.method == "OPTIONS" && req.header("Access-Control-Request-Method").has_value();
}

HttpResponse CorsLayer::preflight(const HttpRequest& req) const {
  HttpResponse r;
  r.status = 200;
  // The same fixed method list is sent for every path, known or not.
  r.set_header("Access-Control-Allow-Methods", "GET,PUT");
  decorate(req, r);
  return r;
}

void CorsLayer::decorate(const HttpRequest& req, HttpResponse& resp) const {
  if (auto origin = req.header("Origin")) {
    // Exact, case-sensitive comparison. An unlisted origin gets no Allow-Origin header, but Vary
    // is still added.
    if (std::find(origins_.begin(), origins_.end(), *origin) != origins_.end())
      resp.set_header("Access-Control-Allow-Origin", std::string(*origin));
  }
  // Appended rather than set, so a Vary a handler already set is kept as a separate line.
  resp.headers.emplace_back("Vary", kVary);
}

HttpResponse handle(const HttpRequest& req, const RouteTable& routes, const CorsLayer& cors) {
  // A preflight skips route lookup: even an unknown path gets 200.
  if (cors.is_preflight(req)) return cors.preflight(req);

  HttpResponse resp;
  const RouteEntry* route = routes.find(req.path());
  if (!route) {
    resp = empty_response(404);
  } else if (!route->allows(req.method)) {
    resp = empty_response(405);
    // Mirrors allows(): a GET route advertises HEAD too.
    resp.set_header("Allow", route->method == "GET" ? "GET,HEAD" : route->method);
  } else if (route->plain) {
    resp = route->plain(req);
  } else {
    // A route answered only by its streaming handler, which the listener calls instead.
    resp = not_yet_available(req);
  }
  // Runs on every outcome, including 404 and 405.
  cors.decorate(req, resp);
  return resp;
}

}  // namespace corvane
