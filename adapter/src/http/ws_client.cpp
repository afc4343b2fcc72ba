// Outgoing WebSocket connections, plain and TLS: every Beast instantiation of a client WebSocket stream lives here.

#include "http/ws_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "base/ascii.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The log channel under which the reader and the liveness task report why they closed a
// connection.
constexpr const char* kWsClientLog = "corvane_adapter::ws_client";
// Once a message has been handed off, a read buffer that grew past 64 KiB is shrunk, so one large
// message does not keep its memory held for the connection's life; smaller buffers keep their
// capacity for the next read.
constexpr std::size_t kClientKeptReadBuffer = 64 * 1024;
// How long a close handshake the running function asked for may take before the socket is cut anyway.
constexpr std::chrono::milliseconds kCloseGrace{2000};

// True when any byte is a space, an ASCII control character or DEL. Bytes of 0x80 and above pass,
// so UTF-8 in a host or target is not refused here. An empty view gives false.
bool has_unsafe_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

// What the connection's tasks share; touched only on the connection's strand.
struct Liveness {
  // Silence is measured from here. It moves forward on each control frame (through the stream's
  // control callback), at the start and end of each read, and, from the liveness task, whenever no
  // read is outstanding.
  Clock::time_point last_heard = Clock::now();
  // Reset by upgrade when the handshake succeeds; the first-message limit counts from it.
  Clock::time_point opened = Clock::now();
  // Set after the first complete message. It switches the read limit from first_message_max to
  // message_max and ends the first-message deadline.
  bool heard_message = false;
  // True only while client_reader has a read outstanding; the liveness task checks it to tell a
  // held-back reader from a silent peer.
  bool reading = false;
  // Set by run_on_strand once the function has returned; the liveness task returns at its next
  // wake.
  bool finished = false;
};

}  // namespace

// The operations the connection's tasks use, over one kind of stream.
class WsClientStream {
 public:
  using Done = asio::awaitable<std::tuple<error_code>>;
  using Transfer = asio::awaitable<std::tuple<error_code, std::size_t>>;
  // Every operation reports errors in its result tuple instead of throwing, so each loop can
  // branch on the code.
  virtual ~WsClientStream() = default;
  // Reads one whole message into buffer; the count is its size.
  virtual Transfer read(beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual Transfer write(asio::const_buffer data, bool text) = 0;
  virtual Transfer write(const std::vector<asio::const_buffer>& data, bool text) = 0;
  virtual Done ping() = 0;
  virtual Done close_normal() = 0;
  // Ends the connection with no close handshake. Any operation still pending on the stream then
  // completes with an error, which is how the reader, writer and ping end.
  virtual void cut() = 0;
  // Takes effect from the next read; client_reader uses it to lift the first-message limit.
  virtual void set_message_max(std::size_t max) = 0;
};

// One connected WebSocket, built by upgrade after a successful handshake and run once by
// run_ws_client. Its fields are touched only on strand, by the writer, reader and liveness tasks
// and by run_on_strand.
class WsClientConnection {
 public:
  // Members are destroyed in reverse order, so tls_context would go first. Resetting the stream
  // here keeps the context alive for as long as a TLS stream refers to it.
  ~WsClientConnection() { stream.reset(); }
  WsClientConnection(asio::any_io_executor strand_in, std::unique_ptr<WsClientStream> stream_in,
                     WsClientOptions options_in, std::string where_in)
      : strand(std::move(strand_in)),
        stream(std::move(stream_in)),
        options(std::move(options_in)),
        where(std::move(where_in)),
        timer(strand) {}

  // Created by ws_connect over the runtime's inner executor; all of the connection's tasks run on
  // it.
  asio::any_io_executor strand;
  std::unique_ptr<WsClientStream> stream;
  WsClientOptions options;
  std::string where;  // host:port, for messages
  // upgrade replaces this default with the record the stream's control callback holds, so both
  // update the same one.
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  // The liveness task sleeps on it; run_on_strand cancels it to wake that task so it sees
  // finished.
  asio::steady_timer timer;
  // Set by run_ws_client; a second call returns at once.
  bool ran = false;
  bool closing = false;  // the function asked for the close handshake
  // Set after construction; the destructor drops the stream first, which refers to it.
  std::shared_ptr<ssl::context> tls_context;
};

namespace {

template <class Next>
class ClientStreamOf final : public WsClientStream {
 public:
  // The callback keeps its own share of the liveness record, so it stays valid for as long as the
  // stream can call it.
  ClientStreamOf(websocket::stream<Next> ws, std::shared_ptr<Liveness> liveness) : ws_(std::move(ws)) {
    // Pings and pongs count as signs of life; the reader sees only messages.
    ws_.control_callback([liveness](websocket::frame_type, beast::string_view) {
      liveness->last_heard = Clock::now();
    });
  }

