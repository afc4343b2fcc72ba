/*
 * Holds one blocking Beast WebSocket on a loopback TCP socket inside a Link, together with its
 * io_context and a single read buffer that every read reuses. open connects, sets socket options,
 * upgrades and stores the first message; call numbers each request, writes it and reads until the
 * message carrying its id; next and next_view read single messages. Any failure on the connection
 * resets the socket pointer, and is_open reports just that pointer, so after a failure every
 * further call answers at once that the connection is not open.
 */
#include "kit/rpc_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::testing {

struct RpcClient::Link {
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io;
  std::unique_ptr<Ws> ws;
  boost::beast::flat_buffer buffer;
};

RpcClient::RpcClient() : link_(std::make_unique<Link>()) {}
RpcClient::~RpcClient() = default;

bool RpcClient::is_open() const {
  return link_->ws != nullptr;
}

bool RpcClient::open(std::uint16_t port, const std::string& token, std::string& why, Options options) {
  namespace asio = boost::asio;
  auto& ws = link_->ws;
  // Options are stored before connecting, so they are in place even when the open fails.
  options_ = std::move(options);
  try {
    ws = std::make_unique<Link::Ws>(link_->io);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    ws->next_layer().connect(ep);
    ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
    // SO_RCVTIMEO on the native socket bounds each blocking read; 2500 ms becomes 2 s and 500000
    // µs. Zero sets no limit.
    if (options_.read_timeout.count() > 0) {
      timeval tv{static_cast<time_t>(options_.read_timeout.count() / 1000),
                 static_cast<suseconds_t>((options_.read_timeout.count() % 1000) * 1000)};
      ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Answers for whole trees are large; the client must not be the limit.
    ws->read_message_max(std::uint64_t{1} << 34);
    // Without a target the path carries the pairing token as a query parameter.
    ws->handshake("127.0.0.1:" + std::to_string(port),
                  options_.target.empty() ? "/ws?token=" + token : options_.target);
    ws->text(true);
    boost::beast::flat_buffer first;
    // The greeting is read here, so the first call never meets it as a stray message.
    ws->read(first);
    greeting_ = boost::beast::buffers_to_string(first.cdata());
  } catch (const std::exception& e) {
    why = std::string("cannot open a WebSocket to the Adapter: ") + e.what();
    ws.reset();
    return false;
  }
  return true;
}

RpcAnswer RpcClient::call(const std::string& method, const std::string& params) {
  auto& ws = link_->ws;
  auto& buffer = link_->buffer;
  RpcAnswer r;
  // The id grows even when the connection is closed, so numbering can skip.
  ++id_;
  const std::string request = rpc_request(id_, method, params);
  // The trailing comma tells ids apart: "id":5, does not occur in a message starting with
  // "id":50,.
  const std::string id_key = "\"id\":" + std::to_string(id_) + ",";
  if (!ws) {
    r.why = method + ": the connection is not open";
    return r;
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    ws->write(boost::asio::buffer(request));
    for (;;) {
      buffer.clear();
      ws->read(buffer);
      auto data = buffer.cdata();
      std::string_view msg(static_cast<const char*>(data.data()), data.size());
      // The envelope comes first, so the id is found near the start even in a huge answer.
      if (msg.substr(0, 64).find(id_key) == std::string_view::npos) {
        if (options_.keep_notifications) notifications_.emplace_back(msg);
        continue;
      }
      // Measured from just before the write, so the write itself is part of the figure.
      r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      r.text.assign(msg);
      break;
    }
  } catch (const std::exception& e) {
    r.why = method + " failed on the connection: " + e.what();
    ws.reset();
    return r;
  }
  r.answered = true;
  // An answer without "result": near its start is taken as an error, quoted up to 300 characters.
  if (r.text.substr(0, 64).find("\"result\":") == std::string::npos) {
    r.why = method + " answered with an error: " + r.text.substr(0, 300);
    return r;
  }
  r.ok = true;
  return r;
}

bool RpcClient::send_text(const std::string& text) {
  auto& ws = link_->ws;
  if (!ws) return false;
  boost::system::error_code ec;
  ws->write(boost::asio::buffer(text), ec);
  // A failed write closes the connection, as a failed read does.
  if (ec) ws.reset();
  return !ec;
}

std::optional<std::string> RpcClient::next(std::string* why) {
  auto msg = next_view(why);
  if (!msg) return std::nullopt;
  // Copied because the view points into the shared buffer, which the next read clears.
  return std::string(*msg);
}

std::optional<std::string_view> RpcClient::next_view(std::string* why) {
  auto& ws = link_->ws;
  auto& buffer = link_->buffer;
  if (!ws) {
    if (why) *why = "the connection is not open";
    return std::nullopt;
  }
  boost::system::error_code ec;
  // Cleared first so the view holds only this message.
  buffer.clear();
  ws->read(buffer, ec);
  if (ec) {
    if (why) *why = ec.message();
    ws.reset();
    return std::nullopt;
  }
  auto data = buffer.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

}  // namespace corvane::testing
