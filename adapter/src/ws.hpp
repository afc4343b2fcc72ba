#pragma once
// Admission to /ws: which rights a browser connection gets, and the origin rule the file routes share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

struct AppState;
struct HttpRequest;

struct MasterAuth {};
struct ScopedAuth {
  std::set<std::string> methods;  // a copy: later registry changes don't touch an open connection
};
// The part of a relay ticket's path scope that the gate checks.
struct PathScope {
  std::string path;
  bool subtree = false;  // "subtree" mode; otherwise "exact"
};
struct RelayedAuth {
  std::map<std::string, bool> permissions;
  std::optional<PathScope> path_scope;
};
using ConnectionAuth = std::variant<MasterAuth, ScopedAuth, RelayedAuth>;

// "master", "scoped", or empty for relayed sessions (which this module doesn't log).
std::string_view auth_kind(const ConnectionAuth& auth);

// No Origin header, or one that isn't visible ASCII, is allowed; otherwise only an exact match.
bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins);

// The value of one query parameter, percent-decoded; none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

struct Admission {
  unsigned status = 401;  // 101 on success, else 401 or 403 with an empty body
  std::optional<ConnectionAuth> auth;
};

// Decides the rights of an upgrade request; logs refusals (never the token).
Admission admit_websocket(const HttpRequest& req, AppState& state, std::uint64_t now);

// The permission gate's checks that need only the method name. Path-bearing methods are checked against
// the scope with `path_in_scope` once their params decode.
bool auth_has_permission(const ConnectionAuth& auth, std::string_view permission);
bool path_in_scope(const ConnectionAuth& auth, std::string_view path);
std::string normalize_scope_path(std::string_view path);
// The permission a relayed session needs for a method, when the table names one (execution.dispatch is
// checked per operation instead).
std::optional<std::string_view> method_permission(std::string_view method);
// Steps that refuse by name: a scoped token's method set, the relayed deny-list, the permission table,
// and the listing methods a path-scoped session may not call. False means "Method not found".
bool gate_allows_method(const ConnectionAuth& auth, std::string_view method);

}  // namespace corvane
