#pragma once
// The Adapter's side of one relay session, on a bridge the tunnel has dialled: the handshake (the client's ticket
// checked, the Adapter's identity proved over the transcript, the direction keys agreed), then either a JSON-RPC
// session in the same session loop as a local browser, with the ticket's rights, until the bridge closes or the
// ticket expires (purposes "rpc" and "state"), or one received file or folder (purpose "transfer").
//
// The bridge reaches the session as the transport's two queues (the shape of `WsSessionRun`): `inbound` delivers
// the bridge's text and binary frames and a `Close` once it has gone; what goes to `outbound` leaves as frames
// (the AdapterHello as text, every sealed frame as `WsMessage::Kind::Binary`). The session keeps no sender of the
// inbound queue, so the queue closes when the transport's reader ends. Returning ends the session; the caller then
// drops the bridge (after a failed handshake without a close frame or any message).
//
// Every wait on the other party has a limit (`RelayLimits`): the ClientHello, the handshake's own work, and each
// frame of a transfer. A silent party therefore never holds a task, a queue or an open destination file for longer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/channel.hpp"
#include "json/outbound.hpp"
#include "mesh/relay_state.hpp"
#include "mesh/relay_ticket.hpp"
#include "rpc/ws.hpp"

namespace corvane {

boost::asio::awaitable<void> run_relay_session(std::shared_ptr<const RelayContext> context, std::string session_id,
                                               Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                               Receiver<WsMessage> inbound);

// The rights a verified client ticket gives: `Master` for the Adapter's owner, else `Relayed` with the ticket's
// permissions (none when absent) and path scope.
ConnectionAuth relay_ticket_rights(const RelayTicketPayload& ticket);

// Seconds from `now` until `expires_at` (0 when past), as a duration a timer can take: far-future times are
// clamped instead of overflowing.
std::chrono::seconds relay_expiry_delay(std::uint64_t expires_at, std::uint64_t now);

}  // namespace corvane
