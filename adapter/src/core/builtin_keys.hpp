#pragma once
// The Ed25519 public keys the Adapter trusts. They are fixed when the binary is built (CMake cache variables
// CORVANE_RELAY_TICKET_PUBKEY, CORVANE_CAPABILITY_PUBKEY, CORVANE_UPDATE_MANIFEST_PUBKEY) and nothing at run
// time can replace them: a key that could be swapped from outside would let anyone mint tickets, grants or
// updates. Tests that need their own key pass it explicitly to the verifier instead.

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::builtin_keys {

using Ed25519Key = std::array<std::uint8_t, 32>;

// 64 lowercase hex characters each, as configured.
extern const std::string_view kRelayTicketKeyHex;
extern const std::string_view kCapabilityTokenKeyHex;
extern const std::string_view kUpdateManifestKeyHex;

// The same keys as raw bytes.
extern const Ed25519Key kRelayTicketKey;
extern const Ed25519Key kCapabilityTokenKey;
extern const Ed25519Key kUpdateManifestKey;

}  // namespace corvane::builtin_keys
