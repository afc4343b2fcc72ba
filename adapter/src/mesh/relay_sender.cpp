// The sending side of a relay push: the grant, the bridge, the client half of the handshake, one transfer.
#include "mesh/relay_sender.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "base/hex.hpp"
#include "core/env_profile.hpp"
#include "core/logging.hpp"
#include "http/ws_client.hpp"
#include "mesh/delegated_grant.hpp"
#include "mesh/relay_client.hpp"
#include "mesh/relay_transfer.hpp"
#include "volumes/path_resolution.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kRelaySenderLog = "corvane_adapter::relay_sender";

using SendResult = std::expected<void, std::string>;

// Whole seconds are shown in seconds and anything else in milliseconds: 30000 ms gives "30 s",
// 1500 ms gives "1500 ms".
std::string sender_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Views the text's bytes as unsigned bytes without copying, so the span is valid only while `text`
// lives.
relay::ByteSpan sender_bytes(std::string_view text) {
  return relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Only the fingerprint, signature-length and signature checks in `check_adapter_hello` carry this
// prefix; hex decoding and key agreement errors pass through unprefixed.
std::string verification_failed(std::string why) {
  return "handshake verification failed: " + why;
}

// The ephemeral key and nonce of one handshake, made on the blocking pool.
struct ClientSecrets {
  // Shared rather than unique, so the same key can be handed on to `CheckHello` and used for the
  // agreement there.
  std::shared_ptr<relay::EphemeralKey> ephemeral;
  relay::Bytes nonce;
};

struct MakeClientSecrets {
  // Runs on the blocking pool; a failure to make either the key or the nonce ends the push with
  // that generator's own error.
  std::expected<ClientSecrets, std::string> operator()() const {
    auto ephemeral = relay::generate_ephemeral_key();
    if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
    auto nonce = relay::random_bytes(relay::kHandshakeNonceSize);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return ClientSecrets{std::make_shared<relay::EphemeralKey>(std::move(*ephemeral)), std::move(*nonce)};
  }
};

// Holds its own copies of everything the check needs, so it can run on the blocking pool apart
// from the coroutine that made it.
struct CheckHello {
  std::shared_ptr<relay::EphemeralKey> ephemeral;
  relay::Bytes nonce;
  std::string hello_text;
  std::string session_id;
  std::string pinned;
  std::optional<std::array<std::uint8_t, 32>> verifier;
  std::expected<relay::SessionKeys, std::string> operator()() const {
    // Parsed here, off the event loop, with the check it feeds.
    auto hello = read_adapter_hello(hello_text);
    if (!hello) return std::unexpected("malformed AdapterHello: " + hello.error());
    // No verifier gives an empty span, which `build_transcript` then takes as the seventh field.
    const relay::ByteSpan verifier_bytes =
        verifier ? relay::ByteSpan(verifier->data(), verifier->size()) : relay::ByteSpan();
    return check_adapter_hello(*ephemeral, nonce, *hello, session_id, pinned, verifier_bytes);
  }
};

// Compared by value in `send_over_bridge` to tell a hung-up bridge from every other send failure,
// so both spellings must stay identical.
constexpr std::string_view kBridgeClosed = "connection closed";

// Seals one tagged frame and queues it, keeping pace with the bridge's writer: a writer that takes nothing for the
// transfer's idle limit is given up on.
asio::awaitable<SendResult> send_tagged(std::shared_ptr<SealedBridge> bridge, TransferTag tag, std::string payload) {
  const std::string plaintext = tagged_frame(static_cast<std::uint8_t>(tag), payload);
  // The payload is already copied into `plaintext`, so its buffer is released before sealing and
  // waiting.
  payload.clear();
  relay::Bytes frame;
  auto sealed = relay::seal_frame_into(bridge->sealer, sender_bytes(plaintext), frame);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // Back-pressure only when the queue is full: the wait races room in the queue against the idle
  // timer, and whichever finishes first decides. Index 1 of the result means the timer won.
  if (bridge->outbound.queued() >= kOutboundQueueLimit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bridge->idle);
    auto room = co_await (bridge->outbound.room(kOutboundQueueLimit) || timer.async_wait(asio::use_awaitable));
    if (room.index() == 1)
      co_return std::unexpected("the bridge took no frame within " + sender_limit_text(bridge->idle));
    // The room wait gives false when the queue has closed, that is, when the connection is gone.
    if (!std::get<0>(room)) co_return std::unexpected(std::string(kBridgeClosed));
  }
  if (!bridge->outbound.send(WsMessage{WsMessage::Kind::Binary, std::string(frame.begin(), frame.end())}))
    co_return std::unexpected(std::string(kBridgeClosed));
  co_return SendResult{};
}

