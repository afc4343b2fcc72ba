// The JSON-RPC API over a real WebSocket to the real binary.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/http_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace ws_api_test {

class WsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AdapterOptions o;
    o.env["CORVANE_LOG"] = "corvane_adapter::ws=debug";
    adapter_ = new AdapterProcess(o);
  }
  static void TearDownTestSuite() {
    delete adapter_;
    adapter_ = nullptr;
  }

  // A master connection with its first message (drives.update) already read.
  std::unique_ptr<WsClient> master(bool tls = false) {
    auto c = std::make_unique<WsClient>(tls ? adapter_->tls_port() : adapter_->port(),
                                        WsClient::Options{.target = "/ws?token=" + adapter_->token(), .tls = tls});
    EXPECT_TRUE(c->connected());
    auto first = c->recv();
    EXPECT_TRUE(first && first->starts_with(R"({"jsonrpc":"2.0","method":"drives.update","params":[)")) << first.value_or("");
    return c;
  }

  static AdapterProcess* adapter_;
};

AdapterProcess* WsApi::adapter_ = nullptr;

TEST_F(WsApi, WireCases) {
  auto c = master();
  struct Case {
    std::string request;
    std::string response;
  };
  for (
      const auto& k : std::vector<Case>{
          {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
          {R"(["2.0",3,"ping"])", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
          {R"( {"method":"ping","id":4,"jsonrpc":"2.0","extra":[1]} )", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":5,"method":"fs.list","params":{"path":5}})",
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params: invalid type: integer `5`, expected a string"}})"},
          {R"({"jsonrpc":"2.0","id":6,"method":"fs.list"})",
           R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params: invalid type: null, expected struct ListDirParams"}})"},
          {R"({"jsonrpc":"2.0","id":8,"method":"Ping"})",
           R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
          {R"({"jsonrpc":"2.0","id":9,"method":"fs.list","params":{"path":"/nonexistent/corvane"}})",
           R"({"jsonrpc":"2.0","id":9,"error":{"code":-32001,"message":"list failed: No such file or directory"}})"},
          {R"({"jsonrpc":"2.0","id":10,"method":"mesh.connect_peer","params":{"peerFingerprint":"sha256:00","peerToken":"x"}})",
           R"({"jsonrpc":"2.0","id":10,"error":{"code":-32001,"message":"that peer isn't currently visible on this Adapter's own LAN"}})"},
          {R"({"jsonrpc":"2.0","id":11,"method":"mesh.connect_peer","params":{}})",
           R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid params: missing field `peerFingerprint`"}})"},
      }) {
    ASSERT_TRUE(c->send_text(k.request));
    EXPECT_EQ(c->recv(), k.response) << k.request;
  }
}

TEST_F(WsApi, MalformedRequestsAreNotAnswered) {
  auto c = master();
  for (const char* bad :
       {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","method":"ping"})",
        R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", R"(["2.0",1])", "not json", ""}) {
    ASSERT_TRUE(c->send_text(bad));
  }
  // A byte frame is dropped too, and the connection stays.
  ASSERT_TRUE(c->send_binary(R"({"jsonrpc":"2.0","id":99,"method":"ping"})"));
  ASSERT_TRUE(c->send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(c->recv(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(WsApi, MintedTokenOpensAScopedConnection) {
  auto c = master();
  ASSERT_TRUE(
      c->send_text(R"({"jsonrpc":"2.0","id":1,"method":"auth.mint_scoped_token","params":{"methods":["fs.list"]}})"));
  auto answer = c->recv();
  ASSERT_TRUE(answer);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *answer, m,
      std::regex(R"re(\{"jsonrpc":"2.0","id":1,"result":\{"expiresAt":(\d+),"token":"([0-9a-f-]{36})"\}\})re")))
      << *answer;
  std::string token = m[2];

  // No drives.update for a scoped connection, and an origin outside the list doesn't matter.
  WsClient scoped(adapter_->port(), {.target = "/ws?token=" + token, .headers = {{"Origin", "https://evil.example"}}});
  ASSERT_TRUE(scoped.connected());
  ASSERT_TRUE(scoped.send_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(scoped.recv(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
  ASSERT_TRUE(
      scoped.send_text(R"({"jsonrpc":"2.0","id":3,"method":"auth.mint_scoped_token","params":{"methods":[]}})"));
  EXPECT_EQ(scoped.recv(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
  ASSERT_TRUE(scoped.send_text(R"({"jsonrpc":"2.0","id":4,"method":"fs.list","params":{"path":"/nonexistent/x"}})"));
  EXPECT_EQ(scoped.recv(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"list failed: No such file or directory"}})");

  // A token minted with no lifetime left never opens /ws.
  ASSERT_TRUE(c->send_text(
      R"({"jsonrpc":"2.0","id":5,"method":"auth.mint_scoped_token","params":{"methods":[],"ttlSeconds":0}})"));
  auto dead = c->recv();
  ASSERT_TRUE(dead && std::regex_search(*dead, m, std::regex(R"re("token":"([0-9a-f-]{36})")re")));
  WsClient expired(adapter_->port(), {.target = "/ws?token=" + std::string(m[1])});
  EXPECT_FALSE(expired.connected());
  EXPECT_EQ(expired.refused_status(), 401);
}

TEST_F(WsApi, AdmissionOverTheSocket) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int refused;  // 0: admitted
  };
  std::string token = adapter_->token();
  for (const auto& k : std::vector<Case>{{"/ws?token=" + token, {}, 0},
                                         {"/ws?token=" + token, {{"Origin", "http://localhost:5173"}}, 0},
                                         {"/ws?token=" + token, {{"Origin", "http://localhost:5173/"}}, 403},
                                         {"/ws?token=wrong", {}, 401},
                                         {"/ws", {}, 401}}) {
    for (bool tls : {false, true}) {
      WsClient c(tls ? adapter_->tls_port() : adapter_->port(), {.target = k.target, .headers = k.headers, .tls = tls});
      EXPECT_EQ(c.connected(), k.refused == 0) << k.target << " tls=" << tls;
      if (k.refused) {
        EXPECT_EQ(c.refused_status(), k.refused) << k.target << " tls=" << tls;
      }
    }
  }
  EXPECT_TRUE(adapter_->wait_for_stdout("WARN corvane_adapter::ws: rejected websocket upgrade: disallowed origin"));
  EXPECT_TRUE(adapter_->wait_for_stdout(
      "WARN corvane_adapter::ws: rejected websocket upgrade: invalid or missing pairing/scoped token"));
  EXPECT_EQ(adapter_->stdout_text().find(token, adapter_->stdout_text().find("adapter starting")), std::string::npos)
      << "the pairing token reached the log";
}

TEST_F(WsApi, TlsConnectionWorks) {
  auto c = master(true);
  ASSERT_TRUE(c->send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(c->recv(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(WsApi, ConnectionLifecycleIsLogged) {
  {
    auto c = master();
    ASSERT_TRUE(c->send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_TRUE(c->recv());
    // A fast request that fails is still worth a warning.
    ASSERT_TRUE(c->send_text(R"({"jsonrpc":"2.0","id":2,"method":"nope"})"));
    EXPECT_TRUE(c->recv());
    c->close();
  }
  EXPECT_TRUE(adapter_->wait_for_stdout("INFO corvane_adapter::ws: connection established"));
  EXPECT_TRUE(adapter_->wait_for_stdout("kind=master"));
  EXPECT_TRUE(adapter_->wait_for_stdout("INFO corvane_adapter::ws: connection closed"));
  EXPECT_TRUE(adapter_->wait_for_stdout("DEBUG corvane_adapter::ws: RPC completed"));
  EXPECT_TRUE(adapter_->wait_for_stdout("WARN corvane_adapter::ws: slow or failed RPC"));
}

TEST(WsLimits, OversizedMessageClosesTheConnection) {
  AdapterProcess a;
  WsClient c(a.port(), {.target = "/ws?token=" + a.token()});
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.recv());
  c.send_text(std::string(17 * 1024 * 1024, 'x'));
  EXPECT_FALSE(c.recv());
  EXPECT_TRUE(c.closed());
  // The service itself is unharmed.
  EXPECT_EQ(http(a.port(), {.target = "/healthz"}).status, 200);
}

// A text of exactly `size` bytes made of empty arrays, the densest a JSON value gets: as a tree of values it would
// take some forty times its length.
std::string dense_array(std::size_t size) {
  std::string text = "[[]";
  while (text.size() + 4 <= size) text += ",[]";
  text.append(size - 1 - text.size(), ' ');
  text += "]";
  return text;
}

// Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) and never goes back to the system,
// so a test of memory use starts the Adapter with a small one and can't see memory returned.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void small_quarantine(AdapterOptions& options) {
  if (!kSanitized) return;
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=4";
}

long peak_kb(const AdapterProcess& a) {
  return proc_kb(a.pid(), "VmHWM:");
}

// Other connections than the owner's may send at most 1 MiB a message, and whatever any connection sends is read
// only up to a number of values in proportion to its length, before any method runs: the Adapter's memory stays
// near what it was, and is given back.
TEST(WsLimits, LargeOrDenseMessagesCostBoundedMemory) {
  AdapterOptions options;
  options.env["CORVANE_LOG"] = "corvane_adapter::ws=debug";
  small_quarantine(options);
  AdapterProcess a(options);
  WsClient owner(a.port(), {.target = "/ws?token=" + a.token()});
  ASSERT_TRUE(owner.connected());
  ASSERT_TRUE(owner.recv());
  ASSERT_TRUE(owner.send_text(
      R"({"jsonrpc":"2.0","id":1,"method":"auth.mint_scoped_token","params":{"methods":[]}})"));
  auto minted = owner.recv();
  std::smatch m;
  ASSERT_TRUE(minted && std::regex_search(*minted, m, std::regex(R"re("token":"([0-9a-f-]{36})")re")));
  const std::string scoped_target = "/ws?token=" + std::string(m[1]);
  const long rss_before = proc_kb(a.pid(), "VmRSS:");
  const long peak_before = peak_kb(a);
  ASSERT_GT(peak_before, 0);

  // Up to the scoped limit: a call the gate refuses by its name is answered without its params being built; a
  // text denser than its length allows is dropped unanswered, as malformed.
  {
    WsClient scoped(a.port(), {.target = scoped_target, .headers = {{"Origin", "https://elsewhere.example"}}});
    ASSERT_TRUE(scoped.connected());
    std::string paths = R"({"jsonrpc":"2.0","id":2,"method":"fs.statBatch","params":{"paths":[")";
    paths += std::string(1024 * 1024 - paths.size() - 4, 'p') + R"("]}})";
    ASSERT_EQ(paths.size(), 1024u * 1024u);
    ASSERT_TRUE(scoped.send_text(paths));
    EXPECT_EQ(scoped.recv(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
    const std::string head = R"({"jsonrpc":"2.0","id":3,"method":"fs.statBatch","params":)";
    ASSERT_TRUE(scoped.send_text(head + dense_array(1024 * 1024 - head.size() - 1) + "}"));
    ASSERT_TRUE(scoped.send_text(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
    EXPECT_EQ(scoped.recv(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})");
  }
  // 16 MiB from a scoped connection, three times: each closes its connection unread ("message too big").
  for (int i = 0; i < 3; ++i) {
    WsClient scoped(a.port(), {.target = scoped_target, .headers = {{"Origin", "https://elsewhere.example"}}});
    ASSERT_TRUE(scoped.connected());
    scoped.send_text(dense_array(16 * 1024 * 1024));
    EXPECT_FALSE(scoped.recv());
    EXPECT_TRUE(scoped.closed());
  }
  // The owner may send 16 MiB, but not 16 MiB of tiny values: dropped unanswered, and the connection goes on.
  for (int i = 0; i < 3; ++i) {
    const std::string head = R"({"jsonrpc":"2.0","id":5,"method":"fs.statBatch","params":)";
    ASSERT_TRUE(owner.send_text(head + dense_array(16 * 1024 * 1024 - head.size() - 1) + "}"));
  }
  ASSERT_TRUE(owner.send_text(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"));
  EXPECT_EQ(owner.recv(30s), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  EXPECT_TRUE(a.wait_for_stdout("too many values for the length of the text"));

  // Reading a 16 MiB message takes a few copies of it; a tree of its values would have taken gigabytes.
  const long peak_growth_mb = (peak_kb(a) - peak_before) / 1024;
  EXPECT_LT(peak_growth_mb, 200) << "peak RSS grew by " << peak_growth_mb << " MiB";
  if (kSanitized) return;
  long rss_growth_mb = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    rss_growth_mb = (proc_kb(a.pid(), "VmRSS:") - rss_before) / 1024;
    if (rss_growth_mb < 48) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(rss_growth_mb, 48) << "memory not given back";
}

// The owner's limit is 16 MiB of payload, that size included: one byte more closes the session with 1009 before the
// payload is read, and the log says why, once for the peer.
TEST(WsMessageLimit, OneByteOverTheOwnersLimitClosesWith1009AndIsLogged) {
  AdapterProcess a;
  WsClient owner(a.port(), {.target = "/ws?token=" + a.token()});
  ASSERT_TRUE(owner.connected());
  ASSERT_TRUE(owner.recv());
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  std::string at_limit = head + std::string(16 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 16u * 1024 * 1024);
  ASSERT_TRUE(owner.send_text(at_limit));
  EXPECT_TRUE(owner.recv(30s)) << "a message of exactly the limit was not read";
  ASSERT_TRUE(owner.send_text(at_limit + " "));
  EXPECT_FALSE(owner.recv(30s));
  EXPECT_EQ(owner.close_code(), 1009);
  EXPECT_TRUE(a.wait_for_stdout(
      "WARN corvane_adapter::ws: message too big: connection closed with 1009 peer=127.0.0.1 kind="));
}

TEST(WsShutdown, OpenSessionsAreToldTheServerIsGoingAway) {
  AdapterProcess a;
  WsClient plain(a.port(), {.target = "/ws?token=" + a.token()});
  WsClient tls(a.tls_port(), {.target = "/ws?token=" + a.token(), .tls = true});
  ASSERT_TRUE(plain.connected());
  ASSERT_TRUE(tls.connected());
  ASSERT_TRUE(plain.recv());
  ASSERT_TRUE(tls.recv());
  a.send_signal(SIGTERM);
  EXPECT_FALSE(plain.recv());
  EXPECT_EQ(plain.close_code(), 1001);
  EXPECT_FALSE(tls.recv());
  EXPECT_EQ(tls.close_code(), 1001);
  auto status = a.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace ws_api_test
}  // namespace corvane::testing
