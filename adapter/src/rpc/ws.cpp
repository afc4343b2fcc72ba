/*
 * Decides what a /ws upgrade may do and, once admitted, which calls each kind of session may make.
 * admit_websocket tries the pairing token first (master rights, subject to the Origin check), then
 * the scoped-token registry, and refuses otherwise. gate_allows_method and path_in_scope then
 * limit scoped and relayed sessions, while a master session passes them all. Refusals are logged
 * through a tally keyed by the peer's address.
 */
#include "rpc/ws.hpp"

#include "http/access.hpp"
#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "http/router.hpp"
#include "rpc/method_registry.hpp"

namespace corvane {

namespace {
constexpr const char* kWsAdmissionLog = "corvane_adapter::ws";

// The address of an "ip:port" or "[ip]:port" peer text: refusals are counted per address, not per connection.
std::string peer_address(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(peer.substr(0, peer.rfind(':')));
}
}  // namespace

std::string_view auth_kind(const ConnectionAuth& auth) {
  if (std::holds_alternative<MasterAuth>(auth)) return "master";
  if (std::holds_alternative<ScopedAuth>(auth)) return "scoped";
  // Relayed sessions get the empty name.
  return "";
}

Admission admit_websocket(const HttpRequest& req, AccessState& state, ScopedTokenRegistry& scoped_tokens,
                          std::uint64_t now) {
  // Refusals are counted per address rather than written one by one: anyone may ask as often as they like.
  auto refuse = [&] {
    log::tally(log::Level::Warn, kWsAdmissionLog, "rejected websocket upgrade: invalid or missing pairing/scoped token",
               {log::field("peer", peer_address(req.remote))});
    return Admission{401, std::nullopt};
  };
  auto token = query_param(req.query(), "token");
  if (!token) return refuse();
  // The pairing token is tried first, so it wins over a scoped token with the same text, and only
  // this master path checks Origin.
  if (state.pairing.check(*token)) {
    if (!origin_allowed(req.header("Origin"), state.allowed_origins)) {
      log::tally(log::Level::Warn, kWsAdmissionLog, "rejected websocket upgrade: disallowed origin",
                 {log::field("peer", peer_address(req.remote))});
      return Admission{403, std::nullopt};
    }
    return Admission{101, ConnectionAuth{MasterAuth{}}};
  }
  // A scoped token is admitted without any Origin check; a token that is neither pairing nor live
  // scoped gets the same 401 as a missing one.
  if (auto methods = lookup_scoped_token(scoped_tokens, *token, now))
    return Admission{101, ConnectionAuth{ScopedAuth{std::move(*methods)}}};
  return refuse();
}

bool auth_has_permission(const ConnectionAuth& auth, std::string_view permission) {
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  // Master and scoped sessions hold every permission here; for a relayed session an absent key and
  // a false value both deny.
  if (!relayed) return true;
  auto it = relayed->permissions.find(std::string(permission));
  return it != relayed->permissions.end() && it->second;
}

std::string normalize_scope_path(std::string_view path) {
  std::string out(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool path_in_scope(const ConnectionAuth& auth, std::string_view path) {
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  if (!relayed || !relayed->path_scope) return true;
  auto n = normalize_scope_path(path);
  auto s = normalize_scope_path(relayed->path_scope->path);
  // The comparison is textual, so a "." or ".." segment could name a place outside the scope while the
  // text still matches it.
  for (size_t start = 0; start <= n.size();) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    auto segment = std::string_view(n).substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  if (n == s) return true;
  // With scope "/a/b" in subtree mode, "/a/b/c" passes but "/a/bc" fails, because the character
  // after the prefix must be a slash; exact mode accepts only equality.
  return relayed->path_scope->subtree && n.size() > s.size() && n.compare(0, s.size(), s) == 0 && n[s.size()] == '/';
}

bool gate_allows_method(const ConnectionAuth& auth, std::string_view method, const MethodSpec* spec) {
  // A scoped session is judged only by its method set: the relayed deny-lists and spec checks
  // below don't apply to it.
  if (const auto* scoped = std::get_if<ScopedAuth>(&auth)) return scoped->methods.count(std::string(method)) > 0;
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  if (!relayed) return true;
  static constexpr std::string_view kDenied[] = {
      "terminal.",       "os.reveal", "remote.add",     "remote.remove", "auth.mint_scoped_token",
      "settings.update", "update.",   "remote_install."};
  for (auto entry : kDenied) {
    auto bare = entry;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    // The bare form blocks the name itself as well as its prefix: "terminal." refuses "terminal"
    // and any "terminal.x".
    if (method == bare || method.starts_with(entry)) return false;
  }
  // Methods that reach beyond what a ticket grants: other volumes and Adapters, the account verifier,
  // plans of other sessions, this Adapter's provenance and its caches.
  static constexpr std::string_view kAlsoDenied[] = {
      "transfer.push_to_peer", "transfer.mkdir_on_peer",  "mesh.set_account_verifier", "plan.resume",
      "plan.discard",          "identity.set_provenance", "identity.clear_provenance", "cache.delete"};
  if (method.starts_with("remote.") || method == "remote") return false;
  for (auto entry : kAlsoDenied)
    if (method == entry) return false;
  // A name with no registry entry passes the gate.
  if (!spec) return true;
  // An owner-only method is always refused to a relayed session unless it also names a permission,
  // which is then checked on the next line.
  if (spec->owner_only && !spec->permission) return false;
  if (spec->permission && !auth_has_permission(auth, *spec->permission)) return false;
  // A method that reaches the whole Adapter is refused only when the session is scoped to a path.
  return !(relayed->path_scope && spec->whole_adapter);
}

}  // namespace corvane