// The frames of the operation, up to its end frame.
asio::awaitable<SendResult> send_operation(std::shared_ptr<SealedBridge> bridge, RelayPush push,
                                           std::shared_ptr<ByteReader> source) {
  const bool write = push.op == RelayPush::Op::write;
  std::string header = write_transfer_header(write ? "write" : "mkdir", push.dest_path);
  auto sent = co_await send_tagged(bridge, TransferTag::header, std::move(header));
  if (!sent) co_return sent;
  if (write) {
    // A write always needs an opened source; `push_once` opens one only for writes.
    if (!source) co_return std::unexpected(std::string("couldn't read source: no source was opened"));
    for (;;) {
      // Each chunk is at most `kRelaySendChunk` bytes; an empty chunk marks the end of the file
      // and stops the loop.
      auto chunk = co_await source->read_chunk(kRelaySendChunk);
      if (!chunk) co_return std::unexpected("couldn't read source: " + chunk.error().message);
      if (chunk->empty()) break;
      sent = co_await send_tagged(bridge, TransferTag::data, std::move(*chunk));
      if (!sent) co_return sent;
    }
  }
  // The end frame has an empty payload; for a mkdir it follows the header directly.
  std::string nothing;
  co_return co_await send_tagged(bridge, TransferTag::end, std::move(nothing));
}

}  // namespace

// The four hex fields are decoded first, and any bad one returns the decoder's error. The
// presented identity is then matched to the pin, the signature length is checked, and the
// signature is verified over the transcript before any key is derived from the peer's point. Only
// then are ECDH and key derivation run.
std::expected<relay::SessionKeys, std::string> check_adapter_hello(
    const relay::EphemeralKey& own, relay::ByteSpan client_nonce, const AdapterHelloWire& hello,
    std::string_view session_id, std::string_view pinned_fingerprint, relay::ByteSpan account_verifier) {
  auto adapter_pub = hex::decode(hello.adapter_ephemeral_pub);
  if (!adapter_pub) return std::unexpected(std::move(adapter_pub.error()));
  auto adapter_nonce = hex::decode(hello.adapter_nonce);
  if (!adapter_nonce) return std::unexpected(std::move(adapter_nonce.error()));
  auto identity = hex::decode(hello.identity_pub_raw);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto signature = hex::decode(hello.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));

  // Who answered, before anything is derived from what it sent.
  const std::string presented = fingerprint_of_raw(*identity);
  // A foreign identity is refused before its signature is even looked at; the message names both
  // fingerprints so the mismatch can be seen.
  if (presented != pinned_fingerprint)
    return std::unexpected(verification_failed("identity fingerprint mismatch: presented " + presented + ", pinned " +
                                               std::string(pinned_fingerprint)));
  if (signature->size() != 64)
    return std::unexpected(verification_failed("signature must be exactly 64 bytes (P1363 r\xE2\x80\x96s)"));
  // The transcript binds both sides' ephemeral points and nonces to the session id, the pinned
  // fingerprint and the verifier, so a hello replayed from another session or for another peer
  // fails to verify.
  const relay::Bytes transcript = relay::build_transcript(
      own.public_point(), client_nonce, *adapter_pub, *adapter_nonce, session_id, pinned_fingerprint, account_verifier);
  if (!relay::verify_p256_fixed_signature(*identity, transcript, *signature))
    return std::unexpected(verification_failed("adapter identity signature verification failed"));

  auto shared = relay::ecdh_agree(own, *adapter_pub);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto keys = relay::derive_session_keys(transcript, *shared);
  // The raw shared secret is wiped once the session keys are derived from it; only the keys leave
  // this function.
  std::fill(shared->begin(), shared->end(), 0);
  return keys;
}

