/*
 * Gives load tests coroutine clients on an Asio executor: a WebSocket session that connects to the
 * loopback, sends text and returns text messages, plus a one-shot HTTP GET that returns the whole
 * response.
 */
#include "kit/async_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

AsyncWsClient::AsyncWsClient(asio::any_io_executor executor) : ws_(std::move(executor)) {}

asio::awaitable<void> AsyncWsClient::connect(std::uint16_t port, std::string target, Headers headers) {
  co_await ws_.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  // The decorator holds its own copy of headers and adds them to the upgrade request.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Allows incoming messages of up to 64 MiB before a read fails.
  ws_.read_message_max(64 * 1024 * 1024);
  co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
  // Set after the handshake, so every later write goes out as a text frame.
  ws_.text(true);
}

asio::awaitable<void> AsyncWsClient::send(std::string text) {
  co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string> AsyncWsClient::recv() {
  // Binary messages are skipped, and the buffer is cleared each time so a returned message never
  // carries an earlier one.
  for (;;) {
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    if (ws_.got_text()) co_return beast::buffers_to_string(buffer_.data());
  }
}

asio::awaitable<void> AsyncWsClient::close() {
  co_await ws_.async_close(websocket::close_code::normal, asio::use_awaitable);
}

asio::awaitable<HttpResult> async_http_get(std::uint16_t port, std::string target, Headers headers) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // Connection close lets the server end the stream after one answer; the body limit of 4 GiB
  // covers large downloads.
  req.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : headers) req.set(name, value);
  co_await bhttp::async_write(socket, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 32);
  co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  // Copies the header fields in order, duplicates included.
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  boost::system::error_code ignored;
  // The answer is already parsed, so a shutdown error is ignored.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace corvane::testing
