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

// The longest message a connection may send, in bytes of payload, inclusive (a message of exactly this size is read);
// a longer one closes the connection with status 1009 ("message too big") before its payload is read, and the log
// counts it ("message too big: connection closed with 1009", by peer address). The owner's connection carries whole
// write plans; every other kind of connection gets far less, since whatever it sends is read (and so held in memory)
// before the gate can refuse it.
inline constexpr std::size_t kMasterMessageMax = 16 * 1024 * 1024;
inline constexpr std::size_t kSessionMessageMax = 1024 * 1024;
inline std::size_t message_max_for(const ConnectionAuth& auth) {
  return std::holds_alternative<MasterAuth>(auth) ? kMasterMessageMax : kSessionMessageMax;
}

// Runs a WebSocket over the connection an upgrade took over, until the session and both tasks have ended. `peer`
// and `kind` name the connection in the log; `message_max` is its longest message.
boost::asio::awaitable<void> run_websocket(std::shared_ptr<PlainUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control, WsSessionRun session,
                                           std::string peer, std::string kind, std::size_t message_max);
boost::asio::awaitable<void> run_websocket(std::shared_ptr<TlsUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control, WsSessionRun session,
                                           std::string peer, std::string kind, std::size_t message_max);

}  // namespace corvane
