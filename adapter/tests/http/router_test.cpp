/*
 * Runs requests through handle() end to end: each test builds a plain HttpRequest, passes it
 * through the app's route table and a CorsLayer, and checks the status, headers and body that come
 * back. The fixture builds a test AppState under a temporary HOME and then registers the same
 * routes the app does, so the method and path outcomes match the real table. The CORS checks cover
 * preflights, the origin echo on ordinary answers, refusal of origins that do not match, and the
 * standalone header-value check.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "test_state.hpp"

#include "app/app_state.hpp"
#include "env_guard.hpp"
#include "core/identity.hpp"
#include "transfers/file_routes.hpp"
#include "temp_dir.hpp"
#include "app/ws_route.hpp"

namespace corvane {
namespace router_test {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is changed before make_test_state runs, so the state it builds sees the
    // temporary directory as HOME, not whatever the calling shell had set.
    env_.set("HOME", tmp_.path().string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("CORVANE_PROFILE");
    auto init = testing::test_state_init();
    // The list mixes usable origins with one entry holding a control byte;
    // OriginsOutsideTheListGetNoAllowOrigin expects that entry never to be echoed even though it
    // is listed.
    init.allowed_origins = {"http://localhost:5173", "http://bad\x01origin", "https://app.example"};
    state_ = testing::make_test_state(std::move(init));
    // cors_ is declared after state_, so it is destroyed before the state whose origin list it was
    // built from.
    cors_ = std::make_unique<CorsLayer>(state_->allowed_origins);
    // The app's table, registered as the start-up sequence does.
    routes_.add("/healthz", "GET", healthz);
    routes_.add_blocking("/identity", "GET", identity_handler(state_->identity));
    routes_.add("/terminal", "GET", not_yet_available);
    add_file_routes(routes_, state_);
    add_ws_route(routes_, state_);
  }

  // Headers default to none, so a call without Origin or Access-Control-Request-Method is not a
  // CORS request; an OPTIONS sent that way is answered 405, as /healthz shows in
  // StatusByMethodAndPath.
  HttpResponse call(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    return handle(req, routes_, *cors_);
  }

  // Members are destroyed in reverse order, so routes_, cors_ and state_ go first and the
  // temporary directory outlives everything built inside it.
  testing::TempDir tmp_;
  testing::EnvGuard env_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CorsLayer> cors_;
  RouteTable routes_;
};

TEST_F(RouterTest, StatusByMethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // HEAD is served wherever GET is, and the query string is ignored for matching. Matching is
  // exact and case-sensitive, so a trailing slash or upper case gives 404. A known path with an
  // unsupported method gives 405, and an unknown path gives 404 whatever the method.
  for (const auto& c : std::vector<Case>{{"GET", "/healthz", 200},
                                         {"HEAD", "/healthz", 200},
                                         {"GET", "/healthz?token=x", 200},
                                         {"GET", "/identity", 200},
                                         {"POST", "/healthz", 405},
                                         {"PUT", "/file", 405},
                                         {"GET", "/upload", 405},
                                         {"HEAD", "/upload", 405},
                                         {"GET", "/mkdir", 405},
                                         {"DELETE", "/ws", 405},
                                         {"OPTIONS", "/healthz", 405},
                                         {"GET", "/pair?token=ABCD-EFGH", 404},
                                         {"GET", "/", 404},
                                         {"GET", "/healthz/", 404},
                                         {"GET", "/HEALTHZ", 404},
                                         {"PUT", "/nowhere", 404}}) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Only 404 answers must be empty; 405 bodies are not checked here.
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(RouterTest, HealthzAnswersOk) {
  auto r = call("GET", "/healthz");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, PreflightFromAllowedOrigin) {
  // With both Origin and Access-Control-Request-Method present, OPTIONS is treated as a preflight
  // and answered 200 with an empty body, unlike the bare OPTIONS in StatusByMethodAndPath.
  auto r = call("OPTIONS", "/upload", {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The allowed methods read "GET,PUT" even though GET /upload answers 405. Credentials, allowed
  // headers and max age are all left unset.
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,PUT");
  EXPECT_EQ(r.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_FALSE(r.header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(r.header("Access-Control-Allow-Headers"));
  EXPECT_FALSE(r.header("Access-Control-Max-Age"));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(RouterTest, PreflightOnUnknownPathIsStillAPreflight) {
  // A preflight is answered whether or not the path exists: /nowhere gives 404 to GET but 200
  // here.
  auto r = call("OPTIONS", "/nowhere", {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.example");
}

TEST_F(RouterTest, OriginsOutsideTheListGetNoAllowOrigin) {
  for (const char* origin :
       {"http://evil.example", "http://localhost:5174", "HTTP://LOCALHOST:5173", "http://bad\x01origin", "null"}) {
    auto pre = call("OPTIONS", "/file", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_FALSE(pre.header("Access-Control-Allow-Origin")) << origin;
    EXPECT_TRUE(pre.header("Vary"));
    auto get = call("GET", "/healthz", {{"Origin", origin}});
    EXPECT_FALSE(get.header("Access-Control-Allow-Origin")) << origin;
  }
}

TEST_F(RouterTest, EveryAnswerCarriesVaryAndAllowedOriginEcho) {
  // Vary and the origin echo appear on 404 and 405 answers too, so caches keep per-origin copies
  // apart. Allow-Methods appears only on a preflight.
  for (const char* target : {"/healthz", "/identity", "/nowhere", "/upload"}) {
    auto r = call("GET", target, {{"Origin", "https://app.example"}});
    EXPECT_EQ(r.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers") << target;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.example") << target;
    EXPECT_FALSE(r.header("Access-Control-Allow-Methods")) << "only a preflight lists methods";
  }
}

TEST_F(RouterTest, IdentityWithoutProvenance) {
  auto r = call("GET", "/identity");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The body is searched by substring, so key order and any other fields do not matter.
  std::string raw = r.body;
  EXPECT_NE(raw.find("\"fingerprint\":\"" + state_->identity.fingerprint + "\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"identityPubRaw\":\"04"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"provenance\":null"), std::string::npos) << raw;
}

TEST(CorsLayer, HeaderValueValidity) {
  // A tab passes, while newline and DEL (0x7f) are refused.
  EXPECT_TRUE(is_valid_header_value("http://a:1"));
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

}  // namespace router_test
}  // namespace corvane
