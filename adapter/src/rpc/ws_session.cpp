// The session loop of one JSON-RPC connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "async/runtime.hpp"
#include "base/percent.hpp"
#include "http/pinned_tls.hpp"
#include "http/ws_client.hpp"
#include "volumes/drives.hpp"
#include "core/logging.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/ws_session.hpp"
#include "system/discovery.hpp"

namespace corvane {

std::uint64_t new_session_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kWsSessionLog = "corvane_adapter::ws";
constexpr auto kSlowRpc = std::chrono::seconds(2);

std::string error_field(const rpc::JsonRpcResponse& r) {
  if (!r.error) return "none";
  boost::json::object o;
  o["code"] = r.error->code;
  o["message"] = r.error->message;
  return boost::json::serialize(o);
}

// Past this size a message's parse leaves enough freed memory behind to be worth handing back to the system.
constexpr std::size_t kTrimAfterMessage = 1 << 20;
std::atomic<bool> g_trim_pending{false};

// The freed nodes of a large request lie scattered in the heap, below the size that goes back on its own. One trim
// at a time, on the pool: it walks the whole heap.
void return_freed_memory() {
  if (g_trim_pending.exchange(true)) return;
  auto trim = [] {
    ::malloc_trim(0);
    g_trim_pending.store(false);
  };
  asio::post(blocking_pool(), std::move(trim));
}

// Whether the gate refuses the call by its name alone, which it never does for a master session. Only then is a
// message read twice: once without its params, to find the name, and again in full when the call may go ahead.
std::optional<rpc::JsonRpcResponse> refused_by_name(const SessionContext& ctx, const rpc::JsonRpcRequest& head) {
  const MethodRegistry::Entry* entry = ctx.methods->find(head.method);
  if (gate_allows_method(ctx.auth, head.method, entry ? &entry->spec : nullptr)) return std::nullopt;
  return rpc::rpc_error_response(head.id, rpc::kMethodNotFound, "Method not found");
}

constexpr const char* kConnectPeer = "mesh.connect_peer";

// Past this size a result written in advance goes out as a part of its own instead of being copied into the
// envelope's text (a big folder's listing is tens of MB).
constexpr std::size_t kSharedResultMin = 64 * 1024;
const auto kClosingBrace = std::make_shared<const std::string>("}");

asio::awaitable<void> answer(Sender<WsMessage> outbound, rpc::JsonRpcResponse response) {
  if (response.raw_result && !response.result && !response.error && response.raw_result->size() >= kSharedResultMin) {
    // The envelope around an empty result is the text before the result and the one brace after it.
    auto result = std::make_shared<const std::string>(std::move(*response.raw_result));
    response.raw_result = std::string();
    auto envelope = rpc::write_rpc_response(response);
    if (!envelope || !envelope->ends_with('}')) co_return;
    envelope->pop_back();
    WsMessage message{WsMessage::Kind::Text, std::move(*envelope), {std::move(result), kClosingBrace}};
    co_await outbound.handoff(std::move(message));
    co_return;
  }
  if (auto text = rpc::write_rpc_response(response)) {
    WsMessage message{WsMessage::Kind::Text, std::move(*text)};
    co_await outbound.handoff(std::move(message));
  }
}

// The peer of that fingerprint in discovery's current list, copied out under the lock; none without discovery.
std::optional<PeerRecord> visible_peer(const SessionContext& ctx, const std::string& fingerprint) {
  if (!ctx.service) return std::nullopt;
  auto discovery = ctx.service->discovery.lock();
  if (!*discovery) return std::nullopt;
  for (auto& peer : (*discovery)->current())
    if (peer.fingerprint == fingerprint) return peer;
  return std::nullopt;
}

// `mesh.connect_peer`: answers the call itself and gives the open connection to the peer on success, after which
// the session only pipes. The peer is only ever one discovery saw; nothing goes out for any other fingerprint.
asio::awaitable<std::shared_ptr<WsClientConnection>> connect_peer(rpc::JsonRpcRequest request,
                                                                  std::shared_ptr<SessionContext> ctx) {
  const MethodRegistry::Entry* entry = ctx->methods->find(kConnectPeer);
  if (!gate_allows_method(ctx->auth, kConnectPeer, entry ? &entry->spec : nullptr)) {
    auto refused = rpc::rpc_error_response(request.id, rpc::kMethodNotFound, "Method not found");
    co_await answer(ctx->outbound, std::move(refused));
    co_return nullptr;
  }
  auto params = rpc::MeshConnectPeerParams::decode(request.params);
  if (!params) {
    auto invalid = rpc::rpc_invalid_params(request.id, params.error());
    co_await answer(ctx->outbound, std::move(invalid));
    co_return nullptr;
  }
  auto peer = visible_peer(*ctx, params->peer_fingerprint);
  if (!peer) {
    auto unseen = rpc::rpc_error_response(request.id, rpc::kOperationFailed,
                                          "that peer isn't currently visible on this Adapter's own LAN");
    co_await answer(ctx->outbound, std::move(unseen));
    co_return nullptr;
  }
  // The token is percent-encoded so that no byte of it can end the parameter; the peer decodes it back.
  std::string url = "wss://" + peer->host + ":" + std::to_string(peer->port) +
                    "/ws?token=" + percent::encode(params->peer_token);
  auto pin = std::make_shared<PinnedFingerprintVerifier>(peer->fingerprint);
  WsClientOptions options;
  options.verify_certificate = [pin](std::string_view leaf_der) { return pin->admit(leaf_der); };
  auto connecting = ws_connect(std::move(url), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    std::string why = pin->refusal().value_or(connected.error());
    LOG_WARN(kWsSessionLog, "mesh.connect_peer: failed", log::field("peer", ctx->peer),
             log::field("peer_fingerprint", peer->fingerprint), log::field("error", why));
    auto unreached = rpc::rpc_error_response(
        request.id, rpc::kOperationFailed,
        "couldn't reach peer Adapter at " + peer->host + ":" + std::to_string(peer->port) + ": " + why);
    co_await answer(ctx->outbound, std::move(unreached));
    co_return nullptr;
  }
  LOG_INFO(kWsSessionLog, "mesh.connect_peer: connected, forwarding for the rest of this session",
           log::field("peer", ctx->peer), log::field("peer_fingerprint", peer->fingerprint));
  boost::json::object result;
  result["connected"] = true;
  auto connected_answer = rpc::rpc_result_response(request.id, std::move(result));
  co_await answer(ctx->outbound, std::move(connected_answer));
  co_return std::move(*connected);
}

// The client's text messages to the peer, until the client goes; then the peer is asked to close.
asio::awaitable<void> pipe_to_peer(std::shared_ptr<Receiver<WsMessage>> client, Sender<WsMessage> peer) {
  for (;;) {
    auto message = co_await client->recv();
    if (!message || message->kind == WsMessage::Kind::Close) break;
    // Byte frames are dropped; so are broadcast texts that were queued before the pipe began.
    if (message->kind != WsMessage::Kind::Text) continue;
    if (peer.queued() >= kOutboundQueueLimit && !co_await peer.room(kOutboundQueueLimit)) break;
    if (!peer.send(std::move(*message))) break;
  }
  peer.send(WsMessage{WsMessage::Kind::Close, {}});
}

// The peer's text messages to the client, until the peer's side ends or the client's writer is gone.
asio::awaitable<void> pipe_from_peer(Receiver<WsMessage> peer, Sender<WsMessage> client) {
  for (;;) {
    auto message = co_await peer.recv();
    if (!message || message->kind == WsMessage::Kind::Close) break;
    if (message->kind != WsMessage::Kind::Text) continue;
    if (!co_await client.handoff(std::move(*message))) break;
  }
}

// Either side's end ends both directions, and with them the session.
asio::awaitable<void> run_peer_pipe(std::shared_ptr<Receiver<WsMessage>> client_in, Sender<WsMessage> client_out,
                                    Sender<WsMessage> peer_out, Receiver<WsMessage> peer_in) {
  auto up = pipe_to_peer(std::move(client_in), peer_out);
  auto down = pipe_from_peer(std::move(peer_in), std::move(client_out));
  co_await (std::move(up) || std::move(down));
  peer_out.send(WsMessage{WsMessage::Kind::Close, {}});
}

// Handles one text; gives the connection to a peer when the text was a successful `mesh.connect_peer`.
asio::awaitable<std::shared_ptr<WsClientConnection>> handle_text(std::string text, std::shared_ptr<SessionContext> ctx) {
  auto started = std::chrono::steady_clock::now();
  std::optional<rpc::JsonRpcResponse> refused;
  std::string method;
  if (!std::holds_alternative<MasterAuth>(ctx->auth)) {
    auto head = rpc::peek_rpc_request(text);
    if (!head) {
      LOG_DEBUG(kWsSessionLog, "ignoring malformed message: " + head.error(), log::field("peer", ctx->peer));
      co_return nullptr;
    }
    method = head->method;
    refused = refused_by_name(*ctx, *head);
  }
  rpc::JsonRpcResponse response;
  if (refused) {
    response = std::move(*refused);
  } else {
    const bool large = text.size() >= kTrimAfterMessage;
    auto parsed = rpc::parse_rpc_request(text);
    if (large) std::string().swap(text);  // the request holds what it needs of it
    if (!parsed) {
      LOG_DEBUG(kWsSessionLog, "ignoring malformed message: " + parsed.error(), log::field("peer", ctx->peer));
      if (large) return_freed_memory();
      co_return nullptr;
    }
    auto request = std::move(*parsed);
    method = request.method;
    if (method == kConnectPeer) {
      auto connecting = connect_peer(std::move(request), ctx);
      co_return co_await std::move(connecting);
    }
    response = co_await dispatch_rpc(std::move(request), ctx);
    if (large) return_freed_memory();
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (response.error || elapsed >= kSlowRpc) {
    LOG_WARN(kWsSessionLog, "slow or failed RPC", log::field("peer", ctx->peer), log::field("method", method),
             log::field("elapsed_ms", static_cast<long long>(elapsed_ms)), log::field("error", error_field(response)));
  } else {
    LOG_DEBUG(kWsSessionLog, "RPC completed", log::field("peer", ctx->peer), log::field("method", method),
              log::field("elapsed_ms", static_cast<long long>(elapsed_ms)));
  }
  // A writer waiting on this session's strand starts writing the answer before the next message is taken.
  co_await answer(ctx->outbound, std::move(response));
  co_return nullptr;
}

}  // namespace

namespace {

// Moves broadcast texts into the session's inbound queue, where they wait behind the request in hand, one text at
// a time: the next is taken from the broadcast only once the session has passed the last one to the writer and the
// writer has nothing else queued. A session that falls behind (a client that stops reading holds the writer up)
// thus leaves its backlog in the broadcast, which keeps no more than its 64 newest texts for it; a lag only means
// the oldest were lost. Ends with the session (`stop`) or its queues.
asio::awaitable<void> forward_notifications(BroadcastReceiver<NotificationText> notifications,
                                            Sender<WsMessage> inbound, Sender<WsMessage> outbound,
                                            Receiver<bool> taken, CancelToken stop) {
  for (;;) {
    if (outbound.queued() > 0) {
      auto room = co_await (outbound.room(1) || stop.cancelled());
      if (room.index() != 0 || !std::get<0>(room)) co_return;
    }
    // The operators flatten the receiver's own variant: text, Lagged, Closed, then the stop.
    auto next = co_await (notifications.recv() || stop.cancelled());
    if (auto* text = std::get_if<NotificationText>(&next)) {
      if (!inbound.send(WsMessage{WsMessage::Kind::Notification, {}, {std::move(*text)}})) co_return;
      auto passed = co_await (taken.recv() || stop.cancelled());
      if (passed.index() != 0 || !std::get<0>(passed)) co_return;
    } else if (!std::holds_alternative<Lagged>(next)) {
      co_return;  // closed, or the session has ended
    }
  }
}

// Sends the peer list each time discovery publishes a new one, until the session ends or discovery stops (the
// Watch closes with the handle; a later discovery is not this session's).
asio::awaitable<void> forward_peer_lists(WatchReceiver<PeerList> peers, Sender<WsMessage> outbound, CancelToken stop) {
  for (;;) {
    auto next = co_await (peers.changed() || stop.cancelled());
    if (next.index() != 0 || !std::get<0>(next)) co_return;
    send_notification(outbound, rpc::JsonRpcNotification{"discovery.update", peers_to_json(peers.borrow_and_update())});
  }
}

}  // namespace

asio::awaitable<void> handle_session(std::shared_ptr<SessionContext> ctx, Sender<WsMessage> inbound_tx,
                                     Receiver<WsMessage> inbound) {
  CancelToken stop_forwarding;
  auto [taken_tx, taken_rx] = make_channel<bool>();
  if (std::holds_alternative<MasterAuth>(ctx->auth)) {
    auto drives = co_await list_drives(ctx->volumes);
    send_notification(ctx->outbound, rpc::JsonRpcNotification{"drives.update", std::move(drives)});
    if (ctx->notifications) {
      auto forward = forward_notifications(ctx->notifications->subscribe(), inbound_tx, ctx->outbound,
                                           std::move(taken_rx), stop_forwarding);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(forward), asio::detached);
    }
    std::optional<WatchReceiver<PeerList>> peers;
    if (ctx->service) {
      auto discovery = ctx->service->discovery.lock();
      if (*discovery) peers = (*discovery)->subscribe();
    }
    if (peers) {
      if (auto now = peers->borrow_and_update(); !now.empty())
        send_notification(ctx->outbound, rpc::JsonRpcNotification{"discovery.update", peers_to_json(now)});
      auto follow = forward_peer_lists(std::move(*peers), ctx->outbound, stop_forwarding);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(follow), asio::detached);
    }
  }
  // The forwarder holds its own sender; this one would keep the queue open after the reader is gone.
  { auto drop = std::move(inbound_tx); }

  for (;;) {
    auto message = co_await inbound.recv();
    if (!message || message->kind == WsMessage::Kind::Close) break;
    if (message->kind == WsMessage::Kind::Binary) continue;
    // A peer that doesn't read its answers gets no more of them: what it sends waits in the inbound queue, then
    // in its socket.
    if (ctx->outbound.queued() >= kOutboundQueueLimit && !co_await ctx->outbound.room(kOutboundQueueLimit)) break;
    if (message->kind == WsMessage::Kind::Notification) {
      WsMessage text{WsMessage::Kind::Text, {}, std::move(message->parts)};
      if (!co_await ctx->outbound.handoff(std::move(text))) break;
      taken_tx.send(true);
      continue;
    }
    auto handled = handle_text(std::move(message->data), ctx);
    auto peer = co_await std::move(handled);
    if (!peer) continue;
    // From here on the session is a pipe to the peer for the rest of its life.
    stop_forwarding.cancel();
    auto client_in = std::make_shared<Receiver<WsMessage>>(std::move(inbound));
    WsClientRun pipe = [client_in, client_out = ctx->outbound](Sender<WsMessage> peer_out, Sender<WsMessage>,
                                                               Receiver<WsMessage> peer_in) {
      return run_peer_pipe(client_in, client_out, std::move(peer_out), std::move(peer_in));
    };
    auto piping = run_ws_client(std::move(peer), std::move(pipe));
    co_await std::move(piping);
    break;
  }
  stop_forwarding.cancel();
}

}  // namespace corvane
