// Every Beast stream the S3 client uses is instantiated here and nowhere else: plain TCP and TLS over TCP.
#include "volumes/remote/s3_http.hpp"

#include <openssl/ssl.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cerrno>
#include <mutex>

#include "async/await_on.hpp"
#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "base/ascii.hpp"

namespace corvane::s3 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ResponseParser = http::response_parser<http::buffer_body>;
using RequestHead = http::request<http::empty_body>;

namespace {

// Idle connections kept per client; more than this many requests at once open connections that close after use.
constexpr std::size_t kIdleConnections = 8;
// A request body from a file goes out in steps of this size, each read on the blocking pool.
constexpr std::size_t kFileStep = 1 << 20;
// Room for each read of a response.
constexpr std::size_t kReadBuffer = 256 << 10;

HttpError http_error(HttpFailure failure, std::string detail);
bool is_timeout(const error_code& ec);

// One connection and its strand. Every operation on the stream runs on that strand, where Beast's timers for the
// stream run too, whichever coroutine (on whichever executor) is using the connection; the caller awaits it.
class S3Connection {
 public:
  explicit S3Connection(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~S3Connection() = default;

  // Connects (and for TLS shakes hands, checking the certificate against `host`) within `limit`.
  asio::awaitable<HttpResult<void>> open(tcp::resolver::results_type endpoints, std::string host, std::string where,
                                         std::chrono::milliseconds limit) {
    auto op = do_open(std::move(endpoints), std::move(host), std::move(where), limit);
    co_return co_await await_on(strand_, std::move(op));
  }
  // The caller's frame owns `head`, `buffer` and `parser` and awaits each of these to its end.
  asio::awaitable<error_code> write_head(RequestHead& head, std::chrono::milliseconds limit) {
    auto op = do_write_head(head, limit);
    co_return co_await await_on(strand_, std::move(op));
  }
  asio::awaitable<error_code> write_bytes(asio::const_buffer bytes, std::chrono::milliseconds limit) {
    auto op = do_write_bytes(bytes, limit);
    co_return co_await await_on(strand_, std::move(op));
  }
  asio::awaitable<error_code> read_head(beast::flat_buffer& buffer, ResponseParser& parser,
                                        std::chrono::milliseconds limit) {
    auto op = do_read_head(buffer, parser, limit);
    co_return co_await await_on(strand_, std::move(op));
  }
  asio::awaitable<error_code> read_body(beast::flat_buffer& buffer, ResponseParser& parser,
                                        std::chrono::milliseconds limit) {
    auto op = do_read_body(buffer, parser, limit);
    co_return co_await await_on(strand_, std::move(op));
  }
  // Fills `into` from the socket, each read within `limit`; with an error, what came before it is counted.
  asio::awaitable<std::pair<error_code, std::size_t>> read_into(asio::mutable_buffer into,
                                                                std::chrono::milliseconds limit) {
    auto op = do_read_into(into, limit);
    co_return co_await await_on(strand_, std::move(op));
  }

 protected:
  virtual asio::awaitable<HttpResult<void>> do_open(tcp::resolver::results_type endpoints, std::string host,
                                                    std::string where, std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<error_code> do_write_head(RequestHead& head, std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<error_code> do_write_bytes(asio::const_buffer bytes, std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<error_code> do_read_head(beast::flat_buffer& buffer, ResponseParser& parser,
                                                   std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<error_code> do_read_body(beast::flat_buffer& buffer, ResponseParser& parser,
                                                   std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<std::pair<error_code, std::size_t>> do_read_into(asio::mutable_buffer into,
                                                                           std::chrono::milliseconds limit) = 0;

  asio::any_io_executor strand_;
};

template <class Stream>
class S3StreamConnection final : public S3Connection {
 public:
  template <class... Args>
  explicit S3StreamConnection(asio::any_io_executor strand, Args&&... args)
      : S3Connection(strand), stream_(strand, std::forward<Args>(args)...) {}

 protected:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<HttpResult<void>> do_open(tcp::resolver::results_type endpoints, std::string host, std::string where,
                                            std::chrono::milliseconds limit) override {
    lowest().expires_after(limit);
    auto [ec, ep] = co_await lowest().async_connect(endpoints, use_nothrow);
    (void)ep;
    if (ec)
      co_return std::unexpected(http_error(is_timeout(ec) ? HttpFailure::Timeout : HttpFailure::Dispatch,
                                           "connecting to " + where + ": " + ec.message()));
    lowest().socket().set_option(tcp::no_delay(true), ec);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (!SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()))
        co_return std::unexpected(http_error(HttpFailure::Dispatch, "TLS server name for " + where + " refused"));
      stream_.set_verify_callback(ssl::host_name_verification(host));
      auto [hec] = co_await stream_.async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec)
        co_return std::unexpected(http_error(is_timeout(hec) ? HttpFailure::Timeout : HttpFailure::Dispatch,
                                             "TLS handshake with " + where + ": " + hec.message()));
    }
    co_return HttpResult<void>{};
  }
  asio::awaitable<error_code> do_write_head(RequestHead& head, std::chrono::milliseconds limit) override {
    lowest().expires_after(limit);
    http::request_serializer<http::empty_body> serializer(head);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_nothrow);
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> do_write_bytes(asio::const_buffer bytes, std::chrono::milliseconds limit) override {
    lowest().expires_after(limit);
    auto [ec, n] = co_await asio::async_write(stream_, bytes, use_nothrow);
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> do_read_head(beast::flat_buffer& buffer, ResponseParser& parser,
                                           std::chrono::milliseconds limit) override {
    lowest().expires_after(limit);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, use_nothrow);
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> do_read_body(beast::flat_buffer& buffer, ResponseParser& parser,
                                           std::chrono::milliseconds limit) override {
    lowest().expires_after(limit);
    auto [ec, n] = co_await http::async_read(stream_, buffer, parser, use_nothrow);
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, std::size_t>> do_read_into(asio::mutable_buffer into,
                                                                   std::chrono::milliseconds limit) override {
    std::size_t got = 0;
    while (got < into.size()) {
      lowest().expires_after(limit);
      auto [ec, n] = co_await stream_.async_read_some(into + got, use_nothrow);
      got += n;
      if (ec) co_return std::pair{ec, got};
    }
    co_return std::pair{error_code{}, got};
  }

 private:
  Stream stream_;
};

using PlainConnection = S3StreamConnection<beast::tcp_stream>;
using TlsConnection = S3StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

namespace {

HttpError http_error(HttpFailure failure, std::string detail) {
  return {failure, std::move(detail)};
}

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout;
}

// A kept-alive connection the server closed meanwhile fails like this on first use; the request is then sent once
// more on a new connection.
bool is_stale_connection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct ResolveOutcome {
  error_code ec;
  tcp::resolver::results_type results;
};

// Runs on a strand of its own: the resolver's answer and the time limit race, and a resolver that hangs is left
// behind (it finishes on Asio's resolver thread and its answer goes nowhere).
asio::awaitable<std::optional<ResolveOutcome>> resolve_within(std::string host, std::string port,
                                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_channel<ResolveOutcome>();
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, port, [resolver, tx](error_code ec, tcp::resolver::results_type results) {
    tx.send(ResolveOutcome{ec, std::move(results)});
  });
  asio::steady_timer timer(ex, limit);
  auto raced = co_await (rx.recv() || timer.async_wait(use_nothrow));
  if (raced.index() == 1) co_return std::nullopt;
  auto got = std::get<0>(std::move(raced));
  if (!got) co_return ResolveOutcome{asio::error::operation_aborted, {}};
  co_return std::move(*got);
}

}  // namespace

struct HttpClient::Pool {
  explicit Pool(HttpEndpoint e) : endpoint(std::move(e)) {}

  const HttpEndpoint endpoint;
  std::mutex mutex;
  std::shared_ptr<ssl::context> tls_context;        // guarded by mutex; loaded once, on the blocking pool
  std::vector<std::unique_ptr<S3Connection>> idle;  // guarded by mutex; goes before the context it may use

  std::unique_ptr<S3Connection> take_idle() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  void give_back(std::unique_ptr<S3Connection> c) {
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
  }

  asio::awaitable<HttpResult<std::shared_ptr<ssl::context>>> context() {
    {
      std::lock_guard lock(mutex);
      if (tls_context) co_return tls_context;
    }
    // Reading the system's CA store touches the disk.
    auto load = []() -> std::shared_ptr<ssl::context> {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) return nullptr;
      ctx->set_verify_mode(ssl::verify_peer);
      return ctx;
    };
    auto ctx = co_await run_blocking(blocking_pool(), std::move(load));
    if (!ctx)
      co_return std::unexpected(http_error(HttpFailure::Dispatch, "the system's CA certificates could not be loaded"));
    std::lock_guard lock(mutex);
    if (!tls_context) tls_context = ctx;
    co_return tls_context;
  }

  asio::awaitable<HttpResult<std::unique_ptr<S3Connection>>> connect() {
    auto ex = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    const auto where = endpoint.host + ":" + std::to_string(endpoint.port);
    auto resolve = resolve_within(endpoint.host, std::to_string(endpoint.port), endpoint.connect_limit);
    auto resolved = co_await await_on(asio::any_io_executor(asio::make_strand(ex)), std::move(resolve));
    if (!resolved)
      co_return std::unexpected(http_error(HttpFailure::Timeout, "resolving " + endpoint.host + " took too long"));
    if (resolved->ec)
      co_return std::unexpected(
          http_error(HttpFailure::Dispatch, "resolving " + endpoint.host + ": " + resolved->ec.message()));

    // The connection's own strand over the runtime itself, not over the strand of whoever opened it: the
    // connection outlives that caller and serves others.
    asio::any_io_executor base = ex;
    if (auto* on_strand = ex.target<asio::strand<asio::io_context::executor_type>>())
      base = on_strand->get_inner_executor();
    else if (auto* on_any_strand = ex.target<asio::strand<asio::any_io_executor>>())
      base = on_any_strand->get_inner_executor();
    asio::any_io_executor strand = asio::make_strand(base);

    std::unique_ptr<S3Connection> c;
    if (endpoint.tls) {
      auto ctx = co_await context();
      if (!ctx) co_return std::unexpected(ctx.error());
      c = std::make_unique<TlsConnection>(strand, **ctx);
    } else {
      c = std::make_unique<PlainConnection>(strand);
    }
    // One limit for resolving, connecting and the handshake together.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto left = std::max(endpoint.connect_limit - spent, std::chrono::milliseconds(1));
    auto opened = co_await c->open(std::move(resolved->results), endpoint.host, where, left);
    if (!opened) co_return std::unexpected(opened.error());
    co_return c;
  }
};

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Pool> pool;
  std::unique_ptr<S3Connection> connection;
  beast::flat_buffer buffer;
  ResponseParser parser;
  // A body of a known length, not chunked, goes from the socket straight into the caller's chunks: through the
  // parser it would be copied once more, from the read buffer. These are its bytes still to come.
  std::optional<std::uint64_t> direct_left;
  bool finished = false;

  // The body is read to its end: the connection may serve the next request, unless the server sent more than the
  // response (which no request of ours asked for).
  void finish() {
    finished = true;
    const bool whole = direct_left ? *direct_left == 0 && buffer.size() == 0 : parser.is_done();
    if (connection && whole && parser.get().keep_alive()) pool->give_back(std::move(connection));
    connection.reset();
  }

  void fail() {
    connection.reset();
    finished = true;
  }
};

namespace {

// A string of `size` bytes that are about to be overwritten, so none are zeroed first.
std::string uninitialized_string(std::size_t size) {
  std::string out;
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  return out;
}

HttpError body_error(error_code ec) {
  // The server closing the connection inside the body reads as the parser would say it.
  if (ec == asio::error::eof) ec = http::error::partial_message;
  return http_error(is_timeout(ec) ? HttpFailure::Timeout : HttpFailure::Response,
                    "reading the response body: " + ec.message());
}

asio::awaitable<HttpResult<std::string>> read_direct(HttpResponse::Impl& impl, std::size_t max) {
  auto& left = *impl.direct_left;
  if (left == 0) {
    impl.finish();
    co_return std::string();
  }
  auto out = uninitialized_string(static_cast<std::size_t>(std::min<std::uint64_t>(max, left)));
  // What came in with the response's head goes first.
  const auto early = asio::buffer_copy(asio::buffer(out), impl.buffer.data());
  impl.buffer.consume(early);
  std::size_t got = early;
  if (got < out.size()) {
    auto [ec, n] = co_await impl.connection->read_into(asio::buffer(out) + got, impl.pool->endpoint.step_limit);
    got += n;
    if (ec) {
      impl.fail();
      co_return std::unexpected(body_error(ec));
    }
  }
  left -= got;
  if (left == 0) impl.finish();
  co_return out;
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const {
  return impl_->parser.get().result_int();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& head = impl_->parser.get();
  auto it = head.find(beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

asio::awaitable<HttpResult<std::string>> HttpResponse::read_chunk(std::size_t max) {
  auto& impl = *impl_;
  if (impl.finished || max == 0) co_return std::string();
  if (impl.direct_left) co_return co_await read_direct(impl, max);
  if (impl.parser.is_done()) {
    impl.finish();
    co_return std::string();
  }
  auto out = uninitialized_string(max);
  for (;;) {
    auto& body = impl.parser.get().body();
    body.data = out.data();
    body.size = out.size();
    auto ec = co_await impl.connection->read_body(impl.buffer, impl.parser, impl.pool->endpoint.step_limit);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = out.size() - impl.parser.get().body().size;
    if (ec) {
      impl.fail();
      co_return std::unexpected(body_error(ec));
    }
    if (impl.parser.is_done()) {
      out.resize(got);
      impl.finish();
      co_return out;
    }
    if (got > 0) {
      out.resize(got);
      co_return out;
    }
  }
}

asio::awaitable<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await read_chunk(64 * 1024);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return all;
    if (all.size() + chunk->size() > limit) {
      impl_->connection.reset();
      impl_->finished = true;
      co_return std::unexpected(http_error(HttpFailure::Response, "the response body is larger than expected"));
    }
    all += *chunk;
  }
}

HttpClient::HttpClient(HttpEndpoint endpoint) : pool_(std::make_shared<Pool>(std::move(endpoint))) {}
HttpClient::~HttpClient() = default;

const HttpEndpoint& HttpClient::endpoint() const {
  return pool_->endpoint;
}

std::string HttpClient::host_header() const {
  const auto& e = pool_->endpoint;
  // An IPv6 literal goes in brackets.
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  if ((e.tls && e.port == 443) || (!e.tls && e.port == 80)) return host;
  return host + ":" + std::to_string(e.port);
}

namespace {

// One step of a file body: `want` bytes at `offset`, or the errno that stopped the read.
std::pair<int, std::string> read_file_step(std::shared_ptr<const UniqueFd> file, std::uint64_t offset,
                                           std::size_t want) {
  std::string bytes(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    auto n = ::pread(file->get(), bytes.data() + have, want - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, {}};
    if (n == 0) return {EIO, {}};  // the file is shorter than the length announced
    have += static_cast<std::size_t>(n);
  }
  return {0, std::move(bytes)};
}

// Writes the body. A file goes in steps read on the blocking pool, the next step read while the last is sent.
asio::awaitable<error_code> write_request_body(S3Connection& c, const RequestBody& body,
                                               std::chrono::milliseconds step_limit) {
  using namespace asio::experimental::awaitable_operators;
  if (body.stream) {
    for (std::uint64_t sent = 0; sent < body.length;) {
      auto piece = co_await body.stream->recv();
      if (!piece) co_return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
      if (auto ec = co_await c.write_bytes(asio::buffer(*piece), step_limit)) co_return ec;
      sent += piece->size();
    }
    co_return error_code{};
  }
  if (body.parts) {
    for (const auto& part : *body.parts) {
      if (part.empty()) continue;
      if (auto ec = co_await c.write_bytes(asio::buffer(part), step_limit)) co_return ec;
    }
    co_return error_code{};
  }
  if (!body.file || body.length == 0) co_return error_code{};
  auto step_at = [&body](std::uint64_t offset) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kFileStep, body.length - offset));
  };
  std::uint64_t offset = 0;
  auto current = co_await run_blocking(blocking_pool(), &read_file_step, body.file, offset, step_at(offset));
  for (;;) {
    if (current.first) co_return error_code(current.first, boost::system::system_category());
    const std::uint64_t next = offset + current.second.size();
    if (next >= body.length) co_return co_await c.write_bytes(asio::buffer(current.second), step_limit);
    auto sending = c.write_bytes(asio::buffer(current.second), step_limit);
    auto reading = run_blocking(blocking_pool(), &read_file_step, body.file, next, step_at(next));
    auto [ec, following] = co_await (std::move(sending) && std::move(reading));
    if (ec) co_return ec;
    current = std::move(following);
    offset = next;
  }
}

}  // namespace

asio::awaitable<HttpResult<std::unique_ptr<HttpResponse>>> HttpClient::send(HttpRequest request) {
  auto pool = pool_;
  const auto& endpoint = pool->endpoint;
  if (has_line_break(request.target) || request.target.empty() || request.target.front() != '/')
    co_return std::unexpected(http_error(HttpFailure::Construct, "the request target is not a valid path"));
  RequestHead head;
  head.version(11);
  head.method_string(request.method);
  head.target(request.target);
  head.set(http::field::host, host_header());
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.empty())
      co_return std::unexpected(http_error(HttpFailure::Construct, "a header of the request holds a line break"));
    head.set(name, value);
  }
  const auto body_size = request.body.size();
  if (body_size > 0 || request.method == "PUT" || request.method == "POST") head.content_length(body_size);
  head.keep_alive(true);
  const bool is_head = request.method == "HEAD";

  // A reused connection may have been closed by the server while it idled: then, and only before any byte of an
  // answer came back, the request goes once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    // A streamed body can't be sent twice, so it never risks a connection the server may have closed.
    auto connection = attempt == 0 && !request.body.stream ? pool->take_idle() : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      auto made = co_await pool->connect();
      if (!made) co_return std::unexpected(made.error());
      connection = std::move(*made);
    }

    auto ec = co_await connection->write_head(head, endpoint.step_limit);
    if (!ec && body_size > 0) ec = co_await write_request_body(*connection, request.body, endpoint.step_limit);
    if (ec) {
      if (reused && is_stale_connection(ec)) continue;
      co_return std::unexpected(http_error(is_timeout(ec) ? HttpFailure::Timeout : HttpFailure::Dispatch,
                                           "sending the request: " + ec.message()));
    }

    auto impl = std::make_unique<HttpResponse::Impl>();
    impl->pool = pool;
    // The parser reads at most the buffer's free space at a time: without room, a large body would come in
    // reads of a few hundred bytes.
    impl->buffer.reserve(kReadBuffer);
    impl->parser.body_limit(boost::none);
    impl->parser.header_limit(64 * 1024);
    if (is_head) impl->parser.skip(true);
    ec = co_await connection->read_head(impl->buffer, impl->parser, endpoint.step_limit);
    if (ec) {
      if (reused && is_stale_connection(ec) && impl->buffer.size() == 0) continue;
      co_return std::unexpected(http_error(is_timeout(ec) ? HttpFailure::Timeout : HttpFailure::Response,
                                           "reading the response: " + ec.message()));
    }
    impl->connection = std::move(connection);
    if (!impl->parser.is_done() && !impl->parser.chunked() && impl->parser.content_length_remaining())
      impl->direct_left = *impl->parser.content_length_remaining();
    if (impl->parser.is_done()) impl->finish();
    co_return std::make_unique<HttpResponse>(std::move(impl));
  }
}

}  // namespace corvane::s3
