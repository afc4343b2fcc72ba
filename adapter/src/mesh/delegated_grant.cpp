// The delegated-session request and its one HTTP(S) POST. The Beast streams of this exchange are instantiated here.
#include "mesh/delegated_grant.hpp"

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

#include <type_traits>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "http/ws_client.hpp"
#include "json/json_strict.hpp"
#include "system/update_fetch.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The grant is a session id and one ticket: anything near this size is no answer of the web service's.
constexpr std::size_t kGrantBodyLimit = 64 << 10;

// The parts of a grant URL that the connection and the request need. host is the bare name or
// address, used for resolving, the loopback check, SNI and the certificate name check. port is
// filled in from the scheme when the URL gives none. target is the path plus the query.
// host_header keeps host and port as the URL wrote them.
struct GrantUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

std::expected<GrantUrl, std::string> parse_grant_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const auto& url = *parsed;
  GrantUrl out;
  const std::string scheme(url.scheme());
  if (ascii_iequals(scheme, "https"))
    out.tls = true;
  else if (!ascii_iequals(scheme, "http"))
    return std::unexpected("unsupported URL scheme \"" + scheme + "\"");
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(std::string("URL has no host"));
  // A URL that carries user and password is refused instead of having them sent.
  if (url.has_userinfo()) return std::unexpected(std::string("URL carries credentials"));
  out.host = std::string(url.encoded_host_address());
  // An IPv6 literal arrives as "[::1]". Stripping the brackets lets the resolver, the loopback
  // check and SNI see "::1".
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  // The request is signed, but the answer carries a bearer ticket: it never travels in the clear off this machine.
  if (!out.tls && !update::is_loopback_host(out.host))
    return std::unexpected(std::string("plain http is only allowed to the loopback; use https"));
  // With no explicit port, the scheme chooses it: "443" for https, "80" for http.
  out.port = url.has_port() ? std::string(url.port()) : std::string(out.tls ? "443" : "80");
  out.target = std::string(url.encoded_path());
  if (out.target.empty()) out.target = "/";
  // The query is kept in the target in its encoded form, so it reaches the server unchanged.
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  // Unlike host, this keeps the brackets and any explicit port, for example "[::1]:8080", as the
  // Host field needs.
  out.host_header = std::string(url.encoded_host_and_port());
  return out;
}

// A Beast stream deadline and a socket-level timeout both read "timed out", so an expired limit
// gives the same text at every step.
std::string grant_error_text(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  return ec.message();
}

// The part of the response that the caller judges: the numeric status, its display text, and the
// body read up to the cap chosen in post_exchange.
struct GrantAnswer {
  unsigned status = 0;
  std::string status_text;
  std::string body;
  bool cut_short = false;  // an error body of which only the start was read, or a grant over its limit
};

// A transport failure's text (the caller names the URL).
using Exchanged = std::expected<GrantAnswer, std::string>;

// Races the lookup against a timer of `limit`. The || operator finishes with whichever completes
// first and cancels the other, so a DNS lookup that hangs costs at most `limit`.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve_grant_host(
    std::string host, std::string port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto lookup = resolver.async_resolve(host, port, use_nothrow);
  auto expiry = timer.async_wait(use_nothrow);
  auto first = co_await (std::move(lookup) || std::move(expiry));
  // Index 1 of the variant is the timer, meaning it fired before the lookup finished.
  if (first.index() == 1) co_return std::unexpected("resolving " + host + ": timed out");
  // Index 0 holds the resolver's error code and results as values, since use_nothrow completions
  // are destructured here rather than thrown.
  auto [ec, results] = std::get<0>(std::move(first));
  if (ec) co_return std::unexpected("resolving " + host + ": " + ec.message());
  co_return results;
}

