#pragma once
// The WebSocket transport of an upgraded connection: the upgrade's answer, a reader task (text frames → the
// session's inbound queue) and a writer task (the outbound queue → frames, and the "going away" close at a stop),
// all on the connection's strand. What runs over it is the caller's: the transport knows no session by name.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "async/channel.hpp"
#include "http/http_upgrade.hpp"
#include "rpc/ws_session.hpp"

namespace corvane {

// The session over the transport's two queues: what it sends to `outbound` goes out as frames; `inbound` delivers
// the peer's texts, and a `Close` when the peer has gone. `inbound_tx` feeds that same queue (notifications wait
// their turn in it). The transport ends the connection once the session returns.
using WsSessionRun = std::function<boost::asio::awaitable<void>(
    Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound)>;

// Runs a WebSocket over the connection an upgrade took over, until the session and both tasks have ended. `peer`
// and `kind` name the connection in the log.
boost::asio::awaitable<void> run_websocket(std::shared_ptr<PlainUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control, WsSessionRun session,
                                           std::string peer, std::string kind);
boost::asio::awaitable<void> run_websocket(std::shared_ptr<TlsUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control, WsSessionRun session,
                                           std::string peer, std::string kind);

}  // namespace corvane