  Transfer read(beast::flat_buffer& buffer) override { return ws_.async_read(buffer, use_nothrow); }
  bool got_text() const override { return ws_.got_text(); }
  // The text flag is set just before each write, since Beast applies it to the next message it
  // sends.
  Transfer write(asio::const_buffer data, bool text) override {
    ws_.text(text);
    return ws_.async_write(data, use_nothrow);
  }
  Transfer write(const std::vector<asio::const_buffer>& data, bool text) override {
    ws_.text(text);
    return ws_.async_write(data, use_nothrow);
  }
  Done ping() override { return ws_.async_ping({}, use_nothrow); }
  Done close_normal() override { return ws_.async_close(websocket::close_code::normal, use_nothrow); }
  void set_message_max(std::size_t max) override { ws_.read_message_max(max); }
  // Errors are ignored: a socket that is already shut or closed only leaves the same end state.
  void cut() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Next> ws_;
};

// The resolver's answer, carried through the channel so it can be raced against the deadline.
struct ResolvedAt {
  error_code ec;
  tcp::resolver::results_type results;
};

// The resolver's answer raced with the limit; a resolver that hangs is left behind (its answer goes nowhere).
asio::awaitable<std::optional<ResolvedAt>> resolve_before(std::string host, std::string port,
                                                          Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The resolver is captured in its own handler, so it lives until that handler runs, even after
  // this coroutine has returned on the timer.
  auto [tx, rx] = make_channel<ResolvedAt>();
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, port, [resolver, tx](error_code ec, tcp::resolver::results_type results) {
    tx.send(ResolvedAt{ec, std::move(results)});
  });
  asio::steady_timer timer(ex, deadline);
  // Whichever finishes first wins and the other is cancelled; index 1 is the timer, meaning the
  // deadline passed before an answer came.
  auto raced = co_await (rx.recv() || timer.async_wait(use_nothrow));
  if (raced.index() == 1) co_return std::nullopt;
  auto got = std::get<0>(std::move(raced));
  // A receive that yields nothing is reported as an aborted resolve, not as an empty list of
  // results.
  if (!got) co_return ResolvedAt{asio::error::operation_aborted, {}};
  co_return std::move(*got);
}

// A client context that allows TLS 1.2 and later only. With own_check, the stream's verify
// callback judges the peer, so no CA certificates are loaded. Otherwise the system store is
// loaded, and also ca_file when one is given. On a null return, why holds the reason.
std::shared_ptr<ssl::context> make_client_tls_context(std::optional<std::string> ca_file, bool own_check,
                                                      std::string& why) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!own_check) {
    ctx->set_default_verify_paths(ec);
    if (ec) {
      why = "the system's CA certificates could not be loaded";
      return nullptr;
    }
    if (ca_file) {
      ctx->load_verify_file(*ca_file, ec);
      if (ec) {
        why = "the CA file could not be loaded: " + ec.message();
        return nullptr;
      }
    }
  }
  // Peer verification is on in both cases; which callback decides is chosen in connect_on_strand.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI carries only names, so a host that parses as an address gets no server name.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// IPv6 hosts get their brackets back, since parse_ws_url stripped them: host ::1 with port 8443
