// Relay sessions end to end: the real Adapter, its tunnel to the test relay, and on the other side of each bridge an
// independent client half (kit/relay_peer.mjs, WebCrypto) that checks the Adapter's identity and speaks sealed
// frames. JSON-RPC with the owner's rights and with relayed rights held to a place, the ticket's expiry, transfers of
// a large file and of a folder, the longest message, and a relay that misbehaves. No ticket ever reaches the log.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/path_scope_tree.hpp"
#include "kit/relay_peer.hpp"
#include "kit/relay_test_keys.hpp"
#include "kit/rpc_client.hpp"
#include "kit/test_relay.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {
namespace relay_e2e_test {

namespace json = boost::json;
namespace fs = std::filesystem;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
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
  auto v = json::parse(relay.state());
  const json::value* at = &v;
  for (const auto& key : path) {
    auto* next = at->is_object() ? at->as_object().if_contains(key) : nullptr;
    if (!next) return 0;
    at = next;
  }
  return at->is_int64() ? at->as_int64() : 0;
}

std::string sha256_of_file(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

void write_random_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t written = 0; written < size;) {
    for (auto& w : block) w = gen();
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// What a JSON-RPC answer came to, in the form the path-scope cases use: "ok" or "code message".
std::string outcome(const std::string& answer) {
  auto v = json::parse(answer).as_object();
  if (auto* e = v.if_contains("error"))
    return std::to_string(e->as_object().at("code").as_int64()) + " " +
           std::string(e->as_object().at("message").as_string());
  return "ok";
}

const std::string kNotFound = "-32601 Method not found";

// The transfer was acknowledged as done.
bool acked(const json::object& sent) {
  const auto* ack = sent.if_contains("ack");
  return ack && ack->is_object() && ack->as_object().at("ok").as_bool();
}

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_TEST_KEYS
    GTEST_SKIP() << "needs a build that trusts the tests' relay-ticket key (-DCORVANE_TEST_KEYS=ON)";
#endif
  }

  void TearDown() override {
    if (!adapter_) return;
    local_.reset();
    adapter_->stop();
    std::string logs = adapter_->stdout_text() + adapter_->stderr_text();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(adapter_->data_dir() / "logs", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      logs += text.str();
    }
    // Neither a whole ticket (its signature, its payload's text, its encoded form in a URL) nor a part of one.
    for (const auto& signature : signatures_) {
      EXPECT_EQ(logs.find(signature), std::string::npos) << "a ticket's signature reached the log";
      EXPECT_EQ(logs.find(signature.substr(0, 32)), std::string::npos) << "part of a ticket's signature";
    }
    for (const char* piece : {"adapterFingerprint", "%7B%22payload", "\"payload\"", "isAdapterOwner"})
      EXPECT_EQ(logs.find(piece), std::string::npos) << piece;
  }

  // The relay, the Adapter with its relay URL, the owner's local session, and (unless the relay never answers) the
  // tunnel up.
  void start(std::vector<std::string> switches = {}, bool wait_tunnel = true) {
    relay_ = std::make_unique<TestRelay>(std::move(switches));
    AdapterOptions options;
    options.env["CORVANE_RELAY_URL"] = relay_->base_url();
    adapter_ = std::make_unique<AdapterProcess>(options);
    fp_ = adapter_->fingerprint();
    local_ = std::make_unique<RpcClient>();
    std::string why;
    ASSERT_TRUE(local_->open(adapter_->port(), adapter_->token(), why)) << why;
    const auto tunnel = ticket("tunnel", "adapter", "rpc", now_secs() + 3600, {});
    ASSERT_TRUE(local_->call("mesh.connect_relay", R"({"ticket":)" + json::serialize(tunnel) + "}").ok);
    if (wait_tunnel) {
      ASSERT_TRUE(eventually([&] { return number_at(*relay_, {"openTunnels", fp_}) == 1; }));
    }
  }

  // A ticket signed with the tests' key. `extra` members go into the payload after the required ones.
  json::object ticket(const std::string& session, const std::string& role, const std::string& purpose,
                      std::uint64_t expires, const json::object& extra) {
    json::object payload{{"sessionId", session}, {"accountId", 7},     {"adapterFingerprint", fp_}, {"role", role},
                         {"purpose", purpose},   {"issuedAt", 1},      {"expiresAt", expires}};
    for (const auto& [k, v] : extra) payload[k] = v;
    const std::string text = json::serialize(payload);
    std::string signature = ed25519_sign_hex(kTestRelayTicketSeedHex, text);
    signatures_.push_back(signature);
    return json::object{{"payload", text}, {"signature", signature}};
  }

  // Announces a bridge to the Adapter with a matching adapter-role ticket.
  void announce(const std::string& session, const std::string& purpose) {
    json::object body{{"fingerprint", fp_},
                      {"sessionId", session},
                      {"ticket", json::serialize(ticket(session, "adapter", purpose, now_secs() + 3600, {}))}};
    relay_->control("announce", json::serialize(body));
  }

  // The peer joins a new bridge with a client ticket carrying `extra`; the relay announces it; the answer to the
  // peer's connect comes back.
  json::object open_session(RelayPeer& peer, const std::string& purpose, const json::object& extra,
                            std::uint64_t expires = 0) {
    const std::string session = "e2e-" + std::to_string(++sessions_);
    const auto client = ticket(session, "client", purpose, expires ? expires : now_secs() + 3600, extra);
    json::object connect{{"cmd", "connect"},
                         {"url", relay_->base_url() + "/bridge/" + session + "?ticket=party"},
                         {"sessionId", session},
                         {"fingerprint", fp_},
                         {"ticket", client}};
    peer.post(json::serialize(connect));
    announce(session, purpose);
    auto answer = peer.reply("connect");
    if (!answer) return json::object{{"ok", false}, {"error", "no answer"}};
    return json::parse(*answer).as_object();
  }

  // One JSON-RPC call through the peer's session: the answer's text, none when none came.
  std::optional<std::string> call(RelayPeer& peer, const std::string& method, const json::object& params = {}) {
    const long id = ++ids_;
    json::object request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.empty()) request["params"] = params;
    auto sent = peer.command("send", json::serialize(json::object{{"cmd", "send"}, {"text", json::serialize(request)}}));
    if (!sent || sent->find("\"ok\":true") == std::string::npos) return std::nullopt;
    return answer(peer, id);
  }

  std::optional<std::string> answer(RelayPeer& peer, long id, std::chrono::milliseconds limit = 30s) {
    auto line = peer.event(R"(\"id\":)" + std::to_string(id) + ",", limit);
    if (!line) return std::nullopt;
    return std::string(json::parse(*line).as_object().at("text").as_string());
  }

  json::object transfer(RelayPeer& peer, const std::string& op, const std::string& path,
                        const std::optional<fs::path>& file = std::nullopt) {
    json::object c{{"cmd", "transfer"}, {"op", op}, {"path", path}};
    if (file) c["file"] = file->string();
    auto answer = peer.command("transfer", json::serialize(c), 120s);
    if (!answer) return json::object{{"ok", false}, {"error", "no answer"}};
    return json::parse(*answer).as_object();
  }

  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<AdapterProcess> adapter_;
  std::unique_ptr<RpcClient> local_;
  std::string fp_;
  std::vector<std::string> signatures_;
  int sessions_ = 0;
  long ids_ = 0;
};

