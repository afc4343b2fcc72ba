/*
 * Reads and writes the relay ticket envelope and its claims with the strict JSON reader, verifies
 * a ticket, and remembers used signatures. The envelope keeps its payload as the exact signed
 * text, and verify_relay_ticket checks the signature over that text before parsing it a second
 * time into claims and comparing expiresAt with the clock. TicketReplayGuard::admit takes a
 * signature and an expiry and answers whether the signature is new, with its map under one mutex.
 */
#include "mesh/relay_ticket.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/ascii.hpp"
#include "core/builtin_keys.hpp"
#include "rpc/capability.hpp"

// The permission map of a ticket, found by the record reader beside its other readers. Internal to this file.
namespace corvane::json {
// Every value must be a JSON boolean and every key may appear once; a repeated key fails at its
// position instead of letting the later value win.
static ReadResult read_into(const Node& node, std::map<std::string, bool>& out) {
  if (node.kind != Kind::object) return invalid_type(node, "a map");
  out.clear();
  for (const auto& member : node.members) {
    bool value = false;
    if (auto e = read_into(member.value, value)) return e;
    if (!out.emplace(member.key, value).second) return duplicate_field(member.key, member.key_end);
  }
  return std::nullopt;
}
}  // namespace corvane::json

namespace corvane {

namespace {

// The index read_variant returns is cast straight to the enum, so each array's order must match
// its enum's declaration order: "client" is index 1, RelayTicketRole::client.
constexpr std::array<std::string_view, 2> kRoles = {"adapter", "client"};
constexpr std::array<std::string_view, 3> kPurposes = {"rpc", "transfer", "state"};

}  // namespace

json::ReadResult read_into(const json::Node& node, RelayTicketRole& out) {
  auto index = json::read_variant(node, kRoles);
  if (!index) return index.error();
  out = static_cast<RelayTicketRole>(*index);
  return std::nullopt;
}

json::ReadResult read_into(const json::Node& node, RelayTicketPurpose& out) {
  auto index = json::read_variant(node, kPurposes);
  if (!index) return index.error();
  out = static_cast<RelayTicketPurpose>(*index);
  return std::nullopt;
}

json::ReadResult read_into(const json::Node& node, RelayTicket& out) {
  // The reader names a wrong value by its content; a ticket sent as a text would be quoted whole.
  if (node.kind == json::Kind::string)
    return json::Error{"invalid type: string, expected struct RelayTicket", node.end};
  return json::read_struct(node, "RelayTicket", "struct RelayTicket with 2 elements",
                           json::req("payload", out.payload), json::req("signature", out.signature));
}

json::ReadResult read_into(const json::Node& node, RelayTicketPayload& out) {
  // The first seven members are required; the last five may be absent, leaving their defaults of
  // empty or false.
  return json::read_struct(
      node, "RelayTicketPayload", "struct RelayTicketPayload with 12 elements", json::req("sessionId", out.session_id),
      json::req("accountId", out.account_id), json::req("adapterFingerprint", out.adapter_fingerprint),
      json::req("role", out.role), json::req("purpose", out.purpose), json::req("issuedAt", out.issued_at),
      json::req("expiresAt", out.expires_at), json::opt("memberId", out.member_id), json::opt("teamId", out.team_id),
      json::opt("permissions", out.permissions), json::opt("isAdapterOwner", out.is_adapter_owner),
      json::opt("pathScope", out.path_scope));
}

std::expected<RelayTicket, std::string> read_relay_ticket(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  RelayTicket ticket;
  if (auto e = read_into(*tree, ticket)) return std::unexpected(e->text());
  return ticket;
}

std::expected<RelayTicket, std::string> read_relay_ticket_bytes(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed as characters in place with no copy, so they must stay alive until the
  // read returns.
  return read_relay_ticket(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string write_relay_ticket(const RelayTicket& ticket) {
  // The payload goes out as a JSON string, not as a nested object, so the text the signature
  // covers comes back unchanged once the string is unescaped.
  std::string out = "{\"payload\":";
  json::write_string(ticket.payload, out);
  out += ",\"signature\":";
  json::write_string(ticket.signature, out);
  out += '}';
  return out;
}

std::expected<RelayTicketPayload, std::string> read_relay_ticket_payload(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  RelayTicketPayload payload;
  if (auto e = read_into(*tree, payload)) return std::unexpected(e->text());
  return payload;
}

std::string_view relay_ticket_key_hex() { return builtin_keys::kRelayTicketKeyHex; }

std::uint64_t relay_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a negative count wrapped to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::expected<RelayTicketPayload, std::string> verify_relay_ticket(const RelayTicket& ticket,
                                                                   const std::function<std::uint64_t()>& now,
                                                                   std::string_view public_key_hex) {
  // The signature is checked before the payload is parsed, so claims from unsigned text are never
  // read; the error text given here carries no part of the ticket.
  auto signed_ok = verify_signed_envelope(
      public_key_hex, ticket.payload, ticket.signature,
      "relay ticket signature verification failed \xE2\x80\x94 refusing to trust it");
  if (!signed_ok) return std::unexpected(std::move(signed_ok.error()));
  auto claims = read_relay_ticket_payload(ticket.payload);
  if (!claims) return std::unexpected("malformed relay ticket payload: " + claims.error());
  const std::uint64_t current = now ? now() : relay_now_secs();
  // Expiry is inclusive: with expiresAt 1000, a clock reading of 1000 already refuses the ticket,
  // while 999 admits it.
  if (claims->expires_at <= current) return std::unexpected(std::string("relay ticket has expired"));
  return std::move(*claims);
}

bool TicketReplayGuard::admit(std::string_view signature, std::uint64_t expires_at, std::uint64_t now) {
  // Hex in either case names the same signature bytes.
  std::string key(signature);
  for (char& c : key) c = ascii_lower(c);
  std::lock_guard lock(mutex_);
  // Pruning runs only when the map reaches the threshold and drops entries whose expiry is at or
  // before `now`; the next threshold is twice what remains, at least 64. With 64 entries of which
  // 50 are live, the next prune waits until 100; if 10 remain, it stays at 64.
  if (used_.size() >= prune_at_) {
    std::erase_if(used_, [now](const auto& entry) { return entry.second <= now; });
    prune_at_ = std::max<std::size_t>(64, used_.size() * 2);
  }
  auto [it, inserted] = used_.emplace(std::move(key), expires_at);
  if (inserted) return true;
  // A ticket that has expired cannot pass verification anyway; its slot is simply taken over.
  if (it->second <= now) {
    it->second = expires_at;
    return true;
  }
  // A signature still within its expiry is a reuse and is refused.
  return false;
}

std::size_t TicketReplayGuard::size() const {
  std::lock_guard lock(mutex_);
  return used_.size();
}

TicketReplayGuard& process_ticket_guard() {
  // A function-local static, so it is built on first use, and the language makes that
  // initialisation thread-safe.
  static TicketReplayGuard guard;
  return guard;
}

}  // namespace corvane