// gives "[::1]:8443". The port is always written, even the scheme's default. The result serves
// both as the Host header and as the place named in messages.
std::string host_header(const WsUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

// Runs the WebSocket handshake over a stream that is already connected (and, for wss, past its TLS
// handshake), then wraps the stream in a connection. Beast's idle timeout and keep-alive pings are
// off, because client_liveness watches the connection instead.
template <class Next>
asio::awaitable<std::expected<std::shared_ptr<WsClientConnection>, std::string>> upgrade(
    websocket::stream<Next> ws, WsUrl url, WsClientOptions options, std::string where, Clock::time_point deadline,
    std::shared_ptr<Liveness> liveness, std::shared_ptr<ssl::context> tls_context) {
  auto strand = co_await asio::this_coro::executor;
  // The connect deadline set on the TCP stream is lifted; from here the handshake is bounded by
  // Beast's handshake_timeout instead.
  beast::get_lowest_layer(ws).expires_never();
  // What is left of the overall connect deadline, at least 1 ms. For example, a 10 s limit with
  // 7.5 s spent leaves 2500 ms, and a deadline already past still gives a 1 ms bound rather than a
  // zero or negative one.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(1));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = left;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // The first message may be held to less than the later ones: a peer that has proved nothing yet gets no room for
  // a large one. Beast refuses a frame over the limit by its header, before reading its payload, and closes with 1009.
  ws.read_message_max(options.first_message_max.value_or(options.message_max));
  // One frame per message, as the service's own connections send them.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "corvane-adapter/" CORVANE_VERSION);
  }));
  websocket::response_type answer;
  // answer receives the server's HTTP response, so a refusal can be reported with its status.
  auto [ec] = co_await ws.async_handshake(answer, host_header(url), url.target, use_nothrow);
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected("the WebSocket upgrade at " + where + " was refused with HTTP " +
                              std::to_string(answer.result_int()));
  if (ec) co_return std::unexpected("the WebSocket upgrade at " + where + " failed: " + ec.message());
  // From here on the connection's own liveness check watches it.
  limits.handshake_timeout = websocket::stream_base::none();
  ws.set_option(limits);
  // Both limits start when the handshake ends, so time spent connecting does not count as silence.
  liveness->last_heard = Clock::now();
  liveness->opened = liveness->last_heard;
  auto stream = std::make_unique<ClientStreamOf<Next>>(std::move(ws), liveness);
  auto conn = std::make_shared<WsClientConnection>(strand, std::move(stream), std::move(options), std::move(where));
  // Replaces the connection's default record with the one the stream's control callback already
  // updates.
  conn->liveness = std::move(liveness);
  conn->tls_context = std::move(tls_context);
  co_return conn;
}

// Resolves, connects and, for wss, runs TLS, all within one deadline taken from
// options.connect_limit. Each failure comes back as a message that names the host or host:port.
asio::awaitable<std::expected<std::shared_ptr<WsClientConnection>, std::string>> connect_on_strand(
    WsUrl url, WsClientOptions options) {
  auto strand = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + options.connect_limit;
  const std::string where = host_header(url);

  auto resolve = resolve_before(url.host, std::to_string(url.port), deadline);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected("resolving " + url.host + " took too long");
  if (resolved->ec) co_return std::unexpected("resolving " + url.host + ": " + resolved->ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved->results) {
    // Without TLS nothing protects what crosses the wire: only this machine is talked to that way.
    if (!url.tls && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    if (!url.tls) co_return std::unexpected("plain ws:// is only used to the loopback; " + where + " needs wss://");
    co_return std::unexpected("resolving " + url.host + " gave no address");
  }

  auto liveness = std::make_shared<Liveness>();
  if (!url.tls) {
    websocket::stream<beast::tcp_stream> ws(strand);
    beast::get_lowest_layer(ws).expires_at(deadline);
    // Tries the endpoints in order until one connects, within the deadline set just above.
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_nothrow);
    if (cec) co_return std::unexpected("connecting to " + where + ": " + cec.message());
    // Nagle is turned off so small messages go out at once; a failure to set it does not stop the
    // connection.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), cec);
    auto up = upgrade(std::move(ws), std::move(url), std::move(options), where, deadline, std::move(liveness), nullptr);
    co_return co_await std::move(up);
  }

  // Reading the system's store touches the disk.
  const bool own_check = static_cast<bool>(options.verify_certificate);
  // Runs on the blocking pool, so it takes copies of what it needs rather than references into
  // options.
  auto load = [ca_file = options.ca_file, own_check]() -> std::pair<std::shared_ptr<ssl::context>, std::string> {
    std::string why;
    auto ctx = make_client_tls_context(ca_file, own_check, why);
    return {ctx, why};
  };
  auto [ctx, why] = co_await run_blocking(blocking_pool(), std::move(load));
  if (!ctx) co_return std::unexpected(why);

  // The stream refers to the context: the connection holds it for as long as the stream lives.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, *ctx);
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_nothrow);
  if (cec) co_return std::unexpected("connecting to " + where + ": " + cec.message());
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), cec);
  auto& tls = ws.next_layer();
  // A server name that OpenSSL refuses ends the attempt, rather than going on without SNI.
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
    co_return std::unexpected("TLS with " + where + ": the server name could not be set");
  if (options.verify_certificate) {
    // The check is copied into the callback, so it outlives options, which is moved into the
    // connection later.
    auto check = options.verify_certificate;
    tls.set_verify_callback([check](bool, ssl::verify_context& vctx) {
      X509_STORE_CTX* store = vctx.native_handle();
      // Only the peer's own certificate is judged; what signed it is the pin's business, not the store's.
      if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
      X509* leaf = X509_STORE_CTX_get_current_cert(store);
      if (!leaf) return false;
      // i2d_X509 given a null output pointer allocates the DER buffer itself; it is freed once the
      // check has returned, so view must not escape check.
      unsigned char* der = nullptr;
      const int len = i2d_X509(leaf, &der);
      if (len <= 0 || !der) return false;
      std::string_view view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
      const bool ok = check(view);
      OPENSSL_free(der);
      return ok;
    });
  } else {
    // OpenSSL checks the chain against the loaded CAs, and the leaf certificate must also match
    // url.host.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
  }
  // Still bounded by the TCP stream's deadline, which upgrade lifts afterwards.
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec) co_return std::unexpected("TLS with " + where + ": " + hec.message());
  auto up = upgrade(std::move(ws), std::move(url), std::move(options), where, deadline, std::move(liveness), ctx);
  co_return co_await std::move(up);
}

