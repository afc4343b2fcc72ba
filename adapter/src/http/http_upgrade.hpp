#pragma once
// How a connection looks to its listener's stop, and how an upgrade takes a connection over from the HTTP exchange.
// The listener knows no upgrade by name: a route's `UpgradeHandler` (router.hpp) admits the request and returns an
// `UpgradeSession`, which gets the connection's stream, moved out of the exchange, with the request that asked.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace corvane {

// The stream of a plain or a TLS connection with the upgrade request, as http_streams.hpp defines them; only code
// that drives such a stream needs their definitions.
struct PlainUpgrade;
struct TlsUpgrade;

// One connection as the listener's stop sees it. Touched on the connection's strand only, but for `busy`.
struct ConnectionControl {
  // A request head has been read and its exchange is under way, or an upgrade took the connection over. Written by the
  // exchange, read by the listener, which may cut a connection that is not busy to make room for a newcomer.
  std::atomic<bool> busy{false};
  // At least one exchange was answered on it: a full listener cuts the connections that never were first.
  std::atomic<bool> served{false};
  // Between two requests, with nothing of a next one read: a stop may cut it at once.
  bool idle = true;
  // The listener is stopping: the exchange ends at its next turn.
  bool closing = false;
  // Cuts the socket: an idle connection at a stop, every connection once the grace period is over.
  std::function<void()> close_socket;
  // Set while an upgraded connection runs: at a stop it ends the connection politely instead of cutting it.
  std::function<void()> begin_close;
};

// An admitted upgrade. `run` owns the connection until it returns, on the connection's strand; it keeps `control`'s
// two functions pointing at what it now runs.
class UpgradeSession {
 public:
  virtual ~UpgradeSession() = default;
  virtual boost::asio::awaitable<void> run(std::shared_ptr<PlainUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control) = 0;
  virtual boost::asio::awaitable<void> run(std::shared_ptr<TlsUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control) = 0;
};

}  // namespace corvane