TEST_F(RelayE2E, OwnerSessionsAnswerListAndNotifyForEitherSessionPurpose) {
  start();
  if (HasFatalFailure()) return;
  TempDir dir;
  write_file(dir / "hello.txt", "hello");
  for (const char* purpose : {"rpc", "state"}) {
    SCOPED_TRACE(purpose);
    RelayPeer peer;
    auto opened = open_session(peer, purpose, {{"isAdapterOwner", true}});
    ASSERT_TRUE(opened.at("ok").as_bool()) << json::serialize(opened);
    // The owner's greeting, as a local owner session gets it.
    EXPECT_TRUE(peer.event("drives.update"));

    auto pong = call(peer, "ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ(outcome(*pong), "ok") << *pong;
    auto listing = call(peer, "fs.list", {{"path", dir.path().string()}});
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find((dir.path() / "hello.txt").string()), std::string::npos) << *listing;
    // A scan answers at once and reports through notifications, which come sealed like the answers.
    auto scan = call(peer, "index.scan", {{"root", dir.path().string()}});
    ASSERT_TRUE(scan);
    EXPECT_EQ(outcome(*scan), "ok") << *scan;
    EXPECT_TRUE(peer.event(R"(\"method\":\"index.)"));
    // An owner's session may do what only the owner may.
    auto settings = call(peer, "settings.get");
    ASSERT_TRUE(settings);
    EXPECT_EQ(outcome(*settings), "ok");
    EXPECT_TRUE(peer.command("close", R"({"cmd":"close"})"));
    EXPECT_TRUE(peer.event("\"event\":\"closed\""));
  }
  EXPECT_TRUE(adapter_->wait_for_stdout("relay session: handshake complete, bridging to handle_session"));
  EXPECT_TRUE(adapter_->wait_for_stdout("relay session: ended"));
}

