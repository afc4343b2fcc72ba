// One relay session on the Adapter's side: handshake, then bridge mode or a transfer.

#include "mesh/relay_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "core/logging.hpp"
#include "mesh/relay_transfer.hpp"
#include "mesh/relay_wire.hpp"
#include "rpc/ws_session.hpp"
#include "rpc/ws_transport.hpp"
#include "async/cancel_token.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kRelaySessionLog = "corvane_adapter::relay_session";

// Longer than any ticket is meant to live, short enough that a steady-clock deadline cannot overflow.
constexpr std::uint64_t kLongestExpiryDelaySecs = 100ULL * 365 * 24 * 3600;

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// What the handshake's work hands back to the session: the verified claims, the keys and the answer to send.
struct Answered {
  RelayTicketPayload ticket;
  relay::SessionKeys keys;
  std::string adapter_hello;
};

struct HelloJob {
  std::string hello_text;
  std::string session_id;
  std::shared_ptr<const RelayContext> context;

  std::expected<Answered, std::string> operator()() const {
    const RelayContext& ctx = *context;
    // 1: parsed here, off the event loop, like the rest of the handshake's work.
    auto parsed = read_client_hello(hello_text);
    if (!parsed) return std::unexpected("malformed ClientHello: " + parsed.error());
    const ClientHelloWire& hello = *parsed;
    auto now = [&ctx] { return ctx.now ? ctx.now() : relay_now_secs(); };
    // 2-5: the ticket, then what it must say for this Adapter and this bridge.
    auto verified = verify_relay_ticket(hello.client_ticket, now);
    if (!verified) return std::unexpected("client ticket failed verification: " + verified.error());
    if (verified->role != RelayTicketRole::client)
      return std::unexpected(
          std::string("client ticket must be role=client, refusing to trust an adapter-role ticket here"));
    if (verified->adapter_fingerprint != ctx.identity->fingerprint)
      return std::unexpected(std::string("client ticket is scoped to a different Adapter fingerprint"));
    if (verified->session_id != session_id)
      return std::unexpected(std::string("client ticket is scoped to a different session"));
    // One session per ticket: a party that has seen this ticket go by (the relay) cannot answer with it again.
    TicketReplayGuard& guard = ctx.replay_guard ? *ctx.replay_guard : process_ticket_guard();
    if (!guard.admit(hello.client_ticket.signature, verified->expires_at, now()))
      return std::unexpected(std::string("client ticket failed verification: relay ticket was already used"));

    // 7: the account verifier, copied under its lock.
    std::optional<std::array<std::uint8_t, 32>> verifier;
    if (ctx.service) verifier = *ctx.service->account_verifier.lock();
    const relay::ByteSpan verifier_bytes =
        verifier ? relay::ByteSpan(verifier->data(), verifier->size()) : relay::ByteSpan();

    // 8: the client's values as received; their lengths are judged by the agreement below.
    auto client_pub = hex::decode(hello.client_ephemeral_pub);
    if (!client_pub) return std::unexpected(std::move(client_pub.error()));
    auto client_nonce = hex::decode(hello.client_nonce);
    if (!client_nonce) return std::unexpected(std::move(client_nonce.error()));

    // 9-10
    auto ephemeral = relay::generate_ephemeral_key();
    if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
    auto nonce = relay::random_bytes(relay::kHandshakeNonceSize);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    const relay::Bytes transcript =
        relay::build_transcript(*client_pub, *client_nonce, ephemeral->public_point(), *nonce, session_id,
                                ctx.identity->fingerprint, verifier_bytes);

    // 11: the identity's signature in its fixed form.
    auto der = ctx.identity->sign(transcript);
    if (!der) return std::unexpected(std::move(der.error()));
    auto signature = relay::der_signature_to_fixed(*der);
    if (!signature) return std::unexpected(std::move(signature.error()));

    // 12
    auto shared = relay::ecdh_agree(*ephemeral, *client_pub);
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto keys = relay::derive_session_keys(transcript, *shared);
    std::fill(shared->begin(), shared->end(), 0);
    if (!keys) return std::unexpected(std::move(keys.error()));

    AdapterHelloWire answer{hex::encode(ephemeral->public_point()), hex::encode(*nonce),
                            hex::encode(ctx.identity->raw_public_key()), hex::encode(*signature)};
    return Answered{std::move(*verified), *keys, write_adapter_hello(answer)};
  }
};