asio::awaitable<SendResult> send_over_bridge(std::shared_ptr<const RelayContext> context, RelayPush push,
                                             std::string session_id, RelayTicket ticket,
                                             std::shared_ptr<ByteReader> source, Sender<WsMessage> outbound,
                                             Receiver<WsMessage> inbound) {
  MakeClientSecrets make_secrets;
  // Key and nonce generation run on the blocking pool, off the event loop.
  auto secrets = co_await run_blocking(blocking_pool(), std::move(make_secrets));
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));

  ClientHelloWire hello{hex::encode(secrets->ephemeral->public_point()), hex::encode(secrets->nonce),
                        std::move(ticket)};
  WsMessage hello_message{WsMessage::Kind::Text, write_client_hello(hello)};
  // The hello is the first message on the bridge; a queue that is already closed ends the push.
  if (!outbound.send(std::move(hello_message))) co_return std::unexpected(std::string("connection closed"));

  // The answer, within its limit: a bridge whose other side never speaks does not hold the push.
  asio::steady_timer timer(co_await asio::this_coro::executor, context->limits.adapter_hello);
  // The AdapterHello wait is raced against `limits.adapter_hello`, so a bridge whose other side
  // stays silent cannot hold the push.
  auto first = co_await (inbound.recv() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return std::unexpected("no AdapterHello from the bridge within " +
                              sender_limit_text(context->limits.adapter_hello));
  auto& message = std::get<0>(first);
  // An empty receive means the inbound queue closed; a binary or close message is not a hello
  // either.
  if (!message || message->kind != WsMessage::Kind::Text)
    co_return std::unexpected(std::string("expected an AdapterHello as the bridge's first response"));
  // Refused by its size before anything reads it (the bridge's transport holds messages to this size too).
  if (message->data.size() > kHelloMessageMax)
    co_return std::unexpected("malformed AdapterHello: longer than " + std::to_string(kHelloMessageMax) + " bytes");

  // The seventh field, as the answering side fills it: a verifier when one is set, nothing otherwise.
  std::optional<std::array<std::uint8_t, 32>> verifier;
  // With no service state the seventh field stays empty, which must match how the answering side
  // fills it or the signature check fails.
  if (context->service) verifier = *context->service->account_verifier.lock();
  CheckHello check{secrets->ephemeral, secrets->nonce,          std::move(message->data),
                   session_id,         push.target_fingerprint, verifier};
  auto keys = co_await run_blocking(blocking_pool(), std::move(check));
  if (!keys) co_return std::unexpected(std::move(keys.error()));

  // The bridge owns both queues, the two frame ciphers made from the session keys, and the
  // transfer idle limit used by `send_tagged`.
  auto bridge = std::make_shared<SealedBridge>(
      SealedBridge{std::move(outbound), std::move(inbound), relay::frame_cipher_a2c(*keys),
                   relay::frame_cipher_c2a(*keys), context->limits.transfer_idle});
  auto sent = co_await send_operation(bridge, push, std::move(source));
  // Only a closed connection goes on to the acknowledgement wait, because the receiver may have
  // refused with a reason before hanging up. Any other send error is returned at once.
  if (!sent && sent.error() != kBridgeClosed) co_return sent;
  // A receiver that refuses answers and hangs up while frames may still be going out: its reason, when it gave
  // one, says more than the closed connection.
  auto acknowledged = co_await await_transfer_ack(bridge);
  if (!acknowledged) {
    // When the send broke on a closed connection and the acknowledgement wait reports only that
    // same closing, the send's error is the one returned.
    if (!sent && acknowledged.error() == "connection closed before the transfer completed") co_return sent;
    co_return acknowledged;
  }
  // A send that broke is still a failure, even when an acknowledgement arrived.
  if (!sent) co_return sent;
  // The close follows the acknowledgement; whether it can still be queued is not checked.
  bridge->outbound.send(WsMessage{WsMessage::Kind::Close, {}});
  co_return SendResult{};
}

