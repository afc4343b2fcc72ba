/*
 * Implements the relay session's handshake cryptography and per-direction frame encryption on
 * OpenSSL's EVP and provider APIs. build_transcript concatenates the handshake fields, and
 * derive_session_keys turns that transcript plus the secret from ecdh_agree into two 32-byte keys.
 * frame_cipher_c2a and frame_cipher_a2c wrap each key in a FrameCipher, which seal_frame_into and
 * open_frame_into drive. A FrameCipher's sequence counter advances only after a frame fully
 * succeeds, and its OpenSSL contexts are created lazily and keyed once. The remaining functions
 * validate P-256 points, generate ephemeral keys, and convert and verify ECDSA signatures between
 * DER and the fixed 64-byte form.
 */
#include "crypto/relay_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/ossl.hpp"

namespace corvane::relay {

namespace {

using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KdfPtr = OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;

constexpr const char* kInvalidKey = "invalid AES-256-GCM key";
constexpr const char* kSealFailed = "AEAD seal failed";
constexpr const char* kEcdhFailed = "ECDH agreement failed";

// Fills from the last byte backwards, so 0x0102 becomes 00 00 00 00 00 00 01 02; get_be64 reverses
// this.
void put_be64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

// Copies into a buffer sized beforehand (vector::insert of a span trips g++ 12's -Wstringop-overflow at -O3).
void put(std::uint8_t*& at, const void* bytes, std::size_t size) {
  // memcpy with a null source is undefined even for zero bytes, and an empty span may carry a null
  // data pointer, so zero sizes skip the copy.
  if (size > 0) std::memcpy(at, bytes, size);
  at += size;
}

// HKDF in one of its two halves; `info` only for the expansion.
bool hkdf(int mode, ByteSpan salt, ByteSpan key, std::string_view info, std::uint8_t* out, std::size_t out_len) {
  // The HKDF implementation is fetched from the default library context on each call and released
  // on return.
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // Five slots: digest, mode, key, either salt or info, and the terminator.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // Writable because OSSL_PARAM_construct_utf8_string takes char*; the length 0 lets it measure
  // the string itself.
  char digest[] = "SHA256";
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  // In extract mode the key is the input keying material and salt applies. In expand mode the key
  // is the pseudorandom key and info applies, so each call passes only the one its mode reads.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  else
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // out_len fixes the output length; the callers in this file always ask for 32 bytes.
  return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

}  // namespace

Bytes build_transcript(ByteSpan client_ephemeral_pub, ByteSpan client_nonce, ByteSpan adapter_ephemeral_pub,
                       ByteSpan adapter_nonce, std::string_view session_id, std::string_view adapter_fingerprint,
                       ByteSpan account_verifier) {
  // The buffer is sized for all eight parts up front and filled by put, so its length is exactly
  // their sum. For instance, two 65-byte points, two 16-byte nonces and an empty verifier add 162
  // bytes to the label and the two strings.
  Bytes out(kMeshLabel.size() + client_ephemeral_pub.size() + client_nonce.size() + adapter_ephemeral_pub.size() +
            adapter_nonce.size() + session_id.size() + adapter_fingerprint.size() + account_verifier.size());
  std::uint8_t* at = out.data();
  put(at, kMeshLabel.data(), kMeshLabel.size());
  put(at, client_ephemeral_pub.data(), client_ephemeral_pub.size());
  put(at, client_nonce.data(), client_nonce.size());
  put(at, adapter_ephemeral_pub.data(), adapter_ephemeral_pub.size());
  put(at, adapter_nonce.data(), adapter_nonce.size());
  put(at, session_id.data(), session_id.size());
  put(at, adapter_fingerprint.data(), adapter_fingerprint.size());
  put(at, account_verifier.data(), account_verifier.size());
  return out;
}

std::expected<SessionKeys, std::string> derive_session_keys(ByteSpan transcript, ByteSpan shared_secret) {
  std::array<std::uint8_t, 32> prk{};
  SessionKeys keys;
  // Each info string is the label followed directly by a direction, so the two keys differ only
  // through that suffix.
  const std::string c2a_info = std::string(kMeshLabel) + "c2a";
  const std::string a2c_info = std::string(kMeshLabel) + "a2c";
  // Extraction cannot fail with these inputs short of the library lacking HKDF; its failure shows as the first
  // expansion's, which is the first step a caller can name.
  const bool extracted = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, transcript, shared_secret, {}, prk.data(), prk.size());
  // The pseudorandom key is wiped on every return, success or failure, because it alone determines
  // both direction keys.
  if (!extracted || !hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, c2a_info, keys.c2a.data(), keys.c2a.size())) {
    OPENSSL_cleanse(prk.data(), prk.size());
    return std::unexpected(std::string("hkdf fill (c2a) failed"));
  }
  const bool a2c = hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, a2c_info, keys.a2c.data(), keys.a2c.size());
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!a2c) return std::unexpected(std::string("hkdf fill (a2c) failed"));
  return keys;
}

