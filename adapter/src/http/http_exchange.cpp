#include "http/http_exchange.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <optional>

#include "async/blocking.hpp"
#include "async/use_nothrow.hpp"
#include "core/log_tally.hpp"
#include "http/auth_throttle.hpp"
#include "http/http_exchange_stream.hpp"
#include "http/http_upgrade.hpp"
#include "http/request_body.hpp"
#include "http/router.hpp"
#include "async/runtime.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr const char* kExchangeLog = "corvane_adapter::server";
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Only an upload takes a body. Any other request that declares one is refused before a byte of it is read; one sent
// without a declared length (chunked) is read up to this much and dropped, so that nobody unauthenticated makes the
// Adapter hold memory for what it never asked for.
constexpr std::size_t kUndeclaredBodyLimit = 4 * 1024;
// What the wait for a next request reads first: small, since an idle connection holds it until its peer speaks.
constexpr std::size_t kFirstRead = 512;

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

bool host_header_allowed(const HostRule& rule, const http::request_parser<http::empty_body>& head) {
  const auto& h = head.get();
  // Two Host headers name no one host.
  if (h.count(http::field::host) != 1) return false;
  auto value = h.at(http::field::host);
  return host_allowed(rule, std::string_view(value.data(), value.size()));
}

// Holds a failed token check's answer until `release`. A stop cuts the wait short: the answer then goes out at once
// and the connection ends with it.
asio::awaitable<void> hold_answer(ConnectionControl& conn, ExchangeStream& stream,
                                  std::chrono::steady_clock::time_point release) {
  asio::steady_timer timer(stream.socket().get_executor());
  timer.expires_at(release);
  auto close_socket = conn.close_socket;
  conn.begin_close = [&timer] { timer.cancel(); };
  conn.close_socket = [&timer, close_socket] {
    timer.cancel();
    if (close_socket) close_socket();
  };
  co_await timer.async_wait(use_nothrow);
  conn.begin_close = nullptr;
  conn.close_socket = std::move(close_socket);
}

}  // namespace

