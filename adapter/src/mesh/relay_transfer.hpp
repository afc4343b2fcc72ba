#pragma once
// The receiving side of a relay transfer: after the handshake, one header, the file's bytes or nothing (a folder),
// the end of the stream, then one acknowledgement, all as sealed tagged frames. The destination is checked against
// the session's rights (the permission to write, and a path scope by where the path really leads, not by its
// text), written through the providers as it arrives, and only put in place when the stream ends: the local
// provider's writer builds the new content beside the destination and renames it over it at the end, so a
// transfer cut short leaves the destination as it was.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "crypto/relay_crypto.hpp"
#include "json/outbound.hpp"
#include "mesh/relay_state.hpp"
#include "mesh/relay_wire.hpp"
#include "rpc/ws.hpp"

namespace corvane {

// Both directions of a session after the handshake, owned by the one task that runs the transfer.
struct SealedBridge {
  Sender<WsMessage> outbound;
  Receiver<WsMessage> inbound;
  relay::FrameCipher opener;  // c2a on the Adapter
  relay::FrameCipher sealer;  // a2c on the Adapter
  std::chrono::milliseconds idle;
};

struct OpenedFrame {
  std::uint8_t tag = 0;
  std::string payload;
};

// The next frame: the end of the bridge, "connection closed before the transfer completed"; a frame that is not
// binary, "expected a binary (sealed) frame"; no frame within the idle limit, "no frame from the peer within {}
// s"; then the opening's messages and the empty-frame message.
boost::asio::awaitable<std::expected<OpenedFrame, std::string>> read_sealed_frame(std::shared_ptr<SealedBridge> bridge);

// Seals and queues the acknowledgement; the seal's message, or "connection closed" when the bridge has gone.
std::expected<void, std::string> send_transfer_ack(SealedBridge& bridge, bool ok, std::optional<std::string> error);

// The sender's side of the acknowledgement: "expected an ack frame, got tag {}", "malformed ack: {}", the ack's
// error, or "the peer Adapter rejected the transfer".
boost::asio::awaitable<std::expected<void, std::string>> await_transfer_ack(std::shared_ptr<SealedBridge> bridge);

// One transfer, acknowledged and logged; ends when the ack is queued.
boost::asio::awaitable<void> receive_relay_transfer(std::shared_ptr<const RelayContext> context,
                                                   std::string session_id, ConnectionAuth auth,
                                                   std::shared_ptr<SealedBridge> bridge);

}  // namespace corvane
