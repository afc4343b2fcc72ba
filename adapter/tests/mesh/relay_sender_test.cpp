#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/app_state.hpp"
#include "app/methods.hpp"
#include "app/relay_context.hpp"
#include "base/hex.hpp"
#include "env_guard.hpp"
#include "kit/relay_test_keys.hpp"
#include "kit/test_web.hpp"
#include "mesh/delegated_grant.hpp"
#include "mesh/relay_sender.hpp"
#include "mesh/relay_session.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"

namespace corvane {
namespace relay_sender_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr auto kBound = std::chrono::seconds(20);  // an upper bound for a hung test, never an expected time
constexpr std::uint64_t kFixedNow = 1'900'000'000;
const std::string kSession = "dg-bridge-1";
const std::string kFingerprintA = "sha256:" + std::string(64, 'a');
const std::string kFingerprintB = "sha256:" + std::string(64, 'b');

// ---- the request, its address and its answer -------------------------------------------------------------------

TEST(DelegatedGrant, RequestTextIsExactWithABareTimestamp) {
  struct Case {
    std::uint64_t timestamp;
    std::string expected;
  };
  const Case cases[] = {
      {1'900'000'000, R"({"sourceFingerprint":")" + kFingerprintA + R"(","targetFingerprint":")" + kFingerprintB +
                          R"(","timestamp":1900000000})"},
      {0, R"({"sourceFingerprint":")" + kFingerprintA + R"(","targetFingerprint":")" + kFingerprintB +
              R"(","timestamp":0})"},
      {18446744073709551615ULL, R"({"sourceFingerprint":")" + kFingerprintA + R"(","targetFingerprint":")" +
                                    kFingerprintB + R"(","timestamp":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    const std::string text = delegated_session_request_text(kFingerprintA, kFingerprintB, c.timestamp);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
}

TEST(DelegatedGrant, BodyCarriesThePayloadAsTextAndTheSignatureAsLowercaseHex) {
  const std::string payload = delegated_session_request_text(kFingerprintA, kFingerprintB, 5);
  const std::vector<std::uint8_t> der = {0x30, 0x06, 0xAB, 0xCD, 0x00, 0xFF};
  EXPECT_EQ(delegated_session_body(payload, der), R"({"payload":"{\"sourceFingerprint\":\")" + kFingerprintA +
                                                      R"(\",\"targetFingerprint\":\")" + kFingerprintB +
                                                      R"(\",\"timestamp\":5}","signature":"3006abcd00ff"})");
}

