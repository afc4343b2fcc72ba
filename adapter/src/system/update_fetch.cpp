// Every Beast stream the self-update uses is instantiated here and nowhere else: plain TCP and TLS over TCP.
#include "system/update_fetch.hpp"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <type_traits>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "base/ascii.hpp"

namespace corvane::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for each read of the body.
constexpr std::size_t kFetchReadStep = 64 << 10;

// A request URL that has passed every check of parse_fetch_url; `text` keeps the whole URL so a
// redirect can be resolved against it, `host` is the bare name or address used to resolve, for TLS
// server name and for the certificate check, and `host_header` is the host with its port only when
// the URL wrote one.
struct ParsedUrl {
  std::string text;
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

std::expected<ParsedUrl, std::string> parse_fetch_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const auto& url = *parsed;
  ParsedUrl out;
  out.text = std::string(text);
  std::string scheme(url.scheme());
  if (ascii_iequals(scheme, "https"))
    out.tls = true;
  else if (!ascii_iequals(scheme, "http"))
    return std::unexpected("unsupported URL scheme \"" + scheme + "\"");
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(std::string("URL has no host"));
  if (url.has_userinfo()) return std::unexpected(std::string("URL carries credentials"));
  out.host = std::string(url.encoded_host_address());
  // Square brackets are stripped so the loopback check, resolving and certificate check all see
  // the plain address.
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (!out.tls && !is_loopback_host(out.host))
    return std::unexpected(std::string("plain http is only allowed to the loopback; use https"));
  // Without an explicit port the scheme picks one: 443 for https, 80 for http.
  out.port = url.has_port() ? std::string(url.port()) : std::string(out.tls ? "443" : "80");
  out.target = std::string(url.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  out.host_header = std::string(url.encoded_host_and_port());
  return out;
}

// Only these statuses are followed; others such as 300 or 304 come back to the caller as plain
// responses.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect from `from` leads, checked as any request URL is.
std::expected<ParsedUrl, std::string> redirect_target(const ParsedUrl& from, const std::optional<std::string>& location) {
  if (!location || location->empty()) return std::unexpected(std::string("a redirect without a Location"));
  auto base = boost::urls::parse_absolute_uri(from.text);
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!base || !ref) return std::unexpected(std::string("a redirect to an invalid URL"));
  boost::urls::url target;
  if (auto resolved = boost::urls::resolve(*base, *ref, target); !resolved)
    return std::unexpected(std::string("a redirect to an invalid URL"));
  target.remove_fragment();
  const std::string text(target.buffer());
  // The resolved URL goes through parse_fetch_url, so a redirect can't reach a target the first
  // request couldn't.
  auto next = parse_fetch_url(text);
  if (!next) return std::unexpected("a redirect to a URL that is not allowed: " + next.error());
  // parse_fetch_url alone would accept plain http to the loopback, so the downgrade from https is
  // refused separately here.
  if (from.tls && !next->tls) return std::unexpected(std::string("a redirect from https to plain http"));
  return next;
}

