#pragma once
// The delegated-session request: this Adapter asks the web service for a one-off client ticket on a relay bridge
// to another Adapter, with a request text signed by its identity key. The answer names the bridge session and the
// ticket, which is passed on as received (the answering Adapter verifies it).
//
// The web service is reached over https with the certificate chain and host name checked; plain http only to a
// loopback address. Each wait on it has a limit (connecting, then each step of the exchange), so a web service that
// accepts the connection and never answers does not hold the push. An error body quoted back is cut at
// `kQuotedBodyLimit` bytes, and no error text carries a ticket or a URL's query.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/identity.hpp"
#include "mesh/relay_ticket.hpp"

namespace corvane {

// "{"sourceFingerprint":"…","targetFingerprint":"…","timestamp":N}": no spaces, keys in this order, the time a
// bare number of whole Unix seconds. Fingerprints are written as JSON strings (escaped if they ever needed it).
std::string delegated_session_request_text(std::string_view source_fingerprint, std::string_view target_fingerprint,
                                           std::uint64_t timestamp);

// The POST body: {"payload": the request text, "signature": lowercase hex of its DER signature}.
std::string delegated_session_body(std::string_view payload, std::span<const std::uint8_t> der_signature);

// "{base}/api", where base is the install base URL less one trailing "/adapter" (only one, and only at the end).
std::string web_api_base(std::string_view install_base_url);
// "{api base}/adapters/{target}/delegated-session/{source}".
std::string delegated_session_url(std::string_view api_base, std::string_view target_fingerprint,
                                  std::string_view source_fingerprint);

struct DelegatedSessionResponse {
  std::string session_id;
  RelayTicket ticket;
};
// "malformed delegated-session response: {}" with the reader's message.
std::expected<DelegatedSessionResponse, std::string> read_delegated_session_response(std::string_view body);

inline constexpr std::size_t kQuotedBodyLimit = 4096;
// The answer's body as it goes into an error: at most `kQuotedBodyLimit` bytes, cut back to a whole UTF-8
// character, and "…" after it when something was left out.
std::string quoted_body(std::string_view body, bool cut_short);
// "delegated-session request rejected (HTTP {status text}): {quoted body}".
std::string rejected_text(std::string_view status_text, std::string_view body, bool cut_short);

struct GrantOptions {
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_limit{10'000};
  // Each later step: sending the request, the answer's head, each read of its body.
  std::chrono::milliseconds idle_limit{30'000};
  // Further trust anchors in a PEM file, besides the system's store (tests).
  std::optional<std::string> ca_file;
};

// Signs and sends the request for a session to `target_fingerprint`; every failure is one of the texts of the
// request ("couldn't sign delegated-session request: {}", "couldn't build HTTP client: {}", "couldn't reach {}:
// {}", the rejection, the malformed answer).
boost::asio::awaitable<std::expected<DelegatedSessionResponse, std::string>> request_delegated_session(
    std::shared_ptr<const IdentityKeyPair> identity, std::string target_fingerprint, std::string install_base_url,
    GrantOptions options);

}  // namespace corvane
