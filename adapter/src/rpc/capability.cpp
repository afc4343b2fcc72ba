/*
 * Checks Ed25519 public keys and signatures with the cryptographic library, and verifies
 * capability tokens with them. `from_bytes` and `from_hex` first make sure the 32 bytes decode to
 * a curve point, then wrap the library's key object. `verify` then checks a signature over a
 * message in one call. `verify_signed_envelope` chains key parsing, signature decoding and
 * verification, stopping at the first failure. `verify_capability_token` builds on it: the
 * signature first, then the claims parsed from that same payload text, then expiry against the
 * clock it is given.
 */
#include "rpc/capability.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "base/hex.hpp"
#include "crypto/ossl.hpp"

namespace corvane {

namespace {

// The text of the library's most recent failure, leaving its queue empty for the next caller.
std::string openssl_error_text() {
  // This takes only the oldest queued error. Clearing the queue afterwards drops any others, so
  // they can't show up in a later caller's failure text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Zero means the queue held nothing, for instance after a call that failed without recording a
  // reason.
  if (code == 0) return "unknown cryptographic library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Null when allocation fails; the caller checks all of its bignums at once.
BignumPtr new_bn() {
  return BignumPtr(BN_new());
}

// The library accepts any 32 bytes as a public key and only fails later, at verification; checking the point
// encoding here (RFC 8032, 5.1.3) lets a wrong built-in key show up as a bad key instead of as every
// signature being refused. Empty when the bytes encode a point.
std::optional<std::string> edwards_point_problem(std::span<const std::uint8_t, kEd25519PublicKeySize> encoded) {
  std::array<std::uint8_t, kEd25519PublicKeySize> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  // The top bit of the last byte is the sign of x, not part of y. It is set aside and masked off
  // before y is read as a little-endian number.
  bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  BnCtxPtr ctx(BN_CTX_new());
  auto p = new_bn(), d = new_bn(), y = new_bn(), y2 = new_bn(), u = new_bn(), v = new_bn(), x2 = new_bn(), x = new_bn(),
       t = new_bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !x || !t) return openssl_error_text();

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) && BN_set_word(t.get(), 121666) &&
            BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) && BN_mul_word(d.get(), 121665) &&
            BN_mod(d.get(), d.get(), p.get(), ctx.get()) && BN_sub(d.get(), p.get(), d.get()) &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
  if (!ok) return openssl_error_text();
  // y must be below p. The value p itself (bytes ED, then thirty FF, then 7F) is refused here
  // instead of being reduced to zero.
  if (BN_cmp(y.get(), p.get()) >= 0) return std::string("non-canonical point encoding");

  // x^2 = (y^2 - 1) / (d y^2 + 1); the point exists only when that has a square root.
  ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) && BN_one(t.get()) &&
       BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) &&
       BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) return openssl_error_text();
  // x squared is zero only when x is zero, which has no negative form. So y = 1 with the sign bit
  // set is refused, and y = 1 without it (the neutral point) passes.
  if (BN_is_zero(x2.get())) {
    if (x_negative) return std::string("point decompression failed");
    return std::nullopt;
  }
  // No square root means no point has this y. The library's queued error is cleared so it can't
  // leak into another caller's text.
  if (!BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get())) {
    ERR_clear_error();
    return std::string("point decompression failed");
  }
  return std::nullopt;
}

// Views the characters as bytes without copying; the span is only valid while the viewed text
// lives.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  return hex::decode(text);
}

std::expected<Ed25519PublicKey, std::string> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // Length is checked before the point check, so a short or long key never reaches the bignum
  // code.
  if (bytes.size() != kEd25519PublicKeySize) return std::unexpected(std::string("bad public key length"));
  auto fixed = bytes.first<kEd25519PublicKeySize>();
  if (auto problem = edwards_point_problem(fixed)) return std::unexpected("bad public key: " + *problem);
  // Reached only after the point check passes; a failure here still comes back as a bad-key
  // message, with the library's text.
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, fixed.data(), fixed.size()));
  if (!key) return std::unexpected("bad public key: " + openssl_error_text());
  // Every copy of the returned key shares this one library object.
  return Ed25519PublicKey(std::shared_ptr<void>(std::move(key)));
}

std::expected<Ed25519PublicKey, std::string> Ed25519PublicKey::from_hex(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return from_bytes(*bytes);
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, kEd25519SignatureSize> signature) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, hence no digest; the one-shot call is the only form the library offers for it.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1;
  // An empty message still needs a valid pointer.
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
  // Cleared whatever the outcome, because a refused signature can leave queued errors behind that
  // a later openssl_error_text would report.
  ERR_clear_error();
  return ok;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
  auto key = Ed25519PublicKey::from_bytes(public_key);
  // The key is built and checked again on every call. A bad key gives false, exactly as a
  // signature that does not hold.
  return key && key->verify(message, signature);
}

std::expected<Ed25519Signature, std::string> decode_signature(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Checked only after decoding succeeds, so a valid signature needs exactly 128 hex digits.
  if (bytes->size() != kEd25519SignatureSize) return std::unexpected(std::string("signature field isn't 64 bytes"));
  Ed25519Signature signature;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

std::expected<void, std::string> verify_signed_envelope(std::string_view public_key_hex, std::string_view payload,
                                                        std::string_view signature_hex, std::string_view refusal) {
  auto key = Ed25519PublicKey::from_hex(public_key_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = decode_signature(signature_hex);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Key and signature form errors return their own texts first. Only a well-formed signature that
  // fails gets the caller's `refusal` sentence.
  if (!key->verify(text_bytes(payload), *signature)) return std::unexpected(std::string(refusal));
  return {};
}

rpc::Decoded<rpc::CapabilityToken> read_capability_token(const json::Node& value) {
  return rpc::CapabilityToken::decode(value);
}

std::expected<CapabilityGrant, std::string> verify_capability_token(const rpc::CapabilityToken& token,
                                                                    const std::function<std::uint64_t()>& now,
                                                                    std::string_view public_key_hex) {
  auto signed_ok = verify_signed_envelope(public_key_hex, token.payload, token.signature, kCapabilitySignatureRefused);
  if (!signed_ok) return std::unexpected(std::move(signed_ok.error()));
  // Parses exactly the text whose signature was just checked.
  auto claims = rpc::CapabilityPayload::decode_text(token.payload);
  if (!claims) return std::unexpected("malformed capability payload: " + claims.error());
  // The expiry time itself already counts as expired: with expires_at 1000, now 999 passes and now
  // 1000 is refused.
  if (now() >= claims->expires_at) return std::unexpected(std::string(kCapabilityExpired));
  return CapabilityGrant{claims->team_id, claims->member_id, claims->permissions};
}

}  // namespace corvane
