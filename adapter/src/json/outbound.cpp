/*
 * Serialises JSON-RPC responses and notifications and queues each one as a single text message on
 * the connection's sender.
 */
#include "json/outbound.hpp"

namespace corvane {

namespace {

void queue_text(const Sender<WsMessage>& outbound, std::expected<std::string, std::string> text) {
  // When serialisation fails, its error text is discarded and nothing is queued.
  if (text) outbound.send(WsMessage{WsMessage::Kind::Text, std::move(*text)});
}

}  // namespace

void send_response(const Sender<WsMessage>& outbound, const rpc::JsonRpcResponse& response) {
  queue_text(outbound, rpc::write_rpc_response(response));
}

void send_notification(const Sender<WsMessage>& outbound, const rpc::JsonRpcNotification& notification) {
  queue_text(outbound, rpc::write_rpc_notification(notification));
}

}  // namespace corvane