// The handshake up to the answer sent; the failure's message otherwise.
asio::awaitable<std::expected<Answered, std::string>> handshake(std::shared_ptr<const RelayContext> context,
                                                                 std::string session_id, Sender<WsMessage> outbound,
                                                                 std::shared_ptr<Receiver<WsMessage>> inbound) {
  // Signing the transcript with anything but a P-256 identity would fail every handshake with a DER length error;
  // say what is wrong instead.
  if (!context->identity || context->identity->raw_public_key().size() != relay::kP256PointSize)
    co_return std::unexpected(
        std::string("the identity key is not a P-256 key; relay sessions need a P-256 identity key"));

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, context->limits.hello);
  auto first = co_await (inbound->recv() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return std::unexpected("no ClientHello within " + limit_text(context->limits.hello));
  auto& message = std::get<0>(first);
  if (!message || message->kind != WsMessage::Kind::Text)
    co_return std::unexpected(std::string("expected a ClientHello as the first frame"));
  // Refused by its size before anything reads it (the bridge's transport holds the first message to this size too).
  if (message->data.size() > kHelloMessageMax)
    co_return std::unexpected("malformed ClientHello: longer than " + std::to_string(kHelloMessageMax) + " bytes");

  HelloJob job{std::move(message->data), session_id, context};
  timer.expires_after(context->limits.step);
  auto answered = co_await (run_blocking(blocking_pool(), std::move(job)) || timer.async_wait(asio::use_awaitable));
  if (answered.index() == 1)
    co_return std::unexpected("the handshake's work did not finish within " + limit_text(context->limits.step));
  auto& result = std::get<0>(answered);
  if (!result) co_return std::unexpected(std::move(result.error()));

  // 13: queued for the transport's writer, which never makes this wait.
  WsMessage reply{WsMessage::Kind::Text, result->adapter_hello};
  if (!outbound.send(std::move(reply))) co_return std::unexpected(std::string("the bridge connection has closed"));
  co_return std::move(*result);
}

// Session loop → bridge: each text sealed into one binary frame.
asio::awaitable<void> relay_outbound_pump(relay::FrameCipher sealer, Receiver<WsMessage> from_session,
                                          Sender<WsMessage> to_bridge, CancelToken stop) {
  relay::Bytes frame;
  for (;;) {
    auto next = co_await (from_session.recv() || stop.cancelled());
    if (next.index() != 0 || !std::get<0>(next)) break;
    WsMessage& message = *std::get<0>(next);
    if (message.kind != WsMessage::Kind::Text) continue;
    std::string text = std::move(message.data);
    if (!message.parts.empty()) {
      // One allocation for the whole text: a big answer's parts are tens of MB.
      std::size_t total = text.size();
      for (const auto& part : message.parts) total += part->size();
      text.reserve(total);
      for (const auto& part : message.parts) text += *part;
    }
    auto sealed = relay::seal_frame_into(
        sealer, relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), frame);
    if (!sealed) {
      LOG_WARN(kRelaySessionLog, "relay session: seal failed, closing", log::field("error", sealed.error()));
      break;
    }
    // The bridge's writer sets the pace: past the limit, the session's answers wait here and then in the session.
    if (to_bridge.queued() >= kOutboundQueueLimit) {
      auto room = co_await (to_bridge.room(kOutboundQueueLimit) || stop.cancelled());
      if (room.index() != 0 || !std::get<0>(room)) break;
    }
    WsMessage out{WsMessage::Kind::Binary, std::string(frame.begin(), frame.end())};
    if (!to_bridge.send(std::move(out))) break;
  }
}

