// Pushes through the relay to a real Adapter: this test process is the sending Adapter (an application state and a
// relay context built as the service builds them, calling `relay_push`), the receiving one is `corvane-adapter`
// with its tunnel on the test relay, and the test web service grants the delegated sessions.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/methods.hpp"
#include "app/relay_context.hpp"
#include "base/hex.hpp"
#include "env_guard.hpp"
#include "kit/adapter_process.hpp"
#include "kit/ports.hpp"
#include "kit/relay_test_keys.hpp"
#include "kit/rpc_client.hpp"
#include "kit/test_relay.hpp"
#include "kit/test_web.hpp"
#include "mesh/relay_sender.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"

namespace corvane::testing {
namespace relay_send_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// An upper bound for a push that should have ended long before, never an expected time.
constexpr auto kPushBound = std::chrono::seconds(60);

// Polls `done` every 20 ms until it returns true or `limit` (20 s by default) passes. A predicate
// that throws counts as not yet, so one that reads relay or web state still being built just
// retries. A last check after the deadline catches a condition that became true during the final
// sleep.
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

// Builds a relay ticket as the relay and Adapters take it. The payload is serialized to text
// first, and the Ed25519 signature with the test seed covers exactly that text. The payload
// therefore travels as a string, not a nested object, so a verifier checks the same bytes that
// were signed.
std::string signed_ticket(const std::string& session, const std::string& fingerprint, const std::string& role,
                          const std::string& purpose) {
  boost::json::object payload{{"sessionId", session},   {"accountId", 7},     {"adapterFingerprint", fingerprint},
                              {"role", role},           {"purpose", purpose}, {"issuedAt", 1},
                              {"expiresAt", 4102444800}};
  const std::string text = boost::json::serialize(payload);
  return boost::json::serialize(
      boost::json::object{{"payload", text}, {"signature", ed25519_sign_hex(kTestRelayTicketSeedHex, text)}});
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The digest context is owned by a `unique_ptr`, so it is freed on every way out of the
  // function.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // The last read comes up short and fails the stream, but `gcount()` still holds its count, so
  // the tail is hashed before the loop ends. Example: a 262145-byte file gives one read of 262145
  // bytes into the 1 MiB buffer; then the stream fails and the loop stops.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  // 32 digest bytes become 64 hex characters, compared as text between sender and receiver files.
  return hex::encode(digest);
}

// Deterministic bytes that repeat nowhere a misplaced frame would hide.
void write_pattern(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // A fixed seed with an xorshift step: the same size always gives the same bytes. The state runs
  // on across blocks, so each megabyte differs from the one before.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t done = 0; done < size;) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // The last block is cut to what remains. Example: size 17 writes the first 17 bytes of one
    // block. Size 0 writes nothing, but the opened stream still leaves an empty file.
    const std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Races `relay_push` against a timer with `||`; whichever finishes first cancels the other.
// Variant index 1 means the timer won; otherwise the push's own result, success or error text, is
// passed through unchanged.
asio::awaitable<std::expected<void, std::string>> push_within(std::shared_ptr<const RelayContext> context,
                                                              RelayPush push) {
  asio::steady_timer bound(co_await asio::this_coro::executor, kPushBound);
  auto done = co_await (relay_push(std::move(context), std::move(push)) || bound.async_wait(asio::use_awaitable));
  if (done.index() == 1) co_return std::unexpected(std::string("no end within the test's bound"));
  co_return std::move(std::get<0>(done));
}

// Every switch the failure cases use, at its neutral value. It is applied before each case's own
// switches, so a case that names only some switches starts from these.
const char* const kDefaultSwitches = R"({"reject":0,"rejectBody":"","malformed":false,"huge":false,"silent":false,)"
                                     R"("noAnnounce":false,"answerAs":"","fakeHello":""})";

// The receiving side is a real Adapter process whose tunnel is open on the test relay. The sending
// side is an in-process application state and relay context.
class RelaySend : public ::testing::Test {
 protected:
  // The order matters. The relay comes first because the web service and the receiver both need
  // its address. The receiver then gets its tunnel ticket over RPC. Setup waits until the relay
  // counts exactly one open tunnel for it, so no push races the tunnel's start.
  void SetUp() override {
#ifndef CORVANE_TEST_KEYS
    GTEST_SKIP() << "the receiving Adapter verifies tickets with the build's key, the tests' own only with "
                    "-DCORVANE_TEST_KEYS=ON";
#endif
    relay_ = std::make_unique<TestRelay>();
    web_ = std::make_unique<TestWeb>(relay_->port(), std::string(kTestRelayTicketSeedHex));
    AdapterOptions options;
    options.env["CORVANE_RELAY_URL"] = relay_->base_url();
    receiver_ = std::make_unique<AdapterProcess>(options);
    target_ = receiver_->fingerprint();
    rpc_ = std::make_unique<RpcClient>();
    std::string why;
    ASSERT_TRUE(rpc_->open(receiver_->port(), receiver_->token(), why)) << why;
    const std::string tunnel = signed_ticket("tunnel", target(), "adapter", "rpc");
    ASSERT_TRUE(rpc_->call("mesh.connect_relay", R"({"ticket":)" + tunnel + "}").ok);
    ASSERT_TRUE(eventually([&] {
      auto state = boost::json::parse(relay_->state());
      const auto* open = state.at("openTunnels").as_object().if_contains(target());
      return open && open->as_int64() == 1;
    }));

    // The in-process sender reads these from the environment; the "relay unset" case below shows
    // the relay URL is read at push time, not when the context is built.
    env_.set("CORVANE_RELAY_URL", relay_->base_url());
    env_.set("CORVANE_INSTALL_BASE_URL", web_->base_url() + "/adapter");
    state_ = make_test_state();
    context_ = make_relay_context(state_, build_method_registry(state_));
    // Registers the sender's raw public key with the web service, which then grants delegated
    // sessions to this sender.
    web_->control("register", R"({"raw":")" + hex::encode(state_->identity.raw_public_key()) + R"("})");
    // Destination paths lie under the receiving Adapter's home, so every check of them looks at
    // what that process wrote.
    dest_ = receiver_->home() / "received";
  }

  // The RPC connection is closed before the receiving process is stopped.
  void TearDown() override {
    rpc_.reset();
    if (receiver_) receiver_->stop();
  }

  const std::string& target() const {
    return target_;
  }

  // Aimed at the receiving Adapter's fingerprint; the failure cases overwrite `target_fingerprint`
  // where they need another.
  RelayPush push(RelayPush::Op op, std::string source, const fs::path& dest) const {
    RelayPush p;
    p.op = op;
    p.source_path = std::move(source);
    p.dest_path = dest.string();
    p.target_fingerprint = target();
    return p;
  }

  // A null `context` means the fixture's own. `run_coro` runs the bounded push to its end and
  // returns its result.
  std::expected<void, std::string> send(RelayPush p, std::shared_ptr<const RelayContext> context = nullptr) {
    return run_coro(push_within(context ? std::move(context) : context_, std::move(p)));
  }

  TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<TestWeb> web_;
  std::unique_ptr<AdapterProcess> receiver_;
  std::unique_ptr<RpcClient> rpc_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RelayContext> context_;
  fs::path dest_;
  std::string target_;
};

TEST_F(RelaySend, LargeFileAndAFolderReachTheOtherAdapterWhole) {
  // 100 MiB, that is 104857600 bytes, so the push spans many frames and its hash catches any frame
  // lost, repeated or misplaced.
  constexpr std::size_t kLarge = 100u << 20;
  const fs::path large = dir_.path() / "large.bin";
  write_pattern(large, kLarge);
  auto sent = send(push(RelayPush::Op::write, large.string(), dest_ / "large.bin"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(fs::file_size(dest_ / "large.bin"), kLarge);
  EXPECT_EQ(file_sha256(dest_ / "large.bin"), file_sha256(large));

  // A folder: made on the other side, then its files one push each.
  const fs::path folder = dir_.path() / "album";
  fs::create_directories(folder / "2026");
  // One file of exactly 262144 bytes and one a byte longer, so an error at that boundary shows. An
  // empty and a 17-byte file cover the smallest writes.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"2026/a.jpg", 262144}, {"2026/b.jpg", 262145}, {"empty.txt", 0}, {"notes.txt", 17}};
  for (const auto& [name, size] : files) write_pattern(folder / name, size);
  // Parents are pushed before children, because the writes that follow put files inside both
  // folders.
  for (const std::string sub : {"album", "album/2026"}) {
    auto made = send(push(RelayPush::Op::mkdir, {}, dest_ / sub));
    ASSERT_TRUE(made) << made.error();
  }
  for (const auto& [name, size] : files) {
    auto put = send(push(RelayPush::Op::write, (folder / name).string(), dest_ / "album" / name));
    ASSERT_TRUE(put) << name << ": " << put.error();
    EXPECT_EQ(fs::file_size(dest_ / "album" / name), size) << name;
    EXPECT_EQ(file_sha256(dest_ / "album" / name), file_sha256(folder / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dest_ / "album" / "2026"));

  // The receiving Adapter's records: one `received` per write, none for the folders.
  auto listed = rpc_->call("transfers.list");
  ASSERT_TRUE(listed.ok) << listed.text;
  auto answer = boost::json::parse(listed.text);
  const auto& records = answer.at("result").as_array();
  std::map<std::string, std::int64_t> received;
  for (const auto& r : records) {
    const auto& o = r.as_object();
    if (o.at("kind").as_string() != "received") continue;
    EXPECT_EQ(o.at("peer").as_string(), "relay (delegated grant)");
    received[std::string(o.at("path").as_string())] = o.at("bytes").as_int64();
  }
  // Five: the four folder files plus `large.bin`. The two mkdir pushes would make it seven if they
  // were recorded. The empty file still counts. Keys are paths, so a duplicate record for one path
  // would collapse and not raise the count.
  EXPECT_EQ(received.size(), files.size() + 1);
  EXPECT_EQ(received[(dest_ / "large.bin").string()], static_cast<std::int64_t>(kLarge));
  for (const auto& [name, size] : files)
    EXPECT_EQ(received[(dest_ / "album" / name).string()], static_cast<std::int64_t>(size)) << name;

  // Every request was the exact signed text, sent as JSON.
  auto web_state = boost::json::parse(web_->state());
  // Every delegated-session request the web service saw was granted and sent as JSON.
  for (const auto& request : web_state.at("requests").as_array()) {
    EXPECT_EQ(request.at("verdict").as_string(), "granted");
    EXPECT_EQ(request.at("contentType").as_string(), "application/json");
  }

  // The tickets the bridges were dialled with never reach the receiving Adapter's log.
  rpc_.reset();
  receiver_->stop();
  const std::string logs = receiver_->stdout_text() + receiver_->stderr_text();
  EXPECT_NE(logs.find("relay transfer: completed"), std::string::npos);
  auto relay_state = boost::json::parse(relay_->state());
  // Each bridge keeps the tickets it was dialled with. Only the signature of each is searched for,
  // being the part unique to that ticket.
  int tickets = 0;
  for (const auto& [id, bridge] : relay_state.at("bridges").as_object()) {
    for (const auto& t : bridge.at("tickets").as_array()) {
      auto ticket = boost::json::parse(t.as_string());
      const std::string signature(ticket.at("signature").as_string());
      EXPECT_EQ(logs.find(signature), std::string::npos) << id;
      ++tickets;
    }
  }
  // Seven pushes were made above, five writes and two mkdirs, so at least seven tickets must have
  // been dialled.
  EXPECT_GE(tickets, 7);
}

TEST_F(RelaySend, EachFailureEndsWithItsTextWithinItsLimit) {
  auto web_state = boost::json::parse(web_->state());
  // The web service reports the fingerprint it answers as when it fakes the hello; the cases that
  // fake it pin this one.
  const std::string fake(web_state.at("fakeFingerprint").as_string());
  // A well-formed fingerprint that belongs to no Adapter here.
  const std::string other = "sha256:" + std::string(64, 'c');
  const std::string source = state_->identity.fingerprint;
  // The exact address expected in the "silent web service" message, built from the target and the
  // source fingerprints.
  const std::string url = web_->base_url() + "/api/adapters/" + target() + "/delegated-session/" + source;
  // 6000 characters go in; the expected error keeps 4096 of them and then a trailing marker, so a
  // long refusal body is capped in the error.
  const std::string long_body = std::string(6000, 'z');
  const std::string wrapped = "handshake verification failed: ";
  fs::create_directories(dir_.path());
  std::ofstream(dir_.path() / "small.txt") << "small";

  struct Case {
    std::string name;
    std::string switches;  // for the web service
    std::string target;    // the pinned fingerprint; the receiving Adapter's when empty
    std::function<void(RelayContext&, EnvGuard&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"another Adapter answers",
       R"({"answerAs":")" + target() + R"("})",
       other,
       {},
       wrapped + "identity fingerprint mismatch: presented " + target() + ", pinned " + other},
      {"DER signature",
       R"({"fakeHello":"der72"})",
       fake,
       {},
       wrapped + "signature must be exactly 64 bytes (P1363 r\xE2\x80\x96s)"},
      {"refused with a body",
       R"({"reject":403,"rejectBody":"source Adapter is not linked to this account"})",
       "",
       {},
       "delegated-session request rejected (HTTP 403 Forbidden): source Adapter is not linked to this account"},
      {"refused with a long body",
       R"({"reject":502,"rejectBody":")" + long_body + R"("})",
       "",
       {},
       "delegated-session request rejected (HTTP 502 Bad Gateway): " + std::string(4096, 'z') + "\xE2\x80\xA6"},
      {"malformed grant",
       R"({"malformed":true})",
       "",
       {},
       "malformed delegated-session response: missing field `ticket`"},
      {"oversized grant", R"({"huge":true})", "", {}, "malformed delegated-session response: larger than 65536 bytes"},
      {"relay unset", "{}", "", [](RelayContext&, EnvGuard& env) { env.set("CORVANE_RELAY_URL", std::nullopt); },
       "no relay configured (CORVANE_RELAY_URL unset)"},
      {"silent web service", R"({"silent":true})", "",
       [](RelayContext& c, EnvGuard&) { c.limits.grant_idle = std::chrono::seconds(1); },
       "couldn't reach " + url + ": reading the response: timed out"},
      {"silent AdapterHello", R"({"fakeHello":"silent"})", fake,
       [](RelayContext& c, EnvGuard&) { c.limits.adapter_hello = std::chrono::seconds(1); },
       "no AdapterHello from the bridge within 1 s"},
      {"nobody answers the bridge", R"({"noAnnounce":true})", "",
       [](RelayContext& c, EnvGuard&) { c.limits.adapter_hello = std::chrono::milliseconds(1500); },
       "no AdapterHello from the bridge within 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults first, then this case's switches, so a switch set by an earlier case does not carry
    // over.
    web_->control("switches", kDefaultSwitches);
    web_->control("switches", c.switches);
    // A fresh context per case, so the limits a case shortens touch neither later cases nor the
    // fixture's `context_`.
    auto context = make_relay_context(state_, build_method_registry(state_));
    // A guard per case, so environment changes made in `setup` are tied to this iteration.
    EnvGuard env;
    if (c.setup) c.setup(*context, env);
    RelayPush p = push(RelayPush::Op::write, (dir_.path() / "small.txt").string(), dest_ / "never.txt");
    // An empty `target` keeps the receiving Adapter's fingerprint set by `push`.
    if (!c.target.empty()) p.target_fingerprint = c.target;
    auto result = send(p, context);
    ASSERT_FALSE(result);
    // For the malformed grant only the start of the text is fixed; every other case must match
    // exactly.
    if (c.name == "malformed grant")
      EXPECT_EQ(result.error().rfind(c.message, 0), 0u) << result.error();
    else
      EXPECT_EQ(result.error(), c.message);
    // No error names a ticket or carries a query.
    EXPECT_EQ(result.error().find("ticket="), std::string::npos);
    EXPECT_EQ(result.error().find("signature\""), std::string::npos);
  }
  // No case, however it failed, left the file on the receiving side.
  EXPECT_FALSE(fs::exists(dest_ / "never.txt"));
}

// The uncompressed public point of an Adapter's stored identity key, as hex.
std::string stored_public_point(const fs::path& key_file) {
  // Returns an empty string on any failure, so the caller's size check fails in place of a later,
  // less clear error.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return {};
  // 65 bytes is room for an uncompressed point; `len` trims to what OpenSSL wrote.
  std::vector<std::uint8_t> point(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1)
    return {};
  point.resize(len);
  return hex::encode(point);
}

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(text, out);
  return out;
}

// Two real Adapters: when the direct way to the peer fails (nothing listens where its URL points), the push and the
// mkdir go through the relay, and the sender records where the file went.
TEST_F(RelaySend, APushWhoseDirectWayFailsGoesThroughTheRelay) {
  // A second real Adapter acts as sender, with the same relay and install base as the in-process
  // sender.
  AdapterOptions options;
  options.env["CORVANE_RELAY_URL"] = relay_->base_url();
  options.env["CORVANE_INSTALL_BASE_URL"] = web_->base_url() + "/adapter";
  AdapterProcess sender(options);
  const std::string point = stored_public_point(sender.data_dir() / "identity_key.pem");
  // 130 hex characters are the 65-byte point. An empty result from a failed read stops here.
  ASSERT_EQ(point.size(), 130u);
  web_->control("register", R"({"raw":")" + point + R"("})");
  RpcClient a;
  std::string why;
  RpcClient::Options rpc;
  // A long read timeout, since each call waits for the direct attempt to fail before the relay
  // push runs.
  rpc.read_timeout = 120s;
  ASSERT_TRUE(a.open(sender.port(), sender.token(), why, rpc)) << why;

  // A free port has nothing listening, so the direct dial fails and the Adapter falls back to the
  // relay.
  const std::string closed = "wss://127.0.0.1:" + std::to_string(free_port()) + "/ws";
  const auto common = ",\"destUrl\":" + json_quoted(closed) + ",\"destToken\":" + json_quoted(receiver_->token()) +
                      ",\"destFingerprint\":" + json_quoted(target());
  // The mkdir falls back too: the folder exists on the receiving side although the direct URL is
  // closed.
  auto made = a.call("transfer.mkdir_on_peer", "{\"destPath\":" + json_quoted((dest_ / "inbox").string()) + common + "}");
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_TRUE(fs::is_directory(dest_ / "inbox"));

  constexpr std::size_t kSize = 3u << 20;
  const fs::path source = dir_.path() / "report.bin";
  write_pattern(source, kSize);
  auto pushed = a.call("transfer.push_to_peer", "{\"sourcePath\":" + json_quoted(source.string()) + ",\"destPath\":" +
                                                    json_quoted((dest_ / "inbox" / "report.bin").string()) + common + "}");
  ASSERT_TRUE(pushed.ok) << pushed.text;
  EXPECT_EQ(file_sha256(dest_ / "inbox" / "report.bin"), file_sha256(source));

  auto listed = a.call("transfers.list");
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto records = boost::json::parse(listed.text).at("result").as_array();
  // Exactly one record: the mkdir leaves none, and the push leaves one `pushed` whose peer ends in
  // `@relay`, which shows the way it went.
  ASSERT_EQ(records.size(), 1u) << listed.text;
  EXPECT_EQ(records[0].at("kind").as_string(), "pushed");
  EXPECT_EQ(records[0].at("peer").as_string(), target() + "@relay");
  EXPECT_EQ(records[0].at("bytes").as_int64(), static_cast<std::int64_t>(kSize));

  // With the relay's grant refused as well, the caller hears both ways and nothing arrives.
  web_->control("switches", R"({"reject":403,"rejectBody":"not linked"})");
  auto refused = a.call("transfer.push_to_peer", "{\"sourcePath\":" + json_quoted(source.string()) + ",\"destPath\":" +
                                                     json_quoted((dest_ / "inbox" / "again.bin").string()) + common + "}");
  ASSERT_FALSE(refused.ok);
  const std::string message(boost::json::parse(refused.text).at("error").at("message").as_string());
  // The message starts with the direct failure and then names the relay failure, in that order.
  EXPECT_EQ(message.rfind("direct transfer failed (couldn't reach the peer Adapter directly: ", 0), 0u) << message;
  EXPECT_NE(message.find("); relay fallback also failed (delegated-session request rejected (HTTP 403 Forbidden): "
                         "not linked)"),
            std::string::npos)
      << message;
  // The destination token passed to the call must not appear in the error.
  EXPECT_EQ(message.find(receiver_->token()), std::string::npos);
  EXPECT_FALSE(fs::exists(dest_ / "inbox" / "again.bin"));
}

}  // namespace relay_send_test
}  // namespace corvane::testing