TEST_F(RelayE2E, RelayedRightsHoldTheGateAndThePathScope) {
  start();
  if (HasFatalFailure()) return;
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  path_scope_cases::build_tree(root, fp_);
  const json::object rights{{"browse", true}, {"view", true}, {"index", true}, {"executeMove", true}};

  RelayPeer subtree, exact, unscoped, bare;
  ASSERT_TRUE(open_session(subtree, "rpc",
                           {{"permissions", rights},
                            {"pathScope", json::object{{"path", root + "/scope"}, {"mode", "subtree"}}}})
                  .at("ok")
                  .as_bool());
  ASSERT_TRUE(open_session(exact, "rpc",
                           {{"permissions", rights},
                            {"pathScope", json::object{{"path", root + "/scope"}, {"mode", "exact"}}}})
                  .at("ok")
                  .as_bool());
  ASSERT_TRUE(open_session(unscoped, "rpc", {{"permissions", rights}}).at("ok").as_bool());
  ASSERT_TRUE(open_session(bare, "rpc", {}).at("ok").as_bool());

  // The local product's path-scope cases, every path-bearing method, through the relay.
  for (const auto& m : path_scope_cases::path_methods()) {
    for (const auto& c : path_scope_cases::dispatch_cases(root)) {
      const auto params = path_scope_cases::params_for(m, c.path);
      auto in_subtree = call(subtree, m.name, params);
      ASSERT_TRUE(in_subtree) << m.name << " " << c.path;
      EXPECT_EQ(outcome(*in_subtree), c.subtree ? m.allowed_answer : kNotFound) << m.name << " subtree " << c.path;
      auto in_exact = call(exact, m.name, params);
      ASSERT_TRUE(in_exact) << m.name << " " << c.path;
      EXPECT_EQ(outcome(*in_exact), c.exact ? m.allowed_answer : kNotFound) << m.name << " exact " << c.path;
      auto anywhere = call(unscoped, m.name, params);
      ASSERT_TRUE(anywhere) << m.name << " " << c.path;
      EXPECT_NE(outcome(*anywhere), kNotFound) << m.name << " unscoped " << c.path;
      // No permissions at all: every gated method is refused.
      auto nothing = call(bare, m.name, params);
      ASSERT_TRUE(nothing) << m.name << " " << c.path;
      EXPECT_EQ(outcome(*nothing), kNotFound) << m.name << " without permissions " << c.path;
    }
  }

  // What no relayed session may call, whatever its permissions; and what every one may.
  struct Case {
    const char* method;
    json::object params;
    bool relayed;  // a relayed session with every permission may call it
  };
  const std::vector<Case> cases = {
      {"settings.update", {{"verboseLogging", true}}, false},
      {"plan.resume", {{"planId", "p"}}, false},
      {"plan.discard", {{"planId", "p"}}, false},
      {"mesh.connect_relay", {{"ticket", json::object{{"payload", "{}"}, {"signature", "00"}}}}, false},
      {"ping", {}, true},
  };
  for (const auto& c : cases) {
    for (RelayPeer* peer : {&subtree, &unscoped}) {
      auto answer = call(*peer, c.method, c.params);
      ASSERT_TRUE(answer) << c.method;
      EXPECT_EQ(outcome(*answer) == kNotFound, !c.relayed) << c.method << ": " << *answer;
    }
  }
  // The relayed calls left the owner's session alone.
  EXPECT_TRUE(local_->call("ping").ok);
}

