#pragma once
// Credentials the web service signs with Ed25519 and the Adapter only verifies. Capability tokens (rights
// of a team member on a shared remote volume) and relay tickets share one signed envelope: the claims as a
// JSON text (`payload`) and a hex signature over that text's bytes exactly as received. The signature is
// checked before the claims are parsed, so forged claims are never interpreted, and nothing is
// re-serialised, because a different serialisation of the same claims would not carry the signature.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtin_keys.hpp"
#include "volumes/path_resolution.hpp"
#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/scoped_tokens.hpp"

namespace corvane {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Hex text with the system's own failure texts: "odd-length hex string", and "invalid digit found in
// string" for a pair that is not two hex digits. Either letter case.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// A public key that has passed its checks; copies share one immutable key.
class Ed25519PublicKey {
 public:
  // Not 32 bytes: "bad public key length"; not an encoded curve point: "bad public key: {}".
  static std::expected<Ed25519PublicKey, std::string> from_bytes(std::span<const std::uint8_t> bytes);
  // As `from_bytes`, after the hex decoder (whose message a bad text gets).
  static std::expected<Ed25519PublicKey, std::string> from_hex(std::string_view hex);

  bool verify(std::span<const std::uint8_t> message,
              std::span<const std::uint8_t, kEd25519SignatureSize> signature) const;

 private:
  explicit Ed25519PublicKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // the library's key object
};

// False for a bad key as well as for a signature that does not hold.
bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature);

// The envelope's `signature` member: the hex decoder's message, or "signature field isn't 64 bytes".
std::expected<Ed25519Signature, std::string> decode_signature(std::string_view hex);

// What every signed envelope goes through before its claims are read, first failure first: the public key
// (its hex text), the signature's form, then the signature over the bytes of `payload`. `refusal` is the
// credential's own sentence for a signature that does not hold.
std::expected<void, std::string> verify_signed_envelope(std::string_view public_key_hex, std::string_view payload,
                                                        std::string_view signature_hex, std::string_view refusal);

inline constexpr std::string_view kCapabilitySignatureRefused =
    "capability token signature verification failed — refusing to trust it";
inline constexpr std::string_view kCapabilityExpired =
    "capability token has expired — reconnect to this shared volume to get a fresh one";


// The envelope from a JSON value (object or two-element array); the reader's text on failure.
rpc::Decoded<rpc::CapabilityToken> read_capability_token(const json::Node& value);

// Checks a token presented with remote.add: the signature over `payload` as received, then the claims, then
// expiry (expired when `now` is not before `expiresAt`). `now` is read only once the claims are known.
// Production passes nothing but the token, which verifies against the built-in capability-token key; the
// message of a failure is the one remote.add answers.
std::expected<CapabilityGrant, std::string> verify_capability_token(
    const rpc::CapabilityToken& token, const std::function<std::uint64_t()>& now = unix_now,
    std::string_view public_key_hex = builtin_keys::kCapabilityTokenKeyHex);

}  // namespace corvane
