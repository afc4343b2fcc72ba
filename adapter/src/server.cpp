#include "server.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>

#include "app_state.hpp"
#include "blocking.hpp"
#include "file_routes.hpp"
#include "logging.hpp"
#include "page_cache.hpp"
#include "router.hpp"
#include "runtime.hpp"
#include "ws.hpp"
#include "ws_session.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "corvane_adapter::server";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A message beyond this closes the connection rather than growing memory without bound.
constexpr std::size_t kWsMessageMax = 16 * 1024 * 1024;

bool is_quiet_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated;
}

unsigned status_for_parse_error(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// The body of an upload as the parser delivers it, read straight from the connection. It lives while the route
// awaits it; the connection's exchange owns the stream, buffer and parser it reads through.
template <class Stream>
class ParserBody final : public RequestBody {
 public:
  ParserBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<Result<std::string>> read_some(std::size_t max) override {
    if (!continued_) {
      continued_ = true;
      // A client that asked to be told before it sends the body waits for this.
      if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser_.get().version()};
        auto [ec, n] = co_await http::async_write(stream_, go, use_nothrow);
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
      }
    }
    // Only the bytes the parser stores are kept, so the buffer is not cleared first.
    std::string out;
    out.resize_and_overwrite(std::max<std::size_t>(max, 1), [](char*, std::size_t n) { return n; });
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    // The parser takes what the buffer holds; more is read from the connection in large pieces (Beast's own reads
    // stop at 64 KiB, each with its own timer and hand-off).
    while (body.size > 0 && !parser_.is_done()) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        auto used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_buffer) break;
        if (ec && ec != http::error::need_more) co_return std::unexpected(IoError::other(ec.message()));
        if (!ec && used > 0) continue;
      }
      auto ec = co_await fill();
      if (ec == asio::error::eof) {
        // The client stopped sending: the parser says what that means for the body (a partial message).
        parser_.put_eof(ec);
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
        break;
      }
      if (ec) co_return std::unexpected(IoError::other(ec.message()));
    }
    // An idle keep-alive connection goes back to a small buffer (bytes of a next request stay in it).
    if (parser_.is_done()) buffer_.shrink_to_fit();
    out.resize(out.size() - body.size);
    co_return out;
  }

  bool finished() const { return parser_.is_done(); }

 private:
  static constexpr std::size_t kReadPiece = 1 << 20;

  // Adds what the connection has to the buffer. On a plain socket, bytes already waiting are taken at once:
  // a trip through the event loop per read (a completion handed to another thread) cost more than the copy.
  asio::awaitable<boost::system::error_code> fill() {
    auto room = buffer_.prepare(kReadPiece);
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      auto& socket = stream_.socket();
      // Only this connection's synchronous reads see the flag; its asynchronous operations never block anyway.
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (!ec) {
        auto n = socket.read_some(room, ec);
        if (ec != asio::error::would_block) {
          buffer_.commit(n);
          co_return ec;
        }
      }
    }
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    auto [rec, n] = co_await stream_.async_read_some(room, use_nothrow);
    buffer_.commit(n);
    co_return rec;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool continued_ = false;
};

// One stretch of a file region into a non-blocking socket: what was sent, and 0, EAGAIN (the socket is full;
// nothing was sent) or the error that ended it.
std::pair<std::uint64_t, int> send_stretch(int out_fd, int in_fd, std::uint64_t offset, std::uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  std::uint64_t sent = 0;
  while (sent < length) {
    ssize_t n = ::sendfile(out_fd, in_fd, &off, static_cast<std::size_t>(length - sent));
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {sent, sent ? 0 : EIO};  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {sent, sent ? 0 : EAGAIN};
    return {sent, errno};
  }
  return {sent, 0};
}