// One POST over a plain tcp_stream, or over an ssl_stream layered on one. Every wait runs against
// a deadline on the lowest layer. connect_limit covers connecting and the TLS handshake.
// idle_limit is set again before the write, before the head is read and before each body read. Any
// status comes back as an answer; only transport failures become error texts, each naming its
// step.
template <class Stream>
asio::awaitable<Exchanged> post_exchange(Stream& stream, GrantUrl url, tcp::resolver::results_type endpoints,
                                         std::string body, GrantOptions options) {
  // This is the tcp_stream under the TLS layer, or the stream itself when no TLS is used. It
  // carries the deadline timer.
  auto& lowest = beast::get_lowest_layer(stream);
  // The deadline is not renewed until the write, so this one limit covers both the connect and the
  // TLS handshake.
  lowest.expires_after(options.connect_limit);
  {
    auto [ec, ep] = co_await lowest.async_connect(endpoints, use_nothrow);
    (void)ep;
    if (ec) co_return std::unexpected("connecting: " + grant_error_text(ec));
  }
  // Compiled only for the TLS stream type. Name setup and the handshake follow the TCP connect.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // Sets the SNI name for the ClientHello, so a server that hosts several names presents the
    // matching certificate. It has to be set before the handshake starts.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
      co_return std::unexpected(std::string("TLS server name refused"));
    // Together with the context's verify_peer, the handshake fails unless the chain verifies and
    // the certificate matches url.host.
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
    if (ec) co_return std::unexpected("TLS handshake: " + grant_error_text(ec));
  }

  // The value 11 selects HTTP/1.1.
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, url.target, 11);
  request.set(bhttp::field::host, url.host_header);
  request.set(bhttp::field::user_agent, "corvane-adapter/" CORVANE_VERSION);
  request.set(bhttp::field::content_type, "application/json");
  // One request per connection: the stream is dropped after this exchange.
  request.set(bhttp::field::connection, "close");
  request.body() = std::move(body);
  // Sets Content-Length from the body that was moved in.
  request.prepare_payload();
  lowest.expires_after(options.idle_limit);
  {
    auto [ec, n] = co_await bhttp::async_write(stream, request, use_nothrow);
    (void)n;
    if (ec) co_return std::unexpected("sending the request: " + grant_error_text(ec));
  }

  beast::flat_buffer buffer;
  // A buffer_body parser writes body bytes into memory the caller supplies, here `step`, so the
  // body never grows past what the loop appends.
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's own limit is turned off; the cap in the loop below decides instead.
  parser.body_limit(boost::none);  // the caps below
  lowest.expires_after(options.idle_limit);
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow);
    (void)n;
    if (ec) co_return std::unexpected("reading the response: " + grant_error_text(ec));
  }
  GrantAnswer answer;
  const auto& head = parser.get();
  answer.status = head.result_int();
  std::string reason(head.reason());
  // Servers may send an empty reason phrase. The standard phrase for the code is used in its
  // place, so the text reads "404 Not Found" either way.
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(head.result()));
  answer.status_text = std::to_string(answer.status) + (reason.empty() ? "" : " " + reason);
  const bool success = answer.status >= 200 && answer.status <= 299;
  // Of a refusal only what an error can quote is read; a grant must fit whole.
  const std::size_t cap = success ? kGrantBodyLimit : kQuotedBodyLimit;
  // A 16 KiB scratch area that each read fills.
  std::string step(16 << 10, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = step.data();
    parser.get().body().size = step.size();
    lowest.expires_after(options.idle_limit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
    (void)n;
    // need_buffer only means the scratch area filled before the body ended. The loop supplies it
    // again rather than failing.
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected("reading the body: " + grant_error_text(ec));
    const std::size_t got = step.size() - parser.get().body().size;
    // Worked example for a refusal: cap 4096, and the first read yields 16384 bytes, so 4096 are
    // kept, cut_short is set, and the rest is never read. For a grant, a body of exactly 65536
    // bytes fits. One byte more appends nothing and marks it cut short.
    if (answer.body.size() + got > cap) {
      answer.body.append(step.data(), cap - answer.body.size());
      answer.cut_short = true;
      break;
    }
    answer.body.append(step.data(), got);
  }
  // Non-2xx statuses come back here too; request_delegated_session turns them into the rejection
  // text.
  co_return answer;
}

