#pragma once
// One accepted connection's exchanges: each request read with Beast's parser under the header and body limits, looked
// up in the route table, answered, and the connection kept alive or ended; an upgrade hands the connection over.
// The loop is written once (http_exchange.cpp) over the operations of a stream (http_exchange_stream.hpp); each kind
// of stream has its own file, so the plain and the TLS instantiations of Beast build apart.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/host_rule.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class AuthThrottle;
class CorsLayer;
class RouteTable;
struct ConnectionControl;

// What every connection of one listener shares; the listener keeps it while a connection runs.
struct ExchangeContext {
  std::shared_ptr<const RouteTable> routes;
  std::shared_ptr<const CorsLayer> cors;
  // Set on the TLS listener only.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // How long a connection may wait for its next request once it has made one, and how long a request's head (and a
  // small body) may take once its first byte is in: a peer that trickles a head byte by byte loses the connection at
  // that limit. A new connection has the head's limit from its start (after the TLS handshake) to its first head's
  // end: a silent connection is closed then, not after the idle time.
  std::chrono::milliseconds idle_timeout{120000};
  std::chrono::milliseconds header_timeout{15000};
  std::chrono::milliseconds handshake_timeout{10000};
  // The `Host` values this listener answers to.
  HostRule hosts;
  // Slows down failed token checks (any 401 answer); shared by both listeners. None: no delay.
  std::shared_ptr<AuthThrottle> throttle;
  // Counts failed TLS handshakes per source (the loopback exempt); a source still held back by its failures has its
  // next connections closed before a handshake begins. None: no throttle.
  std::shared_ptr<AuthThrottle> handshake_throttle;
  // The listener is stopping: no connection is kept alive past the answer in hand.
  std::atomic<bool> stopping{false};
};

// Serves one accepted connection until it ends, or until the session of an upgrade that took it over returns.
// `control` is the listener's record of it; `peer` names it in logs.
boost::asio::awaitable<void> serve_plain_connection(std::shared_ptr<ExchangeContext> context,
                                                    std::shared_ptr<ConnectionControl> control,
                                                    boost::asio::ip::tcp::socket socket);
// The TLS handshake first (within the handshake timeout), and a TLS shutdown at the end.
boost::asio::awaitable<void> serve_tls_connection(std::shared_ptr<ExchangeContext> context,
                                                  std::shared_ptr<ConnectionControl> control,
                                                  boost::asio::ip::tcp::socket socket, std::string peer);

}  // namespace corvane
