// Pushes between two real Adapters, each in a network namespace of the test's own joined by a virtual cable
// (kit/netns_link.hpp): B is found through A's discovery, then A sends it files and folders directly over TLS pinned
// to B's fingerprint, and pipes a session to it. No relay is configured, so a failed direct way reports both ways.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/netns_link.hpp"
#include "kit/rpc_client.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {
namespace peer_push_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNoRelay = "no relay configured (CORVANE_RELAY_URL unset)";

struct Side {
  std::unique_ptr<AdapterProcess> adapter;
  std::unique_ptr<RpcClient> client = std::make_unique<RpcClient>();

  void start(const NetnsLink& link, int side) {
    InNamespace inside(link.name(side));
    AdapterOptions options;
    options.env["CORVANE_RELAY_URL"] = std::nullopt;
    adapter = std::make_unique<AdapterProcess>(options);
    std::string why;
    RpcClient::Options rpc;
    rpc.keep_notifications = true;
    rpc.read_timeout = 120s;
    if (!client->open(adapter->port(), adapter->token(), why, rpc)) throw std::runtime_error(why);
  }
  // A further master session of this side.
  std::unique_ptr<RpcClient> session(const NetnsLink& link, int side) const {
    InNamespace inside(link.name(side));
    auto extra = std::make_unique<RpcClient>();
    std::string why;
    RpcClient::Options rpc;
    rpc.read_timeout = 60s;
    if (!extra->open(adapter->port(), adapter->token(), why, rpc)) throw std::runtime_error(why);
    return extra;
  }
};

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(text, out);
  return out;
}

// The peer list until it names `fingerprint`, or false when the session's reads ran out.
bool sees(RpcClient& client, const std::string& fingerprint) {
  auto names = [&](const std::string& text) { return text.find(fingerprint) != std::string::npos; };
  for (auto& kept : client.notifications())
    if (kept.find("discovery.update") != std::string::npos && names(kept)) return true;
  for (;;) {
    auto listed = client.call("discovery.list");
    if (listed.ok && names(listed.text)) return true;
    auto next = client.next();
    if (!next) return false;
    if (next->find("discovery.update") != std::string::npos && names(*next)) return true;
  }
}

struct Pair {
  NetnsLink link;
  Side a, b;
  TempDir dir;
  Pair() {
    a.start(link, 0);
    b.start(link, 1);
  }
  std::string dest_url() const {
    return "wss://" + NetnsLink::address(1) + ":" + std::to_string(b.adapter->tls_port()) + "/ws";
  }
  std::string push_params(const fs::path& source, const std::string& dest, std::string url = {},
                          std::string token = {}, std::string fingerprint = {}) const {
    return "{\"sourcePath\":" + json_text(source.string()) + ",\"destUrl\":" + json_text(url.empty() ? dest_url() : url) +
           ",\"destToken\":" + json_text(token.empty() ? b.adapter->token() : token) +
           ",\"destFingerprint\":" + json_text(fingerprint.empty() ? b.adapter->fingerprint() : fingerprint) +
           ",\"destPath\":" + json_text(dest) + "}";
  }
  std::string mkdir_params(const std::string& dest, std::string token = {}, std::string fingerprint = {}) const {
    return "{\"destUrl\":" + json_text(dest_url()) + ",\"destToken\":" + json_text(token.empty() ? b.adapter->token() : token) +
           ",\"destFingerprint\":" + json_text(fingerprint.empty() ? b.adapter->fingerprint() : fingerprint) +
           ",\"destPath\":" + json_text(dest) + "}";
  }
};

std::string error_message(const RpcAnswer& answer) {
  auto v = boost::json::parse(answer.text);
  if (!v.as_object().contains("error")) return "(no error) " + answer.text;
  return std::string(v.at("error").at("message").as_string());
}

boost::json::array transfers(RpcClient& client) {
  auto listed = client.call("transfers.list");
  EXPECT_TRUE(listed.ok) << listed.text;
  if (!listed.ok) return {};
  return boost::json::parse(listed.text).at("result").as_array();
}

