#include "http/http_listener.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "http/auth_throttle.hpp"
#include "http/http_exchange.hpp"
#include "http/http_upgrade.hpp"
#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "async/use_nothrow.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kListenerLog = "corvane_adapter::server";
// A burst of connections (a flood, a browser's many tabs) leaves the memory of their buffers with the allocator, which
// keeps it for the next burst: hundreds of MB that no one uses. Once at least this many have closed and at most half
// the peak remain open, the freed pages go back to the system.
constexpr std::size_t kTrimAfterClosed = 64;
constexpr auto kTrimDelay = std::chrono::seconds(1);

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

struct HttpServer::Connection : ConnectionControl {
  explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}
  // The socket's own strand: its reads, writes, timers and the tasks of the connection all run here.
  asio::any_io_executor strand;
  std::uint64_t id = 0;
  // Empty for a loopback connection; the remote address otherwise.
  std::string remote_key;
  // Cut to make room for a newcomer; its end is still to come (under the server's mutex).
  bool leaving = false;
};

std::uint64_t open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur;
}

ListenerLimits connection_limits_for(std::uint64_t open_files) {
  const ConnectionLimits defaults;
  const std::uint64_t reserve = std::max<std::uint64_t>(open_files / 4, 256);
  const std::uint64_t budget = open_files > reserve ? open_files - reserve : 0;
  auto share = [](std::uint64_t value, std::size_t floor, std::size_t cap) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, floor, cap));
  };
  ListenerLimits out;
  out.plain.loopback = share(budget / 2, 8, defaults.loopback);
  out.plain.remote = 0;
  out.plain.per_remote_address = 0;
  out.tls.loopback = share(budget / 8, 4, defaults.loopback);
  out.tls.remote = share(budget - budget / 2 - budget / 8, 4, defaults.remote);
  out.tls.per_remote_address = share(out.tls.remote / 8, 1, defaults.per_remote_address);
  return out;
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const RouteTable> routes,
                       std::shared_ptr<const CorsLayer> cors, std::shared_ptr<asio::ssl::context> tls, Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      context_(std::make_shared<ExchangeContext>()),
      options_(std::move(options)) {
  context_->routes = std::move(routes);
  context_->cors = std::move(cors);
  context_->tls = std::move(tls);
  context_->idle_timeout = options_.idle_timeout;
  context_->header_timeout = options_.header_timeout;
  context_->handshake_timeout = options_.handshake_timeout;
  context_->hosts = options_.hosts;
  context_->throttle = options_.throttle;
  context_->handshake_throttle = options_.handshake_throttle;
}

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
    bound_at_ = endpoint;
  }
  acceptor_ = &local;
  std::uint64_t pauses_seen = pauses_;
  if (context_->stopping.load()) local.close();

  while (!context_->stopping.load()) {
    auto conn_strand = connection_strand(executor_);
    auto [ec, socket] = co_await local.async_accept(conn_strand, use_nothrow);
    if (ec) {
      if (context_->stopping.load()) break;
      // Paused (and perhaps resumed already): the acceptor was closed on purpose, not the listener ended.
      if (paused_ || pauses_seen != pauses_) {
        pauses_seen = pauses_;
        if (paused_) {
          resume_wait_ = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
          auto wait = resume_wait_;
          co_await wait->async_wait(use_nothrow);
        }
        continue;
      }
      if (ec == asio::error::operation_aborted) break;
      // Running out of descriptors and the like pass; the listener itself stays up. The pause keeps a failure
      // that repeats at once (no descriptor left) from spinning the loop, and the tally keeps it from flooding the log.
      log::tally(log::Level::Warn, kListenerLog, "accept failed",
                 {log::field("listener", options_.name), log::field("error", ec.message())});
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    set_cloexec(socket.native_handle());
    auto conn = std::make_shared<Connection>(std::move(conn_strand));
    boost::system::error_code remote_ec;
    auto remote = socket.remote_endpoint(remote_ec);
    if (remote_ec) continue;  // gone already; the socket closes with it
    if (!AuthThrottle::is_loopback(remote.address())) conn->remote_key = AuthThrottle::source_key(remote.address());
    if (!register_connection(conn)) {
      // Closed before a byte is read or a handshake begins: what a flood costs is one accept.
      boost::system::error_code ignored;
      socket.close(ignored);
      log::tally(log::Level::Warn, kListenerLog, "refused connection: too many connections",
                 {log::field("listener", options_.name), log::field("peer", remote.address().to_string())});
      continue;
    }
    // Answers go out as whole messages; Nagle's algorithm would only hold the last segment of each back until the
    // peer's delayed acknowledgement: tens of milliseconds for every answer longer than one segment.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    asio::co_spawn(conn->strand, self->run_connection(conn, std::move(socket)), asio::detached);
  }
  acceptor_ = nullptr;
  boost::system::error_code ignored;
  local.close(ignored);
  co_await drain();
  co_return std::expected<void, std::string>{};
}

