// The relay tunnel of the real Adapter against the test relay: it waits for a ticket, connects once
// `mesh.connect_relay` delivers one, comes back after the relay drops it, refuses what it cannot verify, and never
// writes a ticket to its log.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"
#include "kit/test_relay.hpp"

namespace corvane::testing {
namespace relay_tunnel_test {

// Unique enough that finding it anywhere in the log means a ticket leaked.
const std::string kSignature = std::string(60, 'f') + "0ddba11" + std::string(61, 'e');

boost::json::object ticket_object(const std::string& session, const std::string& fingerprint,
                                  const std::string& role = "adapter") {
  boost::json::object payload{{"sessionId", session}, {"accountId", 7},   {"adapterFingerprint", fingerprint},
                              {"role", role},         {"purpose", "rpc"}, {"issuedAt", 1},
                              {"expiresAt", 4102444800}};
  return boost::json::object{{"payload", boost::json::serialize(payload)}, {"signature", kSignature}};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto holds = [&] {
    try {
      return done();
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

std::int64_t number_at(const TestRelay& relay, std::initializer_list<std::string> path) {
  auto v = boost::json::parse(relay.state());
  const boost::json::value* at = &v;
  for (const auto& key : path) {
    auto* next = at->is_object() ? at->as_object().if_contains(key) : nullptr;
    if (!next) return 0;
    at = next;
  }
  return at->is_int64() ? at->as_int64() : 0;
}

std::string log_files_text(const AdapterProcess& adapter) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(adapter.data_dir() / "logs", ec)) {
    if (entry.path().filename().string().rfind("adapter.log", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

bool settings_say_connected(RpcClient& client, bool connected) {
  auto answer = client.call("settings.get");
  return answer.ok &&
         answer.text.find(std::string("\"relayConnected\":") + (connected ? "true" : "false")) != std::string::npos;
}

TEST(RelayTunnel, ConnectsOnATicketComesBackAfterADropAndRefusesUnverifiedBridges) {
  TestRelay relay;
  AdapterOptions options;
  options.env["CORVANE_RELAY_URL"] = relay.base_url();
  AdapterProcess adapter(options);
  const std::string fp = adapter.fingerprint();
  EXPECT_NE(adapter.stdout_text().find("Relay tunnel: configured (" + relay.base_url() + ")"), std::string::npos);

  // Before any ticket: the waiting line, and no attempt at all.
  ASSERT_TRUE(adapter.wait_for_stdout("relay: no tunnel ticket yet"));
  auto client_holder = std::make_unique<RpcClient>();
  RpcClient& client = *client_holder;
  std::string why;
  ASSERT_TRUE(client.open(adapter.port(), adapter.token(), why)) << why;
  EXPECT_TRUE(settings_say_connected(client, false));
  EXPECT_FALSE(eventually([&] { return number_at(relay, {"tunnelUpgrades"}) > 0; }, 300ms));

  // The ticket arrives: the tunnel connects with exactly that text.
  const auto ticket = ticket_object("tunnel", fp);
  const std::string ticket_text = boost::json::serialize(ticket);
  ASSERT_TRUE(client.call("mesh.connect_relay", R"({"ticket":)" + ticket_text + "}").ok);
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"openTunnels", fp}) == 1; }));
  EXPECT_TRUE(eventually([&] { return settings_say_connected(client, true); }));
  auto state = boost::json::parse(relay.state());
  EXPECT_EQ(state.at("tunnelTickets").as_array().at(0).as_string(), ticket_text);

  // The relay drops it: reported lost, then connected again.
  relay.control("drop", R"({"fingerprint":")" + fp + R"("})");
  ASSERT_TRUE(adapter.wait_for_stdout("relay: tunnel connection lost, reconnecting"));
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"tunnelOpens"}) == 2; }));
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"openTunnels", fp}) == 1; }));
  EXPECT_TRUE(eventually([&] { return settings_say_connected(client, true); }));

  // Waiting bridges: this build verifies no ticket, so none is dialled, whether the ticket matches or not.
  auto announce = [&](const std::string& session, const boost::json::object& t) {
    boost::json::object body{{"fingerprint", fp}, {"sessionId", session}, {"ticket", boost::json::serialize(t)}};
    relay.control("announce", boost::json::serialize(body));
  };
  announce("s-good", ticket_object("s-good", fp));
  announce("s-client", ticket_object("s-client", fp, "client"));
  ASSERT_TRUE(adapter.wait_for_stdout("relay: ticket in bridge_waiting frame failed verification, refusing to dial"));
  // A frame that is no control frame but carries a ticket: logged by its length only.
  boost::json::object raw{{"fingerprint", fp}, {"raw", "[" + ticket_text + "]"}};
  relay.control("announce", boost::json::serialize(raw));
  ASSERT_TRUE(adapter.wait_for_stdout("relay: malformed control frame, ignoring"));
  EXPECT_EQ(number_at(relay, {"bridges", "s-good", "sockets"}), 0);
  EXPECT_EQ(number_at(relay, {"bridges", "s-client", "sockets"}), 0);
  EXPECT_EQ(number_at(relay, {"openTunnels", fp}), 1);

  // The relay goes away: connect failures are logged without the ticket.
  relay.stop();
  ASSERT_TRUE(adapter.wait_for_stdout("relay: tunnel connect failed"));
  EXPECT_TRUE(eventually([&] { return settings_say_connected(client, false); }));

  client_holder.reset();
  adapter.stop();
  const std::string logs = log_files_text(adapter) + adapter.stdout_text() + adapter.stderr_text();
  EXPECT_NE(logs.find("relay: tunnel connected"), std::string::npos);
  for (const std::string& secret : {kSignature, std::string("0ddba11"), std::string("%7B%22payload")})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// A relay that floods the tunnel with junk: the refusals are counted, not written one by one, the tunnel is dropped
