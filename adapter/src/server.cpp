#include "server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "app_state.hpp"
#include "blocking.hpp"
#include "logging.hpp"
#include "router.hpp"
#include "runtime.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "corvane_adapter::server";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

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

// Blocking disk work (reading provenance) stays off the event loop.
bool route_touches_disk(Route r) {
  return r == Route::Identity;
}

}  // namespace

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct HttpServer::Connection {
  explicit Connection(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::uint64_t id = 0;
  // Touched on `strand` only.
  bool idle = true;
  bool closing = false;
  std::function<void()> close_socket;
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
    auto [ec, socket] = co_await local.async_accept(asio::make_strand(executor_), use_nothrow);
    if (ec) {
      if (stopping_.load() || ec == asio::error::operation_aborted) break;
      // Running out of descriptors and the like pass; the listener itself stays up.
      LOG_WARN(kTarget, "accept failed", log::field("listener", options_.name), log::field("error", ec.message()));
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    set_cloexec(socket.native_handle());
    auto conn = std::make_shared<Connection>(asio::strand<asio::any_io_executor>(socket.get_executor()));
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
      if (conn->idle && conn->close_socket) conn->close_socket();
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
      if (!conn->closing) co_await exchanges(conn, stream);
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      conn->close_socket = nullptr;
    } else {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
      conn->close_socket = [&stream] {
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream).socket().close(ec);
      };
      if (stopping_.load()) conn->closing = true;
      beast::get_lowest_layer(stream).expires_after(options_.handshake_timeout);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (ec) {
        LOG_DEBUG(kTarget, "TLS handshake failed", log::field("peer", peer), log::field("error", ec.message()));
      } else if (!conn->closing) {
        co_await exchanges(conn, stream);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(use_nothrow);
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

template <class Stream>
asio::awaitable<void> HttpServer::exchanges(std::shared_ptr<Connection> conn, Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  auto remote = lowest.socket().remote_endpoint(ignored);
  std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  beast::flat_buffer buffer;
  for (;;) {
    conn->idle = buffer.size() == 0;
    if (conn->closing) co_return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    lowest.expires_after(options_.idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    conn->idle = false;
    if (ec) {
      if (is_quiet_close(ec)) co_return;
      // Malformed input gets a short answer and the connection ends; nothing of it is kept.
      http::response<http::string_body> bad{static_cast<http::status>(status_for_parse_error(ec)), 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.body() = std::string(http::obsolete_reason(bad.result()));
      bad.keep_alive(false);
      bad.prepare_payload();
      lowest.expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, bad, use_nothrow);
      co_return;
    }
    auto& req = parser.get();

    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.remote = peer;

    HttpResponse response;
    if (route_touches_disk(match_route(request.path()))) {
      auto work = [state = state_, cors = cors_, request]() { return handle(request, *state, *cors); };
      response = co_await run_blocking(blocking_pool(), std::move(work));
    } else {
      response = handle(request, *state_, *cors_);
    }

    http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
    for (auto& [name, value] : response.headers) res.insert(name, value);
    bool keep_alive = req.keep_alive() && !conn->closing && !stopping_.load();
    res.keep_alive(keep_alive);
    if (req.method() == http::verb::head) {
      res.content_length(response.body.size());
    } else {
      res.body() = std::move(response.body);
      res.prepare_payload();
    }
    lowest.expires_after(std::chrono::seconds(60));
    auto [wec, written] = co_await http::async_write(stream, res, use_nothrow);
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace corvane
