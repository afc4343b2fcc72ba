// Every Beast stream the pushes to other Adapters use is instantiated here and nowhere else: plain TCP (loopback
// only) and TLS over TCP pinned to one key.
#include "http/peer_https.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <type_traits>

#include "async/channel.hpp"
#include "async/use_nothrow.hpp"
#include "base/ascii.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using PeerClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Whatever the peer says back is a status line and a short sentence; more than this is not read.
constexpr std::size_t kPeerAnswerBodyMax = 64 * 1024;

// Filled by parse_peer_url: `tls` selects the TLS stream, `port` defaults by scheme, and `target`
// is the path plus any query, never empty.
struct PeerTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string where;  // host:port, for messages
};

std::expected<PeerTarget, std::string> parse_peer_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  // The parser's message never quotes the text, which holds the token.
  if (!parsed) return std::unexpected("malformed peer Adapter URL: " + parsed.error().message());
  const auto& url = *parsed;
  PeerTarget out;
  const std::string scheme(url.scheme());
  if (ascii_iequals(scheme, "https"))
    out.tls = true;
  else if (!ascii_iequals(scheme, "http"))
    return std::unexpected("unsupported peer Adapter URL scheme \"" + scheme + "\"");
  // An empty host is refused here, so the resolver is never asked about one.
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(std::string("peer Adapter URL has no host"));
  if (url.has_userinfo()) return std::unexpected(std::string("peer Adapter URL carries credentials"));
  out.host = std::string(url.encoded_host_address());
  // The resolver wants a bare IPv6 address, so the brackets come off; `where` keeps them for
  // messages.
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  // The port is kept as text because the resolver takes a service string; an explicit port wins
  // over the scheme's default.
  out.port = url.has_port() ? std::string(url.port()) : std::string(out.tls ? "443" : "80");
  out.target = std::string(url.encoded_path());
  if (out.target.empty()) out.target = "/";
  // The query goes back on after "?" because the request line carries path and query together.
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  out.where = std::string(url.encoded_host_and_port());
  return out;
}

// The one clock of a request: connecting and the handshake share one deadline, then every step of progress moves
// it `idle` ahead. The watchdog cuts the socket when it passes, which ends whatever is waiting on it.
struct PeerProgress {
  // The timer runs on the request's executor, so the watchdog and the operations it cuts stay on
  // one strand.
  explicit PeerProgress(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Starts as the connect limit; touch() later replaces it with now plus `idle`.
  PeerClock::time_point deadline;
  std::chrono::milliseconds idle{0};
  // Set by EndWatch::stop; the watchdog checks it each time it wakes.
  bool finished = false;
  // Set just before the cut, so `fail` can report a stall instead of the socket error the cut
  // caused.
  bool timed_out = false;
  void touch() { deadline = PeerClock::now() + idle; }
};

// Wakes at the deadline or at most `idle` from now, whichever comes first. On each wake it either
// returns because the request finished, or cuts and returns once the deadline has passed. For
// example, with a 10 s connect limit and a 2 s idle limit, it rechecks every 2 s until the
// handshake's touch() moves the deadline.
asio::awaitable<void> peer_watchdog(std::shared_ptr<PeerProgress> progress, std::function<void()> cut) {
  for (;;) {
    if (progress->finished) co_return;
    if (PeerClock::now() >= progress->deadline) {
      progress->timed_out = true;
      cut();
      co_return;
    }
    // The deadline moves as progress is made, and once from the connection's limit to the shorter idle one: a
    // wait never outlasts the idle limit, so a moved deadline is seen within that.
    progress->timer.expires_at(std::min(progress->deadline, PeerClock::now() + progress->idle));
    // The wait's error is ignored: a cancel from EndWatch::stop only wakes the loop, which then
    // sees `finished`.
    co_await progress->timer.async_wait(use_nothrow);
  }
}

// A status of 0 means no response head was parsed.
struct PeerAnswerRead {
  error_code ec;
  unsigned status = 0;
  std::string status_text;
};

// Reads one whole response, with a body limit of kPeerAnswerBodyMax, on the shared stream. It
// sends exactly one result through `done`, which put_over awaits before leaving.
template <class Stream>
asio::awaitable<void> read_peer_answer(Stream& stream, std::shared_ptr<PeerProgress> progress,
                                       Sender<PeerAnswerRead> done) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kPeerAnswerBodyMax);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
  (void)n;
  PeerAnswerRead out;
  out.ec = ec;
  // A head that parsed still counts when the body then failed or the peer closed early, so a
  // refusal's status reaches the caller.
  if (!ec || parser.is_header_done()) {
    progress->touch();
    const auto& head = parser.get();
    out.status = head.result_int();
    std::string reason(head.reason());
    // When the peer sends no reason phrase, the standard text for the code is used: a bare 404
    // becomes "404 Not Found".
    if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
    out.status_text = std::to_string(out.status) + (reason.empty() ? "" : " " + reason);
  }
  done.send(std::move(out));
}