// after a burst and comes back only after its delay, and the log keeps room for what matters: a failed token check
// afterwards is in the log file.
TEST(RelayTunnel, AFloodOfJunkFramesIsCountedAndCutOff) {
  TestRelay relay;
  AdapterOptions options;
  options.env["CORVANE_RELAY_URL"] = relay.base_url();
  AdapterProcess adapter(options);
  const std::string fp = adapter.fingerprint();
  auto client = std::make_unique<RpcClient>();
  std::string why;
  ASSERT_TRUE(client->open(adapter.port(), adapter.token(), why)) << why;
  ASSERT_TRUE(client->call("mesh.connect_relay",
                          R"({"ticket":)" + boost::json::serialize(ticket_object("tunnel", fp)) + "}")
                  .ok);
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"openTunnels", fp}) == 1; }));

  relay.control("flood", R"({"fingerprint":")" + fp + R"(","raw":"junk","count":300000})");
  ASSERT_TRUE(adapter.wait_for_stdout("relay: too many refused control frames, dropping the tunnel", 60s));
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"tunnelCloses"}) >= 1; }, 60s));
  // Back after its delay, and the tunnel works again.
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"tunnelOpens"}) >= 2; }, 60s));
  ASSERT_TRUE(eventually([&] { return number_at(relay, {"openTunnels", fp}) == 1; }, 60s));

  // A failed token check after the flood.
  auto refused = http(adapter.port(), HttpCall{.target = "/file?path=%2Fetc%2Fhostname&token=wrong-token"});
  EXPECT_EQ(refused.status, 401);
  ASSERT_TRUE(adapter.wait_for_stdout("failed token check"));

  client.reset();
  adapter.stop();
  const std::string logs = log_files_text(adapter);
  std::size_t lines = 0, junk = 0;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    if (line.find("malformed control frame") != std::string::npos) ++junk;
  }
  EXPECT_LT(junk, 20u) << logs.substr(0, 4000);
  EXPECT_LT(lines, 500u) << logs.substr(0, 4000);
  EXPECT_NE(logs.find("failed token check"), std::string::npos);
}

TEST(RelayTunnel, StartsOnlyWhenTheRelayUrlIsSetEvenIfEmpty) {
  struct Case {
    std::optional<std::string> url;
    const char* banner;
    const char* after_ticket;  // what the log then says; none: no tunnel runs
  } cases[] = {
      {std::nullopt, "Relay tunnel: not configured (CORVANE_RELAY_URL unset)", nullptr},
      {std::string(""), "Relay tunnel: configured ()", "relay: tunnel connect failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    AdapterOptions options;
    options.env["CORVANE_RELAY_URL"] = c.url;
    AdapterProcess adapter(options);
    EXPECT_NE(adapter.stdout_text().find(c.banner), std::string::npos);
    auto client_holder = std::make_unique<RpcClient>();
    RpcClient& client = *client_holder;
    std::string why;
    ASSERT_TRUE(client.open(adapter.port(), adapter.token(), why)) << why;
    // Storing a ticket answers ok whether a tunnel runs or not.
    const std::string ticket = boost::json::serialize(ticket_object("tunnel", adapter.fingerprint()));
    EXPECT_TRUE(client.call("mesh.connect_relay", R"({"ticket":)" + ticket + "}").ok);
    if (c.after_ticket) {
      // An empty base gives a URL that begins with "/tunnel": dialled, and refused.
      EXPECT_TRUE(adapter.wait_for_stdout(c.after_ticket));
    }
    EXPECT_TRUE(client.call("ping").ok);
    client_holder.reset();
    adapter.stop();
    const std::string out = adapter.stdout_text();
    EXPECT_EQ(out.find("relay: no tunnel ticket yet") != std::string::npos, c.after_ticket != nullptr);
    EXPECT_EQ(out.find(kSignature), std::string::npos);
  }
}

}  // namespace relay_tunnel_test
}  // namespace corvane::testing
