/*
 * Checks admission of WebSocket upgrade requests. admit_websocket takes the request, the app
 * state, the scoped token registry and the current time. It returns a status: 101 to admit, 401
 * for a missing or unknown token, 403 for a refused Origin. On 101 it also returns the
 * connection's auth. The pairing token yields master auth and is subject to the Origin allow-list.
 * Scoped tokens yield their method set, skip the Origin check and expire by the given time. Dev
 * mode admits any token value but still needs the parameter and still applies the Origin check.
 * query_param, which extracts the token, is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include "test_state.hpp"

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "rpc/ws.hpp"

namespace corvane {
namespace ws_admission_test {

// Two allowed origins; dev_mode switches between strict pairing-token checks and accepting any
// token value.
std::shared_ptr<AppState> make_state(bool dev_mode) {
  auto init = testing::test_state_init();
  init.allowed_origins = {"http://localhost:5173", "https://app.example"};
  init.dev_mode = dev_mode;
  return testing::make_test_state(std::move(init));
}

HttpRequest upgrade(std::string target, std::optional<std::string> origin = std::nullopt) {
  // Builds a bare upgrade request; the Origin header is added only when given, so the cases can
  // test its absence.
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  if (origin) r.headers.emplace_back("Origin", *origin);
  r.remote = "127.0.0.1:5000";
  return r;
}

TEST(WsAdmission, PairingTokenAndOriginRule) {
  auto state = make_state(false);
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    unsigned status;
  };
  // Origins must match an allowed entry exactly, so a trailing slash or an upper-case scheme is
  // refused. The token is percent-decoded (%2D is '-'), may sit at any position in the query, and
  // compares case-sensitively. The parameter name must be exactly "token".
  for (const auto& c : std::vector<Case>{{"/ws?token=ABCD-EFGH", std::nullopt, 101},
                                         {"/ws?token=ABCD-EFGH", "http://localhost:5173", 101},
                                         {"/ws?token=ABCD-EFGH", "http://localhost:5173/", 403},
                                         {"/ws?token=ABCD-EFGH", "HTTP://localhost:5173", 403},
                                         {"/ws?token=ABCD-EFGH", "https://evil.example", 403},
                                         {"/ws?token=ABCD-EFGH", "http://local\x01host", 101},
                                         {"/ws?token=ABCD%2DEFGH", "https://app.example", 101},
                                         {"/ws?x=1&token=ABCD-EFGH", std::nullopt, 101},
                                         {"/ws?token=abcd-efgh", std::nullopt, 401},
                                         {"/ws?token=", std::nullopt, 401},
                                         {"/ws", std::nullopt, 401},
                                         {"/ws?tokenx=ABCD-EFGH", std::nullopt, 401}}) {
    // The time 100 matters only for scoped tokens; pairing-token admission does not depend on it.
    auto a = admit_websocket(upgrade(c.target, c.origin), *state, state->scoped_tokens, 100);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.origin.value_or("<none>");
    EXPECT_EQ(a.auth.has_value(), c.status == 101);
    if (a.auth) {
      EXPECT_TRUE(std::holds_alternative<MasterAuth>(*a.auth));
    }
  }
}

TEST(WsAdmission, DevModeAcceptsAnyTokenButNeedsTheParameter) {
  auto state = make_state(true);
  EXPECT_EQ(admit_websocket(upgrade("/ws?token="), *state, state->scoped_tokens, 0).status, 101u);
  EXPECT_EQ(admit_websocket(upgrade("/ws?token=whatever"), *state, state->scoped_tokens, 0).status, 101u);
  EXPECT_EQ(admit_websocket(upgrade("/ws"), *state, state->scoped_tokens, 0).status, 401u);
  EXPECT_EQ(admit_websocket(upgrade("/ws?token=x", "https://evil.example"), *state, state->scoped_tokens, 0).status, 403u);
}

TEST(WsAdmission, ScopedTokensSkipTheOriginRuleAndExpire) {
  auto state = make_state(false);
  auto minted = mint_scoped_token(state->scoped_tokens, {"ping"}, 10, [] { return std::uint64_t{1000}; });
  // Minted at 1000 with TTL 10, the token expires at 1010. At 1009 it is admitted even with a
  // foreign Origin, and at 1010 it is refused.
  auto a = admit_websocket(upgrade("/ws?token=" + minted.token, "https://evil.example"), *state, state->scoped_tokens, 1009);
  ASSERT_EQ(a.status, 101u);
  ASSERT_TRUE(std::holds_alternative<ScopedAuth>(*a.auth));
  EXPECT_EQ(std::get<ScopedAuth>(*a.auth).methods, (std::set<std::string>{"ping"}));
  EXPECT_EQ(admit_websocket(upgrade("/ws?token=" + minted.token), *state, state->scoped_tokens, 1010).status, 401u);

  // Each admission owns its copy of the method set.
  auto b = admit_websocket(upgrade("/ws?token=" + minted.token), *state, state->scoped_tokens, 1001);
  // Adding to the stored entry after admission leaves b's set at one entry, showing that admission
  // copied the set.
  state->scoped_tokens.lock()->at(minted.token).methods.insert("fs.list");
  EXPECT_EQ(std::get<ScopedAuth>(*b.auth).methods.size(), 1u);
}

TEST(WsAdmission, PairingTokenWinsOverAScopedEntryWithTheSameText) {
  auto state = make_state(false);
  // A scoped entry stored under the pairing token's text is never consulted, because the pairing
  // match is checked first.
  state->scoped_tokens.lock()->emplace("ABCD-EFGH", ScopedTokenEntry{{"ping"}, 5000});
  auto a = admit_websocket(upgrade("/ws?token=ABCD-EFGH"), *state, state->scoped_tokens, 100);
  ASSERT_TRUE(a.auth);
  EXPECT_TRUE(std::holds_alternative<MasterAuth>(*a.auth));
}

TEST(QueryParam, FormDecoding) {
  // Values are form-decoded: '+' and %20 both become spaces. A bare name yields an empty value,
  // malformed escapes are kept as written, and the key is decoded before comparison. An empty
  // query yields no value, and the first of repeated keys wins.
  EXPECT_EQ(query_param("a=1&token=x%20y+z", "token"), "x y z");
  EXPECT_EQ(query_param("token", "token"), "");
  EXPECT_EQ(query_param("token=%zz%4", "token"), "%zz%4");
  EXPECT_EQ(query_param("t%6Fken=v", "token"), "v");
  EXPECT_EQ(query_param("", "token"), std::nullopt);
  EXPECT_EQ(query_param("token=first&token=second", "token"), "first");
}

}  // namespace ws_admission_test
}  // namespace corvane
