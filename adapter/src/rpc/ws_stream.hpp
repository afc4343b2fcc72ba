#pragma once
// The operations of one kind of WebSocket stream that the transport's tasks use. The tasks (ws_transport.cpp) are
// compiled once against this interface; ws_plain.cpp and ws_tls.cpp each implement it over Beast's WebSocket stream
// for their kind of connection, and so hold its instantiations. Every operation runs on the connection's strand;
// what is passed by reference belongs to the awaiting task and outlives the operation.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "rpc/ws_transport.hpp"

namespace corvane {

class WsStream {
 public:
  using Done = boost::asio::awaitable<std::tuple<boost::system::error_code>>;
  // The error and the byte count of a read or a write.
  using Transfer = boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>;

  virtual ~WsStream() = default;

  // Answers the upgrade request the stream was made with.
  virtual Done accept() = 0;
  // One whole message into `buffer`; `got_text` then tells its kind.
  virtual Transfer read(boost::beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  // One message in one frame, text or binary.
  virtual Transfer write(boost::asio::const_buffer data, bool text) = 0;
  virtual Transfer write(const std::vector<boost::asio::const_buffer>& data, bool text) = 0;
  // The close handshake with "going away".
  virtual Done close_going_away() = 0;
  // Shuts the socket down both ways and closes it; whatever the tasks await ends with an error.
  virtual void cut() = 0;
};

// A WebSocket over an upgraded connection for a route that drives its frames itself; `accept()` answers the
// upgrade. `message_max` is the longest message the peer may send.
std::shared_ptr<WsStream> make_ws_stream(std::shared_ptr<PlainUpgrade> upgrade, std::size_t message_max);
std::shared_ptr<WsStream> make_ws_stream(std::shared_ptr<TlsUpgrade> upgrade, std::size_t message_max);

// The transport's tasks and the session over `stream`, until all three have ended.
boost::asio::awaitable<void> run_ws_transport(std::shared_ptr<WsStream> stream,
                                              std::shared_ptr<ConnectionControl> control, WsSessionRun session,
                                              std::string peer, std::string kind);

}  // namespace corvane
