// Capability tokens: the envelope reader, the signature checks and the claims behind them. The first byte picks
// what the rest is:
//   0: a token envelope (JSON), verified against this target's own key: no input may pass the signature check;
//   1: a payload text that this target signs with its key, so that the claims reader sees every payload;
//   2: 32 bytes of public key and a 64-byte signature over the rest, checked through the key reader;
//   3: a text for the hex and signature-field readers.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/capability.hpp"
#include "fuzz_check.hpp"
#include "base/hex.hpp"
#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"

namespace {

using namespace corvane;

// A fixed clock, so a payload's expiry outcome depends only on its expires_at;
// check_signed_payload compares claims against this same constant, so it must stay equal to what
// now() returns.
constexpr std::uint64_t kNow = 1'750'000'000;

// Writes two lowercase digits per byte, high nibble first: byte 0x3A gives "3a". check_hex depends
// on the lowercase form when it compares a decoded text with its rewrite.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

struct SigningKey {
  EVP_PKEY* key = nullptr;
  std::string public_hex;

  // Makes a fresh Ed25519 key once per process and keeps its 32-byte public half as 64 hex
  // characters, the form verify_capability_token takes; any OpenSSL failure aborts the run through
  // FUZZ_CHECK.
  SigningKey() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FUZZ_CHECK(key != nullptr);
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, raw.data(), &len) == 1 && len == raw.size());
    public_hex = to_hex(raw);
  }

  // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
  // argument; the 64-byte result comes back as 128 hex characters.
  std::string sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<std::uint8_t, 64> signature{};
    std::size_t len = signature.size();
    static constexpr std::uint8_t kNothing = 0;
    // An empty string_view may hold a null data pointer, so the signer is given the address of a
    // static byte instead while the length stays zero.
    const auto* data = message.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(message.data());
    FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx, signature.data(), &len, data, message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return to_hex(signature);
  }
};

// Built on first use and shared by every check in the process, so the envelope and signed-payload
// checks verify against the same public key.
const SigningKey& signing_key() {
  static const SigningKey key;  // one per process; never freed, as the process ends with it
  return key;
}

std::uint64_t now() {
  return kNow;
}

// The key is generated in this process, so no fuzz input can carry a valid signature for it: every
// token that parses must be refused. The only failures allowed are a refused signature and the
// signature field's length or hex errors.
void check_envelope(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return;
  auto token = read_capability_token(*tree);
  if (!token) return;
  auto grant = verify_capability_token(*token, now, signing_key().public_hex);
  FUZZ_CHECK(!grant.has_value());
  const std::string& e = grant.error();
  FUZZ_CHECK(e == kCapabilitySignatureRefused || e == "signature field isn't 64 bytes" ||
             e == "odd-length hex string" || e == "invalid digit found in string");
}

// The target signs the payload itself, so verification always gets past the signature to the
// claims reader. The expected outcome is then predicted from decode_text alone: a malformed
// payload, an expired one, or a grant that mirrors the claims field by field.
void check_signed_payload(std::string_view payload) {
  const auto& key = signing_key();
  rpc::CapabilityToken token{std::string(payload), key.sign_hex(payload)};
  auto grant = verify_capability_token(token, now, key.public_hex);
  auto claims = rpc::CapabilityPayload::decode_text(payload);
  if (!claims) {
    FUZZ_CHECK(!grant.has_value());
    FUZZ_CHECK(grant.error() == "malformed capability payload: " + claims.error());
    return;
  }
  // Expiry is inclusive: an expires_at equal to kNow already counts as expired.
  if (kNow >= claims->expires_at) {
    FUZZ_CHECK(!grant.has_value() && grant.error() == kCapabilityExpired);
    return;
  }
  FUZZ_CHECK(grant.has_value());
  FUZZ_CHECK(grant->team_id == claims->team_id && grant->member_id == claims->member_id);
  const auto& a = grant->permissions;
  const auto& b = claims->permissions;
  FUZZ_CHECK(a.index == b.index && a.browse == b.browse && a.view == b.view && a.stage == b.stage &&
             a.execute_move == b.execute_move && a.execute_delete == b.execute_delete);

  // One flipped byte of the payload no longer carries the signature.
  std::string tampered = token.payload;
  // Flips the low bit of the middle byte; a 5-byte payload has index 2 flipped. An empty payload
  // has no byte to flip and is skipped.
  if (!tampered.empty()) {
    tampered[tampered.size() / 2] ^= 0x01;
    auto refused = verify_capability_token({tampered, token.signature}, now, key.public_hex);
    FUZZ_CHECK(!refused && refused.error() == kCapabilitySignatureRefused);
  }
}

// Needs at least 96 bytes: 32 of key, 64 of signature, and a message made of whatever follows,
// which may be empty. The byte and hex key readers must agree, error text included, and the key's
// verify must agree with the free ed25519_verify.
void check_key_and_signature(std::span<const std::uint8_t> input) {
  if (input.size() < 32 + 64) return;
  auto key = Ed25519PublicKey::from_bytes(input.first(32));
  auto from_hex = Ed25519PublicKey::from_hex(to_hex(input.first(32)));
  FUZZ_CHECK(key.has_value() == from_hex.has_value());
  if (!key) {
    FUZZ_CHECK(key.error() == from_hex.error());
    FUZZ_CHECK(key.error().starts_with("bad public key: "));
    return;
  }
  std::array<std::uint8_t, 64> signature{};
  std::copy_n(input.begin() + 32, 64, signature.begin());
  const bool held = key->verify(input.subspan(96), signature);
  std::array<std::uint8_t, 32> raw{};
  std::copy_n(input.begin(), 32, raw.begin());
  FUZZ_CHECK(ed25519_verify(raw, input.subspan(96), signature) == held);
}

// A successful decode must have exactly half the text's length and must rewrite to the text with
// A-F lowered, so uppercase digits are accepted. decode_signature must succeed exactly when the
// text decodes to 64 bytes, that is 128 hex characters, and must give the same bytes.
void check_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) {
    FUZZ_CHECK(bytes.error() == "odd-length hex string" || bytes.error() == "invalid digit found in string");
  } else {
    FUZZ_CHECK(bytes->size() * 2 == text.size());
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    FUZZ_CHECK(to_hex(*bytes) == lower);
  }
  auto signature = decode_signature(text);
  FUZZ_CHECK(signature.has_value() == (bytes.has_value() && bytes->size() == 64));
  if (signature) FUZZ_CHECK(std::equal(signature->begin(), signature->end(), bytes->begin()));
}

}  // namespace

// Byte 0 picks the check modulo 4, so selector 4 or 8 acts like 0. The remaining bytes reach the
// checks as a span and as a text view over the same memory. An empty input has no selector and is
// skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: check_envelope(text); break;
    case 1: check_signed_payload(text); break;
    case 2: check_key_and_signature(rest); break;
    default: check_hex(text); break;
  }
  return 0;
}