// ---- FrameCipher -------------------------------------------------------------------------------------------

struct FrameCipher::Contexts {
  // Created empty by new_frame_cipher. Each is built and keyed on the first seal or open
  // respectively, then kept for later frames.
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

// Defaulted moves hand contexts_ over and copy the key array, so both objects hold the key bytes
// until each destructor wipes its own copy.
FrameCipher::FrameCipher(FrameCipher&&) noexcept = default;
FrameCipher& FrameCipher::operator=(FrameCipher&&) noexcept = default;
FrameCipher::~FrameCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Called by sealing and opening only after success. For the last value the counter is not
// incremented: UINT64_MAX + 1 would wrap to 0 and repeat frame 0's nonce, so exhausted_ refuses
// every later frame instead.
void FrameCipher::advance(std::uint64_t used) {
  // The last number is still used once; after it the direction is spent for good.
  if (used == UINT64_MAX)
    exhausted_ = true;
  else
    next_ = used + 1;
}

// Only the length is checked; the key bytes are copied, so the caller's span need not outlive the
// cipher. The counter starts at 0.
std::expected<FrameCipher, std::string> new_frame_cipher(ByteSpan key, std::array<std::uint8_t, 4> prefix) {
  if (key.size() != 32) return std::unexpected(std::string(kInvalidKey));
  FrameCipher cipher;
  std::copy(key.begin(), key.end(), cipher.key_.begin());
  cipher.prefix_ = prefix;
  cipher.contexts_ = std::make_unique<FrameCipher::Contexts>();
  return cipher;
}

namespace {
// The two directions use different prefixes, so equal sequence numbers never give the same nonce
// in both directions.
constexpr std::array<std::uint8_t, 4> kC2aPrefix = {'c', '2', 'a', 0};
constexpr std::array<std::uint8_t, 4> kA2cPrefix = {'a', '2', 'c', 0};
}  // namespace

// The unchecked dereference holds because SessionKeys arrays are always 32 bytes, and length is
// the only thing new_frame_cipher refuses.
FrameCipher frame_cipher_c2a(const SessionKeys& keys) { return std::move(*new_frame_cipher(keys.c2a, kC2aPrefix)); }
FrameCipher frame_cipher_a2c(const SessionKeys& keys) { return std::move(*new_frame_cipher(keys.a2c, kA2cPrefix)); }

// Prefix 'c' '2' 'a' 00 and sequence 1 give those four bytes, then seven zero bytes, then 01.
std::array<std::uint8_t, 12> frame_nonce(const FrameCipher& cipher, std::uint64_t sequence) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(cipher.prefix().begin(), cipher.prefix().end(), nonce.begin());
  put_be64(nonce.data() + 4, sequence);
  return nonce;
}

std::expected<void, std::string> seal_frame_into(FrameCipher& cipher, ByteSpan plaintext, Bytes& frame) {
  if (cipher.exhausted_) return std::unexpected(std::string(kCounterExhausted));
  // EVP update lengths are int, so larger plaintexts are refused rather than cut down by the cast.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string(kSealFailed));
  auto& ctx = cipher.contexts_->seal;
  // The key is set once, on the first frame; later frames only replace the IV below.
  if (!ctx) {
    CipherCtxPtr fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_EncryptInit_ex(fresh.get(), EVP_aes_256_gcm(), nullptr, cipher.key_.data(), nullptr) != 1)
      return std::unexpected(std::string(kSealFailed));
    ctx = std::move(fresh);
  }
  // A frame always takes the current counter; callers cannot choose the sequence.
  const std::uint64_t s = cipher.next_;
  const auto nonce = frame_nonce(cipher, s);
  // Layout is an 8-byte sequence, ciphertext as long as the plaintext, then a 16-byte tag. For
  // example, 10 plaintext bytes make a 34-byte frame with the tag at offset 18.
  frame.resize(kFrameOverhead + plaintext.size());
  put_be64(frame.data(), s);
  int len = 0;
  int tail = 0;
  // The header goes in as additional authenticated data (null output), so altering the sequence
  // breaks the tag, and an empty plaintext skips the data update. GCM's final step writes no
  // bytes, so its output points at the tag's slot, which the tag fills next.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, frame.data(), kFrameHeaderSize) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), frame.data() + kFrameHeaderSize, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), frame.data() + kFrameHeaderSize + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kFrameTagSize,
                          frame.data() + kFrameHeaderSize + plaintext.size()) != 1) {
    // On failure the frame is emptied and the counter left where it was.
    frame.clear();
    return std::unexpected(std::string(kSealFailed));
  }
  cipher.advance(s);
  return {};
}

