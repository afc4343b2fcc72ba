#pragma once
// The HTTP listeners: one accept loop per listener, one task per connection, and a graceful stop that
// ends idle connections at once, lets exchanges in progress finish, and gives up after a grace period.
// What a request gets is the route table's business: the listener knows no route by name.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/cancel_token.hpp"
#include "http/host_rule.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class AuthThrottle;
class CorsLayer;
class RouteTable;
struct ExchangeContext;

// How many connections a listener holds at once. The loopback's connections are counted apart from the others, so a
// flood from the LAN never takes the local browser's room; each LAN address has a share of its own as well. A
// connection past its address's share is closed as soon as it is accepted. When its class (loopback, or the LAN) is
// full, a newcomer takes the place of a connection that is not busy (waiting for its handshake or its first head, or
// idle between requests): one that never made a request before one that did, the oldest first, and for the LAN from
// the address that holds the most. A peer that floods with silent connections thus never keeps the owner's browser
// out: its request arrives as soon as it is connected, and a busy connection is never cut.
struct ConnectionLimits {
  std::size_t loopback = 4096;
  std::size_t remote = 256;
  std::size_t per_remote_address = 32;
};

// The limits of both listeners for a process allowed `open_files` descriptors (RLIMIT_NOFILE): together they stay
// below it with a quarter of it (at least 256) left for files, pipes and everything else the Adapter opens. Half of
// what is left is the plain listener's (loopback only); the TLS listener has an eighth for the loopback and the LAN
// the rest, each capped at the defaults above.
struct ListenerLimits {
  ConnectionLimits plain;
  ConnectionLimits tls;
};
ListenerLimits connection_limits_for(std::uint64_t open_files);
// The soft limit of open descriptors this process has now.
std::uint64_t open_files_limit();

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  struct Options {
    std::string name;  // for logs: "plain" or "tls"
    std::chrono::milliseconds grace{10000};
    std::chrono::milliseconds idle_timeout{120000};
    std::chrono::milliseconds header_timeout{15000};
    std::chrono::milliseconds handshake_timeout{10000};
    HostRule hosts;
    ConnectionLimits limits;
    std::shared_ptr<AuthThrottle> throttle;
    // The TLS listener's: see ExchangeContext.
    std::shared_ptr<AuthThrottle> handshake_throttle;
  };

  // `tls` set: a TLS listener.
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const RouteTable> routes,
             std::shared_ptr<const CorsLayer> cors, std::shared_ptr<boost::asio::ssl::context> tls, Options options);

  // Opens, binds and listens; the error is the system's text.
  static std::expected<boost::asio::ip::tcp::acceptor, std::string> bind(boost::asio::any_io_executor executor,
                                                                         const boost::asio::ip::tcp::endpoint& at);

  // Serves until `shutdown` and the end of every connection. The error is the listener's failure.
  boost::asio::awaitable<std::expected<void, std::string>> serve(boost::asio::ip::tcp::acceptor acceptor);
  // Binds when it starts, as the TLS listener does; a bind failure is its error.
  boost::asio::awaitable<std::expected<void, std::string>> bind_and_serve(boost::asio::ip::tcp::endpoint at);

  // Thread-safe and idempotent.
  void shutdown();

  // Closes the listening socket without ending the server: connections already open go on, and the port is free
  // for another process (a new version of the Adapter) until `resume_listening` binds it again. Both thread-safe.
  boost::asio::awaitable<void> pause_listening();
  // The error is the system's text for the failed bind; the listener then stays paused.
  boost::asio::awaitable<std::expected<void, std::string>> resume_listening();

  std::size_t open_connections() const;

  struct Connection;

 private:
  boost::asio::awaitable<std::expected<void, std::string>> accept_loop(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, boost::asio::ip::tcp::socket socket);

  // False when the connection would pass a limit; it is then not registered. A connection that makes room for it
  // is cut on its own strand.
  bool register_connection(const std::shared_ptr<Connection>& conn);
  // The connection to cut for a newcomer of the class (loopback or not); none when every one is busy. Under mutex_.
  std::shared_ptr<Connection> pick_eviction(bool loopback) const;
  void cut_for_room(std::shared_ptr<Connection> victim);
  void unregister_connection(std::uint64_t id);
  boost::asio::awaitable<void> trim_after_burst();
  boost::asio::awaitable<void> pause_on_strand();
  boost::asio::awaitable<std::expected<void, std::string>> resume_on_strand();

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<ExchangeContext> context_;
  Options options_;

  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;  // touched on strand_ only
  // A paused listener: where it was bound, and the wait its accept loop sleeps in until it resumes (strand_ only).
  boost::asio::ip::tcp::endpoint bound_at_;
  bool paused_ = false;
  std::uint64_t pauses_ = 0;
  std::shared_ptr<boost::asio::steady_timer> resume_wait_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
  // Open connections by class, for the limits; each remote address by its text.
  std::size_t loopback_open_ = 0;
  std::size_t remote_open_ = 0;
  // Of those, the ones cut to make room whose end has not come yet.
  std::size_t loopback_leaving_ = 0;
  std::size_t remote_leaving_ = 0;
  std::map<std::string, std::size_t> per_address_;
  // The most connections open since the allocator last gave memory back, and whether it is about to.
  std::size_t peak_open_ = 0;
  bool trim_pending_ = false;
  // Set when the drain begins; from then on the connection that leaves the map empty fires `drained_`.
  bool draining_ = false;
  CancelToken drained_;
};

// Marks a descriptor close-on-exec, so no child process inherits a listener or a connection.
void set_cloexec(int fd);

}  // namespace corvane