// Signs the payload when run_blocking calls it on the blocking pool, off the event loop. It holds
// its own shared_ptr to the identity and its own string of the payload.
struct GrantSign {
  std::shared_ptr<const IdentityKeyPair> identity;
  std::string payload;
  std::expected<std::vector<std::uint8_t>, std::string> operator()() const {
    return identity->sign(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }
};

// Builds the client TLS context on the blocking pool, since loading trust stores reads files. The
// system's default paths are always loaded, and ca_file is added to them instead of replacing
// them. A failure of either load fails the request.
struct GrantTlsContext {
  std::optional<std::string> ca_file;
  std::expected<std::shared_ptr<ssl::context>, std::string> operator()() const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected("the system's CA certificates could not be loaded: " + ec.message());
    if (ca_file) {
      ctx->load_verify_file(*ca_file, ec);
      if (ec) return std::unexpected("the CA file could not be loaded: " + ec.message());
    }
    // With verify_peer, a server whose chain fails verification fails the handshake.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }
};

}  // namespace

// Built by hand so that key order and spacing are fixed, because the signature covers exactly
// these bytes. Example: source "ab", target "cd", timestamp 42 gives
// {"sourceFingerprint":"ab","targetFingerprint":"cd","timestamp":42}.
std::string delegated_session_request_text(std::string_view source_fingerprint, std::string_view target_fingerprint,
                                           std::uint64_t timestamp) {
  std::string out = "{\"sourceFingerprint\":";
  json::write_string(source_fingerprint, out);
  out += ",\"targetFingerprint\":";
  json::write_string(target_fingerprint, out);
  out += ",\"timestamp\":";
  out += std::to_string(timestamp);
  out += '}';
  return out;
}

// The payload is embedded as an escaped JSON string, so the receiver recovers exactly the bytes
// that were signed.
std::string delegated_session_body(std::string_view payload, std::span<const std::uint8_t> der_signature) {
  std::string out = "{\"payload\":";
  json::write_string(payload, out);
  out += ",\"signature\":";
  json::write_string(hex::encode(der_signature), out);
  out += '}';
  return out;
}

std::string web_api_base(std::string_view install_base_url) {
  constexpr std::string_view kAdapterSuffix = "/adapter";
  std::string_view base = install_base_url;
  if (base.ends_with(kAdapterSuffix)) base.remove_suffix(kAdapterSuffix.size());
  return std::string(base) + "/api";
}

// The fingerprints are appended as they are, with no percent-encoding, as path segments.
std::string delegated_session_url(std::string_view api_base, std::string_view target_fingerprint,
                                  std::string_view source_fingerprint) {
  std::string out(api_base);
  out += "/adapters/";
  out += target_fingerprint;
  out += "/delegated-session/";
  out += source_fingerprint;
  return out;
}

// Both "sessionId" and "ticket" are required; a missing key is a read error.
json::ReadResult read_into(const json::Node& node, DelegatedSessionResponse& out) {
  return json::read_struct(node, "DelegatedSessionResponse", "struct DelegatedSessionResponse with 2 elements",
                           json::req("sessionId", out.session_id), json::req("ticket", out.ticket));
}

// Parse errors and shape errors get the same prefix, so callers see one kind of failure.
std::expected<DelegatedSessionResponse, std::string> read_delegated_session_response(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::unexpected("malformed delegated-session response: " + tree.error().text());
  DelegatedSessionResponse out;
  if (auto e = read_into(*tree, out)) return std::unexpected("malformed delegated-session response: " + e->text());
  return out;
}