// Waits for the last connection to leave; once the grace period is over, what is left is cut.
asio::awaitable<void> HttpServer::drain() {
  using namespace asio::experimental::awaitable_operators;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    empty = connections_.empty();
  }
  if (empty) co_return;
  asio::steady_timer grace(strand_, options_.grace);
  auto last_left = drained_.cancelled();
  auto grace_over = grace.async_wait(use_nothrow);
  auto first = co_await (std::move(last_left) || std::move(grace_over));
  if (first.index() == 0) co_return;

  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, conn] : connections_) left.push_back(conn);
  }
  if (!left.empty()) {
    LOG_WARN(kListenerLog, "grace period over; closing remaining connections", log::field("listener", options_.name),
             log::field("count", left.size()));
    for (auto& conn : left)
      asio::post(conn->strand, [conn] {
        if (conn->close_socket) conn->close_socket();
      });
  }
  co_await drained_.cancelled();
}

void HttpServer::shutdown() {
  if (context_->stopping.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->acceptor_) {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    }
    if (self->resume_wait_) self->resume_wait_->cancel();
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

asio::awaitable<void> HttpServer::pause_listening() {
  auto self = shared_from_this();
  auto op = asio::co_spawn(strand_, self->pause_on_strand(), asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> HttpServer::resume_listening() {
  auto self = shared_from_this();
  auto op = asio::co_spawn(strand_, self->resume_on_strand(), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<void> HttpServer::pause_on_strand() {
  if (!acceptor_ || paused_) co_return;
  paused_ = true;
  ++pauses_;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

asio::awaitable<std::expected<void, std::string>> HttpServer::resume_on_strand() {
  if (!paused_) co_return std::expected<void, std::string>{};
  if (!acceptor_ || context_->stopping.load()) co_return std::expected<void, std::string>{};
  auto fresh = bind(strand_, bound_at_);
  if (!fresh) co_return std::unexpected(fresh.error());
  *acceptor_ = std::move(*fresh);
  paused_ = false;
  if (resume_wait_) resume_wait_->cancel();
  co_return std::expected<void, std::string>{};
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool HttpServer::register_connection(const std::shared_ptr<Connection>& conn) {
  const auto& limits = options_.limits;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    const bool loopback = conn->remote_key.empty();
    if (!loopback) {
      auto it = per_address_.find(conn->remote_key);
      std::size_t held = it == per_address_.end() ? 0 : it->second;
      if (held >= limits.per_remote_address) return false;
    }
    const std::size_t open = loopback ? loopback_open_ - loopback_leaving_ : remote_open_ - remote_leaving_;
    if (open >= (loopback ? limits.loopback : limits.remote)) {
      victim = pick_eviction(loopback);
      if (!victim) return false;
      victim->leaving = true;
      ++(loopback ? loopback_leaving_ : remote_leaving_);
    }
    if (loopback) {
      ++loopback_open_;
    } else {
      ++remote_open_;
      ++per_address_[conn->remote_key];
    }
    conn->id = next_id_++;
    connections_[conn->id] = conn;
    peak_open_ = std::max(peak_open_, connections_.size());
  }
  if (victim) cut_for_room(std::move(victim));
  return true;
}

std::shared_ptr<HttpServer::Connection> HttpServer::pick_eviction(bool loopback) const {
  // For the LAN, the address that holds the most pays first.
  std::map<std::string, std::size_t> held;
  if (!loopback)
    for (const auto& [id, c] : connections_)
      if (!c->remote_key.empty() && !c->leaving) ++held[c->remote_key];
  std::shared_ptr<Connection> best;
  std::size_t best_held = 0;
  bool best_fresh = false;
  // In the order of their ids: among equals, the oldest.
  for (const auto& [id, c] : connections_) {
    if (c->remote_key.empty() != loopback || c->leaving || c->busy.load()) continue;
    const std::size_t h = loopback ? 0 : held[c->remote_key];
    const bool fresh = !c->served.load();
    if (!best || h > best_held || (h == best_held && fresh && !best_fresh)) {
      best = c;
      best_held = h;
      best_fresh = fresh;
    }
  }
  return best;
}

void HttpServer::cut_for_room(std::shared_ptr<Connection> victim) {
  auto self = shared_from_this();
  asio::post(victim->strand, [self, victim] {
    if (victim->busy.load()) {
      // A request came in meanwhile: it stays, and counts in full again.
      std::lock_guard lock(self->mutex_);
      if (victim->leaving) {
        victim->leaving = false;
        --(victim->remote_key.empty() ? self->loopback_leaving_ : self->remote_leaving_);
      }
      return;
    }
    log::tally(log::Level::Warn, kListenerLog, "closed a waiting connection to make room",
               {log::field("listener", self->options_.name),
                log::field("peer", victim->remote_key.empty() ? std::string("loopback") : victim->remote_key)});
    // Not begun yet: it ends before its first read.
    victim->closing = true;
    if (victim->close_socket) victim->close_socket();
  });
}

void HttpServer::unregister_connection(std::uint64_t id) {
  bool last = false;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(id); it != connections_.end()) {
      const std::string& key = it->second->remote_key;
      if (it->second->leaving) --(key.empty() ? loopback_leaving_ : remote_leaving_);
      if (key.empty()) {
        --loopback_open_;
      } else {
        --remote_open_;
        if (auto at = per_address_.find(key); at != per_address_.end() && --at->second == 0) per_address_.erase(at);
      }
      connections_.erase(it);
    }
    last = draining_ && connections_.empty();
    const std::size_t open = connections_.size();
    if (!trim_pending_ && peak_open_ >= open + kTrimAfterClosed && open <= peak_open_ / 2) {
      trim_pending_ = true;
      trim = true;
    }
  }
  if (last) drained_.cancel();
  if (trim) asio::co_spawn(strand_, shared_from_this()->trim_after_burst(), asio::detached);
}

// Waits for the rest of the burst to close, then trims on the blocking pool (it walks the whole heap).
asio::awaitable<void> HttpServer::trim_after_burst() {
  auto self = shared_from_this();
  asio::steady_timer settle(strand_, kTrimDelay);
  co_await settle.async_wait(use_nothrow);
  auto work = [] { ::malloc_trim(0); };
  co_await run_blocking(blocking_pool(), std::move(work));
  std::lock_guard lock(mutex_);
  peak_open_ = connections_.size();
  trim_pending_ = false;
}

asio::awaitable<void> HttpServer::run_connection(std::shared_ptr<Connection> conn, tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  try {
    if (!context_->tls) {
      auto serving = serve_plain_connection(context_, conn, std::move(socket));
      co_await std::move(serving);
    } else {
      auto serving = serve_tls_connection(context_, conn, std::move(socket), peer);
      co_await std::move(serving);
    }
  } catch (const Panic&) {
    // Already logged; only this connection ends.
  } catch (const std::exception& e) {
    LOG_WARN(kListenerLog, "connection failed", log::field("peer", peer), log::field("error", e.what()));
  }
  unregister_connection(conn->id);
}

}  // namespace corvane