TEST(DelegatedGrant, ApiBaseDropsOneTrailingAdapterOnly) {
  struct Case {
    std::string install_base;
    std::string api_base;
  };
  const Case cases[] = {
      {"https://corvane.example/adapter", "https://corvane.example/api"},
      {"https://corvane.example", "https://corvane.example/api"},
      {"https://corvane.example/adapter/adapter", "https://corvane.example/adapter/api"},
      {"https://corvane.example/adapter/", "https://corvane.example/adapter//api"},
      {"https://corvane.example/adapters", "https://corvane.example/adapters/api"},
      {"https://corvane.example/Adapter", "https://corvane.example/Adapter/api"},
      {"http://127.0.0.1:5173/adapter", "http://127.0.0.1:5173/api"},
      {"/adapter", "/api"},
      {"", "/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_api_base(c.install_base), c.api_base) << c.install_base;
  EXPECT_EQ(delegated_session_url(web_api_base("https://corvane.example/adapter"), kFingerprintB, kFingerprintA),
            "https://corvane.example/api/adapters/" + kFingerprintB + "/delegated-session/" + kFingerprintA);
}

TEST(DelegatedGrant, AnswerIsReadStrictlyAndNeverQuotesATicketText) {
  const std::string ticket = R"({"payload":"{\"sessionId\":\"s\"}","signature":"00"})";
  auto good = read_delegated_session_response(R"({"sessionId":"s-1","ticket":)" + ticket + "}");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->session_id, "s-1");
  EXPECT_EQ(good->ticket.payload, R"({"sessionId":"s"})");
  EXPECT_EQ(good->ticket.signature, "00");

  struct Case {
    std::string body;
    std::string fragment;  // in the message
  };
  const std::string secret = "0ddba11secret";
  const Case cases[] = {
      {R"({"sessionId":"s-1"})", "missing field `ticket`"},
      {R"({"ticket":)" + ticket + "}", "missing field `sessionId`"},
      {R"({"sessionId":"s-1","ticket":")" + secret + R"("})", "invalid type: string"},
      {"not json " + secret, ""},
      {"", ""},
      {R"({"sessionId":"s","sessionId":"t","ticket":)" + ticket + "}", "duplicate field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto bad = read_delegated_session_response(c.body);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error().rfind("malformed delegated-session response: ", 0), 0u) << bad.error();
    EXPECT_NE(bad.error().find(c.fragment), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find(secret), std::string::npos) << bad.error();
  }
}

TEST(DelegatedGrant, RejectionQuotesAtMost4KiBOfTheBody) {
  EXPECT_EQ(rejected_text("403 Forbidden", "source not allowed", false),
            "delegated-session request rejected (HTTP 403 Forbidden): source not allowed");
  EXPECT_EQ(rejected_text("500 Internal Server Error", "", false),
            "delegated-session request rejected (HTTP 500 Internal Server Error): ");

  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string body;
    bool cut_short;
    std::string quoted;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {std::string(4096, 'x'), false, std::string(4096, 'x')},
      {std::string(4097, 'x'), false, std::string(4096, 'x') + ellipsis},
      {std::string(100000, 'x'), false, std::string(4096, 'x') + ellipsis},
      // What the reader stopped reading at the limit is marked as cut too.
      {std::string(4096, 'x'), true, std::string(4096, 'x') + ellipsis},
      // A character split by the cut is dropped whole.
      {std::string(4095, 'x') + euro, false, std::string(4095, 'x') + ellipsis},
      {std::string(4094, 'x') + euro, false, std::string(4094, 'x') + ellipsis},
      {std::string(4093, 'x') + euro, false, std::string(4093, 'x') + euro},
      {std::string(4093, 'x') + euro + "y", false, std::string(4093, 'x') + euro + ellipsis},
      // Bytes that are no text become U+FFFD.
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const std::string quoted = quoted_body(c.body, c.cut_short);
    EXPECT_EQ(quoted, c.quoted) << c.body.size();
    EXPECT_LE(quoted.size(), kQuotedBodyLimit + ellipsis.size());
  }
}

// ---- the client's check of the answer --------------------------------------------------------------------------

