#pragma once
// One JSON-RPC session: the loop that reads requests one at a time, runs them through the dispatcher and
// queues the answers, plus the dispatcher itself. A local WebSocket and (later) a relayed stream both feed
// it through the same two channels.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "channel.hpp"
#include "json_rpc.hpp"
#include "ws.hpp"

namespace corvane {

struct AppState;

struct WsMessage {
  // Inbound, `Close` means the remote side has ended; outbound, it asks the writer to say "going away".
  // `Notification` is a broadcast text on its way through a session's inbound queue.
  enum class Kind { Text, Binary, Close, Notification };
  Kind kind = Kind::Text;
  std::string data;
  // Outbound text that follows `data` in the same message, shared rather than copied: a big tree's notification
  // is made of texts that other notifications carry too.
  std::vector<std::shared_ptr<const std::string>> parts = {};
};

// How many messages a connection may queue ahead of its session (requests read, not yet taken) and ahead of its
// writer (answers not yet written). Past them the session takes no further request and the reader reads no further
// frame, so a peer that sends without reading is held back by TCP instead of growing the Adapter's memory.
inline constexpr std::size_t kInboundQueueLimit = 16;
inline constexpr std::size_t kOutboundQueueLimit = 16;

struct SessionContext {
  std::shared_ptr<AppState> state;
  Sender<WsMessage> outbound;
  ConnectionAuth auth;
  std::string peer;  // for logs only
};

// Serialise and queue; a message that can't be written, or a connection that has gone, drops it quietly.
void send_response(const Sender<WsMessage>& outbound, const rpc::JsonRpcResponse& response);
void send_notification(const Sender<WsMessage>& outbound, const rpc::JsonRpcNotification& notification);

// Never fails: every failure is an error response with the request's id.
boost::asio::awaitable<rpc::JsonRpcResponse> dispatch_rpc(rpc::JsonRpcRequest request,
                                                          std::shared_ptr<SessionContext> context);

// Runs until the inbound side closes (or delivers `Close`), a forward of a broadcast notification fails or the
// writer is gone. While `kOutboundQueueLimit` messages wait for the writer, no further message is taken.
// `inbound_tx` is a sender of the same inbound channel: master sessions feed broadcast notifications
// through it, so they wait their turn behind the request being handled.
boost::asio::awaitable<void> handle_session(std::shared_ptr<SessionContext> context, Sender<WsMessage> inbound_tx,
                                            Receiver<WsMessage> inbound);

// The 37 method names in matching order.
const std::vector<std::string_view>& method_names();

}  // namespace corvane