// Bridge → session loop: each binary frame opened into one text. The session's queue is bounded as a local
// connection's is, so a client that sends without reading is held back by the bridge rather than by memory.
asio::awaitable<void> relay_inbound_pump(relay::FrameCipher opener, std::shared_ptr<Receiver<WsMessage>> from_bridge,
                                         Sender<WsMessage> to_session, std::string session_id,
                                         std::size_t message_max, CancelToken stop) {
  relay::Bytes plaintext;
  for (;;) {
    auto next = co_await (from_bridge->recv() || stop.cancelled());
    if (next.index() != 0) co_return;  // the session has ended
    auto& message = std::get<0>(next);
    if (!message || message->kind == WsMessage::Kind::Close) break;
    if (message->kind != WsMessage::Kind::Binary) continue;
    auto opened = relay::open_frame_into(
        opener,
        relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size()),
        plaintext);
    if (!opened) {
      LOG_WARN(kRelaySessionLog, "relay session: open failed, tearing down", log::field("session_id", session_id),
               log::field("error", opened.error()));
      break;
    }
    std::string text(plaintext.begin(), plaintext.end());
    if (!utf8::is_valid(text)) {
      LOG_WARN(kRelaySessionLog, "relay session: decrypted frame was not valid UTF-8, tearing down",
               log::field("session_id", session_id));
      break;
    }
    // The same bound a local connection of these rights has on one message.
    if (text.size() > message_max) {
      LOG_WARN(kRelaySessionLog, "relay session: decrypted frame over the message limit, tearing down",
               log::field("session_id", session_id), log::field("count", static_cast<std::uint64_t>(text.size())));
      break;
    }
    if (to_session.queued() >= kInboundQueueLimit) {
      auto room = co_await (to_session.room(kInboundQueueLimit) || stop.cancelled());
      if (room.index() != 0 || !std::get<0>(room)) co_return;
    }
    if (!to_session.send(WsMessage{WsMessage::Kind::Text, std::move(text)})) co_return;
  }
  // The session loop ends at a Close even while its notification forwarder still holds a sender of its queue.
  to_session.send(WsMessage{WsMessage::Kind::Close, {}});
}

