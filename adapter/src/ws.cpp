/*
 * Decides what a /ws connection may do and checks each later call against those rights.
 * admit_websocket reads the token query parameter with query_param. It gives master rights when
 * the pairing check accepts the token and the Origin passes origin_allowed, and scoped rights when
 * the scoped-token look-up knows the token. The dispatcher then asks gate_allows_method with the
 * method name and path_in_scope with each path, both keyed on which ConnectionAuth alternative the
 * session holds. In these checks master sessions pass everything, scoped sessions are bounded only
 * by their method set, and relayed sessions meet the deny-lists, the permission map and the path
 * scope.
 */
#include "ws.hpp"

#include "app_state.hpp"
#include "logging.hpp"
#include "router.hpp"
#include "utf8.hpp"

namespace corvane {

namespace {
constexpr const char* kTarget = "corvane_adapter::ws";
}

// Relayed sessions fall through to the empty string, since only the first two alternatives are
// tested.
std::string_view auth_kind(const ConnectionAuth& auth) {
  if (std::holds_alternative<MasterAuth>(auth)) return "master";
  if (std::holds_alternative<ScopedAuth>(auth)) return "scoped";
  return "";
}

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins) {
  // A request without an Origin header, such as one from a non-browser client, is allowed.
  if (!origin) return true;
  for (char c : *origin) {
    auto u = static_cast<unsigned char>(c);
    // Any byte outside 0x20 to 0x7E other than tab allows the request at once, before the list is
    // read; an Origin holding a byte 0x80 is allowed whatever the list holds.
    if ((u < 0x20 || u > 0x7e) && u != '\t') return true;
  }
  // Otherwise the match is exact and case-sensitive, with no folding of scheme, port or a trailing
  // slash.
  for (const auto& allowed : allowed_origins)
    if (allowed == *origin) return true;
  return false;
}