// Sends a file region with sendfile(2) on a plain socket, a stretch at a time with a wait for the socket to
// drain in between. A stretch wholly in the page cache is sent right here, since the kernel then only hands
// the socket references to cached pages; any other stretch is a pool job, so a read from the disk never
// stalls an event-loop thread.
asio::awaitable<bool> send_region(beast::tcp_stream& stream, FileRegion region) {
  constexpr std::uint64_t kStretch = 8u << 20;
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int out_fd = socket.native_handle();
  // Corked, the socket sends only full segments while the body streams (connections are TCP_NODELAY for the
  // small answers); uncorking at the end sends the rest. A single download is about a tenth faster so.
  int cork = 1;
  ::setsockopt(out_fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  std::uint64_t offset = region.offset;
  std::uint64_t left = region.length;
  while (left > 0) {
    const std::uint64_t stretch = std::min(left, kStretch);
    stream.expires_after(std::chrono::seconds(60));
    std::pair<std::uint64_t, int> done;
    if (range_in_page_cache(region.fd, offset, stretch)) {
      done = send_stretch(out_fd, region.fd, offset, stretch);
    } else {
      auto work = [out_fd, in_fd = region.fd, offset, stretch] { return send_stretch(out_fd, in_fd, offset, stretch); };
      done = co_await run_blocking(blocking_pool(), std::move(work));
    }
    const auto [sent, err] = done;
    offset += sent;
    left -= sent;
    if (err == EAGAIN) {
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
      if (wec) co_return false;
    } else if (err != 0) {
      co_return false;
    }
  }
  cork = 0;
  ::setsockopt(out_fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  co_return true;
}

// Blocking disk work (reading provenance) stays off the event loop.
bool route_touches_disk(Route r) {
  return r == Route::Identity;
}

// What a connection's strand queues for itself (a wake-up sent from its own tasks, the strand picking up
// work queued while it ran) is scheduled as a continuation: it waits on the thread that produced it instead
// of waking another thread for every hop. Over the io_context's own executor the strand also fits inside
// any_io_executor without a heap copy, and every completion handler of the socket copies it around.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    return asio::make_strand(asio::prefer(*io, asio::execution::relationship.continuation));
  return asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
}

}  // namespace

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct HttpServer::Connection {
  explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}
  // The socket's own strand: its reads, writes, timers and the tasks of the connection all run here.
  asio::any_io_executor strand;
  std::uint64_t id = 0;
  // Touched on `strand` only.
  bool idle = true;
  bool closing = false;
  std::function<void()> close_socket;
  // A WebSocket session says "going away" instead of being cut off.
  std::function<void()> begin_close;
};

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<AppState> state,
                       std::shared_ptr<const CorsLayer> cors, std::shared_ptr<asio::ssl::context> tls, Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      state_(std::move(state)),
      cors_(std::move(cors)),
      tls_(std::move(tls)),
      options_(std::move(options)) {}

