#pragma once
// An outgoing WebSocket: ws:// or wss:// to a URL, then the same two-queue shape a served connection gives its
// session (`WsClientRun` is the same function type as `WsSessionRun`), text and binary frames both ways.
//
// Trust: wss:// checks the certificate chain against the system's store (plus an optional CA file, for tests) and the
// host name; a caller that trusts by other means (a pinned certificate) passes `verify_certificate`, which then
// decides alone. Plain ws:// is refused unless every address connected to is a loopback one.
//
// Liveness: a ping goes out every `ping_interval`; a connection that has received nothing (no message, no ping, no
// pong) for `silence_limit` counts as lost and is cut, so a peer that went away without a word never pins the
// connection's tasks. Errors and log lines never carry the URL's path or query: a relay URL holds a ticket.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/channel.hpp"
#include "json/outbound.hpp"

namespace corvane {

// What runs over the connection: what it sends to `outbound` goes out as frames (a `Close` asks for the close
// handshake); `inbound` delivers the peer's messages, then a `Close` once the connection has ended. `inbound_tx` feeds
// that same queue. The connection ends once the function returns, with the close handshake if it asked for none.
using WsClientRun = std::function<boost::asio::awaitable<void>(
    Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound)>;

struct WsClientOptions {
  // Trust anchors in a PEM file, besides the system's store.
  std::optional<std::string> ca_file;
  // When set, replaces the chain and host-name check: gets the peer's leaf certificate (DER) and admits it or not.
  std::function<bool(std::string_view leaf_der)> verify_certificate;
  // Resolving, connecting, TLS and the upgrade together.
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds silence_limit{90000};
  // When set, a connection whose peer sends no message within this time after the upgrade is cut: a party that
  // never speaks does not hold it.
  std::optional<std::chrono::milliseconds> first_message_limit;
  std::size_t message_max = 16 * 1024 * 1024;
  // When set, the longest first message; `message_max` holds from the second on. A peer that must say who it is
  // first (a handshake) gets no room for more than that before it has.
  std::optional<std::size_t> first_message_max;
};

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// Reads a ws:// or wss:// URL (no user information, no fragment). The error names what is wrong, never the query.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// The URL with the value of every `ticket` and `token` query parameter replaced by "REDACTED", for messages.
std::string scrub_url(std::string_view url);

// An open connection, ready for `run_ws_client`.
class WsClientConnection;

// Opens the connection. The error text says what failed (resolving, connecting, the certificate, the upgrade's
// answer) without the URL's path or query.
boost::asio::awaitable<std::expected<std::shared_ptr<WsClientConnection>, std::string>> ws_connect(
    std::string url, WsClientOptions options);

// Runs `run` over the connection until it returns and the connection's tasks have ended. The reader holds at most
// `kInboundQueueLimit` messages the function has not taken; past that the peer is held back by TCP.
boost::asio::awaitable<void> run_ws_client(std::shared_ptr<WsClientConnection> connection, WsClientRun run);

}  // namespace corvane
