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
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "volumes/drives.hpp"
#include "core/logging.hpp"
#include "rpc/ws_session.hpp"
#include "system/discovery.hpp"

namespace corvane {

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

asio::awaitable<void> handle_text(std::string text, std::shared_ptr<SessionContext> ctx) {
  auto started = std::chrono::steady_clock::now();
  std::optional<rpc::JsonRpcResponse> refused;
  std::string method;
  if (!std::holds_alternative<MasterAuth>(ctx->auth)) {
    auto head = rpc::peek_rpc_request(text);
    if (!head) {
      LOG_DEBUG(kWsSessionLog, "ignoring malformed message: " + head.error(), log::field("peer", ctx->peer));
      co_return;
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
      co_return;
    }
    auto request = std::move(*parsed);
    method = request.method;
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
  if (auto text = rpc::write_rpc_response(response)) {
    WsMessage answer{WsMessage::Kind::Text, std::move(*text)};
    co_await ctx->outbound.handoff(std::move(answer));
  }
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
    co_await handle_text(std::move(message->data), ctx);
  }
  stop_forwarding.cancel();
}

}  // namespace corvane