std::expected<tcp::acceptor, std::string> HttpServer::bind(asio::any_io_executor executor, const tcp::endpoint& at) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  set_cloexec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(at, ec);
  if (ec) return std::unexpected(ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

asio::awaitable<std::expected<void, std::string>> HttpServer::serve(tcp::acceptor acceptor) {
  // The accept loop runs on the server's strand so that `shutdown` can close the acceptor safely.
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->accept_loop(std::move(acceptor)), asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> HttpServer::bind_and_serve(tcp::endpoint at) {
  auto acceptor = bind(strand_, at);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  co_return co_await serve(std::move(*acceptor));
}

asio::awaitable<std::expected<void, std::string>> HttpServer::accept_loop(tcp::acceptor acceptor) {
  auto self = shared_from_this();
  // An acceptor made on another executor is moved onto the strand's.
  tcp::acceptor local(strand_);
  {
    boost::system::error_code ec;
    auto endpoint = acceptor.local_endpoint(ec);
    int fd = acceptor.release(ec);
    if (ec) co_return std::unexpected(ec.message());
    local.assign(endpoint.protocol(), fd, ec);
    if (ec) co_return std::unexpected(ec.message());
  }
  acceptor_ = &local;
  if (stopping_.load()) local.close();

  while (!stopping_.load()) {
    auto conn_strand = connection_strand(executor_);
    auto [ec, socket] = co_await local.async_accept(conn_strand, use_nothrow);
    if (ec) {
      if (stopping_.load() || ec == asio::error::operation_aborted) break;
      // Running out of descriptors and the like pass; the listener itself stays up.
      LOG_WARN(kTarget, "accept failed", log::field("listener", options_.name), log::field("error", ec.message()));
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    set_cloexec(socket.native_handle());
    // Answers go out as whole messages; Nagle's algorithm would only hold the last segment of each back until the
    // peer's delayed acknowledgement: tens of milliseconds for every answer longer than one segment.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<Connection>(std::move(conn_strand));
    register_connection(conn);
    asio::co_spawn(conn->strand, self->run_connection(conn, std::move(socket)), asio::detached);
  }
  acceptor_ = nullptr;
  boost::system::error_code ignored;
  local.close(ignored);
  co_await drain();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> HttpServer::drain() {
  auto deadline = std::chrono::steady_clock::now() + options_.grace;
  bool forced = false;
  asio::steady_timer timer(strand_);
  while (open_connections() > 0) {
    if (!forced && std::chrono::steady_clock::now() >= deadline) {
      forced = true;
      LOG_WARN(kTarget, "grace period over; closing remaining connections", log::field("listener", options_.name),
               log::field("count", open_connections()));
      std::lock_guard lock(mutex_);
      for (auto& [id, conn] : connections_)
        asio::post(conn->strand, [conn] {
          if (conn->close_socket) conn->close_socket();
        });
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_nothrow);
  }
}

void HttpServer::shutdown() {
  if (stopping_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->acceptor_) {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    }
  });
  std::lock_guard lock(mutex_);
  for (auto& [id, conn] : connections_)
    asio::post(conn->strand, [conn] {
      conn->closing = true;
      if (conn->begin_close)
        conn->begin_close();
      else if (conn->idle && conn->close_socket)
        conn->close_socket();
    });
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpServer::register_connection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  conn->id = next_id_++;
  connections_[conn->id] = conn;
}

void HttpServer::unregister_connection(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

asio::awaitable<void> HttpServer::run_connection(std::shared_ptr<Connection> conn, tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  try {
    if (!tls_) {
      beast::tcp_stream stream(std::move(socket));
      conn->close_socket = [&stream] {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
      };
      if (stopping_.load()) conn->closing = true;
      bool upgraded = false;
      if (!conn->closing) upgraded = co_await exchanges(conn, stream);
      if (!upgraded) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      conn->close_socket = nullptr;
    } else {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
      conn->close_socket = [&stream] {
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream).socket().close(ec);
      };
      if (stopping_.load()) conn->closing = true;
      // A connection accepted as the stop began (or closed by it before this ran) is as idle as one waiting for its
      // next request: it ends now, not after a handshake that would hold the stop up to its time limit.
      bool shaken = false;
      if (!conn->closing) {
        beast::get_lowest_layer(stream).expires_after(options_.handshake_timeout);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
        if (ec)
          LOG_DEBUG(kTarget, "TLS handshake failed", log::field("peer", peer), log::field("error", ec.message()));
        shaken = !ec;
      }
      if (shaken && !conn->closing) {
        bool upgraded = co_await exchanges(conn, stream);
        if (!upgraded) {
          beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
          co_await stream.async_shutdown(use_nothrow);
        }
      }
      conn->close_socket = nullptr;
    }
  } catch (const Panic&) {
    // Already logged; only this connection ends.
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "connection failed", log::field("peer", peer), log::field("error", e.what()));
  }
  unregister_connection(conn->id);
}

namespace {

template <class Stream>
asio::awaitable<void> serve_websocket(std::shared_ptr<HttpServer::Connection> conn, std::shared_ptr<AppState> state,
                                      Stream stream, http::request<http::string_body> req, ConnectionAuth auth,
                                      std::string peer) {
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  ws->read_message_max(kWsMessageMax);
  // One frame per message: cut into the default 4 KiB frames, a listing of a few MiB became thousands of writes.
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  beast::get_lowest_layer(*ws).expires_never();
  conn->close_socket = [ws] {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).socket().close(ec);
  };
  auto [aec] = co_await ws->async_accept(req, use_nothrow);
  if (aec) co_return;

  auto started = std::chrono::steady_clock::now();
  std::string kind(auth_kind(auth));
  LOG_INFO("corvane_adapter::ws", "connection established", log::field("peer", peer), log::field("kind", kind));

  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  conn->begin_close = [out = out_tx] { out.send(WsMessage{WsMessage::Kind::Close, {}}); };
  if (conn->closing) conn->begin_close();

  auto writer = [](std::shared_ptr<websocket::stream<Stream>> ws, Receiver<WsMessage> out) -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await out.recv();
      if (!message) co_return;
      if (message->kind == WsMessage::Kind::Close) {
        co_await ws->async_close(websocket::close_reason(websocket::close_code::going_away), use_nothrow);
        co_return;
      }
      ws->text(message->kind == WsMessage::Kind::Text);
      if (message->parts.empty()) {
        auto [ec, n] = co_await ws->async_write(asio::buffer(message->data), use_nothrow);
        if (ec) co_return;
        continue;
      }
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(message->parts.size() + 1);
      buffers.push_back(asio::buffer(message->data));
      for (const auto& part : message->parts) buffers.push_back(asio::buffer(*part));
      auto [ec, n] = co_await ws->async_write(buffers, use_nothrow);
      if (ec) co_return;
    }
  };
  auto reader = [](std::shared_ptr<websocket::stream<Stream>> ws, Sender<WsMessage> in) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      // While the session is behind, the next frames stay in the socket: TCP holds the peer back.
      if (in.queued() >= kInboundQueueLimit && !co_await in.room(kInboundQueueLimit)) co_return;
      auto [ec, n] = co_await ws->async_read(buffer, use_nothrow);
      if (ec) {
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
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto writer_task = writer(ws, std::move(out_rx));
  auto reader_task = reader(ws, in_tx);
  auto writer_done = std::make_shared<bool>(false);
  auto reader_done = std::make_shared<bool>(false);
  asio::co_spawn(ex, std::move(writer_task), [writer_done](std::exception_ptr) { *writer_done = true; });
  asio::co_spawn(ex, std::move(reader_task), [reader_done](std::exception_ptr) { *reader_done = true; });

  auto context = std::make_shared<SessionContext>(SessionContext{state, std::move(out_tx), std::move(auth), peer});
  co_await handle_session(context, std::move(in_tx), std::move(in_rx));
  context.reset();
  conn->begin_close = nullptr;

  // The session is over: whatever the two halves are doing ends with the socket.
  conn->close_socket();
  asio::steady_timer wait(ex);
  while (!*writer_done || !*reader_done) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(use_nothrow);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  LOG_INFO("corvane_adapter::ws", "connection closed", log::field("peer", peer), log::field("kind", kind),
           log::field("connected_secs", static_cast<long long>(secs)));
}

}  // namespace

