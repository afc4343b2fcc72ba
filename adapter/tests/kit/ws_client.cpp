/*
 * Implements the blocking test WebSocket client on Boost.Beast. Impl owns the I/O context, a TLS
 * context and one stream, plain or TLS, held in a variant, and with() hands that stream to generic
 * lambdas so each operation is written once. The constructor connects and upgrades synchronously.
 * Reads then block on the socket, with SO_RCVTIMEO as their timeout. A timeout does not mark the
 * client closed, while any other read error, a close included, marks it closed for good.
 */
#include "kit/ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;

  // Both stream kinds wrap the same TCP socket. The constructor always stores one of them, so the
  // monostate case is not met after construction.
  tcp::socket& socket() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return (*p)->next_layer();
    return std::get<std::unique_ptr<TlsWs>>(ws)->next_layer().next_layer();
  }

  template <class F>
  auto with(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws));
  }
};

WsClient::WsClient(std::uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  auto decorate = [&](websocket::request_type& req) {
    for (const auto& [k, v] : options.headers) req.set(k, v);
  };
  websocket::response_type res;
  boost::system::error_code ec;
  if (options.tls) {
    // Any server certificate is accepted, so tests can serve self-signed ones.
    impl_->ssl.set_verify_mode(asio::ssl::verify_none);
    auto ws = std::make_unique<TlsWs>(impl_->io, impl_->ssl);
    // The TCP connect and the TLS handshake use throwing overloads, so their failures throw from
    // the constructor; only the upgrade's error goes to ec.
    ws->next_layer().next_layer().connect(at);
    ws->next_layer().handshake(asio::ssl::stream_base::client);
    ws->set_option(websocket::stream_base::decorator(decorate));
    ws->handshake(res, "127.0.0.1:" + std::to_string(port), options.target, ec);
    impl_->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(impl_->io);
    ws->next_layer().connect(at);
    ws->set_option(websocket::stream_base::decorator(decorate));
    ws->handshake(res, "127.0.0.1:" + std::to_string(port), options.target, ec);
    impl_->ws = std::move(ws);
  }
  // Messages up to 64 MiB are accepted, and this limit is set even when the upgrade failed.
  impl_->with([](auto& ws) {
    ws.read_message_max(64 * 1024 * 1024);
    return 0;
  });
  if (ec) {
    // The status of the answer that refused the upgrade is kept, and connected_ stays false, so
    // every later recv returns nothing at once.
    refused_status_ = static_cast<int>(res.result_int());
    return;
  }
  connected_ = true;
}

WsClient::~WsClient() = default;

bool WsClient::send_text(const std::string& text) {
  boost::system::error_code ec;
  impl_->with([&](auto& ws) {
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    return 0;
  });
  return !ec;
}

bool WsClient::send_binary(const std::string& bytes) {
  boost::system::error_code ec;
  impl_->with([&](auto& ws) {
    ws.binary(true);
    ws.write(asio::buffer(bytes), ec);
    return 0;
  });
  return !ec;
}

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
  if (closed_ || !connected_) return std::nullopt;
  // For example, 1500 ms becomes 1 s and 500000 µs. The option holds for every later read on the
  // socket until it is set again.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(impl_->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binary messages are read and dropped here; only a text message returns.
  for (;;) {
    boost::system::error_code ec;
    impl_->buffer.clear();
    bool text = impl_->with([&](auto& ws) {
      ws.read(impl_->buffer, ec);
      if (ec == websocket::error::closed) close_code_ = static_cast<int>(ws.reason().code);
      return ws.got_text();
    });
    if (ec) {
      // With SO_RCVTIMEO, a read that runs out of time fails with one of these codes. Only other
      // errors, the server's close among them, mark the client closed.
      if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out)
        closed_ = true;
      return std::nullopt;
    }
    if (text) return beast::buffers_to_string(impl_->buffer.data());
  }
}

std::optional<WsClient::Message> WsClient::recv_message(std::chrono::milliseconds timeout) {
  if (closed_ || !connected_) return std::nullopt;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(impl_->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  impl_->buffer.clear();
  bool text = impl_->with([&](auto& ws) {
    ws.read(impl_->buffer, ec);
    if (ec == websocket::error::closed) close_code_ = static_cast<int>(ws.reason().code);
    return ws.got_text();
  });
  if (ec) {
    if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out) closed_ = true;
    return std::nullopt;
  }
  return Message{text, beast::buffers_to_string(impl_->buffer.data())};
}

void WsClient::close() {
  if (closed_ || !connected_) return;
  boost::system::error_code ec;
  impl_->with([&](auto& ws) {
    ws.close(websocket::close_code::normal, ec);
    return 0;
  });
  closed_ = true;
}

}  // namespace corvane::testing
