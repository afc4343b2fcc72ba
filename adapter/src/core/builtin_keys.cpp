#include "core/builtin_keys.hpp"

// Only this file sees the configured values, so changing a key rebuilds one translation unit.
#if !defined(CORVANE_RELAY_TICKET_PUBKEY_HEX) || !defined(CORVANE_CAPABILITY_PUBKEY_HEX) || \
    !defined(CORVANE_UPDATE_MANIFEST_PUBKEY_HEX)
#error "the built-in public keys come from the build configuration (adapter/CMakeLists.txt)"
#endif

namespace corvane::builtin_keys {

namespace {

constexpr int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool is_key_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (lower_hex_digit(c) < 0) return false;
  return true;
}

constexpr Ed25519Key key_bytes(std::string_view text) {
  Ed25519Key key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(lower_hex_digit(text[2 * i]) << 4 | lower_hex_digit(text[2 * i + 1]));
  return key;
}

constexpr std::string_view kRelayHex = CORVANE_RELAY_TICKET_PUBKEY_HEX;
constexpr std::string_view kCapabilityHex = CORVANE_CAPABILITY_PUBKEY_HEX;
constexpr std::string_view kUpdateHex = CORVANE_UPDATE_MANIFEST_PUBKEY_HEX;

// Configure time already checks these; a definition passed some other way still cannot slip through.
static_assert(is_key_hex(kRelayHex), "relay-ticket key must be 64 lowercase hex characters");
static_assert(is_key_hex(kCapabilityHex), "capability-token key must be 64 lowercase hex characters");
static_assert(is_key_hex(kUpdateHex), "update-manifest key must be 64 lowercase hex characters");
// One key per kind of credential, so a signature made for one kind never passes as another.
static_assert(kRelayHex != kCapabilityHex && kRelayHex != kUpdateHex && kCapabilityHex != kUpdateHex,
              "the three built-in keys must differ");

}  // namespace

constinit const std::string_view kRelayTicketKeyHex = kRelayHex;
constinit const std::string_view kCapabilityTokenKeyHex = kCapabilityHex;
constinit const std::string_view kUpdateManifestKeyHex = kUpdateHex;

constinit const Ed25519Key kRelayTicketKey = key_bytes(kRelayHex);
constinit const Ed25519Key kCapabilityTokenKey = key_bytes(kCapabilityHex);
constinit const Ed25519Key kUpdateManifestKey = key_bytes(kUpdateHex);

}  // namespace corvane::builtin_keys