asio::awaitable<bool> run_exchanges(std::shared_ptr<ExchangeContext> context, std::shared_ptr<ConnectionControl> conn,
                                    ExchangeStream& stream) {
  boost::system::error_code ignored;
  auto remote = stream.socket().remote_endpoint(ignored);
  std::string peer = remote.address().is_v6()
                         ? "[" + remote.address().to_string() + "]:" + std::to_string(remote.port())
                         : remote.address().to_string() + ":" + std::to_string(remote.port());
  const std::string address = remote.address().to_string();
  const RouteTable& routes = *context->routes;
  const CorsLayer& cors = *context->cors;
  auto& buffer = stream.buffer;
  // A connection that has not yet made a request has the head's time limit for all of its first head, from now: a
  // peer that connects and stays silent (or trickles) holds a descriptor no longer than that.
  bool served = false;
  const auto first_head_due = std::chrono::steady_clock::now() + context->header_timeout;
  for (;;) {
    conn->idle = buffer.size() == 0;
    conn->busy.store(false);
    if (conn->closing) co_return false;
    // The wait for a next request may take the idle time; its head then has a time of its own, so a peer can't hold
    // the connection (and what its head has filled) by sending a byte now and then.
    using Duration = std::chrono::steady_clock::duration;
    auto first_head_left = [&] {
      return std::max<Duration>(first_head_due - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    };
    if (buffer.size() == 0) {
      auto first = co_await stream.fill(kFirstRead, served ? Duration(context->idle_timeout) : first_head_left());
      if (first) co_return false;
    }
    const Duration head_time = served ? Duration(context->header_timeout) : first_head_left();
    conn->idle = false;
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The parser holds a declared length against its body limit as soon as the header is complete, and its default
    // (1 MiB) would refuse every larger upload. The limit is set per route once the route is known.
    head.body_limit(boost::none);
    stream.expires_after(head_time);
    auto [ec, n] = co_await stream.read_header(head);
    if (!ec) conn->busy.store(true);

    HttpRequest request;
    const RouteEntry* route = nullptr;
    std::optional<http::request_parser<http::string_body>> whole;
    std::optional<http::request_parser<http::buffer_body>> streamed;
    // A body sent to a path no route serves is not read: the answer (404) says what is wrong, and the connection
    // ends with it.
    bool body_unread = false;
    if (!ec && !host_header_allowed(context->hosts, head)) {
      // A name this listener isn't known by: a rebound DNS name, most likely. Nothing of the request is looked at.
      log::tally(log::Level::Warn, kExchangeLog, "refused request: unexpected Host header",
                 {log::field("peer", address)});
      http::response<http::empty_body> misdirected{http::status::misdirected_request, head.get().version()};
      misdirected.keep_alive(false);
      misdirected.content_length(0);
      stream.expires_after(std::chrono::seconds(10));
      co_await stream.write(misdirected);
      co_return false;
    }
    if (!ec) {
      const auto& h = head.get();
      request.method = std::string(h.method_string());
      request.target = std::string(h.target());
      for (const auto& f : h) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      request.remote = peer;
      route = routes.find(request.path());
      if (route && route->streams_body && request.method == route->method) {
        // Uploads stream to the volume in any size; nothing of the body is held whole.
        streamed.emplace(std::move(head));
        streamed->body_limit(boost::none);
      } else {
        whole.emplace(std::move(head));
        whole->body_limit(kUndeclaredBodyLimit);
        // A declared body is refused here, since the parser checked its length against no limit: nothing of it is
        // read or reserved. A chunked body meets the small limit as it arrives. The route is looked up first: a
        // path that has none is a 404 whatever its body.
        const auto length = whole->content_length();
        if (!route && ((length && *length > 0) || whole->chunked()))
          body_unread = true;
        else if (length && *length > 0)
          ec = http::error::body_limit;
        else
          std::tie(ec, n) = co_await stream.read(*whole);
      }
    }
    if (ec) {
      if (is_quiet_close(ec)) co_return false;
      // Malformed input gets a short answer and the connection ends; nothing of it is kept.
      const unsigned status = status_for_parse_error(ec);
      log::tally(log::Level::Warn, kExchangeLog, "refused malformed request",
                 {log::field("peer", address), log::field("status", status)});
      http::response<http::string_body> bad{static_cast<http::status>(status), 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.body() = std::string(http::obsolete_reason(bad.result()));
      bad.keep_alive(false);
      bad.prepare_payload();
      stream.expires_after(std::chrono::seconds(10));
      co_await stream.write(bad);
      co_return false;
    }
    const unsigned version = whole ? whole->get().version() : streamed->get().version();
    const bool wants_keep_alive = whole ? whole->get().keep_alive() : streamed->get().keep_alive();
    const bool is_head = request.method == "HEAD";

    HttpResponse response;
    std::shared_ptr<RequestBody> upload_body;
    if (whole && route && route->upgrade && whole->get().method() == http::verb::get &&
        beast::websocket::is_upgrade(whole->get()) && !cors.is_preflight(request)) {
      auto decision = route->upgrade(request);
      if (decision.session) {
        if (!buffer.size()) {
          auto session = stream.hand_over(std::move(decision.session), whole->release(), conn);
          co_await std::move(session);
          co_return true;
        }
        // Bytes after the upgrade request can't be handed to the session here; refuse plainly.
        decision.status = 400;
      }
      response.status = decision.status;
      cors.decorate(request, response);
    } else if (route && route->streaming && route->allows(request.method) && !cors.is_preflight(request)) {
      if (streamed) upload_body = make_request_body(stream, *streamed);
      auto answer = route->streaming(request, upload_body);
      response = co_await std::move(answer);
      // A route that read the body raw may have left the socket unwatched.
      stream.watch(true);
      cors.decorate(request, response);
    } else if (route && route->blocking) {
      // The handler reads files: the whole answer is made off the event loop.
      auto work = [routes = context->routes, cors = context->cors, request] { return handle(request, *routes, *cors); };
      response = co_await run_blocking(blocking_pool(), std::move(work));
    } else {
      response = handle(request, routes, cors);
    }

    // Every 401 is a token that failed (the pairing token or a scoped token): its source is slowed down. The token was
    // checked already, so a right one is never held; a wrong one holds this connection until its answer may go.
    if (response.status == 401 && context->throttle) {
      const auto now = std::chrono::steady_clock::now();
      const auto release = context->throttle->failed(remote.address(), now);
      const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(release - now);
      log::tally(log::Level::Warn, kExchangeLog, "failed token check", {log::field("peer", address)},
                 std::pair<std::string_view, std::uint64_t>("delay_ms", static_cast<std::uint64_t>(held.count())));
      if (release > now && !conn->closing && !context->stopping.load()) {
        auto hold = hold_answer(*conn, stream, release);
        co_await std::move(hold);
      }
    }

    // An upload refused before its body was read leaves the body unread: the connection can't be reused.
    bool keep_alive = wants_keep_alive && !conn->closing && !context->stopping.load() && !body_unread &&
                      (!streamed || (upload_body && upload_body->complete()));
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
      stream.expires_after(std::chrono::seconds(60));
      auto [wec, written] = co_await stream.write(res);
      if (wec || !keep_alive) co_return false;
      served = true;
      conn->served.store(true);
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
    stream.expires_after(std::chrono::seconds(60));
    auto [hec, hn] = co_await stream.write_header(sr);
    if (hec) co_return false;
    if (is_head) {
      if (!keep_alive) co_return false;
      served = true;
      conn->served.store(true);
      continue;
    }
    bool sent = false;
    if (stream.sends_files() && response.stream_length) {
      if (auto region = response.stream->file_region()) {
        if (!co_await stream.send_file(*region)) co_return false;
        sent = true;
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
        stream.expires_after(std::chrono::seconds(60));
        auto [wec, written] = co_await stream.write(sr);
        if (wec && wec != http::error::need_buffer) co_return false;
        if (chunk->empty()) break;
      }
    }
    response.stream.reset();
    if (!keep_alive) co_return false;
    served = true;
    conn->served.store(true);
  }
}

}  // namespace corvane