// Sends each message the function queued as one WebSocket message. It stops when the queue closes,
// when a write fails, or when a Close message arrives, which runs the close handshake and marks
// closing. It always signals writer_done, so run_on_strand stops waiting for it.
asio::awaitable<void> client_writer(std::shared_ptr<WsClientConnection> conn, Receiver<WsMessage> out,
                                    std::shared_ptr<Channel<bool>> writer_done) {
  for (;;) {
    auto message = co_await out.recv();
    if (!message) break;
    if (message->kind == WsMessage::Kind::Close) {
      conn->closing = true;
      co_await conn->stream->close_normal();
      break;
    }
    // Every kind except Binary (and Close, handled above) goes out as text.
    const bool text = message->kind != WsMessage::Kind::Binary;
    if (message->parts.empty()) {
      auto [ec, n] = co_await conn->stream->write(asio::buffer(message->data), text);
      if (ec) break;
      continue;
    }
    // data goes first, then each part, gathered into one message; message stays in scope until the
    // write completes.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(message->parts.size() + 1);
    buffers.push_back(asio::buffer(message->data));
    for (const auto& part : message->parts) buffers.push_back(asio::buffer(*part));
    auto [ec, n] = co_await conn->stream->write(buffers, text);
    if (ec) break;
  }
  writer_done->send(true);
}