// Beast's stream expiry and the system's own timeout both count, so either one is reported as
// "timed out".
bool fetch_timed_out(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

std::string fetch_error_text(const error_code& ec) {
  if (fetch_timed_out(ec)) return "timed out";
  return ec.message();
}

std::unexpected<FetchError> fetch_failure(FetchStage stage, std::string text) {
  return std::unexpected(FetchError{stage, std::move(text)});
}

// The resolver has no expiry of its own, so it races a timer; the `||` operator cancels whichever
// is still pending once the other completes, and index 1 means the timer finished first.
asio::awaitable<std::expected<tcp::resolver::results_type, FetchError>> resolve_within(std::string host,
                                                                                       std::string port,
                                                                                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto lookup = resolver.async_resolve(host, port, use_nothrow);
  auto expiry = timer.async_wait(use_nothrow);
  auto first = co_await (std::move(lookup) || std::move(expiry));
  if (first.index() == 1) co_return fetch_failure(FetchStage::Request, "resolving " + host + ": timed out");
  auto [ec, results] = std::get<0>(std::move(first));
  if (ec) co_return fetch_failure(FetchStage::Request, "resolving " + host + ": " + ec.message());
  co_return results;
}

// `Stream` is either a plain tcp_stream or a TLS stream over one; the lowest layer is always the
// tcp_stream whose expiry guards every step, and it is re-armed before each one.
template <class Stream>
asio::awaitable<std::expected<FetchResponse, FetchError>> exchange(Stream& stream, ParsedUrl url,
                                                                   tcp::resolver::results_type endpoints,
                                                                   FetchLimits limits, std::size_t max_body) {
  auto& lowest = beast::get_lowest_layer(stream);
  // One limit for connecting and the handshake together.
  lowest.expires_after(limits.connect_limit);
  {
    auto [ec, ep] = co_await lowest.async_connect(endpoints, use_nothrow);
    (void)ep;
    if (ec) co_return fetch_failure(FetchStage::Request, "connecting to " + url.host_header + ": " + fetch_error_text(ec));
  }
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // The TLS server name is set before the handshake so a server hosting several names presents
    // the right certificate; host_name_verification then checks that certificate against the same
    // host.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
      co_return fetch_failure(FetchStage::Request, "TLS server name for " + url.host_header + " refused");
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
    if (ec)
      co_return fetch_failure(FetchStage::Request,
                              "TLS handshake with " + url.host_header + ": " + fetch_error_text(ec));
  }

  // HTTP/1.1 with "Connection: close", matching one fresh connection per request.
  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.host_header);
  request.set(http::field::user_agent, "corvane-adapter/" CORVANE_VERSION);
  request.set(http::field::connection, "close");
  lowest.expires_after(limits.idle_limit);
  {
    auto [ec, n] = co_await http::async_write(stream, request, use_nothrow);
    (void)n;
    if (ec) co_return fetch_failure(FetchStage::Request, "sending the request: " + fetch_error_text(ec));
  }

  beast::flat_buffer buffer;
  // With a buffer_body the parser writes body bytes into whatever buffer it is given, here `step`,
  // instead of growing its own storage.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the cap below, checked on each step
  lowest.expires_after(limits.idle_limit);
  {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    (void)n;
    if (ec) co_return fetch_failure(FetchStage::Request, "reading the response: " + fetch_error_text(ec));
  }
  const auto& head = parser.get();
  FetchResponse response;
  response.status = head.result_int();
  std::string reason(head.reason());
  // An empty reason phrase is filled from the status code, so a bare "404" still reads "404 Not
  // Found".
  if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
  response.status_text = std::to_string(response.status) + (reason.empty() ? "" : " " + reason);
  if (is_redirect(response.status)) {
    if (auto location = head.find(http::field::location); location != head.end())
      response.location = std::string(location->value());
  }
  // A status outside 200 to 299 returns here without reading the body, which stays empty.
  if (response.status < 200 || response.status > 299) co_return response;

  // The URL of a download is not signed: whoever serves it could send without end. A declared length says so up
  // front.
  if (auto length = parser.content_length(); length && *length > max_body)
    co_return fetch_failure(FetchStage::TooLarge, "the body of " + std::to_string(*length) + " bytes is larger than the " +
                                                  std::to_string(max_body) + "-byte limit");
  // One 64 KiB buffer is reused for every read of the body.
  std::string step(kFetchReadStep, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = step.data();
    parser.get().body().size = step.size();
    lowest.expires_after(limits.idle_limit);
    // need_buffer only means `step` filled up before the message ended, so the loop carries on
    // rather than failing.
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)n;
    if (ec && ec != http::error::need_buffer)
      co_return fetch_failure(FetchStage::Body, "reading the body: " + fetch_error_text(ec));
    // The parser lowers `size` by what it wrote: with 65536 bytes offered and 1536 left, 64000
    // bytes arrived.
    std::size_t got = step.size() - parser.get().body().size;
    // The cap is checked before appending, so the body never exceeds max_body: 500 bytes held plus
    // 600 arriving under a 1024 cap fails.
    if (response.body.size() + got > max_body)
      co_return fetch_failure(FetchStage::TooLarge,
                              "the body is larger than the " + std::to_string(max_body) + "-byte limit");
    response.body.append(step.data(), got);
  }
  co_return response;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

namespace {

// One request, no redirect followed.
asio::awaitable<std::expected<FetchResponse, FetchError>> get_once(std::expected<ParsedUrl, std::string> url,
                                                                   FetchOptions options, std::size_t max_body) {
  // A URL that failed to parse becomes a Request error here, the same as failures from resolving
  // or connecting.
  if (!url) co_return fetch_failure(FetchStage::Request, url.error());
  auto endpoints = co_await resolve_within(url->host, url->port, options.limits.connect_limit);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  auto ex = co_await asio::this_coro::executor;
  if (!url->tls) {
    beast::tcp_stream stream(ex);
    co_return co_await exchange(stream, std::move(*url), std::move(*endpoints), options.limits, max_body);
  }
  // Reading the CA store touches the disk.
  auto ca_file = options.ca_file;
  // Each https request builds a new context on the blocking pool; `ca_file` is copied into the
  // closure so the worker thread owns it, and verify_peer makes the handshake fail when the chain
  // reaches no trusted CA.
  auto load = [ca_file]() -> std::expected<std::shared_ptr<ssl::context>, std::string> {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected("the system's CA certificates could not be loaded: " + ec.message());
    if (ca_file) {
      ctx->load_verify_file(*ca_file, ec);
      if (ec) return std::unexpected("the CA file could not be loaded: " + ec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  };
  auto ctx = co_await run_blocking(blocking_pool(), std::move(load));
  if (!ctx) co_return fetch_failure(FetchStage::Request, ctx.error());
  // The stream holds the context by reference; `ctx` is declared first, so it outlives the stream.
  beast::ssl_stream<beast::tcp_stream> stream(ex, **ctx);
  co_return co_await exchange(stream, std::move(*url), std::move(*endpoints), options.limits, max_body);
}

}  // namespace

// Each pass sends one request: `url` holds the first parse, and after that each redirect's target.
// With kMaxRedirects at 5, five redirects are followed, six requests at most, and a sixth redirect
// fails.
asio::awaitable<std::expected<FetchResponse, FetchError>> http_get(std::string url_text, FetchOptions options,
                                                                   std::size_t max_body) {
  auto url = parse_fetch_url(url_text);
  for (int redirects = 0;; ++redirects) {
    std::optional<ParsedUrl> asked;
    // A copy is kept before `url` is moved into get_once, because the next Location is resolved
    // against it.
    if (url) asked = *url;
    auto response = co_await get_once(std::move(url), options, max_body);
    // Failures and every non-redirect answer, 4xx and 5xx included, go back to the caller as they
    // are.
    if (!response || !is_redirect(response->status)) co_return response;
    if (redirects == kMaxRedirects)
      co_return fetch_failure(FetchStage::Redirect,
                              "too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
    url = redirect_target(*asked, response->location);
    if (!url) co_return fetch_failure(FetchStage::Redirect, url.error());
  }
}

}  // namespace corvane::update