relay::ByteSpan bytes_of(std::string_view text) {
  return relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The answering side's hello, computed as the answering Adapter does, and the keys it derives.
struct Answer {
  AdapterHelloWire hello;
  relay::SessionKeys keys;
};

Answer answer_hello(const IdentityKeyPair& identity, relay::ByteSpan client_pub, const relay::Bytes& nonce,
                    const std::string& session, relay::ByteSpan verifier) {
  auto adapter = relay::generate_ephemeral_key();
  auto adapter_nonce = relay::random_bytes(16);
  const auto transcript = relay::build_transcript(client_pub, nonce, adapter->public_point(), *adapter_nonce, session,
                                                  identity.fingerprint, verifier);
  auto der = identity.sign(transcript);
  auto fixed = relay::der_signature_to_fixed(*der);
  auto shared = relay::ecdh_agree(*adapter, client_pub);
  auto keys = relay::derive_session_keys(transcript, *shared);
  return {{hex::encode(adapter->public_point()), hex::encode(*adapter_nonce), hex::encode(identity.raw_public_key()),
           hex::encode(*fixed)},
          *keys};
}

TEST(RelaySender, ChecksTheAnswerBeforeAnyKeyIsDerived) {
  const IdentityKeyPair target = load_or_create_identity(std::nullopt, {}, std::nullopt);
  const IdentityKeyPair other = load_or_create_identity(std::nullopt, {}, std::nullopt);
  auto client = relay::generate_ephemeral_key();
  const auto nonce = *relay::random_bytes(16);
  const Answer good = answer_hello(target, client->public_point(), nonce, kSession, {});

  auto keys = check_adapter_hello(*client, nonce, good.hello, kSession, target.fingerprint, {});
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->c2a, good.keys.c2a);
  EXPECT_EQ(keys->a2c, good.keys.a2c);

  const std::string wrapped = "handshake verification failed: ";
  const std::string bad_signature = wrapped + "adapter identity signature verification failed";
  // 72 bytes: SEQUENCE of two 33-byte INTEGERs, the DER form the identity's signer gives.
  const std::string der72 =
      "30460221" + std::string("00") + std::string(64, '1') + "0221" + "00" + std::string(64, '2');
  struct Case {
    std::string name;
    std::function<void(AdapterHelloWire&)> change;
    std::string session = kSession;
    std::string message;
  };
  const Answer from_other = answer_hello(other, client->public_point(), nonce, kSession, {});
  std::string flipped = good.hello.signature;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  const Case cases[] = {
      {"another identity", [&](AdapterHelloWire& h) { h = from_other.hello; }, kSession,
       wrapped + "identity fingerprint mismatch: presented " + other.fingerprint + ", pinned " + target.fingerprint},
      // The mismatch is found first, even when the signature is also in the wrong form.
      {"another identity, DER signature",
       [&](AdapterHelloWire& h) {
         h = from_other.hello;
         h.signature = der72;
       },
       kSession,
       wrapped + "identity fingerprint mismatch: presented " + other.fingerprint + ", pinned " + target.fingerprint},
      {"DER signature", [&](AdapterHelloWire& h) { h.signature = der72; }, kSession,
       wrapped + "signature must be exactly 64 bytes (P1363 r\xE2\x80\x96s)"},
      {"63 bytes", [&](AdapterHelloWire& h) { h.signature.resize(126); }, kSession,
       wrapped + "signature must be exactly 64 bytes (P1363 r\xE2\x80\x96s)"},
      {"altered signature", [&](AdapterHelloWire& h) { h.signature = flipped; }, kSession, bad_signature},
      {"signature over another session", [](AdapterHelloWire&) {}, "dg-bridge-2", bad_signature},
      {"another nonce", [](AdapterHelloWire& h) { h.adapter_nonce = std::string(32, '0'); }, kSession, bad_signature},
      {"odd hex", [](AdapterHelloWire& h) { h.adapter_nonce = "abc"; }, kSession, "odd-length hex string"},
      {"not hex", [](AdapterHelloWire& h) { h.identity_pub_raw = "zz"; }, kSession, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    AdapterHelloWire hello = good.hello;
    c.change(hello);
    auto result = check_adapter_hello(*client, nonce, hello, c.session, target.fingerprint, {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// ---- the sender against the answering side, over an in-memory bridge ------------------------------------------

// A source that hands out its bytes in reads of at most the size asked for.
class TextReader : public ByteReader {
 public:
  explicit TextReader(std::string text, bool fail = false) : text_(std::move(text)), fail_(fail) {}
  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override {
    if (fail_ && at_ > 0) co_return std::unexpected(IoError::other("the disk went away"));
    const std::size_t n = std::min(max, text_.size() - at_);
    std::string out = text_.substr(at_, n);
    at_ += n;
    co_return out;
  }

 private:
  std::string text_;
  bool fail_ = false;
  std::size_t at_ = 0;
};

struct BridgeRun {
  std::expected<void, std::string> sent;
  std::size_t data_frames = 0;  // binary frames from the sender after the hello: header, data…, end
  std::size_t binary_frames = 0;
};

// Passes the sender's frames on to the answering side and counts them.
asio::awaitable<void> count_frames(Receiver<WsMessage> from_sender, Sender<WsMessage> to_adapter,
                                   std::shared_ptr<std::size_t> binary) {
  for (;;) {
    auto message = co_await from_sender.recv();
    if (!message) break;
    if (message->kind == WsMessage::Kind::Binary) ++*binary;
    if (!to_adapter.send(std::move(*message))) break;
  }
}

asio::awaitable<void> answering_side(std::shared_ptr<const RelayContext> context, Sender<WsMessage> outbound,
                                     Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
  co_await run_relay_session(std::move(context), kSession, std::move(outbound), std::move(inbound_tx),
                             std::move(inbound));
}

asio::awaitable<BridgeRun> run_bridge(std::shared_ptr<const RelayContext> sender,
                                      std::shared_ptr<const RelayContext> receiver, RelayPush push, RelayTicket ticket,
                                      std::shared_ptr<ByteReader> source) {
  const auto ex = co_await asio::this_coro::executor;
  auto [a_out_tx, a_out_rx] = make_channel<WsMessage>();
  auto [b_in_tx, b_in_rx] = make_channel<WsMessage>();
  auto [b_out_tx, b_out_rx] = make_channel<WsMessage>();
  auto binary = std::make_shared<std::size_t>(0);
  auto counter = count_frames(std::move(a_out_rx), b_in_tx, binary);
  asio::co_spawn(ex, std::move(counter), asio::detached);
  auto adapter = answering_side(receiver, std::move(b_out_tx), std::move(b_in_tx), std::move(b_in_rx));
  asio::co_spawn(ex, std::move(adapter), asio::detached);

  asio::steady_timer bound(ex, kBound);
  auto sending = send_over_bridge(sender, std::move(push), kSession, std::move(ticket), std::move(source),
                                  std::move(a_out_tx), std::move(b_out_rx));
  auto done = co_await (std::move(sending) || bound.async_wait(asio::use_awaitable));
  BridgeRun run;
  if (done.index() == 1)
    run.sent = std::unexpected(std::string("no answer within the test's bound"));
  else
    run.sent = std::move(std::get<0>(done));
  run.binary_frames = *binary;
  co_return run;
}

// An answering side that completes the handshake and takes the transfer's frames without ever acknowledging them:
// it keeps the bridge open until the sender goes, or hangs up after the end frame.
asio::awaitable<void> hello_then_nothing(std::shared_ptr<const IdentityKeyPair> identity, bool hang_up,
                                         Receiver<WsMessage> from_sender, Sender<WsMessage> to_sender,
                                         std::shared_ptr<std::size_t> frames) {
  auto first = co_await from_sender.recv();
  if (!first) co_return;
  auto hello = read_client_hello(first->data);
  if (!hello) co_return;
  auto pub = hex::decode(hello->client_ephemeral_pub);
  auto nonce = hex::decode(hello->client_nonce);
  if (!pub || !nonce) co_return;
  const Answer answer = answer_hello(*identity, *pub, *nonce, kSession, {});
  to_sender.send(WsMessage{WsMessage::Kind::Text, write_adapter_hello(answer.hello)});
  for (;;) {
    auto frame = co_await from_sender.recv();
    if (!frame) co_return;
    if (++*frames == 3 && hang_up) co_return;  // header, data, end: everything but the ack
  }
}

asio::awaitable<std::expected<void, std::string>> ack_wait(std::shared_ptr<const RelayContext> context,
                                                           std::shared_ptr<const IdentityKeyPair> identity,
                                                           bool hang_up, std::shared_ptr<std::size_t> frames) {
  const auto ex = co_await asio::this_coro::executor;
  auto [a_tx, a_rx] = make_channel<WsMessage>();
  auto [b_tx, b_rx] = make_channel<WsMessage>();
  auto answering = hello_then_nothing(identity, hang_up, std::move(a_rx), std::move(b_tx), frames);
  asio::co_spawn(ex, std::move(answering), asio::detached);
  RelayPush p;
  p.op = RelayPush::Op::write;
  p.dest_path = "/anywhere";
  p.target_fingerprint = identity->fingerprint;
  // The ticket is passed on unread; this answering side never looks at it.
  RelayTicket ticket{"{}", "00"};
  asio::steady_timer bound(ex, kBound);
  auto sending = send_over_bridge(std::move(context), std::move(p), kSession, std::move(ticket),
                                  std::make_shared<TextReader>("abc"), std::move(a_tx), std::move(b_rx));
  auto done = co_await (std::move(sending) || bound.async_wait(asio::use_awaitable));
  if (done.index() == 1) co_return std::unexpected(std::string("no answer within the test's bound"));
  co_return std::move(std::get<0>(done));
}

TEST(RelaySender, AWaitForTheAcknowledgementEndsAtTheIdleLimitOrTheBridgesEnd) {
  auto identity = std::make_shared<const IdentityKeyPair>(load_or_create_identity(std::nullopt, {}, std::nullopt));
  auto state = testing::make_test_state();
  auto context = make_relay_context(state, build_method_registry(state));
  context->limits.transfer_idle = std::chrono::milliseconds(300);
  struct Case {
    bool hang_up;
    std::string message;
  };
  const Case cases[] = {
      {false, "no frame from the peer within 300 ms"},
      {true, "connection closed before the transfer completed"},
  };
  for (const auto& c : cases) {
    auto frames = std::make_shared<std::size_t>(0);
    auto result = testing::run_coro(ack_wait(context, identity, c.hang_up, frames));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(*frames, 3u);
  }
}

class RelaySenderBridge : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_TEST_KEYS
    GTEST_SKIP() << "sessions verify tickets with the build's key, the tests' own only with -DCORVANE_TEST_KEYS=ON";
#endif
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    sender_state_ = testing::make_test_state();
    receiver_state_ = testing::make_test_state();
    sender_ = make_relay_context(sender_state_, build_method_registry(sender_state_));
    receiver_ = make_relay_context(receiver_state_, build_method_registry(receiver_state_));
    receiver_->replay_guard = std::make_shared<TicketReplayGuard>();
    receiver_->now = [] { return kFixedNow; };
    fs::create_directories(dir_.path() / "dest");
  }

  // A fresh ticket each time: the answering side takes each ticket once.
  RelayTicket ticket() {
    const std::string payload = R"({"sessionId":")" + kSession + R"(","accountId":1,"memberId":)" +
                                std::to_string(++tickets_) + R"(,"adapterFingerprint":")" +
                                receiver_state_->identity.fingerprint +
                                R"(","role":"client","purpose":"transfer","issuedAt":1,"expiresAt":)" +
                                std::to_string(kFixedNow + 3600) + R"(,"permissions":{"executeMove":true}})";
    return RelayTicket{payload, testing::ed25519_sign_hex(testing::kTestRelayTicketSeedHex, payload)};
  }

  RelayPush push(RelayPush::Op op, std::string dest) const {
    RelayPush p;
    p.op = op;
    p.dest_path = (dir_.path() / "dest" / dest).string();
    p.target_fingerprint = receiver_state_->identity.fingerprint;
    return p;
  }

  BridgeRun run(RelayPush p, std::shared_ptr<ByteReader> source) {
    return testing::run_coro(run_bridge(sender_, receiver_, std::move(p), ticket(), std::move(source)));
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<AppState> sender_state_;
  std::shared_ptr<AppState> receiver_state_;
  std::shared_ptr<RelayContext> sender_;
  std::shared_ptr<RelayContext> receiver_;
  int tickets_ = 0;
};

TEST_F(RelaySenderBridge, WritesGoInReadsOfAtMostTheChunkAndArriveWhole) {
  struct Case {
    std::size_t size;
    std::size_t data_frames;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {kRelaySendChunk, 1}, {kRelaySendChunk + 1, 2}, {3 * kRelaySendChunk + 7, 4}};
  int n = 0;
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const std::string name = "file-" + std::to_string(n++);
    auto run_result = run(push(RelayPush::Op::write, "in/" + name), std::make_shared<TextReader>(content));
    ASSERT_TRUE(run_result.sent) << c.size << ": " << run_result.sent.error();
    // Header, the data frames, the end.
    EXPECT_EQ(run_result.binary_frames, c.data_frames + 2) << c.size;
    EXPECT_EQ(read_text(dir_.path() / "dest" / "in" / name), content) << c.size;
  }
  const std::deque<TransferRecord> records = *receiver_state_->transfer_log.lock();
  ASSERT_EQ(records.size(), std::size(cases));
  std::size_t i = 0;
  for (const auto& record : records) {
    EXPECT_EQ(record.bytes, cases[i++].size);
    EXPECT_EQ(record.kind, TransferKind::Received);
    EXPECT_EQ(record.peer, "relay (delegated grant)");
  }
}

TEST_F(RelaySenderBridge, MkdirSendsHeaderAndEndOnly) {
  auto result = run(push(RelayPush::Op::mkdir, "made/deep/folder"), nullptr);
  ASSERT_TRUE(result.sent) << result.sent.error();
  EXPECT_EQ(result.binary_frames, 2u);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "dest" / "made" / "deep" / "folder"));
}