// Reads one message at a time and hands each to the function. Once the reader ends, it queues a
// Close message.
asio::awaitable<void> client_reader(std::shared_ptr<WsClientConnection> conn, Sender<WsMessage> in) {
  beast::flat_buffer buffer;
  auto& live = *conn->liveness;
  for (;;) {
    // While the function is behind, the next frames stay in the socket: TCP holds the peer back. Silence is not
    // counted meanwhile, since nothing is being read.
    if (in.queued() >= kInboundQueueLimit && !co_await in.room(kInboundQueueLimit)) break;
    live.reading = true;
    live.last_heard = Clock::now();
    auto [ec, n] = co_await conn->stream->read(buffer);
    live.reading = false;
    if (ec) {
      // The limit logged is the one that was in force for this read: first_message_max before the
      // first message when it is set, message_max after it.
      if (ec == websocket::error::message_too_big)
        LOG_WARN(kWsClientLog, "websocket peer sent a message over the limit, closing", log::field("peer", conn->where),
                 log::field("limit", static_cast<std::uint64_t>(live.heard_message || !conn->options.first_message_max
                                                                    ? conn->options.message_max
                                                                    : *conn->options.first_message_max)));
      break;
    }
    live.last_heard = Clock::now();
    // The first message passed the stricter limit; later reads get message_max.
    if (!live.heard_message && conn->options.first_message_max)
      conn->stream->set_message_max(conn->options.message_max);
    live.heard_message = true;
    WsMessage message{conn->stream->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    if (buffer.capacity() > kClientKeptReadBuffer) buffer.shrink_to_fit();
    // handoff returning false means no one takes messages any more.
    if (!co_await in.handoff(std::move(message))) break;
  }
  // Whoever else holds the inbound queue must not keep the function waiting.
  in.send(WsMessage{WsMessage::Kind::Close, {}});
}

// Cuts the connection on silence or a missing first message, and pings every ping_interval. For
// example, with silence_limit 30 s and the last sign of life at t=10 s, the cut comes at t=40 s.
// It returns once finished is set.
asio::awaitable<void> client_liveness(std::shared_ptr<WsClientConnection> conn) {
  auto& live = *conn->liveness;
  const auto& o = conn->options;
  auto next_ping = Clock::now() + o.ping_interval;
  for (;;) {
    if (live.finished) co_return;
    const auto now = Clock::now();
    // A reader held back by its consumer reads nothing, so hears nothing: that is not the peer's silence.
    if (!live.reading) live.last_heard = now;
    const auto silent_until = live.last_heard + o.silence_limit;
    if (now >= silent_until) {
      LOG_WARN(kWsClientLog, "websocket peer silent past the limit, closing", log::field("peer", conn->where),
               log::field("elapsed_ms", static_cast<long long>(o.silence_limit.count())));
      conn->stream->cut();
      co_return;
    }
    // Sleeps until the next ping or the silence deadline, whichever comes first, or sooner for the
    // first-message deadline below.
    auto wake = std::min(next_ping, silent_until);
    if (o.first_message_limit && !live.heard_message) {
      const auto first_until = live.opened + *o.first_message_limit;
      if (now >= first_until) {
        LOG_WARN(kWsClientLog, "websocket peer sent nothing in time, closing", log::field("peer", conn->where),
                 log::field("elapsed_ms", static_cast<long long>(o.first_message_limit->count())));
        conn->stream->cut();
        co_return;
      }
      wake = std::min(wake, first_until);
    }
    if (now >= next_ping) {
      next_ping = now + o.ping_interval;
      auto [ec] = co_await conn->stream->ping();
      if (ec) co_return;  // the reader sees the same failure
      // Loops without sleeping, so the deadlines are checked again after the ping has taken time.
      continue;
    }
    // run_on_strand cancels this wait to wake the task, which then sees finished and returns.
    conn->timer.expires_at(wake);
    co_await conn->timer.async_wait(use_nothrow);
  }
}

// A task of its own, so that run_on_strand can bound it with a timer and end it with a cut.
asio::awaitable<void> close_handshake(std::shared_ptr<WsClientConnection> conn) {
  co_await conn->stream->close_normal();
}

// Starts the writer, reader and liveness tasks, then runs the function with the outbound sender
// and both ends of the inbound queue. Once the function returns, this lets queued messages drain,
// closes the connection, and waits for every task to end before conn can go.
asio::awaitable<void> run_on_strand(std::shared_ptr<WsClientConnection> conn, WsClientRun run) {
  using namespace asio::experimental::awaitable_operators;
  auto strand = co_await asio::this_coro::executor;
  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  // Each of the three tasks sends one value here when it ends; the loop at the end waits for all
  // three.
  auto ended = std::make_shared<Channel<bool>>();
  auto writer_done = std::make_shared<Channel<bool>>();
  auto writer = client_writer(conn, std::move(out_rx), writer_done);
  auto reader = client_reader(conn, in_tx);
  auto liveness = client_liveness(conn);
  asio::co_spawn(strand, std::move(writer), [ended](std::exception_ptr) { ended->send(true); });
  asio::co_spawn(strand, std::move(reader), [ended](std::exception_ptr) { ended->send(true); });
  asio::co_spawn(strand, std::move(liveness), [ended](std::exception_ptr) { ended->send(true); });

  auto running = run(std::move(out_tx), std::move(in_tx), std::move(in_rx));
  co_await std::move(running);

  // What the function queued last (a close handshake among it) goes out, within a bound.
  asio::steady_timer grace(strand, kCloseGrace);
  auto drained = writer_done->recv();
  auto waited = grace.async_wait(use_nothrow);
  // Index 0: the writer ended in time. Index 1: the bound ran out first.
  auto first = co_await (std::move(drained) || std::move(waited));

  conn->liveness->finished = true;
  conn->timer.cancel();
  // A function that returned without asking for the close still gets it, after what it queued last. Cutting with
  // the peer's frames unread resets the connection, and a peer (a relay) that meets the reset while writing may never
  // read that last message. The handshake reads and drops those frames, within the same bound, as a task of its own:
  // a close that hangs is ended by the cut, since the stream's operations take no cancellation.
  std::shared_ptr<Channel<bool>> close_done;
  // The close is skipped when the writer already sent one, or when the bound ran out while the
  // writer was still busy.
  if (first.index() == 0 && !conn->closing) {
    close_done = std::make_shared<Channel<bool>>();
    asio::co_spawn(strand, close_handshake(conn), [close_done](std::exception_ptr) { close_done->send(true); });
    auto closed = close_done->recv();
    auto bounded = grace.async_wait(use_nothrow);
    // A close that finished in time needs no further wait, so close_done is dropped.
    if ((co_await (std::move(closed) || std::move(bounded))).index() == 0) close_done.reset();
  }
  conn->stream->cut();
  // The close task is still pending here; the cut just made ends it, and waiting keeps conn alive
  // until it does.
  if (close_done) co_await close_done->recv();
  for (int left = 3; left > 0; --left) co_await ended->recv();
}

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && ascii_iequals(url.substr(0, scheme.size()), scheme);
  };
  if (starts("wss://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(6);
  } else if (starts("ws://")) {
    out.port = 80;
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("not a ws:// or wss:// URL"));
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Only the authority is searched, so an '@' inside the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("a URL with user information is not used"));
  std::string_view host;
  std::string_view port;
  // A bracketed host is an IPv6 literal; the brackets are stripped here and put back by
  // host_header.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("the URL's IPv6 host is not closed"));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("the URL's host is malformed"));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("the URL has no host"));
  if (has_unsafe_byte(host)) return std::unexpected(std::string("the URL's host holds a space or control character"));
  if (!port.empty()) {
    unsigned value = 0;
    // Each character must be taken: "80x", "+80", "0" and "70000" are all refused.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected(std::string("the URL's port is not a number from 1 to 65535"));
    out.port = static_cast<std::uint16_t>(value);
  }
  if (has_unsafe_byte(target)) return std::unexpected(std::string("the URL holds a space or control character"));
  out.host = std::string(host);
  // A query with no path gets "/" in front, so the request target is always absolute.
  if (target.empty())
    out.target = "/";
  else if (target.front() == '?')
    out.target = "/" + std::string(target);
  else
    out.target = std::string(target);
  return out;
}