PeerPutError transport_error(std::string message) {
  return PeerPutError{PeerPutError::Stage::transport, std::move(message)};
}

// Connects, runs the TLS handshake and checks the pin again, writes the header, starts the answer
// reader, then streams the body while it reads ahead from the source. The do/while(false) lets
// every failure break to one cleanup. That cleanup stops and cuts, then waits for the watchdog,
// because the watchdog's cut refers to this frame's socket.
template <class Stream>
asio::awaitable<std::expected<PeerPutAnswer, PeerPutError>> put_over(Stream& stream, PeerTarget target,
                                                                     std::shared_ptr<PinnedFingerprintVerifier> pin,
                                                                     std::optional<std::uint64_t> length,
                                                                     PeerBodySource source, PeerPutOptions options,
                                                                     std::vector<tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  auto& socket = beast::get_lowest_layer(stream).socket();
  auto progress = std::make_shared<PeerProgress>(ex);
  // Connecting and the handshake share connect_limit; the first touch() after them switches to the
  // idle limit.
  progress->deadline = PeerClock::now() + options.connect_limit;
  progress->idle = options.idle_limit;
  auto [dog_tx, dog_rx] = make_channel<bool>();
  auto cut = [&socket] {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  };
  // Whatever way the watchdog ends, even by an exception, it signals dog_rx, so the wait at the
  // end always completes.
  asio::co_spawn(ex, peer_watchdog(progress, cut), [tx = dog_tx](std::exception_ptr) { tx.send(true); });
  // The watchdog touches the socket: it must have ended before the socket goes.
  struct EndWatch {
    std::shared_ptr<PeerProgress> progress;
    void stop() {
      progress->finished = true;
      progress->timer.cancel();
    }
  } end_watch{progress};

  // The limit is shown in seconds only when it divides evenly: 30000 ms gives "30 s", 1500 ms
  // gives "1500 ms".
  const auto idle_ms = options.idle_limit.count();
  const std::string idle_text =
      idle_ms % 1000 == 0 ? std::to_string(idle_ms / 1000) + " s" : std::to_string(idle_ms) + " ms";
  auto fail = [&](std::string what, const error_code& ec) {
    if (progress->timed_out)
      return transport_error(what + " " + target.where + ": no progress for " + idle_text + ", given up");
    return transport_error(what + " " + target.where + ": " + ec.message());
  };

  // This value is only seen if no branch below sets an outcome.
  std::expected<PeerPutAnswer, PeerPutError> outcome = std::unexpected(transport_error("not started"));
  do {
    {
      // async_connect tries the filtered endpoints in order. A cut from the watchdog makes it
      // fail, and that failure is reported as a timeout.
      auto [ec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
      (void)ep;
      if (ec) {
        outcome = std::unexpected(progress->timed_out
                                      ? transport_error("connecting to " + target.where + " timed out")
                                      : transport_error("connecting to " + target.where + ": " + ec.message()));
        break;
      }
      error_code ignored;
      // Disabling Nagle matters because the header and small body pieces go out as separate
      // writes; a failure here is harmless and ignored.
      socket.set_option(tcp::no_delay(true), ignored);
    }
    // Resolved at compile time: only the TLS stream type runs a handshake and the pin check.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
      if (!ec) {
        // The hook judged the leaf during the handshake; the certificate the session ended with is judged again,
        // so that no path through the library's verification skips the pin.
        X509* leaf = SSL_get0_peer_certificate(stream.native_handle());
        // i2d_X509 allocates the DER copy into `der`, and OPENSSL_free releases it on every path.
        // A missing leaf or an encoding failure keeps the "sent no certificate" error.
        unsigned char* der = nullptr;
        const int len = leaf ? i2d_X509(leaf, &der) : 0;
        std::expected<void, std::string> pinned = std::unexpected(std::string("the peer Adapter sent no certificate"));
        if (len > 0 && der)
          pinned = pin->check_server_certificate(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        if (!pinned) {
          outcome = std::unexpected(transport_error(pinned.error()));
          break;
        }
      } else {
        // The verifier's own reason for refusing the certificate is more useful than the generic
        // handshake error, so it goes first.
        if (auto refused = pin->refusal())
          outcome = std::unexpected(transport_error(*refused));
        else if (progress->timed_out)
          outcome = std::unexpected(transport_error("TLS with " + target.where + " timed out"));
        else
          outcome = std::unexpected(transport_error("TLS with " + target.where + ": " + ec.message()));
        break;
      }
    }
    // The connect deadline ends here; from now on each step has `idle` to make progress.
    progress->touch();

    // HTTP/1.1 with "Connection: close": the socket carries one request and is cut at the end
    // anyway.
    http::request<http::buffer_body> request(http::verb::put, target.target, 11);
    request.set(http::field::host, target.where);
    request.set(http::field::user_agent, "corvane-adapter/" CORVANE_VERSION);
    request.set(http::field::connection, "close");
    // A known length is declared up front and checked against the source below; without one the
    // body goes chunked.
    if (length)
      request.content_length(*length);
    else
      request.chunked(true);
    // With no data and `more` set, the serializer can write the header alone, before any piece is
    // read.
    request.body().data = nullptr;
    request.body().size = 0;
    request.body().more = true;
    http::request_serializer<http::buffer_body> serializer(request);
    {
      auto [ec, n] = co_await http::async_write_header(stream, serializer, use_nothrow);
      (void)n;
      if (ec) {
        outcome = std::unexpected(fail("sending to", ec));
        break;
      }
    }
    progress->touch();

    // The answer is read from now on: a peer that refuses early (a wrong token) says so before it has read the
    // body, and may close before the rest is sent.
    auto [answer_tx, answer_rx] = make_channel<PeerAnswerRead>();
    // Detached because its result comes back through the channel. It shares the stream with the
    // writer, which works only because both run on this strand.
    asio::co_spawn(ex, read_peer_answer(stream, progress, answer_tx), asio::detached);
    std::optional<PeerAnswerRead> early;

    std::uint64_t sent = 0;
    std::optional<PeerPutError> body_failure;
    bool body_done = false;
    // The next piece is read from the source while the last one goes out.
    std::expected<std::string, std::string> piece = std::string();
    if (source) piece = co_await source();
    // With `more` set, need_buffer just means the serializer has used up this piece, so it counts
    // as success.
    auto write_piece = [&](std::string& bytes, bool more) -> asio::awaitable<error_code> {
      request.body().data = bytes.empty() ? nullptr : bytes.data();
      request.body().size = bytes.size();
      request.body().more = more;
      auto [ec, n] = co_await http::async_write(stream, serializer, use_nothrow);
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      co_return ec;
    };
    for (;;) {
      // queued() > 0 means the reader has already finished, so the loop stops sending and takes
      // the answer.
      if (answer_tx.queued() > 0) {
        // With a declared length the body is whole once its last byte is out: the peer may answer before the
        // serializer's closing step, which writes nothing more.
        body_done = length && sent == *length;
        early = co_await answer_rx.recv();
        break;
      }
      if (!piece) {
        body_failure = PeerPutError{PeerPutError::Stage::source, piece.error()};
        break;
      }
      // An empty piece ends the source. A declared length must be met exactly; otherwise the final
      // write ends the body, which for chunked bodies is the closing chunk.
      if (piece->empty()) {
        if (length && sent != *length) {
          body_failure = PeerPutError{PeerPutError::Stage::source, "the source ended after " + std::to_string(sent) +
                                                                       " of its " + std::to_string(*length) + " bytes"};
          break;
        }
        std::string none;
        auto last = write_piece(none, false);
        auto ec = co_await std::move(last);
        if (ec) body_failure = fail("sending to", ec);
        body_done = !ec;
        break;
      }
      // With length 100, sent 90 and a 20-byte piece, the source is refused before the piece goes
      // out.
      if (length && piece->size() > *length - sent) {
        body_failure = PeerPutError{PeerPutError::Stage::source,
                                    "the source grew past its size of " + std::to_string(*length) + " bytes"};
        break;
      }
      std::string current = std::move(*piece);
      sent += current.size();
      auto out = write_piece(current, true);
      auto next = source();
      // The write and the next source read run together, and both must finish before the next
      // turn.
      auto both = co_await (std::move(out) && std::move(next));
      auto& [ec, following] = both;
      if (ec) {
        body_failure = fail("sending to", ec);
        break;
      }
      progress->touch();
      piece = std::move(following);
    }

    if (!early) {
      // After a source failure no valid request can be completed. The cut ends the reader, and its
      // result is awaited so that it stops touching the stream before the frame unwinds.
      if (body_failure && body_failure->stage == PeerPutError::Stage::source) {
        cut();
        (void)co_await answer_rx.recv();
        outcome = std::unexpected(std::move(*body_failure));
        break;
      }
      // Waiting for the answer gets a fresh idle period after the last write.
      progress->touch();
      early = co_await answer_rx.recv();
    }
    // Without a parsed status, a body failure explains more than the reader's error. A reader that
    // sent nothing is reported as eof.
    if (!early || (early->ec && early->status == 0)) {
      if (body_failure)
        outcome = std::unexpected(std::move(*body_failure));
      else
        outcome = std::unexpected(fail("reading the answer of", early ? early->ec : error_code(asio::error::eof)));
      break;
    }
    // A success status before the whole body went out cannot mean the transfer completed. An error
    // status, like a wrong token, is still passed on.
    if (early->status >= 200 && early->status <= 299 && !body_done) {
      outcome = std::unexpected(transport_error("the peer Adapter at " + target.where +
                                                " answered before the whole body was sent"));
      break;
    }
    outcome = PeerPutAnswer{early->status, std::move(early->status_text)};
  } while (false);

  // The order matters: stop the watchdog, cut the socket, then wait for the watchdog to end before
  // the stream and the socket go out of scope.
  end_watch.stop();
  cut();
  (void)co_await dog_rx.recv();
  co_return outcome;
}

// Parses the URL, resolves the host within connect_limit, and keeps only the endpoints the scheme
// allows. It then builds the plain or pinned TLS stream that put_over drives.
asio::awaitable<std::expected<PeerPutAnswer, PeerPutError>> put_on_strand(
    std::string url, std::shared_ptr<PinnedFingerprintVerifier> pin, std::optional<std::uint64_t> length,
    PeerBodySource source, PeerPutOptions options) {
  auto target = parse_peer_url(url);
  // The URL text holds the token, so its storage is released as soon as it has been parsed.
  std::string().swap(url);
  if (!target) co_return std::unexpected(transport_error(target.error()));
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  asio::steady_timer limit(ex, options.connect_limit);
  auto lookup = resolver.async_resolve(target->host, target->port, use_nothrow);
  auto expiry = limit.async_wait(use_nothrow);
  // The || operator cancels whichever operation loses; index 1 means the timer fired first.
  auto first = co_await (std::move(lookup) || std::move(expiry));
  if (first.index() == 1) co_return std::unexpected(transport_error("resolving " + target->host + " timed out"));
  auto [rec, results] = std::get<0>(std::move(first));
  if (rec) co_return std::unexpected(transport_error("resolving " + target->host + ": " + rec.message()));
  std::vector<tcp::endpoint> endpoints;
  // For plain http only loopback addresses are kept; for https every resolved address is kept.
  for (const auto& entry : results) {
    // Without TLS nothing proves who answers and nothing hides the token or the file: only this machine is
    // talked to that way.
    if (!target->tls && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    if (!target->tls)
      co_return std::unexpected(transport_error("plain http carries no pin and is only used to the loopback; " +
                                                target->where + " needs wss://"));
    co_return std::unexpected(transport_error("resolving " + target->host + " gave no address"));
  }

  if (!target->tls) {
    beast::tcp_stream stream(ex);
    co_return co_await put_over(stream, std::move(*target), std::move(pin), length, std::move(source), options,
                                std::move(endpoints));
  }
  // TLS here is only accepted with a pin; without one there would be nothing to check the peer
  // against.
  if (!pin) co_return std::unexpected(transport_error("no fingerprint to pin the peer Adapter to"));
  auto ctx = pinned_tls_config(pin);
  if (!ctx) co_return std::unexpected(transport_error(ctx.error()));
  beast::ssl_stream<beast::tcp_stream> stream(ex, **ctx);
  error_code ignored;
  // A name the certificate might have been made for; an IP literal is never sent as one.
  asio::ip::make_address(target->host, ignored);
  if (ignored && !SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str()))
    co_return std::unexpected(transport_error("TLS with " + target->where + ": the server name could not be set"));
  co_return co_await put_over(stream, std::move(*target), std::move(pin), length, std::move(source), options,
                              std::move(endpoints));
}

}  // namespace

// Runs the request on a new strand of its own. The caller's strand is unwrapped first so that the
// new strand is not layered on it. The caller awaits the result.
asio::awaitable<std::expected<PeerPutAnswer, PeerPutError>> peer_put(std::string url,
                                                                     std::shared_ptr<PinnedFingerprintVerifier> pin,
                                                                     std::optional<std::uint64_t> length,
                                                                     PeerBodySource source, PeerPutOptions options) {
  // The request's own strand: its reader, its writer and its watchdog share the stream.
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor base = ex;
  if (auto* on_strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    base = on_strand->get_inner_executor();
  else if (auto* on_any_strand = ex.target<asio::strand<asio::any_io_executor>>())
    base = on_any_strand->get_inner_executor();
  asio::any_io_executor strand = asio::make_strand(base);
  auto running = put_on_strand(std::move(url), std::move(pin), length, std::move(source), options);
  // With use_awaitable the caller resumes with put_on_strand's result, and an exception thrown
  // there is rethrown here.
  co_return co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace corvane