TEST_F(RelaySenderBridge, ReceiversRefusalAndSourceFailureEndThePushWithTheirText) {
  // The destination's parent is a file: the receiver's reason comes back in the ack.
  std::ofstream(dir_.path() / "dest" / "plain") << "x";
  auto refused = run(push(RelayPush::Op::write, "plain/file"), std::make_shared<TextReader>("abc"));
  ASSERT_FALSE(refused.sent);
  EXPECT_EQ(refused.sent.error(), "couldn't open destination for writing: Not a directory");

  auto unreadable =
      run(push(RelayPush::Op::write, "half"), std::make_shared<TextReader>(std::string(300000, 'q'), true));
  ASSERT_FALSE(unreadable.sent);
  EXPECT_EQ(unreadable.sent.error(), "couldn't read source: the disk went away");
  EXPECT_FALSE(fs::exists(dir_.path() / "dest" / "half"));
}

TEST_F(RelaySenderBridge, AccountVerifierFillsTheSeventhFieldOnBothSides) {
  std::array<std::uint8_t, 32> one{};
  one.fill(1);
  std::array<std::uint8_t, 32> two{};
  two.fill(2);
  using Verifier = std::optional<std::array<std::uint8_t, 32>>;
  struct Case {
    Verifier sender;
    Verifier receiver;
    bool agrees;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {one, one, true},  {std::nullopt, one, false},
      {one, std::nullopt, false},         {one, two, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    *sender_state_->account_verifier.lock() = c.sender;
    *receiver_state_->account_verifier.lock() = c.receiver;
    const std::string name = "v-" + std::to_string(n++);
    auto result = run(push(RelayPush::Op::write, name), std::make_shared<TextReader>("verified"));
    if (c.agrees) {
      ASSERT_TRUE(result.sent) << n << ": " << result.sent.error();
      EXPECT_EQ(read_text(dir_.path() / "dest" / name), "verified");
    } else {
      ASSERT_FALSE(result.sent) << n;
      EXPECT_EQ(result.sent.error(), "handshake verification failed: adapter identity signature verification failed");
      EXPECT_FALSE(fs::exists(dir_.path() / "dest" / name));
    }
  }
}

TEST(RelaySender, WithoutARelayUrlNothingIsAsked) {
  testing::EnvGuard env;
  env.set("CORVANE_RELAY_URL", std::nullopt);
  env.set("CORVANE_INSTALL_BASE_URL", "http://127.0.0.1:9/adapter");
  auto state = testing::make_test_state();
  auto context = make_relay_context(state, build_method_registry(state));
  RelayPush p;
  p.op = RelayPush::Op::mkdir;
  p.dest_path = "/x";
  p.target_fingerprint = kFingerprintB;
  auto result = testing::run_coro(relay_push(context, p));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no relay configured (CORVANE_RELAY_URL unset)");
}

TEST(RelaySender, WebServiceInTheClearOnlyOnTheLoopback) {
  testing::EnvGuard env;
  env.set("CORVANE_RELAY_URL", "ws://127.0.0.1:9");
  auto state = testing::make_test_state();
  auto context = make_relay_context(state, build_method_registry(state));
  RelayPush p;
  p.op = RelayPush::Op::mkdir;
  p.dest_path = "/x";
  p.target_fingerprint = kFingerprintB;
  struct Case {
    std::string install_base;
    std::string message;
  };
  const Case cases[] = {
      {"http://corvane.example/adapter",
       "couldn't build HTTP client: plain http is only allowed to the loopback; use https"},
      {"http://192.0.2.1/adapter", "couldn't build HTTP client: plain http is only allowed to the loopback; use https"},
      {"ftp://127.0.0.1/adapter", "couldn't build HTTP client: unsupported URL scheme \"ftp\""},
      {"https://user:secret@corvane.example/adapter", "couldn't build HTTP client: URL carries credentials"},
  };
  for (const auto& c : cases) {
    env.set("CORVANE_INSTALL_BASE_URL", c.install_base);
    auto result = testing::run_coro(relay_push(context, p));
    ASSERT_FALSE(result) << c.install_base;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(result.error().find("secret"), std::string::npos);
  }
}

TEST(RelaySender, NoQueryValueOfTheWebServiceUrlReachesAnError) {
  testing::EnvGuard env;
  env.set("CORVANE_RELAY_URL", "ws://127.0.0.1:9");
  auto state = testing::make_test_state();
  auto context = make_relay_context(state, build_method_registry(state));
  RelayPush p;
  p.op = RelayPush::Op::mkdir;
  p.dest_path = "/x";
  p.target_fingerprint = kFingerprintB;
  const std::string path = "/api/adapters/" + kFingerprintB + "/delegated-session/" + state->identity.fingerprint;
  struct Case {
    std::string install_base;
    std::string shown;
  };
  // Port 1 on the loopback: nothing listens there, so the attempt fails at once.
  const Case cases[] = {
      {"http://127.0.0.1:1/adapter?token=s3cret", "http://127.0.0.1:1/adapter?token=REDACTED"},
      {"http://127.0.0.1:1/x?a=1&ticket=s3cret&b=2", "http://127.0.0.1:1/x?a=1&ticket=REDACTED&b=2" + path},
  };
  for (const auto& c : cases) {
    env.set("CORVANE_INSTALL_BASE_URL", c.install_base);
    auto result = testing::run_coro(relay_push(context, p));
    ASSERT_FALSE(result) << c.install_base;
    EXPECT_EQ(result.error().rfind("couldn't reach " + c.shown + ": connecting: ", 0), 0u) << result.error();
    EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
  }
}

// A certificate authority and two server certificates it signed: one for 127.0.0.1, one for another name.
bool make_web_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=corvane-web-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign 2>/dev/null\n"
      "echo subjectAltName=IP:127.0.0.1 > good.ext\n"
      "echo subjectAltName=DNS:other.test > wrong.ext\n"
      "for name in good wrong; do\n"
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key -out $name.csr "
      "-subj /CN=web 2>/dev/null\n"
      "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 "
      "-extfile $name.ext 2>/dev/null\n"
      "done\n";
  std::ofstream(dir / "make-certs.sh") << script;
  return std::system(("sh '" + d + "/make-certs.sh'").c_str()) == 0;
}

