// The exchange's operations on a TLS connection: every Beast instantiation for `TlsStream` lives here.

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log_tally.hpp"
#include "http/auth_throttle.hpp"
#include "http/http_exchange.hpp"
#include "http/http_exchange_stream.hpp"
#include "http/http_streams.hpp"
#include "core/logging.hpp"
#include "async/use_nothrow.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTlsLog = "corvane_adapter::server";

class TlsExchangeStream final : public ExchangeStream {
 public:
  TlsExchangeStream(tcp::socket socket, asio::ssl::context& tls) : stream_(std::move(socket), tls) {}

  TlsStream& stream() { return stream_; }

  tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }
  void expires_after(std::chrono::steady_clock::duration limit) override {
    beast::get_lowest_layer(stream_).expires_after(limit);
  }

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

  asio::awaitable<boost::system::error_code> fill(std::size_t max, std::chrono::steady_clock::duration limit) override {
    // A full buffer holds what a parser could not take: more would only grow it.
    max = std::min(max, buffer.max_size() - buffer.size());
    if (max == 0) co_return boost::beast::http::error::buffer_overflow;
    auto room = buffer.prepare(max);
    expires_after(limit);
    auto [ec, n] = co_await stream_.async_read_some(room, use_nothrow);
    buffer.commit(n);
    co_return ec;
  }

  Transfer read_some(asio::mutable_buffer into, std::chrono::steady_clock::duration limit) override {
    expires_after(limit);
    co_return co_await stream_.async_read_some(into, use_nothrow);
  }

  asio::awaitable<boost::system::error_code> wait_readable(std::chrono::steady_clock::duration) override {
    co_return asio::error::operation_not_supported;
  }

  // The bytes must pass through the TLS layer.
  bool sends_files() const override { return false; }
  asio::awaitable<bool> send_file(FileRegion) override { co_return false; }

  asio::awaitable<void> hand_over(std::shared_ptr<UpgradeSession> session, Request<http::string_body> request,
                                  std::shared_ptr<ConnectionControl> control) override {
    // What cut this stream must not touch it once it has moved; the session sets its own.
    control->close_socket = nullptr;
    auto upgrade = std::shared_ptr<TlsUpgrade>(new TlsUpgrade{std::move(stream_), std::move(request)});
    auto run = session->run(std::move(upgrade), std::move(control));
    co_await std::move(run);
  }

 private:
  TlsStream stream_;
};

}  // namespace

asio::awaitable<void> serve_tls_connection(std::shared_ptr<ExchangeContext> context,
                                           std::shared_ptr<ConnectionControl> conn, tcp::socket socket,
                                           std::string peer) {
  TlsExchangeStream stream(std::move(socket), *context->tls);
  conn->close_socket = [&stream] {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  };
  if (context->stopping.load()) conn->closing = true;
  // A connection accepted as the stop began (or closed by it before this ran) is as idle as one waiting for its
  // next request: it ends now, not after a handshake that would hold the stop up to its time limit.
  bool shaken = false;
  boost::system::error_code remote_ec;
  const auto remote = stream.socket().remote_endpoint(remote_ec).address();
  // Handshakes cost the Adapter an ECDHE and a signature each: a source whose handshakes keep failing (a scanner, a
  // client that refuses the certificate again and again) is refused for a while, before any crypto runs.
  const auto& throttle = context->handshake_throttle;
  const bool throttled = throttle && !remote_ec && !AuthThrottle::is_loopback(remote);
  if (!conn->closing && throttled && throttle->holding(remote, std::chrono::steady_clock::now())) {
    log::tally(log::Level::Warn, kTlsLog, "refused TLS handshake: too many failed handshakes",
               {log::field("peer", remote.to_string())});
    conn->closing = true;
  }
  if (!conn->closing) {
    stream.expires_after(context->handshake_timeout);
    auto [ec] = co_await stream.stream().async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (ec) {
      LOG_DEBUG(kTlsLog, "TLS handshake failed", log::field("peer", peer), log::field("error", ec.message()));
      // A peer that only went away (or never spoke: the connection limits and the handshake's time deal with that)
      // is no failed attempt; what it sent and the TLS layer refused is, counted in the log and against its source.
      const bool went_away = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                             ec == asio::error::connection_reset || ec == beast::error::timeout ||
                             ec == asio::error::operation_aborted;
      if (!remote_ec && !conn->closing && !went_away) {
        log::tally(log::Level::Warn, kTlsLog, "TLS handshake failed", {log::field("peer", remote.to_string())});
        if (throttled) throttle->failed(remote, std::chrono::steady_clock::now());
      }
    }
    shaken = !ec;
  }
  if (shaken && !conn->closing) {
    bool upgraded = co_await run_exchanges(context, conn, stream);
    if (!upgraded) {
      stream.expires_after(std::chrono::seconds(2));
      co_await stream.stream().async_shutdown(use_nothrow);
    }
  }
  conn->close_socket = nullptr;
}

}  // namespace corvane
