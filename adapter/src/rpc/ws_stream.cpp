#include "rpc/ws_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>

#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "rpc/ws_transport.hpp"
#include "async/channel.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr const char* kWsStreamLog = "corvane_adapter::ws";
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

asio::awaitable<void> write_frames(std::shared_ptr<WsStream> ws, Receiver<WsMessage> out) {
  for (;;) {
    auto message = co_await out.recv();
    if (!message) co_return;
    if (message->kind == WsMessage::Kind::Close) {
      co_await ws->close_going_away();
      co_return;
    }
    const bool text = message->kind == WsMessage::Kind::Text;
    if (message->parts.empty()) {
      auto [ec, n] = co_await ws->write(asio::buffer(message->data), text);
      if (ec) co_return;
      continue;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(message->parts.size() + 1);
    buffers.push_back(asio::buffer(message->data));
    for (const auto& part : message->parts) buffers.push_back(asio::buffer(*part));
    auto [ec, n] = co_await ws->write(buffers, text);
    if (ec) co_return;
  }
}

// The address of an "ip:port" or "[ip]:port" peer text, for counting what a peer causes per address.
std::string address_of(const std::string& peer) {
  if (peer.starts_with('[')) {
    const auto close = peer.find(']');
    return peer.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return peer.substr(0, peer.rfind(':'));
}

asio::awaitable<void> read_frames(std::shared_ptr<WsStream> ws, Sender<WsMessage> in, std::string peer,
                                  std::string kind) {
  beast::flat_buffer buffer;
  for (;;) {
    // While the session is behind, the next frames stay in the socket: TCP holds the peer back.
    if (in.queued() >= kInboundQueueLimit && !co_await in.room(kInboundQueueLimit)) co_return;
    auto [ec, n] = co_await ws->read(buffer);
    if (ec) {
      // Beast closed the connection with 1009 before reading the payload; the peer's side of it is named here.
      if (ec == beast::websocket::error::message_too_big)
        log::tally(log::Level::Warn, kWsStreamLog, "message too big: connection closed with 1009",
                   {log::field("peer", address_of(peer)), log::field("kind", kind)});
      // Other holders of the inbound queue (the notification forwarder) must not keep the session alive.
      in.send(WsMessage{WsMessage::Kind::Close, {}});
      co_return;
    }
    if (ws->got_text()) {
      // A session parked on the queue shares this strand: it takes the message at once, up to its next
      // wait, instead of after a trip through the scheduler.
      WsMessage message{WsMessage::Kind::Text, beast::buffers_to_string(buffer.data())};
      if (!co_await in.handoff(std::move(message))) co_return;
    }
    buffer.consume(buffer.size());
    // One large message must not leave its room held for the rest of the connection.
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  }
}

}  // namespace

asio::awaitable<void> run_ws_transport(std::shared_ptr<WsStream> ws, std::shared_ptr<ConnectionControl> conn,
                                       WsSessionRun session, std::string peer, std::string kind) {
  conn->close_socket = [ws] { ws->cut(); };
  auto [aec] = co_await ws->accept();
  if (aec) co_return;

  auto started = std::chrono::steady_clock::now();
  LOG_INFO(kWsStreamLog, "connection established", log::field("peer", peer), log::field("kind", kind));

  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  conn->begin_close = [out = out_tx] { out.send(WsMessage{WsMessage::Kind::Close, {}}); };
  if (conn->closing) conn->begin_close();

  // Each task says when it has ended, so the connection is over exactly when both are.
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Channel<bool>>();
  auto writer = write_frames(ws, std::move(out_rx));
  auto reader = read_frames(ws, in_tx, peer, kind);
  asio::co_spawn(ex, std::move(writer), [ended](std::exception_ptr) { ended->send(true); });
  asio::co_spawn(ex, std::move(reader), [ended](std::exception_ptr) { ended->send(true); });

  auto running = session(std::move(out_tx), std::move(in_tx), std::move(in_rx));
  co_await std::move(running);
  conn->begin_close = nullptr;

  // The session is over: whatever the two halves are doing ends with the socket.
  conn->close_socket();
  for (int left = 2; left > 0; --left) co_await ended->recv();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  LOG_INFO(kWsStreamLog, "connection closed", log::field("peer", peer), log::field("kind", kind),
           log::field("connected_secs", static_cast<long long>(secs)));
}

}  // namespace corvane
