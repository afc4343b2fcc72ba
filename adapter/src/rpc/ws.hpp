#pragma once
// Admission to /ws: which rights a browser connection gets, and the permission gate's checks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/scoped_tokens.hpp"

namespace corvane {

struct AccessState;
struct HttpRequest;
struct MethodSpec;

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

struct Admission {
  unsigned status = 401;  // 101 on success, else 401 or 403 with an empty body
  std::optional<ConnectionAuth> auth;
};

// Decides the rights of an upgrade request; logs refusals (never the token).
Admission admit_websocket(const HttpRequest& req, AccessState& state, ScopedTokenRegistry& scoped_tokens,
                          std::uint64_t now);

// The permission gate's checks that need only the method name. Path-bearing methods are checked against
// the scope with `path_in_scope` once their params decode.
bool auth_has_permission(const ConnectionAuth& auth, std::string_view permission);
bool path_in_scope(const ConnectionAuth& auth, std::string_view path);
std::string normalize_scope_path(std::string_view path);
// Steps that refuse by name: a scoped token's method set, the relayed deny-list, then what the method's entry
// asks of a relayed session (`spec`, none for a name no subsystem added): its permission, the owner for a method
// that reads what is the owner's alone, and no path scope for a method that reaches the whole Adapter. False means
// "Method not found".
bool gate_allows_method(const ConnectionAuth& auth, std::string_view method, const MethodSpec* spec);

}  // namespace corvane