std::string scrub_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  std::string_view fragment;
  if (auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = param.find('=');
    std::string_view name = param.substr(0, eq);
    if (eq != std::string_view::npos && (ascii_iequals(name, "ticket") || ascii_iequals(name, "token"))) {
      out += name;
      out += "=REDACTED";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out += fragment;
  return out;
}

// Parses the URL, then connects on a new strand and returns the connection or the reason it
// failed.
asio::awaitable<std::expected<std::shared_ptr<WsClientConnection>, std::string>> ws_connect(std::string url,
                                                                                            WsClientOptions options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  // The connection's own strand over the runtime itself: it outlives whoever opened it.
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor base = ex;
  // When the caller runs on a strand, the new strand is made over that strand's inner executor, so
  // the connection is not serialized with its opener.
  if (auto* on_strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    base = on_strand->get_inner_executor();
  else if (auto* on_any_strand = ex.target<asio::strand<asio::any_io_executor>>())
    base = on_any_strand->get_inner_executor();
  asio::any_io_executor strand = asio::make_strand(base);
  auto connecting = connect_on_strand(std::move(*parsed), std::move(options));
  // The whole connect runs on the new strand, which the connection then keeps as its own.
  co_return co_await asio::co_spawn(strand, std::move(connecting), asio::use_awaitable);
}

// A null connection, or one that has already run, returns at once.
asio::awaitable<void> run_ws_client(std::shared_ptr<WsClientConnection> connection, WsClientRun run) {
  if (!connection || connection->ran) co_return;
  connection->ran = true;
  auto strand = connection->strand;
  auto running = run_on_strand(std::move(connection), std::move(run));
  // Completes only after run_on_strand has waited out the function and all three of its tasks.
  co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace corvane
