/*
 * Checks the permission gate that decides which RPC methods a connection may call, which paths
 * fall inside a session's path scope, how scope paths are normalized, and which named permissions
 * each kind of connection holds. The local gate_allows_method looks the method up in a registry
 * built from a test state and hands the gate that entry's spec. The gate therefore judges a method
 * with the same data the dispatcher would use. Three kinds of auth are compared: master, scoped
 * token with an explicit method set, and relayed sessions carrying a permission map and an
 * optional path scope.
 */
#include <gtest/gtest.h>

#include "app/methods.hpp"
#include "rpc/ws.hpp"
#include "test_state.hpp"

namespace corvane {
namespace permission_gate_test {

// The gate as the dispatcher applies it: with what the method's entry in the service's registry asks.
bool gate_allows_method(const ConnectionAuth& auth, std::string_view method) {
  // Built once on the first call and reused by every later call and test, so the registry is not
  // rebuilt for each check.
  static const auto registry = build_method_registry(testing::make_test_state());
  const auto* entry = registry->find(method);
  // A method missing from the registry reaches the gate with a null spec instead of failing the
  // look-up.
  return corvane::gate_allows_method(auth, method, entry ? &entry->spec : nullptr);
}

// Without a scope argument the relayed session is unscoped, and path_in_scope then accepts any
// path (checked further down).
ConnectionAuth relayed(std::map<std::string, bool> permissions, std::optional<PathScope> scope = std::nullopt) {
  return RelayedAuth{std::move(permissions), std::move(scope)};
}

TEST(PermissionGate, ScopedTokensAllowOnlyTheirMethods) {
  // A scoped token admits exactly the names it lists and matches them case-sensitively, so
  // "FS.list" is refused; even ping is refused unless listed, and an empty set admits nothing.
  ConnectionAuth scoped = ScopedAuth{{"fs.list"}};
  EXPECT_TRUE(gate_allows_method(scoped, "fs.list"));
  EXPECT_FALSE(gate_allows_method(scoped, "ping"));
  EXPECT_FALSE(gate_allows_method(scoped, "FS.list"));
  EXPECT_FALSE(gate_allows_method(ScopedAuth{}, "ping"));
  EXPECT_TRUE(gate_allows_method(MasterAuth{}, "update.apply"));
}

TEST(PermissionGate, RelayedDenyListAndPermissions) {
  // Granting all three permissions does not lift the deny table: "updates" passes while "update"
  // and "update.check" are refused, so refusal is not a plain string-prefix test.
  auto all = relayed({{"index", true}, {"browse", true}, {"view", true}});
  struct Case {
    const char* method;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"update", false},
                                         {"update.check", false},
                                         {"update.apply", false},
                                         {"updates", true},
                                         {"terminal", false},
                                         {"terminal.open", false},
                                         {"os.reveal", false},
                                         {"os.revealAll", false},
                                         {"remote.add", false},
                                         {"remote.remove", false},
                                         {"remote.detect_adapter", false},
                                         {"remote.test", false},
                                         {"transfer.push_to_peer", false},
                                         {"transfer.mkdir_on_peer", false},
                                         {"mesh.set_account_verifier", false},
                                         {"plan.resume", false},
                                         {"plan.discard", false},
                                         {"plan.pending", false},
                                         {"identity.set_provenance", false},
                                         {"identity.clear_provenance", false},
                                         {"cache.delete", false},
                                         {"transfers.list", false},
                                         {"auth.mint_scoped_token", false},
                                         {"settings.update", false},
                                         {"settings.get", false},
                                         {"remote_install", false},
                                         {"ping", true},
                                         {"fs.list", true},
                                         {"git.status", true}}) {
    EXPECT_EQ(gate_allows_method(all, c.method), c.allowed) << c.method;
  }
  // With no permissions, data methods are refused. A permission present but set to false counts
  // the same as absent, while ping still passes.
  auto none = relayed({});
  EXPECT_FALSE(gate_allows_method(none, "fs.list"));
  EXPECT_FALSE(gate_allows_method(none, "mesh.connect_peer"));
  EXPECT_FALSE(gate_allows_method(relayed({{"browse", false}}), "drives.list"));
  EXPECT_TRUE(gate_allows_method(none, "ping"));
  EXPECT_TRUE(gate_allows_method(none, "execution.dispatch")) << "checked per operation, later";
}

TEST(PermissionGate, PathScopedSessionsCannotListVolumes) {
  // Holding browse is not enough once a path scope is set: methods that list volumes or sources
  // beyond the path are refused, while fs.list still passes.
  auto scoped = relayed({{"browse", true}}, PathScope{"/home/a", true});
  for (const char* m : {"drives.list", "discovery.list", "cache.list", "execution.dispatch"})
    EXPECT_FALSE(gate_allows_method(scoped, m)) << m;
  EXPECT_TRUE(gate_allows_method(scoped, "fs.list"));
}

TEST(PermissionGate, PathScopeSubtreeAndExact) {
  // The exact scope is written with a trailing slash yet still matches "/home/a", so both scopes
  // are compared after normalization.
  auto subtree = relayed({}, PathScope{"/home/a", true});
  auto exact = relayed({}, PathScope{"/home/a/", false});
  struct Case {
    const char* path;
    bool in_subtree;
    bool in_exact;
  };
  // Backslash counts as a separator, "/home/ab" is outside "/home/a" because the match stops at a
  // segment boundary, case matters, and any "." or ".." segment is refused outright. Names merely
  // starting with dots, such as "..b" or ".hidden", are ordinary children.
  for (const auto& c : std::vector<Case>{{"/home/a", true, true},
                                         {"/home/a/", true, true},
                                         {"/home/a/b", true, false},
                                         {"/home/a\\b", true, false},
                                         {"/home/ab", false, false},
                                         {"/home", false, false},
                                         {"/HOME/a", false, false},
                                         {"/home/a/../b", false, false},
                                         {"/home/a/..", false, false},
                                         {"/home/a\\..\\b", false, false},
                                         {"/home/a/./b", false, false},
                                         {"/home/a/.", false, false},
                                         {"/home/a/..b", true, false},
                                         {"/home/a/.hidden", true, false}}) {
    EXPECT_EQ(path_in_scope(subtree, c.path), c.in_subtree) << c.path;
    EXPECT_EQ(path_in_scope(exact, c.path), c.in_exact) << c.path;
  }
  EXPECT_TRUE(path_in_scope(MasterAuth{}, "/anything"));
  EXPECT_TRUE(path_in_scope(relayed({}), "/anything"));
}

TEST(PermissionGate, NormalizeScopePath) {
  // Backslashes become forward slashes and trailing slashes are dropped, so "/" normalizes to the
  // empty string.
  EXPECT_EQ(normalize_scope_path("C:\\a\\"), "C:/a");
  EXPECT_EQ(normalize_scope_path("/"), "");
  EXPECT_EQ(normalize_scope_path("/a//"), "/a");
}

TEST(PermissionGate, PermissionOfRelayedSessions) {
  // Master and scoped connections hold every named permission; a relayed session holds only those
  // it was granted as true.
  EXPECT_TRUE(auth_has_permission(MasterAuth{}, "executeDelete"));
  EXPECT_TRUE(auth_has_permission(ScopedAuth{}, "executeDelete"));
  EXPECT_FALSE(auth_has_permission(relayed({{"executeMove", true}}), "executeDelete"));
  EXPECT_TRUE(auth_has_permission(relayed({{"executeMove", true}}), "executeMove"));
}

}  // namespace permission_gate_test
}  // namespace corvane