std::expected<void, std::string> open_frame_into(FrameCipher& cipher, ByteSpan frame, Bytes& plaintext) {
  if (cipher.exhausted_) return std::unexpected(std::string(kCounterExhausted));
  if (frame.size() < kFrameHeaderSize)
    return std::unexpected(std::string("frame too short to contain a sequence number"));
  // The sequence is compared before any decryption, so an out-of-order frame is refused without
  // crypto work and without advancing. The nonce below is built from this matching number.
  const std::uint64_t s = get_be64(frame.data());
  if (s != cipher.next_)
    return std::unexpected("frame out of sequence: expected " + std::to_string(cipher.next_) + ", got " +
                           std::to_string(s) + " \xE2\x80\x94 tearing down session");
  // The frame must also hold a whole tag: a 20-byte frame passes the header check but fails here.
  if (frame.size() < kFrameOverhead || frame.size() - kFrameOverhead > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(std::string(kOpenFailed));
  auto& ctx = cipher.contexts_->open;
  if (!ctx) {
    CipherCtxPtr fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_DecryptInit_ex(fresh.get(), EVP_aes_256_gcm(), nullptr, cipher.key_.data(), nullptr) != 1)
      return std::unexpected(std::string(kOpenFailed));
    ctx = std::move(fresh);
  }
  // n is the ciphertext length, which equals the plaintext length because GCM adds no padding.
  const std::size_t n = frame.size() - kFrameOverhead;
  const auto nonce = frame_nonce(cipher, s);
  plaintext.resize(n);
  // The tag is copied out because the control call takes a non-const pointer, while the frame is
  // read-only.
  std::array<std::uint8_t, kFrameTagSize> tag{};
  std::memcpy(tag.data(), frame.data() + kFrameHeaderSize + n, kFrameTagSize);
  int len = 0;
  int tail = 0;
  // Mirrors sealing: new IV, header as AAD, ciphertext, then the expected tag. The tag must be set
  // before the final step, which checks it.
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, frame.data(), kFrameHeaderSize) != 1 ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, frame.data() + kFrameHeaderSize,
                                  static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kFrameTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &tail) != 1) {
    // Nothing of an unauthenticated plaintext is handed on.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return std::unexpected(std::string(kOpenFailed));
  }
  // Advanced only here, so a tampered or failed frame leaves the expected sequence unchanged.
  cipher.advance(s);
  return {};
}

// These wrappers allocate a fresh buffer on each call; the _into forms let a caller keep one
// buffer across frames.
std::expected<Bytes, std::string> seal_frame(FrameCipher& cipher, ByteSpan plaintext) {
  Bytes frame;
  auto sealed = seal_frame_into(cipher, plaintext, frame);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return frame;
}

std::expected<Bytes, std::string> open_frame(FrameCipher& cipher, ByteSpan frame) {
  Bytes plaintext;
  auto opened = open_frame_into(cipher, frame, plaintext);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return plaintext;
}

// ---- P-256 -------------------------------------------------------------------------------------------------

EphemeralKey::EphemeralKey(EphemeralKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)), public_point_(std::move(other.public_point_)) {}
// Self-assignment is skipped because freeing our own key first would destroy the key about to be
// taken.
EphemeralKey& EphemeralKey::operator=(EphemeralKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    // The source is left null, so the key has a single owner.
    pkey_ = std::exchange(other.pkey_, nullptr);
    public_point_ = std::move(other.public_point_);
  }
  return *this;
}
EphemeralKey::~EphemeralKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::expected<EphemeralKey, std::string> generate_ephemeral_key() {
  // Writable because the variadic keygen call reads the curve name as char*.
  char curve[] = "P-256";
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!pkey) return std::unexpected(std::string("ephemeral key generation failed"));
  Bytes point(kP256PointSize);
  std::size_t len = 0;
  // The encoded public key must be 65 bytes starting with 0x04, the uncompressed form every point
  // check in this file requires.
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != kP256PointSize || point[0] != 0x04)
    return std::unexpected(std::string("ephemeral public key computation failed"));
  EphemeralKey key;
  // Ownership passes to EphemeralKey only after every check; earlier returns let PkeyPtr free the
  // key.
  key.pkey_ = pkey.release();
  key.public_point_ = std::move(point);
  return key;
}