std::string quoted_body(std::string_view body, bool cut_short) {
  if (body.size() > kQuotedBodyLimit) {
    body = body.substr(0, kQuotedBodyLimit);
    cut_short = true;
  }
  if (cut_short) {
    // Back to the start of the last character, then drop it if the cut left it incomplete.
    std::size_t start = body.size();
    while (start > 0 && body.size() - start < 3 && (static_cast<unsigned char>(body[start - 1]) & 0xC0) == 0x80)
      --start;
    if (start > 0) --start;
    if (!utf8::is_valid(body.substr(start))) body = body.substr(0, start);
  }
  // Invalid bytes anywhere else in the body are left to utf8::lossy.
  std::string out = utf8::lossy(body);
  // The mark is added when the caller's flag or the cut above reports that bytes were left out.
  if (cut_short) out += "\xE2\x80\xA6";
  return out;
}

std::string rejected_text(std::string_view status_text, std::string_view body, bool cut_short) {
  return "delegated-session request rejected (HTTP " + std::string(status_text) + "): " + quoted_body(body, cut_short);
}

// Runs in this order: sign, build and check the URL, load TLS trust for https, resolve, exchange,
// then judge the status and parse. Each failure returns at once, with one of the prefixes the
// declaration lists.
asio::awaitable<std::expected<DelegatedSessionResponse, std::string>> request_delegated_session(
    std::shared_ptr<const IdentityKeyPair> identity, std::string target_fingerprint, std::string install_base_url,
    GrantOptions options) {
  using Out = std::expected<DelegatedSessionResponse, std::string>;
  // Taken once, as whole seconds; this value is what the signature covers.
  const std::uint64_t now = relay_now_secs();
  const std::string payload = delegated_session_request_text(identity->fingerprint, target_fingerprint, now);
  GrantSign sign{identity, payload};
  // Signing runs on the blocking pool so that it does not stall the executor.
  auto signature = co_await run_blocking(blocking_pool(), std::move(sign));
  if (!signature) co_return Out(std::unexpect, "couldn't sign delegated-session request: " + signature.error());
  std::string body = delegated_session_body(payload, *signature);

  const std::string url_text =
      delegated_session_url(web_api_base(install_base_url), target_fingerprint, identity->fingerprint);
  // Nothing of the URL's query reaches a message: an install base URL could carry a token there.
  const std::string shown = scrub_url(url_text);
  auto url = parse_grant_url(url_text);
  if (!url) co_return Out(std::unexpect, "couldn't build HTTP client: " + url.error());
  std::shared_ptr<ssl::context> tls;
  if (url->tls) {
    GrantTlsContext load{options.ca_file};
    auto ctx = co_await run_blocking(blocking_pool(), std::move(load));
    if (!ctx) co_return Out(std::unexpect, "couldn't build HTTP client: " + ctx.error());
    tls = std::move(*ctx);
  }
  // Resolution gets its own timer of connect_limit. The connect in post_exchange then sets
  // connect_limit again.
  auto endpoints = co_await resolve_grant_host(url->host, url->port, options.connect_limit);
  if (!endpoints) co_return Out(std::unexpect, "couldn't reach " + shown + ": " + endpoints.error());

  auto ex = co_await asio::this_coro::executor;
  Exchanged answer;
  if (tls) {
    // The stream lives in this coroutine's frame while post_exchange, which takes it by reference,
    // is awaited.
    beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
    answer = co_await post_exchange(stream, std::move(*url), std::move(*endpoints), std::move(body), options);
  } else {
    beast::tcp_stream stream(ex);
    answer = co_await post_exchange(stream, std::move(*url), std::move(*endpoints), std::move(body), options);
  }
  if (!answer) co_return Out(std::unexpect, "couldn't reach " + shown + ": " + answer.error());
  // A non-2xx status is a rejection, and its body is quoted without any attempt to parse it.
  if (answer->status < 200 || answer->status > 299)
    co_return Out(std::unexpect, rejected_text(answer->status_text, answer->body, answer->cut_short));
  // A 2xx body over the limit is refused rather than parsed from a prefix.
  if (answer->cut_short)
    co_return Out(std::unexpect,
                  "malformed delegated-session response: larger than " + std::to_string(kGrantBodyLimit) + " bytes");
  co_return read_delegated_session_response(answer->body);
}

}  // namespace corvane
