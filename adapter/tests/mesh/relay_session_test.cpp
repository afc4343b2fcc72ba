/*
 * Drives the relay session end to end from a client's seat. Each case spawns run_relay_session on
 * the current executor, with in-memory channels standing in for the bridge. It then runs the
 * handshake as a client must: send a ClientHello, check the Adapter's identity fingerprint and its
 * ECDSA signature over the transcript, then do ECDH and derive keys. After that it speaks sealed
 * frames, either JSON-RPC calls or tagged transfer frames (1 header, 2 data, 3 end). The fixture
 * gives each session a context with a fixed clock and its own ticket replay guard. Because a
 * ticket is accepted once, cases that reuse an identical ticket install a fresh guard before
 * running again.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

#include "app/app_state.hpp"
#include "app/methods.hpp"
#include "app/relay_context.hpp"
#include "base/hex.hpp"
#include "crypto/ossl.hpp"
#include "env_guard.hpp"
#include "kit/relay_test_keys.hpp"
#include "mesh/relay_session.hpp"
#include "mesh/relay_transfer.hpp"
#include "mesh/relay_wire.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"
#include "async/channel.hpp"

namespace corvane {
namespace relay_session_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr auto kBound = std::chrono::seconds(20);  // an upper bound for a hung test, never an expected time
// The clock every fixture context reports; ticket expiries are set relative to it, so whether a
// ticket is accepted never depends on the real time.
constexpr std::uint64_t kFixedNow = 1'900'000'000;
// The session id tickets are scoped to by default and the id most sessions start under; a ticket
// naming another id is refused.
const std::string kSession = "bridge-1";

// Views the string's bytes without copying, so the span is only valid while `text` is alive.
relay::ByteSpan bytes_of(std::string_view text) {
  return relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The Adapter's side of the bridge seen from the client: what the client sends, what the Adapter answers, and
// whether the session has ended.
struct Bridge {
  // Client-to-Adapter channel; the same sender is also handed to the session as its inbound_tx,
  // and sending a Close kind on it is how a client leaves.
  Sender<WsMessage> to_adapter;
  // Shared so that the copies of a Bridge, which the helpers take by value, all read from one
  // receiver.
  std::shared_ptr<Receiver<WsMessage>> from_adapter;
  // Receives the single `true` that run_and_report sends once run_relay_session has returned.
  std::shared_ptr<Receiver<bool>> done;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);  // `done` already taken
  Sender<WsMessage> adapter_out;  // the Adapter's sending side, to see how much waits in it
};

// Turns the end of a session into a message: however run_relay_session returns, `true` goes on
// `done` afterwards, so a client can await the end alongside the Adapter's other messages.
asio::awaitable<void> run_and_report(std::shared_ptr<const RelayContext> context, std::string session_id,
                                     Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                     Receiver<WsMessage> inbound, Sender<bool> done) {
  co_await run_relay_session(std::move(context), std::move(session_id), std::move(outbound), std::move(inbound_tx),
                             std::move(inbound));
  done.send(true);
}

// Wires three fresh channels between client and session, spawns the session detached on the
// caller's executor and hands back the client's ends, with the end flag starting false.
asio::awaitable<Bridge> start_session(std::shared_ptr<const RelayContext> context, std::string session_id) {
  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  auto [done_tx, done_rx] = make_channel<bool>();
  // A copy of the outbound sender, kept only to read how many messages wait in it; the session
  // gets the original.
  Sender<WsMessage> out_view = out_tx;
  auto task = run_and_report(std::move(context), std::move(session_id), std::move(out_tx), in_tx, std::move(in_rx),
                             std::move(done_tx));
  // Detached, so the returned Bridge is the only handle on the session and its end shows only
  // through `done`.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  co_return Bridge{std::move(in_tx), std::make_shared<Receiver<WsMessage>>(std::move(out_rx)),
                   std::make_shared<Receiver<bool>>(std::move(done_rx)), std::make_shared<bool>(false),
                   std::move(out_view)};
}

// Waits for the next value or for kBound, whichever comes first. A timeout throws, so a hung
// session fails the case instead of blocking it, while an empty result from recv itself is passed
// through.
template <class T>
asio::awaitable<std::optional<T>> recv_within(std::shared_ptr<Receiver<T>> rx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kBound);
  auto got = co_await (rx->recv() || timer.async_wait(asio::use_awaitable));
  // Index 1 of the `||` variant is the timer's branch.
  if (got.index() == 1) throw std::runtime_error("nothing arrived within the test's bound");
  co_return std::move(std::get<0>(got));
}

// Whether the session ended; the bridge's other messages are drained meanwhile.
asio::awaitable<bool> session_ended(Bridge bridge) {
  // `done` carries one value, so once any helper has taken it, later calls answer from the shared
  // flag instead of receiving again.
  if (*bridge.ended) co_return true;
  // Throws through recv_within if the session is still running after kBound, so a session that
  // never ends fails here.
  auto ended = co_await recv_within(bridge.done);
  *bridge.ended = ended.has_value();
  co_return ended.has_value();
}

// ECDSA P-256 SHA-256 over `message` with r ‖ s, by the client's own OpenSSL calls.
bool verify_fixed_signature(const std::vector<std::uint8_t>& point, const relay::Bytes& message,
                            const std::vector<std::uint8_t>& fixed) {
  // A fixed-size signature is r then s, 32 big-endian bytes each for P-256; any other length is
  // rejected before any OpenSSL call.
  if (fixed.size() != 64) return false;
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  // The public key is imported from the raw point bytes under the named group, so `point` must be
  // an encoding OpenSSL accepts for P-256.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           const_cast<std::uint8_t*>(point.data()), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return false;
  PkeyPtr key(raw);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // EVP_DigestVerify wants a DER signature, so the two halves become BIGNUMs owned by the
  // ECDSA_SIG and i2d serialises it. The DER buffer is allocated by OpenSSL and released with
  // OPENSSL_free below.
  ECDSA_SIG_set0(sig, BN_bin2bn(fixed.data(), 32, nullptr), BN_bin2bn(fixed.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  MdCtxPtr md(EVP_MD_CTX_new());
  // SHA-256 is applied inside the verify call, so `message` is the whole transcript, not its
  // digest; any failing step leaves ok false.
  const bool ok = der_len > 0 && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Fields of a client ticket. The defaults give a valid rpc ticket for kSession that expires 3600
// seconds after the fixed clock.
struct TicketSpec {
  std::string role = "client";
  std::string purpose = "rpc";
  std::string session = kSession;
  std::string fingerprint;  // the Adapter's when empty
  std::uint64_t expires_at = kFixedNow + 3600;
  std::string extra;  // further members, each with its leading comma
};

// Builds the payload by concatenation in a fixed member order, with `extra` spliced before the
// closing brace. For example, extra `,"isAdapterOwner":true` ends the payload with
// `"expiresAt":N,"isAdapterOwner":true}`. Nothing is escaped, so spec strings must already be
// JSON-safe. The Ed25519 hex signature covers exactly these bytes.
RelayTicket make_ticket(const TicketSpec& spec, const std::string& own_fingerprint) {
  const std::string payload = R"({"sessionId":")" + spec.session + R"(","accountId":1,"adapterFingerprint":")" +
                              (spec.fingerprint.empty() ? own_fingerprint : spec.fingerprint) + R"(","role":")" +
                              spec.role + R"(","purpose":")" + spec.purpose + R"(","issuedAt":1,"expiresAt":)" +
                              std::to_string(spec.expires_at) + spec.extra + "}";
  return RelayTicket{payload, testing::ed25519_sign_hex(testing::kTestRelayTicketSeedHex, payload)};
}

// The client's half of a session after its handshake.
struct Client {
  Bridge bridge;
  relay::FrameCipher sealer;  // c2a
  relay::FrameCipher opener;  // a2c
};

// Deviations from a well-formed ClientHello, used to provoke refusals; the defaults send a correct
// one.
struct HelloOptions {
  std::optional<std::string> pub_hex;  // the client's own key when empty
  // Sends the hello as a binary frame, which the Adapter refuses as a first frame.
  bool binary = false;
  std::optional<std::array<std::uint8_t, 32>> verifier;  // what the client believes the verifier is
};

// Sends the ClientHello and checks the answer as a client must: the identity's fingerprint, the signature over the
// transcript, then the keys. Empty when no answer came (the Adapter refused).
asio::awaitable<std::optional<Client>> client_handshake(Bridge bridge, RelayTicket ticket, std::string session_id,
                                                        std::string fingerprint, HelloOptions options = {}) {
  // A fresh ephemeral key and a 16-byte nonce per hello; the transcript below must use these same
  // values.
  auto ephemeral = relay::generate_ephemeral_key();
  auto nonce = relay::random_bytes(16);
  EXPECT_TRUE(ephemeral && nonce);
  // An overriding pub_hex replaces only what goes on the wire; the transcript and ECDH below still
  // use the generated key.
  ClientHelloWire hello{options.pub_hex.value_or(hex::encode(ephemeral->public_point())), hex::encode(*nonce),
                        std::move(ticket)};
  WsMessage first{options.binary ? WsMessage::Kind::Binary : WsMessage::Kind::Text, write_client_hello(hello)};
  bridge.to_adapter.send(std::move(first));
  // Races the Adapter's answer against the session's end. A refusal sends nothing and just ends
  // the session, so `done` arriving first means refused, and the flag records that `done` was
  // taken.
  auto answer = co_await (bridge.from_adapter->recv() || bridge.done->recv());
  if (answer.index() == 1) {
    *bridge.ended = true;
    co_return std::nullopt;
  }
  auto& message = std::get<0>(answer);
  // An empty message means the Adapter's channel closed without an answer.
  if (!message) co_return std::nullopt;
  EXPECT_EQ(message->kind, WsMessage::Kind::Text);
  auto adapter = read_adapter_hello(message->data);
  EXPECT_TRUE(adapter) << message->data;
  if (!adapter) co_return std::nullopt;
  // Position 1 is right after the opening brace, so adapterEphemeralPub must be the first member
  // of the JSON.
  EXPECT_EQ(message->data.find("\"adapterEphemeralPub\""), 1u);  // members in their order
  auto identity = *hex::decode(adapter->identity_pub_raw);
  // The identity the Adapter presents must hash to the fingerprint the client expects, which
  // catches an Adapter answering with another key.
  EXPECT_EQ(fingerprint_of_raw(identity), fingerprint);
  auto adapter_pub = *hex::decode(adapter->adapter_ephemeral_pub);
  // Without a verifier, an empty span goes into the transcript. An Adapter holding an account
  // verifier builds a different transcript, so a client lacking it fails the signature check.
  const relay::ByteSpan verifier =
      options.verifier ? relay::ByteSpan(options.verifier->data(), 32) : relay::ByteSpan();
  // Client point and nonce, Adapter point and nonce, session id, fingerprint, verifier: both sides
  // must feed these in the same order, or the signature and the keys disagree.
  const auto transcript = relay::build_transcript(ephemeral->public_point(), *nonce, adapter_pub,
                                                  *hex::decode(adapter->adapter_nonce), session_id, fingerprint,
                                                  verifier);
  // A bad signature is not an expectation failure here; the result is empty so callers that expect
  // it, like the verifier cases, can check it themselves.
  if (!verify_fixed_signature(identity, transcript, *hex::decode(adapter->signature))) co_return std::nullopt;
  auto shared = relay::ecdh_agree(*ephemeral, adapter_pub);
  EXPECT_TRUE(shared);
  // Keys come from the transcript and the shared secret together, so a client with a different
  // transcript also ends up with keys the Adapter doesn't share.
  auto keys = relay::derive_session_keys(transcript, *shared);
  // c2a seals what the client sends; a2c opens what the Adapter sends.
  co_return Client{std::move(bridge), relay::frame_cipher_c2a(*keys), relay::frame_cipher_a2c(*keys)};
}

// ASSERT_TRUE in a void function returns early on failure, so nothing is sent if sealing fails.
void send_sealed(Client& client, std::string_view plaintext) {
  auto frame = relay::seal_frame(client.sealer, bytes_of(plaintext));
  ASSERT_TRUE(frame);
  client.bridge.to_adapter.send(WsMessage{WsMessage::Kind::Binary, std::string(frame->begin(), frame->end())});
}

// The next sealed text from the Adapter.
asio::awaitable<std::optional<std::string>> next_text(std::shared_ptr<Client> client) {
  auto message = co_await recv_within(client->bridge.from_adapter);
  if (!message) co_return std::nullopt;
  EXPECT_EQ(message->kind, WsMessage::Kind::Binary);
  // Each Adapter frame is opened with the a2c cipher. A frame that fails to open gives an empty
  // result and an expectation failure carrying the error.
  auto opened = relay::open_frame(client->opener, bytes_of(message->data));
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  if (!opened) co_return std::nullopt;
  co_return std::string(opened->begin(), opened->end());
}

// One JSON-RPC call; "ok" or "code message". Notifications on the way are skipped.
asio::awaitable<std::string> call(std::shared_ptr<Client> client, std::string method, std::string params) {
  // One counter for the whole process, so ids keep rising across calls and cases; each answer must
  // echo the id just sent.
  static int next_id = 1;
  const int id = next_id++;
  send_sealed(*client, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                           R"(","params":)" + params + "}");
  // Skips messages without an id, such as the drives.update notification an owner session starts
  // with, until the answer arrives.
  for (;;) {
    auto text = co_await next_text(client);
    // Reached when the Adapter's channel closed or a frame failed to open.
    if (!text) co_return "closed";
    auto value = boost::json::parse(*text).as_object();
    if (!value.contains("id")) continue;
    EXPECT_EQ(value.at("id").as_int64(), id);
    // An error answer becomes its code and message, e.g. `-32601 unknown method: no.such.method`.
    if (value.contains("error"))
      co_return std::to_string(value.at("error").at("code").as_int64()) + " " +
          std::string(value.at("error").at("message").as_string());
    co_return "ok";
  }
}

// Fixture: a temp dir holding files/inside and files/outside, an app state whose data home is in
// that dir, and a relay context built over the state.
class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_TEST_KEYS
    // Tickets here are signed with the test seed, which sessions only accept when built with test
    // keys; in other builds every case is skipped.
    GTEST_SKIP() << "sessions verify tickets with the build's key, the tests' own only with -DCORVANE_TEST_KEYS=ON";
#endif
    // XDG_DATA_HOME points into the temp dir before the state is made, so data kept under the data
    // home lands there.
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    state_ = testing::make_test_state();
    context_ = make_context(state_);
    fs::create_directories(dir_.path() / "files" / "inside");
    fs::create_directories(dir_.path() / "files" / "outside");
  }

  // Each context gets a fresh TicketReplayGuard and a clock fixed at kFixedNow. Cases replace
  // these fields afterwards to reset replay tracking or to stall the clock.
  std::shared_ptr<RelayContext> make_context(std::shared_ptr<AppState> state) {
    auto context = make_relay_context(state, build_method_registry(state));
    context->replay_guard = std::make_shared<TicketReplayGuard>();
    context->now = [] { return kFixedNow; };
    return context;
  }

  std::string files() const { return (dir_.path() / "files").string(); }
  // The fingerprint tickets are scoped to by default, and the one client_handshake checks the
  // Adapter's identity against.
  const std::string& fingerprint() const { return state_->identity.fingerprint; }
  // An empty spec fingerprint is filled with the Adapter's own, so ticket() with no arguments is a
  // valid rpc ticket for kSession.
  RelayTicket ticket(TicketSpec spec = {}) const { return make_ticket(spec, fingerprint()); }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RelayContext> context_;
};

// ---- bridge mode -----------------------------------------------------------------------------------------------

asio::awaitable<void> owner_session(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                    std::string fingerprint, std::string folder,
                                    std::optional<std::array<std::uint8_t, 32>> verifier) {
  // An owner's flow: handshake with the given verifier, expect the drives.update notification
  // first, then one allowed and one unknown call, then leave.
  auto bridge = co_await start_session(context, kSession);
  HelloOptions options;
  options.verifier = verifier;
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint, options);
  EXPECT_TRUE(client);
  if (!client) co_return;
  auto shared = std::make_shared<Client>(std::move(*client));
  // An owner's session starts as a local master session does.
  auto first = co_await next_text(shared);
  EXPECT_TRUE(first);
  if (!first) co_return;
  // The first sealed message must name drives.update; it has no id, which call would otherwise
  // skip.
  EXPECT_NE(first->find("\"drives.update\""), std::string::npos) << *first;
  const std::string params = R"({"path":")" + folder + R"("})";
  // The owner ticket carries an empty permissions object, yet listing the folder succeeds.
  const std::string listed = co_await call(shared, "fs.list", params);
  EXPECT_EQ(listed, "ok");
  // An unknown method gets JSON-RPC's -32601 with the method's name in the message.
  const std::string unknown = co_await call(shared, "no.such.method", "null");
  EXPECT_EQ(unknown, "-32601 unknown method: no.such.method");
  // The client goes: the session ends.
  shared->bridge.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  EXPECT_TRUE(co_await session_ended(shared->bridge));
}

TEST_F(RelaySession, OwnerTicketGivesMasterRightsOverTheSealedBridge) {
  // The two purposes make the ticket payloads differ, so the shared replay guard doesn't refuse
  // the second run.
  for (std::string purpose : {"rpc", "state"}) {
    SCOPED_TRACE(purpose);
    testing::run_coro(owner_session(
        context_, ticket({.purpose = purpose, .extra = R"(,"isAdapterOwner":true,"permissions":{})"}), fingerprint(),
        files(), std::nullopt));
  }
}

TEST_F(RelaySession, AccountVerifierIsPartOfTheTranscript) {
  std::array<std::uint8_t, 32> verifier;
  // Any 32 bytes do; the value only has to match between the Adapter's state and what the client
  // believes.
  verifier.fill(0x42);
  *state_->account_verifier.lock() = verifier;
  // The client passes the same verifier, so its transcript matches the Adapter's and the owner
  // session runs as usual.
  testing::run_coro(
      owner_session(context_, ticket({.extra = R"(,"isAdapterOwner":true)"}), fingerprint(), files(), verifier));
}

asio::awaitable<void> expect_signature_fails_without_verifier(std::shared_ptr<const RelayContext> context,
                                                              RelayTicket ticket, std::string fingerprint) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_FALSE(client);  // the client's signature check fails: it built the transcript without the verifier
  // The client still has to leave for the session to end, since the Adapter answered the hello.
  bridge.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  EXPECT_TRUE(co_await session_ended(bridge));
}

TEST_F(RelaySession, ClientWithoutTheVerifierCannotCheckTheSignature) {
  std::array<std::uint8_t, 32> verifier;
  verifier.fill(0x42);
  *state_->account_verifier.lock() = verifier;
  testing::run_coro(expect_signature_fails_without_verifier(context_, ticket(), fingerprint()));
}

struct RightsCase {
  std::string method;
  std::string params;
  std::string expected;
};

// Handshakes with the given ticket, runs each case's call in order, and compares each answer
// string with the expected one.
asio::awaitable<void> relayed_session(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                      std::string fingerprint, std::vector<RightsCase> cases) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_TRUE(client);
  if (!client) co_return;
  auto shared = std::make_shared<Client>(std::move(*client));
  for (const auto& c : cases) {
    const std::string answer = co_await call(shared, c.method, c.params);
    EXPECT_EQ(answer, c.expected) << c.method << " " << c.params;
  }
  shared->bridge.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  EXPECT_TRUE(co_await session_ended(shared->bridge));
}

TEST_F(RelaySession, RelayedRightsFollowTheTicket) {
  const std::string inside = files() + "/inside";
  const std::string outside = files() + "/outside";
  // Denied calls answer like a method that doesn't exist, and with a different message than the
  // owner's unknown-method answer.
  const std::string nf = "-32601 Method not found";
  // Wraps a path as the `{"path":...}` params fs.list takes.
  auto path = [](const std::string& p) { return R"({"path":")" + p + R"("})"; };
  // Browse only, within a subtree: the gate's deny-list and the path scope hold.
  testing::run_coro(relayed_session(
      context_,
      ticket({.extra = R"(,"permissions":{"browse":true},"pathScope":{"path":")" + inside + R"(","mode":"subtree"})"}),
      fingerprint(),
      {{"fs.list", path(inside), "ok"},
       {"fs.list", path(outside), nf},
       {"fs.list", path(inside + "/../outside"), nf},
       {"settings.update", R"({"verboseLogging":true})", nf},
       {"os.reveal", path(inside), nf}}));
  // No permissions at all: every gated method is refused.
  context_->replay_guard = std::make_shared<TicketReplayGuard>();
  // The same listing inside the folder that succeeded under browse rights now answers
  // method-not-found.
  testing::run_coro(relayed_session(context_, ticket(), fingerprint(), {{"fs.list", path(inside), nf}}));
}

// The client never sends Close, so session_ended only sees an end within kBound if the session
// tears itself down.
asio::awaitable<void> expiring_session(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                       std::string fingerprint) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_TRUE(client);
  // The client stays: only the ticket's expiry ends the session.
  EXPECT_TRUE(co_await session_ended(bridge));
}

TEST_F(RelaySession, TicketExpiryTearsTheSessionDown) {
  ::testing::internal::CaptureStdout();
  // Expiry one second past the fixed clock gets through the handshake, which refuses an expiry
  // equal to the clock (the `expired` refusal case).
  testing::run_coro(expiring_session(context_, ticket({.expires_at = kFixedNow + 1}), fingerprint()));
  const auto log = ::testing::internal::GetCapturedStdout();
  // The session reports on stdout, which is captured around the run.
  EXPECT_NE(log.find("relay session: ticket expired, tearing down"), std::string::npos) << log;
  EXPECT_NE(log.find("relay session: ended"), std::string::npos) << log;
}

// A client that sends without reading is held back by the bridge: the session takes only what its bounded
// queues hold.
asio::awaitable<void> flooding_client(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                      std::string fingerprint) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_TRUE(client);
  if (!client) co_return;
  auto shared = std::make_shared<Client>(std::move(*client));
  // Far more requests than the bounded queues are meant to hold; each asks for an unknown method,
  // so each gets an error answer.
  constexpr int kSent = 400;
  for (int i = 0; i < kSent; ++i)
    send_sealed(*shared, R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"no.such","params":null})");
  // Let every task run as far as it can: nothing here waits on anything but the bridge.
  const auto executor = co_await asio::this_coro::executor;
  // Yields to the executor until the Adapter's outbound queue reaches its limit. The 20000-yield
  // cap makes a session that never fills it fail the check below rather than spin forever.
  for (int i = 0; i < 20000 && shared->bridge.adapter_out.queued() < kOutboundQueueLimit; ++i)
    co_await asio::post(executor, asio::use_awaitable);
  // Then 2000 more yields. If the bounds hold, no task can make progress, so the counts checked
  // next are stable.
  for (int i = 0; i < 2000; ++i) co_await asio::post(executor, asio::use_awaitable);
  // The outbound queue stops exactly at its limit: the session waits for room instead of growing
  // it.
  EXPECT_EQ(shared->bridge.adapter_out.queued(), kOutboundQueueLimit);
  // Requests the session took off the client's channel, i.e. 400 minus those still waiting there;
  // a session reading without bound would take all 400.
  const std::size_t taken = kSent - shared->bridge.to_adapter.queued();
  EXPECT_LE(taken, 4 * kInboundQueueLimit) << taken;
  // The Close lands behind the unread requests, so the session reaches it only after the client
  // reads answers and frees room.
  shared->bridge.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  // The session finishes once its answers are read.
  for (;;) {
    // Reads answers until `done` arrives or the outbound channel closes. Recording `ended` lets
    // session_ended answer below without receiving again.
    auto ended = co_await (shared->bridge.from_adapter->recv() || shared->bridge.done->recv());
    if (ended.index() == 1) *shared->bridge.ended = true;
    if (ended.index() == 1 || !std::get<0>(ended)) break;
  }
  EXPECT_TRUE(co_await session_ended(shared->bridge));
}

TEST_F(RelaySession, InboundQueueIsBounded) {
  testing::run_coro(flooding_client(context_, ticket({.extra = R"(,"isAdapterOwner":true)"}), fingerprint()));
}

// ---- handshake refusals ----------------------------------------------------------------------------------------

asio::awaitable<bool> refused_handshake(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                        std::string session_id, std::string fingerprint, HelloOptions options) {
  auto bridge = co_await start_session(context, session_id);
  auto client = co_await client_handshake(bridge, std::move(ticket), session_id, fingerprint, options);
  // A refused handshake must end the session on its own, without the client closing.
  EXPECT_TRUE(co_await session_ended(bridge));
  // Nothing at all went to the client.
  EXPECT_EQ(bridge.adapter_out.queued(), 0u);
  // True when no Client came back, whether the Adapter sent nothing or its answer failed the
  // client's checks.
  co_return !client.has_value();
}

TEST_F(RelaySession, HandshakeRefusals) {
  struct Case {
    std::string name;
    RelayTicket ticket;
    std::string session = kSession;
    HelloOptions options;
    std::string message;
  };
  auto other = relay::generate_ephemeral_key();
  // Keeps the first 33 bytes of the point's hex and turns its leading byte into 0x02, giving a
  // point in compressed form.
  std::string compressed = hex::encode(other->public_point()).substr(0, 66);
  compressed[1] = '2';
  // Cases that fail on the ticket differ in some field. The last two use their own session ids, so
  // their tickets differ from every earlier one and the guard, never reset in this loop, can't be
  // what refuses them.
  std::vector<Case> cases = {
      {"binary hello", ticket(), kSession, {.binary = true}, "expected a ClientHello as the first frame"},
      {"adapter role", ticket({.role = "adapter"}), kSession, {},
       "client ticket must be role=client, refusing to trust an adapter-role ticket here"},
      {"other adapter", ticket({.fingerprint = "sha256:" + std::string(64, '0')}), kSession, {},
       "client ticket is scoped to a different Adapter fingerprint"},
      {"other session", ticket({.session = "bridge-2"}), kSession, {},
       "client ticket is scoped to a different session"},
      {"expired", ticket({.expires_at = kFixedNow}), kSession, {},
       "client ticket failed verification: relay ticket has expired"},
      {"forged", RelayTicket{ticket().payload, std::string(128, 'a')}, kSession, {},
       "client ticket failed verification: relay ticket signature verification failed"},
      {"compressed point", ticket({.session = "bridge-3"}), "bridge-3", {.pub_hex = compressed},
       "ECDH agreement failed"},
      {"not hex", ticket({.session = "bridge-4"}), "bridge-4", {.pub_hex = "04zz"}, "invalid digit found in string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    const bool refused = testing::run_coro(refused_handshake(context_, c.ticket, c.session, fingerprint(), c.options));
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused);
    // Every refusal logs this common line, followed by its own cause, checked next.
    EXPECT_NE(log.find("relay session: handshake failed, closing"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The ticket never reaches the log.
    EXPECT_EQ(log.find(c.ticket.signature), std::string::npos) << log;
  }
}

asio::awaitable<void> replayed(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                               std::string fingerprint) {
  auto first = co_await start_session(context, kSession);
  // The ticket is passed by copy so the same one can be offered again below.
  auto client = co_await client_handshake(first, ticket, kSession, fingerprint);
  EXPECT_TRUE(client);
  // Whoever saw the ticket go by cannot use it again, not even while the first session runs.
  auto second = co_await start_session(context, kSession);
  // Refused by the replay guard, although the first session has not ended.
  auto again = co_await client_handshake(second, ticket, kSession, fingerprint);
  EXPECT_FALSE(again);
  EXPECT_TRUE(co_await session_ended(second));
  // Only now does the first client leave; it stayed alive throughout the second handshake.
  first.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  EXPECT_TRUE(co_await session_ended(first));
}

TEST_F(RelaySession, TicketIsAcceptedOnce) {
  ::testing::internal::CaptureStdout();
  testing::run_coro(replayed(context_, ticket(), fingerprint()));
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("relay ticket was already used"), std::string::npos) << log;
}

// Starts a session and sends nothing, so the session's end comes from the Adapter's own limits or
// setup; nothing may be sent to the client.
asio::awaitable<void> silent(std::shared_ptr<const RelayContext> context) {
  auto bridge = co_await start_session(context, kSession);
  EXPECT_TRUE(co_await session_ended(bridge));
  EXPECT_EQ(bridge.adapter_out.queued(), 0u);
}

TEST_F(RelaySession, SilentClientIsDroppedAtTheHelloLimit) {
  // A 50 ms hello limit, which the log must quote as `within 50 ms`.
  context_->limits.hello = std::chrono::milliseconds(50);
  ::testing::internal::CaptureStdout();
  testing::run_coro(silent(context_));
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("no ClientHello within 50 ms"), std::string::npos) << log;
}

asio::awaitable<void> stalled_handshake(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                        std::string fingerprint, std::shared_ptr<std::promise<void>> release) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_FALSE(client);
  EXPECT_TRUE(co_await session_ended(bridge));
  // The session has gone on without the work; now let the work end too.
  release->set_value();
}

// The handshake's own work has a limit too: a step that does not finish ends the session instead of holding it.
TEST_F(RelaySession, HandshakeStepHasALimit) {
  // Shared with the coroutine, which sets it once the session has ended.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Every read of the context's clock blocks until the promise is set, so a handshake step that
  // reads the clock can't finish by itself.
  context_->now = [released] {
    released.wait();
    return kFixedNow;
  };
  // The step limit the log must quote; the session ends on it instead of waiting on the stalled
  // clock.
  context_->limits.step = std::chrono::milliseconds(50);
  ::testing::internal::CaptureStdout();
  testing::run_coro(stalled_handshake(context_, ticket(), fingerprint(), release));
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("the handshake's work did not finish within 50 ms"), std::string::npos) << log;
}

TEST_F(RelaySession, IdentityThatIsNotP256GivesAClearError) {
  // A P-384 identity, as an older key file may hold.
  const fs::path data = dir_.path() / "p384";
  fs::create_directories(data);
  {
    char curve[] = "P-384";
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    // A key file in a fresh folder of its own, so the identity loaded below is this P-384 key.
    BioPtr bio(BIO_new_file((data / "identity_key.pem").c_str(), "w"));
    ASSERT_TRUE(key && bio);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  auto identity = std::make_shared<IdentityKeyPair>(load_or_create_identity(data, {}, std::nullopt));
  // 97 bytes is one prefix byte and two 48-byte coordinates, so the P-384 file was loaded rather
  // than a new P-256 key being made (which would be 65).
  ASSERT_EQ(identity->raw_public_key().size(), 97u);
  context_->identity = identity;
  ::testing::internal::CaptureStdout();
  // With this identity the session must end and send nothing; the log has to name the curve as the
  // cause.
  testing::run_coro(silent(context_));
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("the identity key is not a P-256 key"), std::string::npos) << log;
}

// ---- transfers -------------------------------------------------------------------------------------------------

struct Sent {
  std::string ack;  // "ok" or the ack's error
};

// A data chunk whose bytes depend on its index, so that a lost or repeated chunk shows.
std::string chunk(std::size_t index, std::size_t size) {
  std::string out(size, '\0');
  // The +1 keeps index 0's seed nonzero, since xorshift stays at zero forever once its state is
  // zero.
  std::uint32_t x = static_cast<std::uint32_t>(index * 2654435761u + 1);
  for (auto& c : out) {
    // xorshift32 with shifts 13, 17 and 5; each step's low byte becomes one output byte, so chunk
    // i is reproducible and differs from the others.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct TransferPlan {
  std::vector<std::string> frames;  // plaintexts, tagged
  std::size_t data_chunks = 0;      // then this many generated data frames
  // 262144 bytes is 256 KiB per data frame.
  std::size_t chunk_size = 262144;
  // Sends the tag-3 end frame after the data.
  bool end = true;
  bool close_before_ack = false;  // the bridge goes instead of the end of the stream
  // Sent as a plain text frame after the data, i.e. outside the sealed stream.
  std::optional<std::string> text_mid_transfer;
};

asio::awaitable<std::string> transfer(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                      std::string fingerprint, TransferPlan plan) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_TRUE(client);
  if (!client) co_return "no handshake";
  auto shared = std::make_shared<Client>(std::move(*client));
  for (const auto& frame : plan.frames) send_sealed(*shared, frame);
  for (std::size_t i = 0; i < plan.data_chunks; ++i) {
    // Paced by the Adapter's reading, as a bridge with a bounded queue would be.
    if (shared->bridge.to_adapter.queued() >= 8) co_await shared->bridge.to_adapter.room(8);
    const std::string data = tagged_frame(2, chunk(i, plan.chunk_size));
    send_sealed(*shared, data);
  }
  if (plan.text_mid_transfer) shared->bridge.to_adapter.send(WsMessage{WsMessage::Kind::Text, *plan.text_mid_transfer});
  // Either the client leaves before the end frame, or the stream ends normally; with neither, the
  // session waits for more frames.
  if (plan.close_before_ack) {
    shared->bridge.to_adapter.send(WsMessage{WsMessage::Kind::Close, {}});
  } else if (plan.end) {
    // An empty tag-3 frame marks the end of the stream.
    send_sealed(*shared, tagged_frame(3, ""));
  }
  // Hands the client's channels and cipher states, as they stand after every frame above, to a
  // SealedBridge so await_transfer_ack can read the ack within 20 seconds.
  auto sealed = std::make_shared<SealedBridge>(SealedBridge{shared->bridge.to_adapter, std::move(*shared->bridge.from_adapter),
                                                            std::move(shared->opener), std::move(shared->sealer),
                                                            std::chrono::seconds(20)});
  // The client reads the ack with the helper the sending side uses.
  auto ack = co_await await_transfer_ack(sealed);
  EXPECT_TRUE(co_await session_ended(shared->bridge));
  // The ack's error text is returned verbatim, which the refusal cases compare against.
  co_return ack ? "ok" : ack.error();
}

// Reads the whole file as bytes; a path that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RelaySession, TransferWritesA100MiBFile) {
  // Three folders that don't exist yet; the write must create them.
  const fs::path dest = dir_.path() / "files" / "new" / "deep" / "big.bin";
  TransferPlan plan;
  plan.frames = {tagged_frame(1, write_transfer_header("write", dest.string()))};
  // 400 × 262144 = 104857600 bytes, the 100 MiB checked below.
  plan.data_chunks = 400;  // 400 × 256 KiB
  const std::string ack = testing::run_coro(transfer(
      context_, ticket({.purpose = "transfer", .extra = R"(,"permissions":{"executeMove":true})"}), fingerprint(),
      plan));
  EXPECT_EQ(ack, "ok");
  ASSERT_EQ(fs::file_size(dest), 100u * 1024 * 1024);
  std::ifstream in(dest, std::ios::binary);
  std::string buffer(262144, '\0');
  // Reads back chunk by chunk, so a lost, repeated or reordered chunk shows with its index.
  for (std::size_t i = 0; i < 400; ++i) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    ASSERT_EQ(buffer, chunk(i, buffer.size())) << "chunk " << i;
  }
  // One record, for the received file, with every byte counted.
  auto log = state_->transfer_log.lock();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->back().kind, TransferKind::Received);
  EXPECT_EQ(log->back().path, dest.string());
  EXPECT_EQ(log->back().peer, "relay (delegated grant)");
  EXPECT_EQ(log->back().bytes, 100u * 1024 * 1024);
}

TEST_F(RelaySession, TransferCreatesAFolderAndAnEmptyFile) {
  const fs::path folder = dir_.path() / "files" / "a" / "b" / "c";
  TransferPlan mkdir;
  mkdir.frames = {tagged_frame(1, write_transfer_header("mkdir", folder.string()))};
  // Both runs use identical owner tickets, since the spec is the same each time.
  auto owner = [&] { return ticket({.purpose = "transfer", .extra = R"(,"isAdapterOwner":true)"}); };
  EXPECT_EQ(testing::run_coro(transfer(context_, owner(), fingerprint(), mkdir)), "ok");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(state_->transfer_log.lock()->empty());  // a folder leaves no record

  // Same ticket payload as the first run, so without a new guard it would be refused as already
  // used.
  context_->replay_guard = std::make_shared<TicketReplayGuard>();
  const fs::path empty = folder / "empty.txt";
  TransferPlan write;
  write.frames = {tagged_frame(1, write_transfer_header("write", empty.string()))};
  EXPECT_EQ(testing::run_coro(transfer(context_, owner(), fingerprint(), write)), "ok");
  // A header followed directly by the end frame writes an empty file, and the record still appears
  // with 0 bytes.
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(state_->transfer_log.lock()->back().bytes, 0u);
}

TEST_F(RelaySession, TransferRefusals) {
  const std::string inside = files() + "/inside";
  // Rewritten to `original` before each case, then checked unchanged after it.
  const fs::path existing = dir_.path() / "files" / "inside" / "keep.txt";
  struct Case {
    std::string name;
    std::string extra;  // ticket members
    TransferPlan plan;
    std::string ack;
  };
  auto header = [](std::string op, std::string path) { return tagged_frame(1, write_transfer_header(op, path)); };
  const std::string move = R"(,"permissions":{"executeMove":true})";
  // Write permission limited to the subtree under files/inside.
  const std::string scoped = R"(,"permissions":{"executeMove":true},"pathScope":{"path":")" + inside +
                             R"(","mode":"subtree"})";
  std::vector<Case> cases = {
      {"no executeMove", R"(,"permissions":{"browse":true})", {.frames = {header("write", existing.string())}},
       "not authorized to write here"},
      {"outside the scope", scoped, {.frames = {header("write", files() + "/outside/x")}},
       "not authorized to write here"},
      {"dot-dot out of the scope", scoped, {.frames = {header("write", inside + "/../outside/x")}},
       "not authorized to write here"},
      {"unknown op", move, {.frames = {header("move", existing.string())}}, "unknown transfer op move"},
      {"data after mkdir", move,
       {.frames = {header("mkdir", files() + "/made"), tagged_frame(2, "x")}},
       "expected end-of-stream after mkdir, got tag 2"},
      {"header twice", move,
       {.frames = {header("write", existing.string()), header("write", existing.string())}},
       "unexpected tag 1 mid-transfer"},
      {"data first", move, {.frames = {tagged_frame(2, "x")}}, "expected the header frame first, got tag 2"},
      {"malformed header", move, {.frames = {tagged_frame(1, R"({"op":"write"})")}},
       "malformed transfer header: missing field `path` at line 1 column 14"},
      {"text mid-transfer", move,
       {.frames = {header("write", existing.string()), tagged_frame(2, "partial")}, .end = false,
        .text_mid_transfer = "hello"},
       "expected a binary (sealed) frame"},
      {"webdav", move, {.frames = {header("write", "webdav://host/x")}},
       "this provider doesn't support writes in this build yet"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(existing, std::ios::binary | std::ios::trunc);
      out << "original";
    }
    // Several cases share the same `extra` and so the same ticket, so each gets a fresh guard.
    context_->replay_guard = std::make_shared<TicketReplayGuard>();
    const std::string ack = testing::run_coro(
        transfer(context_, ticket({.purpose = "transfer", .extra = c.extra}), fingerprint(), c.plan));
    EXPECT_EQ(ack, c.ack);
    // A refused or broken transfer leaves the destination as it was, and nothing beside it.
    EXPECT_EQ(read_file(existing), "original");
    // outside/x is the target of the scope cases; it must not appear.
    EXPECT_FALSE(fs::exists(dir_.path() / "files" / "outside" / "x"));
    std::size_t entries = 0;
    // keep.txt must be the only entry in its folder: no partial or temporary file is left beside
    // it.
    for (auto it = fs::directory_iterator(existing.parent_path()); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  // No refused case leaves a transfer record.
  EXPECT_TRUE(state_->transfer_log.lock()->empty());
}

asio::awaitable<void> cut_short(std::shared_ptr<const RelayContext> context, RelayTicket ticket,
                                std::string fingerprint, std::string path) {
  auto bridge = co_await start_session(context, kSession);
  auto client = co_await client_handshake(bridge, std::move(ticket), kSession, fingerprint);
  EXPECT_TRUE(client);
  if (!client) co_return;
  // A header and one data frame, then no end frame and no Close.
  send_sealed(*client, tagged_frame(1, write_transfer_header("write", path)));
  send_sealed(*client, tagged_frame(2, "new content that never completes"));
  // Then the sender says nothing more, or goes.
  EXPECT_TRUE(co_await session_ended(client->bridge));
}

TEST_F(RelaySession, TransferCutShortLeavesTheDestinationWhole) {
  const fs::path dest = dir_.path() / "files" / "inside" / "keep.txt";
  // The idle limit the log must quote; it is what ends the session after the client falls silent.
  context_->limits.transfer_idle = std::chrono::milliseconds(100);
  {
    std::ofstream out(dest, std::ios::binary);
    out << "original";
  }
  ::testing::internal::CaptureStdout();
  testing::run_coro(cut_short(context_, ticket({.purpose = "transfer", .extra = R"(,"isAdapterOwner":true)"}),
                              fingerprint(), dest.string()));
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("no frame from the peer within 100 ms"), std::string::npos) << log;
  // The destination keeps its old content, and no leftover file sits beside it.
  EXPECT_EQ(read_file(dest), "original");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dest.parent_path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(state_->transfer_log.lock()->empty());
}

TEST_F(RelaySession, TransferOverwritesOnlyAtTheEnd) {
  const fs::path dest = dir_.path() / "files" / "inside" / "keep.txt";
  {
    std::ofstream out(dest, std::ios::binary);
    out << "original";
  }
  TransferPlan plan;
  // Header and one data frame; plan.end defaults to true, so the end frame follows and the
  // replacement takes effect.
  plan.frames = {tagged_frame(1, write_transfer_header("write", dest.string())), tagged_frame(2, "replaced")};
  // Within a path scope, with the permission to write.
  const std::string scoped = R"(,"permissions":{"executeMove":true},"pathScope":{"path":")" + files() +
                             R"(/inside","mode":"subtree"})";
  EXPECT_EQ(testing::run_coro(transfer(context_, ticket({.purpose = "transfer", .extra = scoped}), fingerprint(), plan)),
            "ok");
  EXPECT_EQ(read_file(dest), "replaced");
}

// A scoped session's write is resolved once, beneath the scope's root, and the write uses that resolution: a folder
// on the way that is swapped for a link to outside, over and over while transfers run, lets no byte out. A link
// that stays inside is followed.
TEST_F(RelaySession, ScopedTransfersRacingASymlinkSwapLetNoWriteOut) {
  const fs::path inside = dir_.path() / "files" / "inside";
  const fs::path outside = dir_.path() / "files" / "outside";
  fs::create_directories(inside / "sub");
  // A relative link to sub, which resolves to a folder inside the scope.
  fs::create_directory_symlink("sub", inside / "inner-link");
  fs::create_directories(inside / "d");
  // An absolute link to outside; d and this link swap names during the race.
  fs::create_directory_symlink(outside, inside / "d.swap");
  const std::string scoped = R"(,"permissions":{"executeMove":true},"pathScope":{"path":")" + inside.string() +
                             R"(","mode":"subtree"})";
  // Every run uses the same ticket, so each installs a fresh replay guard first; a data frame is
  // sent only when `data` is non-empty.
  auto run = [&](const std::string& op, const fs::path& path, const std::string& data) {
    context_->replay_guard = std::make_shared<TicketReplayGuard>();
    TransferPlan plan;
    plan.frames = {tagged_frame(1, write_transfer_header(op, path.string()))};
    if (!data.empty()) plan.frames.push_back(tagged_frame(2, data));
    return testing::run_coro(transfer(context_, ticket({.purpose = "transfer", .extra = scoped}), fingerprint(), plan));
  };

  // Through a link that stays inside, and into folders made on the way.
  ASSERT_EQ(run("write", inside / "inner-link" / "new" / "x.txt", "through"), "ok");
  // Writing through inner-link created `new` and the file under sub.
  EXPECT_EQ(read_file(inside / "sub" / "new" / "x.txt"), "through");
  ASSERT_EQ(run("mkdir", inside / "inner-link" / "made", ""), "ok");
  EXPECT_TRUE(fs::is_directory(inside / "sub" / "made"));
  // A link out, held still: refused.
  EXPECT_EQ(run("write", inside / "d.swap" / "x.txt", "out"), "not authorized to write here");

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  // RENAME_EXCHANGE swaps the two names in one step, so inside/d is by turns the real folder and
  // the link to outside, and is never missing; each successful swap is counted.
  std::thread swapper([&] {
    const std::string a = (inside / "d").string(), b = (inside / "d.swap").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::size_t done = 0, written = 0, refused = 0;
  // At least 1,000 swaps and 100 transfers (in practice many more swaps); a bound on the transfers in any case.
  while ((swaps.load() < 1000 || done < 100) && done < 2000) {
    // Every fourth transfer (done = 3, 7, 11, ...) is a mkdir; the rest write a file.
    const bool folder = done % 4 == 3;
    // Names are unique per transfer, so no transfer finds an earlier one's entry.
    const std::string name = (folder ? "m" : "f") + std::to_string(done);
    // Whether inside/d is the folder or the link when the path is resolved decides between ok and
    // refusal; both are accepted.
    const std::string ack = run(folder ? "mkdir" : "write", inside / "d" / name, folder ? "" : "payload");
    ++done;
    if (ack == "ok")
      ++written;
    else if (ack == "not authorized to write here")
      ++refused;
    else
      ADD_FAILURE() << "transfer " << done << ": " << ack;
  }
  stop = true;
  swapper.join();
  EXPECT_GE(swaps.load(), 1000u);
  // At least some transfers must have written, so the race didn't just refuse everything.
  EXPECT_GT(written, 0u);
  // Nothing landed outside, whichever way each transfer went.
  std::vector<std::string> leaked;
  // Every name created here is unique and outside starts empty, so any entry found there came from
  // a write that got out.
  for (const auto& entry : fs::directory_iterator(outside)) leaked.push_back(entry.path().filename().string());
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " entries outside, the first " << leaked.front() << "; " << written
                              << " written, " << refused << " refused of " << done;
}

}  // namespace relay_session_test
}  // namespace corvane