namespace {

// A public key object from an uncompressed point; null when the bytes are not one on the curve.
PkeyPtr p256_public_key(ByteSpan point) {
  // Only the 65-byte uncompressed form gets through, so compressed or hybrid encodings never reach
  // the decoder.
  if (point.size() != kP256PointSize || point[0] != 0x04) return nullptr;
  using FromDataCtx = PkeyCtxPtr;
  FromDataCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // prime256v1 is OpenSSL's name for P-256; the array is writable for the same char* reason as the
  // curve name above.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  // raw is wrapped at once, so every later return frees it.
  PkeyPtr key(raw);
  // Decoding already refuses points off the curve; the full public check also refuses the point at infinity and
  // points outside the group's order.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

// Builds and discards a full key object, so it applies exactly the checks ecdh_agree applies to a
// peer point.
bool is_uncompressed_p256_point(ByteSpan point) { return p256_public_key(point) != nullptr; }

std::expected<std::array<std::uint8_t, 32>, std::string> ecdh_agree(const EphemeralKey& own, ByteSpan peer_point) {
  PkeyPtr peer = p256_public_key(peer_point);
  // own.pkey_ is null in a moved-from key, which is refused here.
  if (!peer || !own.pkey_) return std::unexpected(std::string(kEcdhFailed));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(own.pkey_), nullptr));
  std::array<std::uint8_t, 32> secret{};
  std::size_t len = secret.size();
  // The peer is validated again when set (the final 1), and the secret must be exactly 32 bytes,
  // the P-256 x-coordinate.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
    return std::unexpected(std::string(kEcdhFailed));
  return secret;
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes takes an int count, hence the limit.
  if (count > static_cast<std::size_t>(INT32_MAX) || RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    return std::unexpected(std::string("nonce generation failed"));
  return out;
}

std::expected<std::array<std::uint8_t, 32>, std::string> p256_integer_to_fixed(ByteSpan integer) {
  // DER puts a zero byte before an integer whose top bit is set, making a 32-byte value 33 bytes
  // long; only that one zero is stripped. A 31-byte input lands in out[1..31] with out[0] zero,
  // while a 33-byte input not starting with zero fails.
  if (integer.size() == 33 && integer[0] == 0) integer = integer.subspan(1);
  if (integer.size() > 32) return std::unexpected(std::string("integer component too long for P-256"));
  std::array<std::uint8_t, 32> out{};
  std::copy(integer.begin(), integer.end(), out.begin() + (32 - integer.size()));
  return out;
}

std::expected<std::array<std::uint8_t, 64>, std::string> der_signature_to_fixed(ByteSpan der) {
  const std::size_t size = der.size();
  // Expects 30 L 02 rlen r 02 slen s with single-byte lengths. The sequence length der[1] is not
  // read; every bound is checked against the actual size. Eight bytes is the shortest such
  // encoding, with one byte each for r and s.
  if (size < 8 || der[0] != 0x30) return std::unexpected(std::string("not a DER SEQUENCE"));
  if (der[2] != 0x02) return std::unexpected(std::string("expected INTEGER (r)"));
  const std::size_t rlen = der[3];
  if (4 + rlen > size) return std::unexpected(std::string("truncated r"));
  // With rlen 33 and slen 32, r is der[4..36], the s tag der[37], its length der[38], and s
  // der[39..70], 71 bytes in all.
  if (4 + rlen >= size || der[4 + rlen] != 0x02) return std::unexpected(std::string("expected INTEGER (s)"));
  if (5 + rlen >= size) return std::unexpected(std::string("truncated s length"));
  const std::size_t slen = der[5 + rlen];
  if (6 + rlen + slen > size) return std::unexpected(std::string("truncated s"));
  auto r = p256_integer_to_fixed(der.subspan(4, rlen));
  if (!r) return std::unexpected(std::move(r.error()));
  auto s = p256_integer_to_fixed(der.subspan(6 + rlen, slen));
  if (!s) return std::unexpected(std::move(s.error()));
  std::array<std::uint8_t, 64> out{};
  std::copy(r->begin(), r->end(), out.begin());
  std::copy(s->begin(), s->end(), out.begin() + 32);
  return out;
}

bool verify_p256_fixed_signature(ByteSpan public_point, ByteSpan message, ByteSpan signature) {
  // Only the length is checked up front; each half is read as an unsigned 32-byte big-endian
  // number.
  if (signature.size() != 64) return false;
  PkeyPtr key = p256_public_key(public_point);
  if (!key) return false;
  // The verifier takes DER: rebuild the ECDSA-Sig-Value from the two fixed halves.
  using SigPtr = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so they are freed by hand only on this
  // failure path.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // i2d allocates the DER buffer, which is copied out and freed before any later return.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  const Bytes der_bytes(der, der + der_len);
  OPENSSL_free(der);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The verify step hashes the message with SHA-256 itself, so callers pass the raw message, not
  // its digest.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), der_bytes.data(), der_bytes.size(), message.data(), message.size()) == 1;
}

}  // namespace corvane::relay