template <class Stream>
asio::awaitable<bool> HttpServer::exchanges(std::shared_ptr<Connection> conn, Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  auto remote = lowest.socket().remote_endpoint(ignored);
  std::string peer = remote.address().is_v6()
                         ? "[" + remote.address().to_string() + "]:" + std::to_string(remote.port())
                         : remote.address().to_string() + ":" + std::to_string(remote.port());
  beast::flat_buffer buffer;
  for (;;) {
    conn->idle = buffer.size() == 0;
    if (conn->closing) co_return false;
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The parser holds a declared length against its body limit as soon as the header is complete, and its default
    // (1 MiB) would refuse every larger upload. The limit is set per route once the route is known.
    head.body_limit(boost::none);
    lowest.expires_after(options_.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, use_nothrow);
    conn->idle = false;

    HttpRequest request;
    Route route = Route::None;
    std::optional<http::request_parser<http::string_body>> whole;
    std::optional<http::request_parser<http::buffer_body>> streamed;
    if (!ec) {
      const auto& h = head.get();
      request.method = std::string(h.method_string());
      request.target = std::string(h.target());
      for (const auto& f : h) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      request.remote = peer;
      route = match_route(request.path());
      if (route == Route::Upload && h.method() == http::verb::put) {
        // Uploads stream to the volume in any size; nothing of the body is held whole.
        streamed.emplace(std::move(head));
        streamed->body_limit(boost::none);
      } else {
        whole.emplace(std::move(head));
        whole->body_limit(kBodyLimit);
        // A declared length is checked here, since the parser checked it against no limit: nothing of such a body
        // is read or reserved. A chunked body meets the limit as it arrives.
        if (auto length = whole->content_length(); length && *length > kBodyLimit)
          ec = http::error::body_limit;
        else
          std::tie(ec, n) = co_await http::async_read(stream, buffer, *whole, use_nothrow);
      }
    }
    if (ec) {
      if (is_quiet_close(ec)) co_return false;
      // Malformed input gets a short answer and the connection ends; nothing of it is kept.
      http::response<http::string_body> bad{static_cast<http::status>(status_for_parse_error(ec)), 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.body() = std::string(http::obsolete_reason(bad.result()));
      bad.keep_alive(false);
      bad.prepare_payload();
      lowest.expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, bad, use_nothrow);
      co_return false;
    }
    const unsigned version = whole ? whole->get().version() : streamed->get().version();
    const bool wants_keep_alive = whole ? whole->get().keep_alive() : streamed->get().keep_alive();
    const bool is_head = request.method == "HEAD";

    HttpResponse response;
    std::shared_ptr<ParserBody<Stream>> upload_body;
    if (whole && route == Route::Ws && whole->get().method() == http::verb::get &&
        websocket::is_upgrade(whole->get()) && !cors_->is_preflight(request)) {
      auto admission = admit_websocket(request, *state_, unix_now());
      if (admission.auth) {
        if (!buffer.size()) {
          co_await serve_websocket(conn, state_, std::move(stream), whole->release(), std::move(*admission.auth),
                                   peer);
          co_return true;
        }
        // Bytes after the upgrade request can't be handed to the WebSocket layer here; refuse plainly.
        admission.status = 400;
      }
      response.status = admission.status;
      cors_->decorate(request, response);
    } else if (is_file_route(route, request.method) && !cors_->is_preflight(request)) {
      if (streamed) upload_body = std::make_shared<ParserBody<Stream>>(stream, buffer, *streamed);
      response = co_await serve_file_route(route, state_, request, upload_body);
      cors_->decorate(request, response);
    } else if (route_touches_disk(route)) {
      auto work = [state = state_, cors = cors_, request]() { return handle(request, *state, *cors); };
      response = co_await run_blocking(blocking_pool(), std::move(work));
    } else {
      response = handle(request, *state_, *cors_);
    }

    // An upload refused before its body was read leaves the body unread: the connection can't be reused.
    bool keep_alive = wants_keep_alive && !conn->closing && !stopping_.load() &&
                      (!streamed || (upload_body && upload_body->finished()));
    if (!response.stream) {
      http::response<http::string_body> res{static_cast<http::status>(response.status), version};
      for (auto& [name, value] : response.headers) res.insert(name, value);
      res.keep_alive(keep_alive);
      if (is_head) {
        res.content_length(response.body.size());
      } else {
        res.body() = std::move(response.body);
        res.prepare_payload();
      }
      lowest.expires_after(std::chrono::seconds(60));
      auto [wec, written] = co_await http::async_write(stream, res, use_nothrow);
      if (wec || !keep_alive) co_return false;
      continue;
    }

    http::response<http::buffer_body> res{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    if (response.stream_length)
      res.content_length(*response.stream_length);
    else
      res.chunked(true);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    lowest.expires_after(std::chrono::seconds(60));
    auto [hec, hn] = co_await http::async_write_header(stream, sr, use_nothrow);
    if (hec) co_return false;
    if (is_head) {
      if (!keep_alive) co_return false;
      continue;
    }
    bool sent = false;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (response.stream_length) {
        if (auto region = response.stream->file_region()) {
          if (!co_await send_region(stream, *region)) co_return false;
          sent = true;
        }
      }
    }
    if (!sent) {
      for (;;) {
        auto chunk = co_await response.stream->next();
        // A body that fails part-way ends without its proper end, so the client sees a broken transfer.
        if (!chunk) co_return false;
        res.body().data = chunk->empty() ? nullptr : chunk->data();
        res.body().size = chunk->size();
        res.body().more = !chunk->empty();
        lowest.expires_after(std::chrono::seconds(60));
        auto [wec, written] = co_await http::async_write(stream, sr, use_nothrow);
        if (wec && wec != http::error::need_buffer) co_return false;
        if (chunk->empty()) break;
      }
    }
    response.stream.reset();
    if (!keep_alive) co_return false;
  }
}

}  // namespace corvane
