#pragma once
// One PUT to another Adapter's route, with a body streamed from a source as it is sent: HTTPS whose only trust is
// the pinned key (`pinned_tls`), or plain HTTP when every address of the host is a loopback one (nothing then
// crosses a wire). Every connection is the request's own; nothing is kept or pooled.
//
// Time: connecting and the TLS handshake together within `connect_limit`; after that no overall limit (a large
// file takes what it takes), but each step — a piece of the body going out, the answer's head coming in — must
// make progress within `idle_limit`, so a peer that stops reading or answering cannot hold the request.
//
// The URL carries the peer's pairing token in its query: no error text or log line holds more of it than the
// host and port.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/pinned_tls.hpp"

namespace corvane {

// The next piece of the body; an empty piece is the end. The error is the source's own sentence.
using PeerBodySource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct PeerPutOptions {
  std::chrono::milliseconds connect_limit{5000};
  std::chrono::milliseconds idle_limit{60000};
};

struct PeerPutAnswer {
  unsigned status = 0;
  std::string status_text;  // code and reason phrase, "403 Forbidden"
};

struct PeerPutError {
  enum class Stage { transport, source };
  Stage stage = Stage::transport;
  std::string message;
};

// `length` is sent as Content-Length, and the source must give exactly that many bytes; without it the body goes
// chunked. No source: an empty body. The answer's body is read and dropped.
boost::asio::awaitable<std::expected<PeerPutAnswer, PeerPutError>> peer_put(
    std::string url, std::shared_ptr<PinnedFingerprintVerifier> pin, std::optional<std::uint64_t> length,
    PeerBodySource source, PeerPutOptions options = {});

}  // namespace corvane