namespace {

// Value of one hex digit in either case, or -1 so the caller keeps a malformed escape as literal
// text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      // Example: "%2F" gives 2*16+15 = 47, a '/', and i then skips both digits; a lone "%4" at the
      // end fails the i + 2 < size test and is copied as it is.
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Decoded bytes may not form valid UTF-8, so the result passes through utf8::lossy; "a%2Fb+c"
  // ends as "a/b c".
  return utf8::lossy(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  // The loop runs while start <= size so a trailing empty pair is still visited; each pass moves
  // start past the next '&', and the loop ends once start reaches size + 1.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    start = amp + 1;
    // Empty pairs from "&&" or from a leading or trailing '&' are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Keys are decoded before comparison, so "to%6Ben=x" matches the name "token".
    auto key = form_decode(pair.substr(0, eq));
    // The first matching pair wins; a bare "token" with no '=' yields an empty string, not none.
    if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The pairing token is tried first, then the scoped registry. The Origin rule applies only to a
// token the pairing check accepts, so a scoped token is admitted whatever its Origin.
Admission admit_websocket(const HttpRequest& req, AppState& state, std::uint64_t now) {
  auto refuse = [&] {
    LOG_WARN(kTarget, "rejected websocket upgrade: invalid or missing pairing/scoped token",
             log::field("peer", req.remote));
    return Admission{401, std::nullopt};
  };
  auto token = query_param(req.query(), "token");
  // A missing token and an unrecognised one get the same 401 and the same log line.
  if (!token) return refuse();
  if (state.pairing.check(*token)) {
    if (!origin_allowed(req.header("Origin"), state.allowed_origins)) {
      LOG_WARN(kTarget, "rejected websocket upgrade: disallowed origin", log::field("peer", req.remote));
      return Admission{403, std::nullopt};
    }
    return Admission{101, ConnectionAuth{MasterAuth{}}};
  }
  // The scoped token's method set is moved into the session's rights here.
  if (auto methods = lookup_scoped_token(state.scoped_tokens, *token, now))
    return Admission{101, ConnectionAuth{ScopedAuth{std::move(*methods)}}};
  return refuse();
}

// Only relayed sessions are limited; other rights hold every permission. A permission missing from
// the map counts as denied, as does one mapped to false.
bool auth_has_permission(const ConnectionAuth& auth, std::string_view permission) {
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  if (!relayed) return true;
  auto it = relayed->permissions.find(std::string(permission));
  return it != relayed->permissions.end() && it->second;
}

// Backslashes become '/', then every trailing '/' is dropped: "C:\data\" becomes "C:/data", and
// "/" becomes empty.
std::string normalize_scope_path(std::string_view path) {
  std::string out(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool path_in_scope(const ConnectionAuth& auth, std::string_view path) {
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  // Other rights, and relayed sessions without a path scope, may reach every path.
  if (!relayed || !relayed->path_scope) return true;
  auto n = normalize_scope_path(path);
  auto s = normalize_scope_path(relayed->path_scope->path);
  // The comparison is textual, so a "." or ".." segment could name a place outside the scope while the
  // text still matches it.
  for (size_t start = 0; start <= n.size();) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    auto segment = std::string_view(n).substr(start, slash - start);
    // Any "." or ".." segment refuses the path outright, even one that would resolve back inside;
    // empty segments from "//" are not refused.
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  // An exact match passes in both exact and subtree mode.
  if (n == s) return true;
  // In subtree mode the path must extend the scope at a '/' boundary: scope "/data" admits
  // "/data/x" but not "/database", whose next character is 'a'. A scope of "/" normalises to
  // empty, so in subtree mode it admits any path that starts with '/'.
  return relayed->path_scope->subtree && n.size() > s.size() && n.compare(0, s.size(), s) == 0 && n[s.size()] == '/';
}

// A method not in the table needs no named permission at this step.
std::optional<std::string_view> method_permission(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"index.scan", "index"},         {"index.cancel", "index"},  {"fs.list", "browse"},
      {"fs.search", "browse"},         {"fs.statBatch", "browse"}, {"drives.list", "browse"},
      {"discovery.list", "browse"},    {"cache.list", "browse"},   {"git.status", "view"},
      {"mesh.connect_peer", "browse"},
  };
  for (const auto& [m, p] : kTable)
    if (m == method) return p;
  return std::nullopt;
}

bool gate_allows_method(const ConnectionAuth& auth, std::string_view method) {
  // Scoped sessions are decided by their method set alone, so no later step applies to them;
  // master sessions fall through to the next line and pass.
  if (const auto* scoped = std::get_if<ScopedAuth>(&auth)) return scoped->methods.count(std::string(method)) > 0;
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  if (!relayed) return true;
  static constexpr std::string_view kDenied[] = {
      "terminal.",       "os.reveal", "remote.add",     "remote.remove", "auth.mint_scoped_token",
      "settings.update", "update.",   "remote_install."};
  for (auto entry : kDenied) {
    // An entry ending in '.' refuses the bare name and everything under it: "update." refuses
    // "update" and "update.check". An entry without the dot refuses itself and any name it is a
    // prefix of.
    auto bare = entry;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    if (method == bare || method.starts_with(entry)) return false;
  }
  // Methods that reach beyond what a ticket grants: other volumes and Adapters, the account verifier,
  // plans of other sessions, this Adapter's provenance and its caches.
  static constexpr std::string_view kAlsoDenied[] = {
      "transfer.push_to_peer", "transfer.mkdir_on_peer",  "mesh.set_account_verifier", "plan.resume",
      "plan.discard",          "identity.set_provenance", "identity.clear_provenance", "cache.delete"};
  // The whole remote namespace is refused, whatever the list above holds.
  if (method.starts_with("remote.") || method == "remote") return false;
  for (auto entry : kAlsoDenied)
    if (method == entry) return false;
  // A method named in the permission table needs that permission granted in the ticket; "fs.list"
  // needs "browse" mapped to true.
  if (auto permission = method_permission(method); permission && !auth_has_permission(auth, *permission)) return false;
  // A path-scoped session may not list drives, discovery results or caches, nor dispatch
  // operations, whatever its permissions.
  if (relayed->path_scope && (method == "drives.list" || method == "discovery.list" || method == "cache.list" ||
                              method == "execution.dispatch"))
    return false;
  return true;
}

}  // namespace corvane