namespace {

struct BridgeOutcome {
  // Empty until `send_over_bridge` returns; it stays empty if the connection's run ends first.
  std::optional<SendResult> result;
};

asio::awaitable<void> run_push_bridge(std::shared_ptr<const RelayContext> context, RelayPush push,
                                      std::string session_id, RelayTicket ticket, std::shared_ptr<ByteReader> source,
                                      std::shared_ptr<BridgeOutcome> outcome, Sender<WsMessage> outbound,
                                      Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
  // A sender of our own inbound queue would keep it open after the connection's reader has gone.
  { auto drop = std::move(inbound_tx); }
  // The result is stored rather than returned because `run_ws_client` gives the session's task no
  // way to hand back a value.
  outcome->result =
      co_await send_over_bridge(std::move(context), std::move(push), std::move(session_id), std::move(ticket),
                                std::move(source), std::move(outbound), std::move(inbound));
}

// Cheap checks come first, then opening the source, then the grant, the dial and the transfer, so
// a push that is bound to fail spends no session.
asio::awaitable<SendResult> push_once(std::shared_ptr<const RelayContext> context, RelayPush push) {
  auto relay_base = relay_url_from_env();
  if (!relay_base) co_return std::unexpected(std::string("no relay configured (CORVANE_RELAY_URL unset)"));
  // The identity's raw public key must be exactly one P-256 point long, since relay sessions need
  // a P-256 identity key.
  if (!context || !context->identity || context->identity->raw_public_key().size() != relay::kP256PointSize)
    co_return std::unexpected(
        std::string("the identity key is not a P-256 key; relay sessions need a P-256 identity key"));

  // The source first: a push that cannot read its file should not take a session of the web service's.
  std::shared_ptr<ByteReader> source;
  // Only a write reads a source; a mkdir goes out with none.
  if (push.op == RelayPush::Op::write) {
    if (!context->volumes) co_return std::unexpected(std::string("couldn't read source: no volumes"));
    auto resolved = co_await resolve_provider(context->volumes, push.source_path);
    if (!resolved) co_return std::unexpected("couldn't read source: " + resolved.error().message);
    auto reader = co_await resolved->provider->open_read(resolved->relative_path, 0);
    if (!reader) co_return std::unexpected("couldn't read source: " + reader.error().message);
    source = std::shared_ptr<ByteReader>(std::move(*reader));
  }

  GrantOptions grant_options;
  grant_options.connect_limit = context->limits.grant_connect;
  grant_options.idle_limit = context->limits.grant_idle;
  // The grant is asked of the install base URL for the target fingerprint, within the context's
  // connect and idle limits.
  auto grant = co_await request_delegated_session(context->identity, push.target_fingerprint, env::install_base_url(),
                                                  std::move(grant_options));
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  LOG_INFO(kRelaySenderLog, "relay push: delegated session granted, dialing the bridge",
           log::field("session_id", grant->session_id), log::field("fingerprint", push.target_fingerprint));

  // ws_connect's messages never carry the URL's query, where the ticket is.
  const std::string url = bridge_url(*relay_base, grant->session_id, write_relay_ticket(grant->ticket));
  // Everything this side reads on the bridge is small: the AdapterHello, then one sealed acknowledgement.
  WsClientOptions bridge_options;
  // The inbound cap is the hello's limit because the sealed acknowledgement is small too; the
  // outbound frames are not bound by it.
  bridge_options.message_max = kHelloMessageMax;
  auto connection = co_await ws_connect(url, bridge_options);
  if (!connection) co_return std::unexpected("couldn't dial the relay bridge: " + connection.error());

  auto outcome = std::make_shared<BridgeOutcome>();
  // The lambda holds copies of what the session needs, so the run stays valid for as long as the
  // connection runs it.
  WsClientRun run = [context, push, session_id = grant->session_id, ticket = grant->ticket, source, outcome](
                        Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
    return run_push_bridge(context, push, session_id, ticket, source, outcome, std::move(outbound),
                           std::move(inbound_tx), std::move(inbound));
  };
  co_await run_ws_client(std::move(*connection), std::move(run));
  // No stored result means the connection ended before `send_over_bridge` finished.
  if (!outcome->result) co_return std::unexpected(std::string("connection closed before the transfer completed"));
  co_return std::move(*outcome->result);
}

}  // namespace

asio::awaitable<SendResult> relay_push(std::shared_ptr<const RelayContext> context, RelayPush push) {
  // The destination and fingerprint are copied before `push` is moved away, so the outcome can
  // still be logged.
  const std::string dest = push.dest_path;
  const std::string target = push.target_fingerprint;
  auto done = co_await push_once(std::move(context), std::move(push));
  if (done)
    LOG_INFO(kRelaySenderLog, "relay push: completed", log::field("fingerprint", target), log::field("path", dest));
  else
    LOG_WARN(kRelaySenderLog, "relay push: failed", log::field("fingerprint", target),
             log::field("error", done.error()));
  co_return done;
}

}  // namespace corvane
