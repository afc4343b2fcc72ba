#pragma once
// Relay tickets: the web service's signed statement that one party may take part in one relay session with one
// Adapter. The Adapter only reads them, passes them on unchanged and verifies them against the built-in relay-ticket
// key. A ticket is a bearer credential: no ticket text, signature or payload reaches a log line or an error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json_strict.hpp"
#include "json/shared_records.hpp"

namespace corvane {

// The signed envelope: the claims as JSON text and the lowercase hex Ed25519 signature over that text's bytes.
struct RelayTicket {
  std::string payload;
  std::string signature;
};

enum class RelayTicketRole { adapter, client };
enum class RelayTicketPurpose { rpc, transfer, state };

struct RelayTicketPayload {
  std::string session_id;
  std::int64_t account_id = 0;
  std::string adapter_fingerprint;
  RelayTicketRole role = RelayTicketRole::client;
  RelayTicketPurpose purpose = RelayTicketPurpose::rpc;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::int64_t> member_id;
  std::optional<std::int64_t> team_id;
  std::optional<std::map<std::string, bool>> permissions;
  bool is_adapter_owner = false;
  std::optional<rpc::PathScopeClaim> path_scope;
};

// The envelope from a JSON text or raw bytes; the reader's message (with its position) on failure.
std::expected<RelayTicket, std::string> read_relay_ticket(std::string_view text);
std::expected<RelayTicket, std::string> read_relay_ticket_bytes(std::span<const std::uint8_t> bytes);
// For a ticket nested in another record. A ticket given as a string instead of an object is refused without
// quoting it.
json::ReadResult read_into(const json::Node& node, RelayTicket& out);
// `payload` then `signature`, both unchanged.
std::string write_relay_ticket(const RelayTicket& ticket);

// The claims from the payload text; the reader's message on failure.
std::expected<RelayTicketPayload, std::string> read_relay_ticket_payload(std::string_view text);

// The key every production caller verifies against (the build's relay-ticket key).
std::string_view relay_ticket_key_hex();

// The signature over `payload` as received, then the claims, then expiry (expired when `now` is not before
// `expiresAt`). No side effects.
std::expected<RelayTicketPayload, std::string> verify_relay_ticket(
    const RelayTicket& ticket, const std::function<std::uint64_t()>& now = {},
    std::string_view public_key_hex = relay_ticket_key_hex());

// The current time in whole Unix seconds, 0 before 1970.
std::uint64_t relay_now_secs();

// Signatures of tickets already used, each kept until its ticket expires, so one ticket opens at most one session
// in this process: whoever saw a ticket pass (the relay) cannot run a handshake of its own with it. Thread-safe.
class TicketReplayGuard {
 public:
  // True the first time `signature` is seen (and remembers it until `expires_at`); false for a reuse.
  bool admit(std::string_view signature, std::uint64_t expires_at, std::uint64_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> used_;  // lowercase signature hex → expiry
  std::size_t prune_at_ = 64;
};

// The one guard of the process.
TicketReplayGuard& process_ticket_guard();

}  // namespace corvane