TEST(PeerPush, FilesAndFoldersGoDirectlyToAPeerFoundOnTheLan) {
  Pair p;
  ASSERT_TRUE(sees(*p.a.client, p.b.adapter->fingerprint()));
  auto& a = *p.a.client;

  const fs::path big = p.dir / "src/big.bin";
  const std::string bytes = distinct_bytes(100u << 20);
  write_file(big, bytes);
  const fs::path big_dest = p.dir / "dst/new folder/big.bin";
  auto pushed = a.call("transfer.push_to_peer", p.push_params(big, big_dest.string()));
  ASSERT_TRUE(pushed.ok) << pushed.text;
  EXPECT_NE(pushed.text.find("\"result\":{}"), std::string::npos) << pushed.text;
  EXPECT_TRUE(read_file(big_dest) == bytes) << "the pushed file differs from its source";

  // A folder, then files into it whose names need the query's form encoding.
  const fs::path folder = p.dir / "dst/a & b/c d";
  auto made = a.call("transfer.mkdir_on_peer", p.mkdir_params(folder.string()));
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_TRUE(fs::is_directory(folder));
  const std::vector<std::pair<std::string, std::string>> files{
      {"one + one = two.txt", "1+1=2\n"}, {"empty", ""}, {"100%?#&.bin", distinct_bytes(3 << 20)}};
  for (const auto& [name, content] : files) {
    write_file(p.dir / "src/tree" / name, content);
    auto sent = a.call("transfer.push_to_peer", p.push_params(p.dir / "src/tree" / name, (folder / name).string()));
    ASSERT_TRUE(sent.ok) << name << ": " << sent.text;
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    EXPECT_TRUE(read_file(folder / name) == content) << name;
  }

  // A's log of pushes: newest first, each with the peer's fingerprint and base URL and the size.
  auto records = transfers(a);
  ASSERT_EQ(records.size(), files.size() + 1);
  const std::string peer = p.b.adapter->fingerprint() + "@https://" + NetnsLink::address(1) + ":" +
                           std::to_string(p.b.adapter->tls_port());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i].as_object();
    EXPECT_EQ(r.at("kind").as_string(), "pushed");
    EXPECT_EQ(r.at("peer").as_string(), peer);
  }
  EXPECT_EQ(records.back().at("path").as_string(), big.string());
  EXPECT_EQ(records.back().at("bytes").as_int64(), 100 << 20);
  EXPECT_EQ(records.front().at("bytes").as_int64(), 3 << 20);
  // The receiving side's /upload and /mkdir keep no record of their own.
  EXPECT_TRUE(transfers(*p.b.client).empty());

  EXPECT_EQ(p.a.adapter->stdout_text().find(p.b.adapter->token()), std::string::npos);
  EXPECT_EQ(p.a.adapter->stderr_text().find(p.b.adapter->token()), std::string::npos);
}

TEST(PeerPush, AFailedDirectWayReportsBothWaysAndSendsNothing) {
  Pair p;
  auto& a = *p.a.client;
  const fs::path source = p.dir / "src/file.txt";
  write_file(source, "content\n");
  const std::string fb = p.b.adapter->fingerprint();
  std::string upper = fb;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string other = p.a.adapter->fingerprint();
  const std::string secret = "wrong-token-0123456789";
  auto mismatch = [&](const std::string& pinned) {
    return "couldn't reach the peer Adapter directly: peer Adapter's certificate (" + fb +
           ") doesn't match the fingerprint that was pinned for it (" + pinned + ") — refusing to connect";
  };
  struct Case {
    const char* name;
    std::string method;
    std::string params;
    std::string direct;  // tier 1's message; for a missing source only its start (the system's sentence follows)
  };
  const fs::path dest = p.dir / "dst/file.txt";
  const std::string plain_url = "ws://" + NetnsLink::address(1) + ":" + std::to_string(p.b.adapter->port()) + "/ws";
  const std::vector<Case> cases{
      {"another Adapter's fingerprint", "transfer.push_to_peer", p.push_params(source, dest.string(), {}, {}, other),
       mismatch(other)},
      {"the fingerprint in uppercase", "transfer.push_to_peer", p.push_params(source, dest.string(), {}, {}, upper),
       mismatch(upper)},
      {"a wrong token", "transfer.push_to_peer", p.push_params(source, dest.string(), {}, secret),
       "peer Adapter rejected the upload (HTTP 401 Unauthorized)"},
      {"plain ws:// to the LAN", "transfer.push_to_peer", p.push_params(source, dest.string(), plain_url),
       "couldn't reach the peer Adapter directly: plain http carries no pin and is only used to the loopback; " +
           NetnsLink::address(1) + ":" + std::to_string(p.b.adapter->port()) + " needs wss://"},
      {"a source that isn't there", "transfer.push_to_peer", p.push_params(p.dir / "src/missing", dest.string()),
       "couldn't open source"},
      {"mkdir, another fingerprint", "transfer.mkdir_on_peer", p.mkdir_params((p.dir / "dst/d1").string(), {}, other),
       mismatch(other)},
      {"mkdir, a wrong token", "transfer.mkdir_on_peer", p.mkdir_params((p.dir / "dst/d2").string(), secret),
       "peer Adapter rejected the mkdir (HTTP 401 Unauthorized)"},
  };
  for (const auto& c : cases) {
    auto answer = a.call(c.method, c.params);
    ASSERT_TRUE(answer.answered) << c.name << ": " << answer.why;
    EXPECT_NE(answer.text.find("\"code\":-32001"), std::string::npos) << c.name << ": " << answer.text;
    const std::string message = error_message(answer);
    const std::string word = c.method == "transfer.push_to_peer" ? "transfer" : "mkdir";
    const std::string tail = "); relay fallback also failed (" + std::string(kNoRelay) + ")";
    if (c.direct == "couldn't open source") {
      EXPECT_TRUE(message.starts_with("direct " + word + " failed (" + c.direct)) << c.name << ": " << message;
      EXPECT_NE(message.find("); relay fallback also failed ("), std::string::npos) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, "direct " + word + " failed (" + c.direct + tail) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(p.dir / "dst/d1"));
  EXPECT_FALSE(fs::exists(p.dir / "dst/d2"));
  EXPECT_TRUE(transfers(a).empty()) << "failed pushes are not recorded";
  for (const auto& text : {p.a.adapter->stdout_text(), p.a.adapter->stderr_text()}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(p.b.adapter->token()), std::string::npos);
  }
  EXPECT_NE(p.a.adapter->stdout_text().find("peer transfer: direct (tier 1) push failed, falling back to the relay (tier 3)"),
            std::string::npos);
}

