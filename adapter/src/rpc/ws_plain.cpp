// The WebSocket transport's operations on a plain TCP connection: every Beast WebSocket instantiation for `PlainStream`
// lives here.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "http/http_streams.hpp"
#include "rpc/ws_stream.hpp"
#include "rpc/ws_transport.hpp"
#include "async/use_nothrow.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Wraps a Beast WebSocket over PlainStream behind the WsStream interface and keeps the upgrade's
// HTTP request, so accept() can answer that same request later.
class PlainWsStream final : public WsStream {
 public:
  PlainWsStream(PlainUpgrade upgrade, std::size_t message_max)
      : ws_(std::move(upgrade.stream)), request_(std::move(upgrade.request)) {
    // Checked against each frame's declared length before its payload is read.
    ws_.read_message_max(message_max);
    // One frame per message: cut into the default 4 KiB frames, a listing of a few MiB became thousands of writes.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Clears any deadline on the underlying TCP stream, so the only timeouts left are the
    // WebSocket ones set just above.
    beast::get_lowest_layer(ws_).expires_never();
  }

  // Completes the handshake by answering the stored request; errors come back as values through
  // use_nothrow instead of exceptions.
  Done accept() override { return ws_.async_accept(request_, use_nothrow); }
  Transfer read(beast::flat_buffer& buffer) override { return ws_.async_read(buffer, use_nothrow); }
  bool got_text() const override { return ws_.got_text(); }
  Transfer write(asio::const_buffer data, bool text) override {
    // The text flag is set before each write, so every message carries its own text or binary
    // opcode.
    ws_.text(text);
    return ws_.async_write(data, use_nothrow);
  }
  // With auto-fragmenting off, all of these buffers go out together as one frame of one message.
  Transfer write(const std::vector<asio::const_buffer>& data, bool text) override {
    ws_.text(text);
    return ws_.async_write(data, use_nothrow);
  }
  Done close_going_away() override {
    return ws_.async_close(websocket::close_reason(websocket::close_code::going_away), use_nothrow);
  }
  // Drops the connection at once without a close frame; shutdown and close errors land in ec and
  // are ignored.
  void cut() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<PlainStream> ws_;
  http::request<http::string_body> request_;
};

}  // namespace

asio::awaitable<void> run_websocket(std::shared_ptr<PlainUpgrade> upgrade, std::shared_ptr<ConnectionControl> control,
                                    WsSessionRun session, std::string peer, std::string kind,
                                    std::size_t message_max) {
  auto ws = std::make_shared<PlainWsStream>(std::move(*upgrade), message_max);
  // The upgrade was moved out above, so this only drops this function's reference to the emptied
  // holder.
  upgrade.reset();
  auto running =
      run_ws_transport(std::move(ws), std::move(control), std::move(session), std::move(peer), std::move(kind));
  co_await std::move(running);
}

// Builds the same stream as run_websocket but returns it to the caller instead of running the
// transport over it.
std::shared_ptr<WsStream> make_ws_stream(std::shared_ptr<PlainUpgrade> upgrade, std::size_t message_max) {
  auto ws = std::make_shared<PlainWsStream>(std::move(*upgrade), message_max);
  upgrade.reset();
  return ws;
}

}  // namespace corvane
