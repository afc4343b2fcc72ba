#pragma once
// What a connection sends: the messages its writer takes and the JSON-RPC answers and notifications queued
// for it. Long work started by a request (scans, plans) holds a sender of these to report on its connection.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "json/json_rpc.hpp"

namespace corvane {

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

// Serialise and queue; a message that can't be written, or a connection that has gone, drops it quietly.
void send_response(const Sender<WsMessage>& outbound, const rpc::JsonRpcResponse& response);
void send_notification(const Sender<WsMessage>& outbound, const rpc::JsonRpcNotification& notification);

}  // namespace corvane