TEST(PeerPush, ConnectPeerPipesTheSessionToThePeer) {
  Pair p;
  const std::string fa = p.a.adapter->fingerprint();
  const std::string fb = p.b.adapter->fingerprint();
  ASSERT_TRUE(sees(*p.a.client, fb));
  // B's own peer list names A: an answer from B tells itself apart from one of A's by that.
  ASSERT_TRUE(sees(*p.b.client, fa));
  auto& a = *p.a.client;
  // The call looks B up in A's current list, which a notification seen earlier may no longer stand for.
  bool listed_now = false;
  for (int i = 0; i < 200 && !listed_now; ++i) {
    auto current = a.call("discovery.list");
    listed_now = current.ok && current.text.find(fb) != std::string::npos;
    if (!listed_now) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed_now);

  auto unseen = a.call("mesh.connect_peer", "{\"peerFingerprint\":" + json_text(fa) + ",\"peerToken\":\"x\"}");
  EXPECT_EQ(error_message(unseen), "that peer isn't currently visible on this Adapter's own LAN");
  auto refused = a.call("mesh.connect_peer", "{\"peerFingerprint\":" + json_text(fb) + ",\"peerToken\":\"wrong-secret\"}");
  const std::string where = NetnsLink::address(1) + ":" + std::to_string(p.b.adapter->tls_port());
  EXPECT_TRUE(error_message(refused).starts_with("couldn't reach peer Adapter at " + where + ": ")) << refused.text;
  EXPECT_EQ(refused.text.find("wrong-secret"), std::string::npos) << refused.text;

  auto connected = a.call("mesh.connect_peer", "{\"peerFingerprint\":" + json_text(fb) + ",\"peerToken\":" +
                                                   json_text(p.b.adapter->token()) + "}");
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_NE(connected.text.find("\"result\":{\"connected\":true}"), std::string::npos) << connected.text;

  // From here B answers: a ping, and B's own peer list, which names A.
  auto ping = a.call("ping");
  ASSERT_TRUE(ping.ok) << ping.text;
  auto listed = a.call("discovery.list");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_NE(listed.text.find(fa), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find(fb), std::string::npos) << listed.text;
  EXPECT_EQ(p.a.adapter->stdout_text().find(p.b.adapter->token()), std::string::npos);

  // B going away ends the piped session.
  p.b.client.reset();
  p.b.adapter->stop();
  std::string why;
  for (int i = 0; i < 1000 && a.next(&why);) ++i;
  EXPECT_FALSE(a.is_open()) << why;
}

}  // namespace peer_push_test
}  // namespace corvane::testing
