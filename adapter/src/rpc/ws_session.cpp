// The session loop of one JSON-RPC connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "async/channel.hpp"
#include "volumes/drives.hpp"
#include "core/logging.hpp"
#include "rpc/ws_session.hpp"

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

asio::awaitable<void> handle_text(std::string text, std::shared_ptr<SessionContext> ctx) {
  auto parsed = rpc::parse_rpc_request(text);
  if (!parsed) {
    LOG_DEBUG(kWsSessionLog, "ignoring malformed message: " + parsed.error(), log::field("peer", ctx->peer));
    co_return;
  }
  auto request = std::move(*parsed);
  std::string method = request.method;
  auto started = std::chrono::steady_clock::now();
  auto response = co_await dispatch_rpc(std::move(request), ctx);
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

// Moves broadcast texts into the session's inbound queue until the session ends (`stop`) or the queue
// is gone. A lag only means the oldest notifications were lost.
asio::awaitable<void> forward_notifications(BroadcastReceiver<std::string> notifications, Sender<WsMessage> inbound,
                                            CancelToken stop) {
  for (;;) {
    // The operators flatten the receiver's own variant: string, Lagged, Closed, then the stop.
    auto next = co_await (notifications.recv() || stop.cancelled());
    if (auto* text = std::get_if<std::string>(&next)) {
      if (!inbound.send(WsMessage{WsMessage::Kind::Notification, std::move(*text)})) co_return;
    } else if (!std::holds_alternative<Lagged>(next)) {
      co_return;  // closed, or the session has ended
    }
  }
}

}  // namespace

asio::awaitable<void> handle_session(std::shared_ptr<SessionContext> ctx, Sender<WsMessage> inbound_tx,
                                     Receiver<WsMessage> inbound) {
  CancelToken stop_forwarding;
  if (std::holds_alternative<MasterAuth>(ctx->auth)) {
    auto drives = co_await list_drives(ctx->volumes);
    send_notification(ctx->outbound, rpc::JsonRpcNotification{"drives.update", std::move(drives)});
    if (ctx->notifications) {
      auto forward = forward_notifications(ctx->notifications->subscribe(), inbound_tx, stop_forwarding);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(forward), asio::detached);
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
      WsMessage text{WsMessage::Kind::Text, std::move(message->data)};
      if (!co_await ctx->outbound.handoff(std::move(text))) break;
      continue;
    }
    co_await handle_text(std::move(message->data), ctx);
  }
  stop_forwarding.cancel();
}

}  // namespace corvane
