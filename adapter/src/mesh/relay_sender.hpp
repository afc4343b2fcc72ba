#pragma once
// The sending side of a push to another Adapter through the relay, for when the direct way fails: a delegated
// session granted by the web service, the client half of the handshake checked against the target's pinned
// fingerprint, one tagged transfer and its acknowledgement. Nothing is retried or kept: one call, one session.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "async/channel.hpp"
#include "crypto/relay_crypto.hpp"
#include "json/outbound.hpp"
#include "mesh/relay_state.hpp"
#include "mesh/relay_wire.hpp"
#include "volumes/provider.hpp"

namespace corvane {

struct RelayPush {
  enum class Op { write, mkdir };
  Op op = Op::write;
  std::string source_path;  // write only: a path or URL on this Adapter, resolved through the providers
  std::string dest_path;    // on the target Adapter
  std::string target_fingerprint;
};

// The message of the first failure, e.g. "no relay configured (CORVANE_RELAY_URL unset)". The relay base URL and
// the install base URL are read from the environment at each call. The web service and the relay are reached over
// https/wss with their certificates checked (plain http/ws only to a loopback address); every wait on them, on the
// answering Adapter and on its acknowledgement has a limit (`RelayLimits`).
boost::asio::awaitable<std::expected<void, std::string>> relay_push(std::shared_ptr<const RelayContext> context,
                                                                    RelayPush push);

// The size of each read of the source, and so the largest data frame's payload.
inline constexpr std::size_t kRelaySendChunk = 262144;

// The client's check of the answering Adapter's hello and the keys it leads to: the members hex-decoded (the
// decoder's messages), then, each wrapped as "handshake verification failed: {}", the presented fingerprint against
// the pinned one, the signature's fixed 64-byte form and its check over the transcript; then the agreement and
// the keys. `account_verifier` is the seventh transcript field: the sender's own verifier when one is set, which
// the answering Adapter puts there from its own, so Adapters that share an account's verifier agree.
std::expected<relay::SessionKeys, std::string> check_adapter_hello(
    const relay::EphemeralKey& own, relay::ByteSpan client_nonce, const AdapterHelloWire& hello,
    std::string_view session_id, std::string_view pinned_fingerprint, relay::ByteSpan account_verifier);

// The session over a bridge that is already connected (`outbound` leaves as frames, `inbound` brings the bridge's
// frames and a `Close` at its end): ClientHello with `ticket`, the answer checked, then the one operation of `push`
// (reading `source` for a write) and its acknowledgement.
boost::asio::awaitable<std::expected<void, std::string>> send_over_bridge(
    std::shared_ptr<const RelayContext> context, RelayPush push, std::string session_id, RelayTicket ticket,
    std::shared_ptr<ByteReader> source, Sender<WsMessage> outbound, Receiver<WsMessage> inbound);

}  // namespace corvane