TEST(DelegatedGrant, WebServiceOverHttpsIsCheckedForItsChainAndName) {
  testing::TempDir dir;
  ASSERT_TRUE(make_web_certificates(dir.path()));
  auto identity = std::make_shared<const IdentityKeyPair>(load_or_create_identity(std::nullopt, {}, std::nullopt));
  struct Case {
    const char* name;
    const char* served;
    bool trust_ca;
    std::string message_after_url;  // "" for an exchange that went through
  } cases[] = {
      {"trusted authority, this address", "good", true, ""},
      {"authority unknown to the system's store", "good", false, ": TLS handshake: certificate verify failed"},
      {"trusted authority, another name", "wrong", true, ": TLS handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = c.served;
    // No source key is registered: a request that reaches the service is refused by it, which proves it arrived.
    testing::TestWeb web(
        1, std::string(testing::kTestRelayTicketSeedHex),
        testing::TestRelayTls{(dir.path() / (served + ".key")).string(), (dir.path() / (served + ".pem")).string()});
    GrantOptions options;
    options.connect_limit = std::chrono::seconds(5);
    if (c.trust_ca) options.ca_file = (dir.path() / "ca.pem").string();
    auto granted =
        testing::run_coro(request_delegated_session(identity, kFingerprintB, web.base_url() + "/adapter", options));
    ASSERT_FALSE(granted);
    const std::string url =
        web.base_url() + "/api/adapters/" + kFingerprintB + "/delegated-session/" + identity->fingerprint;
    if (c.message_after_url.empty())
      EXPECT_EQ(granted.error(),
                "delegated-session request rejected (HTTP 401 Unauthorized): request not signed by the registered "
                "source key");
    else
      EXPECT_EQ(granted.error().rfind("couldn't reach " + url + c.message_after_url, 0), 0u) << granted.error();
  }
}

}  // namespace relay_sender_test
}  // namespace corvane