TEST_F(RelayE2E, TheTicketsExpiryEndsTheSession) {
  start();
  if (HasFatalFailure()) return;
  RelayPeer peer;
  ASSERT_TRUE(open_session(peer, "rpc", {{"isAdapterOwner", true}}, now_secs() + 4).at("ok").as_bool());
  auto pong = call(peer, "ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(outcome(*pong), "ok");
  // Nothing else ends it: the peer stays, sends nothing more, and the bridge closes under it.
  EXPECT_TRUE(peer.event("\"event\":\"closed\"", 30s));
  EXPECT_TRUE(adapter_->wait_for_stdout("relay session: ticket expired, tearing down"));
  EXPECT_TRUE(local_->call("ping").ok);
}

TEST_F(RelayE2E, AMessageAtTheLimitPassesAndOneBeyondItEndsTheSession) {
  start();
  if (HasFatalFailure()) return;
  RelayPeer peer;
  ASSERT_TRUE(open_session(peer, "rpc", {{"isAdapterOwner", true}}).at("ok").as_bool());
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  auto padded_ping = [&](long id, std::size_t size) {
    json::object c{{"cmd", "send"},
                   {"text", R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"},
                   {"padTo", size}};
    return peer.command("send", json::serialize(c));
  };
  // The longest message an owner's session may send, sealed: 24 bytes longer than the limit.
  ASSERT_TRUE(padded_ping(900001, kLimit));
  auto at_limit = answer(peer, 900001, 60s);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(outcome(*at_limit), "ok");
  auto after = call(peer, "ping");
  ASSERT_TRUE(after);
  // One byte more ends the session; the Adapter goes on.
  ASSERT_TRUE(padded_ping(900002, kLimit + 1));
  EXPECT_TRUE(peer.event("\"event\":\"closed\"", 60s));
  EXPECT_FALSE(answer(peer, 900002, 1s));
  EXPECT_TRUE(local_->call("ping").ok);
}

TEST_F(RelayE2E, TransfersAFileAndAFolderFromAnIndependentClient) {
  start();
  if (HasFatalFailure()) return;
  TempDir src_dir, dst_dir;
  const std::string dst = fs::canonical(dst_dir.path()).string();
  const json::object rights{{"permissions", json::object{{"executeMove", true}}},
                            {"pathScope", json::object{{"path", dst}, {"mode", "subtree"}}}};

  // 100 MiB into a folder that does not exist yet.
  const fs::path big = src_dir / "big.bin";
  write_random_file(big, 100u * 1024 * 1024, 1);
  {
    RelayPeer peer;
    ASSERT_TRUE(open_session(peer, "transfer", rights).at("ok").as_bool());
    auto sent = transfer(peer, "write", dst + "/in/deep/big.bin", big);
    EXPECT_TRUE(sent.at("ok").as_bool()) << json::serialize(sent);
    EXPECT_TRUE(acked(sent)) << json::serialize(sent);
    ASSERT_TRUE(sent.if_contains("bytes")) << json::serialize(sent);
    EXPECT_EQ(sent.at("bytes").as_int64(), 100 * 1024 * 1024);
  }
  EXPECT_EQ(sha256_of_file(dst + "/in/deep/big.bin"), sha256_of_file(big));

  // A folder: one session per folder (made first) and per file, as a sender walks it.
  const fs::path tree = src_dir / "tree";
  fs::create_directories(tree / "a/b");
  fs::create_directories(tree / "empty");
  write_random_file(tree / "one.bin", 300000, 2);
  write_random_file(tree / "a/two.bin", 262144, 3);
  write_random_file(tree / "a/b/three.bin", 1, 4);
  write_file(tree / "a/b/zero.txt", "");
  std::vector<fs::path> dirs, files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) (e.is_directory() ? dirs : files).push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  auto dest_of = [&](const fs::path& p) { return dst + "/tree/" + fs::relative(p, tree).string(); };
  {
    RelayPeer peer;
    ASSERT_TRUE(open_session(peer, "transfer", rights).at("ok").as_bool());
    auto made = transfer(peer, "mkdir", dst + "/tree");
    EXPECT_TRUE(acked(made)) << json::serialize(made);
  }
  for (const auto& d : dirs) {
    RelayPeer peer;
    ASSERT_TRUE(open_session(peer, "transfer", rights).at("ok").as_bool());
    auto made = transfer(peer, "mkdir", dest_of(d));
    EXPECT_TRUE(acked(made)) << d << json::serialize(made);
  }
  for (const auto& f : files) {
    RelayPeer peer;
    ASSERT_TRUE(open_session(peer, "transfer", rights).at("ok").as_bool());
    auto sent = transfer(peer, "write", dest_of(f), f);
    EXPECT_TRUE(acked(sent)) << f << json::serialize(sent);
  }
  std::map<std::string, std::string> want, got;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    want[fs::relative(e.path(), tree).string()] = e.is_directory() ? "dir" : sha256_of_file(e.path());
  for (const auto& e : fs::recursive_directory_iterator(dst + "/tree"))
    got[fs::relative(e.path(), dst + "/tree").string()] = e.is_directory() ? "dir" : sha256_of_file(e.path());
  EXPECT_EQ(got, want);

  // Each file written has its `received` record; folders have none.
  auto listed = local_->call("transfers.list");
  ASSERT_TRUE(listed.ok) << listed.text;
  std::map<std::string, std::int64_t> received;
  const auto listed_value = json::parse(listed.text);
  for (const auto& r : listed_value.at("result").as_array()) {
    const auto& o = r.as_object();
    if (o.at("kind").as_string() != "received") continue;
    EXPECT_EQ(o.at("peer").as_string(), "relay (delegated grant)");
    received[std::string(o.at("path").as_string())] = o.at("bytes").as_int64();
  }
  std::map<std::string, std::int64_t> expected{{dst + "/in/deep/big.bin", 100 * 1024 * 1024}};
  for (const auto& f : files) expected[dest_of(f)] = static_cast<std::int64_t>(fs::file_size(f));
  EXPECT_EQ(received, expected);

  // Refused before anything is written: a place outside the ticket's scope, a ticket without the right to write.
  struct Refusal {
    const char* why;
    json::object extra;
    std::string path;
  };
  const std::vector<Refusal> refusals = {
      {"outside the scope", rights, src_dir.path().string() + "/stolen.bin"},
      {"a sibling sharing the prefix", rights, dst + "-x/stolen.bin"},
      {"no executeMove", {{"permissions", json::object{{"browse", true}, {"view", true}}}}, dst + "/stolen.bin"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    RelayPeer peer;
    ASSERT_TRUE(open_session(peer, "transfer", r.extra).at("ok").as_bool());
    auto sent = transfer(peer, "write", r.path, tree / "one.bin");
    // The refusal may come before the client has sent a byte; it stops sending at once and reads it.
    ASSERT_TRUE(sent.if_contains("ack")) << json::serialize(sent);
    EXPECT_FALSE(acked(sent));
    EXPECT_EQ(sent.at("ack").at("error").as_string(), "not authorized to write here");
    EXPECT_FALSE(fs::exists(r.path));
  }
}

// The relay's misbehaviour, each ending in its outcome within the Adapter's own limits (a tunnel's connect limit of
// 15 s, a bridge's the same, a silent tunnel's 90 s).
// A bridge's first message is refused by its size before anything reads it: eight parties that each send a 16 MiB
// "ClientHello" at once are cut off by the frame's header, the Adapter's peak memory barely moves, and it goes on
// answering.
TEST_F(RelayE2E, AHugeFirstMessageOnABridgeIsRefusedByItsSize) {
  start();
  if (HasFatalFailure()) return;
  const long before_kb = proc_kb(adapter_->pid(), "VmHWM:");
  constexpr int kParties = 8;
  for (int i = 0; i < kParties; ++i) {
    const std::string session = "huge-" + std::to_string(i);
    relay_->control("party", json::serialize(json::object{
                                 {"sessionId", session}, {"send", json::array{json::object{{"zeros", 8 << 20}}}}}));
    announce(session, "rpc");
  }
  for (int i = 0; i < kParties; ++i) {
    const std::string session = "huge-" + std::to_string(i);
    EXPECT_TRUE(eventually(
        [&] {
          auto state = json::parse(relay_->state());
          return state.at("parties").at(session).at("closed").as_bool();
        },
        60s))
        << session;
  }
  EXPECT_TRUE(adapter_->wait_for_stdout("websocket peer sent a message over the limit, closing"));
  EXPECT_EQ(adapter_->stdout_text().find("relay session: handshake complete"), std::string::npos);
  auto health = http(adapter_->port(), HttpCall{.target = "/healthz"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  const long after_kb = proc_kb(adapter_->pid(), "VmHWM:");
  // Each of those messages, parsed, took over a GiB; refused by its header, none of it is read.
  EXPECT_LT(after_kb - before_kb, 64 * 1024) << before_kb << " kB before, " << after_kb << " kB after";
  EXPECT_TRUE(local_->call("ping").ok);
}

TEST_F(RelayE2E, MisbehavingRelaysEndInTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    bool tunnel_opens;
    const char* outcome;  // what the Adapter then logs
    std::chrono::seconds limit;
  };
  const std::vector<Case> cases = {
      {"no hello", {"--noHello"}, false, "relay: tunnel connect failed", 45s},
      {"late bridge", {"--lateBridgeMs=60000"}, true, "relay: failed to dial the waiting bridge", 45s},
      {"duplicate", {"--duplicate"}, true, "relay session: handshake complete", 45s},
      {"half-open", {"--halfOpen"}, true, "relay: tunnel connection lost, reconnecting", 150s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.switches, c.tunnel_opens);
    if (HasFatalFailure()) return;
    if (c.tunnel_opens) {
      RelayPeer peer;
      auto opened = open_session(peer, "rpc", {{"isAdapterOwner", true}});
      if (std::string(c.name) == "late bridge") {
        // The relay gives up on the waiting party before the Adapter's dial is answered.
        EXPECT_FALSE(opened.at("ok").as_bool());
      } else {
        ASSERT_TRUE(opened.at("ok").as_bool()) << json::serialize(opened);
        auto pong = call(peer, "ping");
        ASSERT_TRUE(pong);
        EXPECT_EQ(outcome(*pong), "ok");
      }
    }
    EXPECT_TRUE(adapter_->wait_for_stdout(c.outcome, c.limit));
    if (std::string(c.name) == "duplicate") {
      // Announced twice, dialled once: the peer and one Adapter side.
      EXPECT_EQ(number_at(*relay_, {"bridges", "e2e-" + std::to_string(sessions_), "sockets"}), 2);
    }
    EXPECT_TRUE(local_->call("ping").ok);
    TearDown();
    adapter_.reset();
    relay_.reset();
    signatures_.clear();
  }
}

}  // namespace relay_e2e_test
}  // namespace corvane::testing
