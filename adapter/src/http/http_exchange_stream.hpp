#pragma once
// The operations of one kind of connection stream that the exchange loop uses. The loop (http_exchange.cpp) is
// compiled once against this interface; http_plain.cpp and http_tls.cpp each implement it for their stream, and so
// hold the Beast instantiations for it. Every operation runs on the connection's strand, and whatever is passed by
// reference belongs to the awaiting exchange, which outlives the operation.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <tuple>

#include "http/router.hpp"

namespace corvane {

struct ExchangeContext;
struct ConnectionControl;

class ExchangeStream {
 public:
  // The error and the byte count of a read or a write.
  using Transfer = boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>;
  template <class Body>
  using Request = boost::beast::http::request<Body>;
  template <class Body>
  using Response = boost::beast::http::response<Body>;
  template <class Body>
  using RequestParser = boost::beast::http::request_parser<Body>;
  using BodySerializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;

  virtual ~ExchangeStream() = default;

  // What was read from the connection and not yet parsed; bytes of a next request stay in it. Bounded: a parser
  // keeps what it cannot yet take (a head, a chunk's head) here, and a client must not make that any size. Room for a
  // body's read piece beside a head.
  static constexpr std::size_t kBufferLimit = 2 << 20;
  boost::beast::flat_buffer buffer{kBufferLimit};

  // The connection's TCP socket, under any TLS layer.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // The time limit of the stream's next reads and writes.
  virtual void expires_after(std::chrono::steady_clock::duration limit) = 0;

  virtual Transfer read_header(RequestParser<boost::beast::http::empty_body>& parser) = 0;
  virtual Transfer read(RequestParser<boost::beast::http::string_body>& parser) = 0;
  virtual Transfer write(Response<boost::beast::http::empty_body>& message) = 0;
  virtual Transfer write(Response<boost::beast::http::string_body>& message) = 0;
  virtual Transfer write_header(BodySerializer& serializer) = 0;
  virtual Transfer write(BodySerializer& serializer) = 0;

  // Adds what the connection has, up to `max` bytes, to `buffer`; waits at most `limit` for a first byte. Used by a
  // request body that the parser is fed by hand.
  virtual boost::asio::awaitable<boost::system::error_code> fill(std::size_t max,
                                                                 std::chrono::steady_clock::duration limit) = 0;
  // Reads what the connection has, up to the size of `into`, straight into it, past `buffer` (which the caller has
  // emptied of what it wanted first); waits at most `limit` for a first byte. For a body of known length, whose
  // bytes then need no second copy.
  virtual Transfer read_some(boost::asio::mutable_buffer into, std::chrono::steady_clock::duration limit) = 0;
  // The socket's descriptor, made non-blocking, when the connection's bytes are its socket's bytes (no TLS layer):
  // -1 otherwise. Reading from it takes the bytes from under `buffer`'s feet; the caller owns that.
  virtual int raw_descriptor() { return -1; }
  // While a caller reads `raw_descriptor()` on its own thread, the event loop stops watching the socket (false), and
  // watches it again (true) before the stream's own reads, writes and waits. Its watch stays armed whether or not
  // anything waits, so every arrival of bytes would wake a loop thread, which wakes another in turn: thousands of
  // wake-ups a second for nothing while a fast upload runs. Only the exchange's strand calls it.
  virtual void watch(bool) {}
  // Waits at most `limit` until the socket has bytes or an end; a time-out is the stream's own time-out error.
  virtual boost::asio::awaitable<boost::system::error_code> wait_readable(std::chrono::steady_clock::duration limit) = 0;

  // Whether a response body that is a file region may go out through `send_file` (without passing through user
  // space), and sending it: false when the connection failed on the way.
  virtual bool sends_files() const = 0;
  virtual boost::asio::awaitable<bool> send_file(FileRegion region) = 0;

  // Moves the stream into the session of an admitted upgrade and runs it; nothing of this object is used after.
  virtual boost::asio::awaitable<void> hand_over(std::shared_ptr<UpgradeSession> session,
                                                 Request<boost::beast::http::string_body> request,
                                                 std::shared_ptr<ConnectionControl> control) = 0;
};

// The exchanges of one connection, until it ends (false) or an upgrade took it over (true).
boost::asio::awaitable<bool> run_exchanges(std::shared_ptr<ExchangeContext> context,
                                           std::shared_ptr<ConnectionControl> control, ExchangeStream& stream);

}  // namespace corvane