// The session loop, with a failure turned into its message.
asio::awaitable<std::optional<std::string>> bridge_session_task(std::shared_ptr<SessionContext> session,
                                                                Sender<WsMessage> inbound_tx,
                                                                Receiver<WsMessage> inbound) {
  try {
    co_await handle_session(std::move(session), std::move(inbound_tx), std::move(inbound));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<void> expiry_timer(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> bridge_mode(std::shared_ptr<const RelayContext> context, std::string session_id,
                                  RelayTicketPayload ticket, relay::SessionKeys keys, Sender<WsMessage> outbound,
                                  std::shared_ptr<Receiver<WsMessage>> inbound) {
  const auto executor = co_await asio::this_coro::executor;
  ConnectionAuth auth = relay_ticket_rights(ticket);
  auto [session_out_tx, session_out_rx] = make_channel<WsMessage>();
  auto [session_in_tx, session_in_rx] = make_channel<WsMessage>();
  CancelToken stop;

  auto outbound_pump =
      relay_outbound_pump(relay::frame_cipher_a2c(keys), std::move(session_out_rx), std::move(outbound), stop);
  asio::co_spawn(executor, std::move(outbound_pump), asio::detached);
  auto inbound_pump = relay_inbound_pump(relay::frame_cipher_c2a(keys), std::move(inbound), session_in_tx,
                                         session_id, message_max_for(auth), stop);
  asio::co_spawn(executor, std::move(inbound_pump), asio::detached);

  auto session = std::make_shared<SessionContext>(SessionContext{context->methods, context->volumes,
                                                                  context->notifications, std::move(session_out_tx),
                                                                  std::move(auth), session_id});

  const std::uint64_t now = context->now ? context->now() : relay_now_secs();
  const auto delay = relay_expiry_delay(ticket.expires_at, now);
  auto ended = co_await (bridge_session_task(std::move(session), std::move(session_in_tx), std::move(session_in_rx)) ||
                         expiry_timer(delay));
  if (ended.index() == 0) {
    if (auto& failure = std::get<0>(ended))
      LOG_WARN(kRelaySessionLog, "relay session: handle_session task panicked", log::field("session_id", session_id),
               log::field("error", *failure));
  } else {
    LOG_INFO(kRelaySessionLog, "relay session: ticket expired, tearing down", log::field("session_id", session_id));
  }
  stop.cancel();
  LOG_INFO(kRelaySessionLog, "relay session: ended", log::field("session_id", session_id));
}

}  // namespace

ConnectionAuth relay_ticket_rights(const RelayTicketPayload& ticket) {
  if (ticket.is_adapter_owner) return MasterAuth{};
  RelayedAuth relayed;
  if (ticket.permissions) relayed.permissions = *ticket.permissions;
  if (ticket.path_scope)
    relayed.path_scope = PathScope{ticket.path_scope->path, ticket.path_scope->mode == rpc::PathScopeMode::subtree};
  return relayed;
}

std::chrono::seconds relay_expiry_delay(std::uint64_t expires_at, std::uint64_t now) {
  const std::uint64_t remaining = expires_at > now ? expires_at - now : 0;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(remaining, kLongestExpiryDelaySecs)));
}

namespace {

asio::awaitable<void> relay_session_on_strand(std::shared_ptr<const RelayContext> context, std::string session_id,
                                              Sender<WsMessage> outbound, Receiver<WsMessage> inbound) {
  auto from_bridge = std::make_shared<Receiver<WsMessage>>(std::move(inbound));
  auto answered = co_await handshake(context, session_id, outbound, from_bridge);
  if (!answered) {
    // A refused client ticket is a security event: kept in a full day's log. (Each needs a bridge the web service
    // granted, so it comes no faster than those.)
    LOG_SECURITY_WARN(kRelaySessionLog, "relay session: handshake failed, closing",
                      log::field("session_id", session_id), log::field("error", answered.error()));
    co_return;
  }
  if (answered->ticket.purpose == RelayTicketPurpose::transfer) {
    LOG_INFO(kRelaySessionLog, "relay session: handshake complete, routing to transfer mode",
             log::field("session_id", session_id));
    auto bridge = std::make_shared<SealedBridge>(SealedBridge{
        std::move(outbound), std::move(*from_bridge), relay::frame_cipher_c2a(answered->keys),
        relay::frame_cipher_a2c(answered->keys), context->limits.transfer_idle});
    ConnectionAuth auth = relay_ticket_rights(answered->ticket);
    co_await receive_relay_transfer(context, session_id, std::move(auth), std::move(bridge));
    co_return;
  }
  LOG_INFO(kRelaySessionLog, "relay session: handshake complete, bridging to handle_session",
           log::field("session_id", session_id));
  co_await bridge_mode(context, session_id, std::move(answered->ticket), answered->keys, std::move(outbound),
                       std::move(from_bridge));
}

}  // namespace

asio::awaitable<void> run_relay_session(std::shared_ptr<const RelayContext> context, std::string session_id,
                                        Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                        Receiver<WsMessage> inbound) {
  // Holding a sender of our own inbound queue would keep it open after the transport's reader has gone.
  { auto drop = std::move(inbound_tx); }
  // The session, its pumps and its timers share one strand, whatever executor the caller runs on: a receive raced
  // against a stop then never loses a message.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto session = relay_session_on_strand(std::move(context), std::move(session_id), std::move(outbound),
                                         std::move(inbound));
  co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
}

}  // namespace corvane
