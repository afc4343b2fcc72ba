// The exchange's operations on a plain TCP connection: every Beast instantiation for `PlainStream` lives here.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http_exchange.hpp"
#include "http/http_exchange_stream.hpp"
#include "http/http_streams.hpp"
#include "http/send_file.hpp"
#include "async/use_nothrow.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {


class PlainExchangeStream final : public ExchangeStream {
 public:
  explicit PlainExchangeStream(tcp::socket socket) : stream_(std::move(socket)) {}
  PlainExchangeStream(const PlainExchangeStream&) = delete;
  PlainExchangeStream& operator=(const PlainExchangeStream&) = delete;
  ~PlainExchangeStream() override {
    if (unwatched_ >= 0) ::close(unwatched_);
  }

  tcp::socket& socket() override { return stream_.socket(); }
  void expires_after(std::chrono::steady_clock::duration limit) override { stream_.expires_after(limit); }

  Transfer read_header(RequestParser<http::empty_body>& parser) override {
    return http::async_read_header(stream_, buffer, parser, use_nothrow);
  }
  Transfer read(RequestParser<http::string_body>& parser) override {
    return http::async_read(stream_, buffer, parser, use_nothrow);
  }
  Transfer write(Response<http::empty_body>& message) override {
    return http::async_write(stream_, message, use_nothrow);
  }
  Transfer write(Response<http::string_body>& message) override {
    return http::async_write(stream_, message, use_nothrow);
  }
  Transfer write_header(BodySerializer& serializer) override {
    return http::async_write_header(stream_, serializer, use_nothrow);
  }
  Transfer write(BodySerializer& serializer) override { return http::async_write(stream_, serializer, use_nothrow); }

  // Bytes already waiting are taken at once: a trip through the event loop per read (a completion handed to another
  // thread) cost more than the copy.
  asio::awaitable<boost::system::error_code> fill(std::size_t max, std::chrono::steady_clock::duration limit) override {
    // A full buffer holds what a parser could not take: more would only grow it.
    max = std::min(max, buffer.max_size() - buffer.size());
    if (max == 0) co_return boost::beast::http::error::buffer_overflow;
    auto room = buffer.prepare(max);
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    // Only this connection's synchronous reads see the flag; its asynchronous operations never block anyway.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) {
      auto n = socket.read_some(room, ec);
      if (ec != asio::error::would_block) {
        buffer.commit(n);
        co_return ec;
      }
    }
    stream_.expires_after(limit);
    auto [rec, n] = co_await stream_.async_read_some(room, use_nothrow);
    buffer.commit(n);
    co_return rec;
  }

  Transfer read_some(asio::mutable_buffer into, std::chrono::steady_clock::duration limit) override {
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) {
      auto n = socket.read_some(into, ec);
      if (ec != asio::error::would_block) co_return std::tuple{ec, n};
    }
    stream_.expires_after(limit);
    co_return co_await stream_.async_read_some(into, use_nothrow);
  }

  int raw_descriptor() override {
    if (unwatched_ >= 0) return unwatched_;
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return ec ? -1 : socket.native_handle();
  }

  // The socket leaves the event loop with its descriptor kept here (released, not closed), and comes back to it under
  // the same descriptor.
  void watch(bool on) override {
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    if (!on && unwatched_ < 0 && socket.is_open()) {
      const auto local = socket.local_endpoint(ec);
      if (ec) return;
      protocol_ = local.protocol();
      const int fd = socket.release(ec);
      if (!ec) unwatched_ = fd;
    } else if (on && unwatched_ >= 0) {
      const int fd = std::exchange(unwatched_, -1);
      socket.assign(protocol_, fd, ec);
      // The connection is lost then: its next read or write fails.
      if (ec) ::close(fd);
    }
  }

  // A stop cuts the connection whether or not the event loop watches it: a reader of the raw descriptor then sees its
  // end.
  void cut() {
    boost::system::error_code ec;
    if (unwatched_ >= 0) {
      ::shutdown(unwatched_, SHUT_RDWR);
      return;
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  asio::awaitable<boost::system::error_code> wait_readable(std::chrono::steady_clock::duration limit) override {
    // Watched only while waiting, if the reader had it unwatched.
    const bool unwatched = unwatched_ >= 0;
    watch(true);
    auto ec = co_await wait_watched(limit);
    if (unwatched) watch(false);
    co_return ec;
  }

  bool sends_files() const override { return true; }
  asio::awaitable<bool> send_file(FileRegion region) override { return send_file_region(stream_, region); }

  asio::awaitable<void> hand_over(std::shared_ptr<UpgradeSession> session, Request<http::string_body> request,
                                  std::shared_ptr<ConnectionControl> control) override {
    // What cut this stream must not touch it once it has moved; the session sets its own.
    control->close_socket = nullptr;
    auto upgrade = std::shared_ptr<PlainUpgrade>(new PlainUpgrade{std::move(stream_), std::move(request)});
    auto run = session->run(std::move(upgrade), std::move(control));
    co_await std::move(run);
  }

 private:
  asio::awaitable<boost::system::error_code> wait_watched(std::chrono::steady_clock::duration limit) {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(stream_.socket().get_executor());
    timer.expires_after(limit);
    auto waited = co_await (stream_.socket().async_wait(tcp::socket::wait_read, use_nothrow) ||
                            timer.async_wait(use_nothrow));
    if (waited.index() == 1) co_return beast::error::timeout;
    co_return std::get<0>(std::get<0>(waited));
  }

  PlainStream stream_;
  int unwatched_ = -1;  // the socket's descriptor while the event loop does not watch it
  tcp protocol_ = tcp::v4();
};

}  // namespace

asio::awaitable<void> serve_plain_connection(std::shared_ptr<ExchangeContext> context,
                                             std::shared_ptr<ConnectionControl> conn, tcp::socket socket) {
  PlainExchangeStream stream(std::move(socket));
  conn->close_socket = [&stream] { stream.cut(); };
  if (context->stopping.load()) conn->closing = true;
  bool upgraded = false;
  if (!conn->closing) upgraded = co_await run_exchanges(context, conn, stream);
  boost::system::error_code ignored;
  stream.watch(true);
  if (!upgraded) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->close_socket = nullptr;
}

}  // namespace corvane
