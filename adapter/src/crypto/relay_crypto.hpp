#pragma once
// The cryptography both ends of a relay session compute identically: the handshake transcript, the two direction
// keys (HKDF-SHA256 over the ephemeral P-256 agreement, salted with the transcript) and `FrameCipher`, which seals
// and opens the frames of one direction with AES-256-GCM and strictly consecutive sequence numbers. Also the P-256
// pieces the answering side runs: ephemeral keys, the agreement, and the DER-to-fixed signature form.
//
// Every failure is a plain sentence; the callers add their own context. Nothing here logs, and no key material
// ever appears in a message.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::string_view kMeshLabel = "corvane-mesh-v1";
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;
inline constexpr std::size_t kP256PointSize = 65;  // 0x04, X, Y
inline constexpr std::size_t kHandshakeNonceSize = 16;

inline constexpr std::string_view kCounterExhausted =
    "frame sequence counter exhausted \xE2\x80\x94 this session must be torn down, never reused";
inline constexpr std::string_view kOpenFailed =
    "AEAD open failed \xE2\x80\x94 frame tampered, corrupted, or wrong key";

// The fields concatenated in order, with no separators or length prefixes. `account_verifier` is empty when none
// is set. Never fails.
Bytes build_transcript(ByteSpan client_ephemeral_pub, ByteSpan client_nonce, ByteSpan adapter_ephemeral_pub,
                       ByteSpan adapter_nonce, std::string_view session_id, std::string_view adapter_fingerprint,
                       ByteSpan account_verifier);

struct SessionKeys {
  std::array<std::uint8_t, 32> c2a{};
  std::array<std::uint8_t, 32> a2c{};
};

// HKDF-SHA256: extract with salt = transcript and the 32-byte shared x-coordinate, then expand with info
// "corvane-mesh-v1c2a" and "corvane-mesh-v1a2c".
std::expected<SessionKeys, std::string> derive_session_keys(ByteSpan transcript, ByteSpan shared_secret);

// One direction of one session. Owned by exactly one task; movable, not copyable. The OpenSSL context is keyed
// once and reused for every frame, so a frame costs one IV set-up and the AEAD itself.
class FrameCipher {
 public:
  FrameCipher(FrameCipher&&) noexcept;
  FrameCipher& operator=(FrameCipher&&) noexcept;
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;
  ~FrameCipher();

  std::uint64_t next_sequence() const { return next_; }
  bool exhausted() const { return exhausted_; }
  const std::array<std::uint8_t, 4>& prefix() const { return prefix_; }

  // For tests of the counter's end only: the sequence the next frame takes.
  void set_next_sequence_for_test(std::uint64_t next) { next_ = next; }

 private:
  friend std::expected<FrameCipher, std::string> new_frame_cipher(ByteSpan key, std::array<std::uint8_t, 4> prefix);
  friend std::expected<void, std::string> seal_frame_into(FrameCipher& cipher, ByteSpan plaintext, Bytes& frame);
  friend std::expected<void, std::string> open_frame_into(FrameCipher& cipher, ByteSpan frame, Bytes& plaintext);
  struct Contexts;

  FrameCipher() = default;
  void advance(std::uint64_t used);

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 4> prefix_{};
  std::uint64_t next_ = 0;
  bool exhausted_ = false;
  std::unique_ptr<Contexts> contexts_;
};

// Any key but 32 bytes: "invalid AES-256-GCM key".
std::expected<FrameCipher, std::string> new_frame_cipher(ByteSpan key, std::array<std::uint8_t, 4> prefix);
// Prefixes "c2a\0" and "a2c\0".
FrameCipher frame_cipher_c2a(const SessionKeys& keys);
FrameCipher frame_cipher_a2c(const SessionKeys& keys);

// The 12-byte nonce of frame `sequence`: the prefix, then the sequence big-endian.
std::array<std::uint8_t, 12> frame_nonce(const FrameCipher& cipher, std::uint64_t sequence);

// Header (sequence, big-endian), ciphertext, tag; advances the cipher only on success.
std::expected<Bytes, std::string> seal_frame(FrameCipher& cipher, ByteSpan plaintext);
// The plaintext; the frame's sequence must be exactly the next one. Advances only on success.
std::expected<Bytes, std::string> open_frame(FrameCipher& cipher, ByteSpan frame);
// As above, into a buffer the caller reuses (its old content is replaced).
std::expected<void, std::string> seal_frame_into(FrameCipher& cipher, ByteSpan plaintext, Bytes& frame);
std::expected<void, std::string> open_frame_into(FrameCipher& cipher, ByteSpan frame, Bytes& plaintext);

// ---- P-256 -------------------------------------------------------------------------------------------------

// An ephemeral key pair for one handshake.
class EphemeralKey {
 public:
  EphemeralKey(EphemeralKey&&) noexcept;
  EphemeralKey& operator=(EphemeralKey&&) noexcept;
  ~EphemeralKey();
  const Bytes& public_point() const { return public_point_; }

 private:
  friend std::expected<EphemeralKey, std::string> generate_ephemeral_key();
  friend std::expected<std::array<std::uint8_t, 32>, std::string> ecdh_agree(const EphemeralKey& own,
                                                                            ByteSpan peer_point);
  EphemeralKey() = default;
  void* pkey_ = nullptr;  // EVP_PKEY
  Bytes public_point_;
};

// "ephemeral key generation failed" / "ephemeral public key computation failed".
std::expected<EphemeralKey, std::string> generate_ephemeral_key();

// The 32-byte x-coordinate of the shared point. Only a 65-byte uncompressed point (0x04…) on the curve is taken;
// anything else, including a compressed or hybrid encoding, fails with "ECDH agreement failed".
std::expected<std::array<std::uint8_t, 32>, std::string> ecdh_agree(const EphemeralKey& own, ByteSpan peer_point);

// Whether `point` is a 65-byte uncompressed P-256 point that lies on the curve.
bool is_uncompressed_p256_point(ByteSpan point);

// `count` bytes from the system's random source; "nonce generation failed" when it has none.
std::expected<Bytes, std::string> random_bytes(std::size_t count);

// A DER INTEGER's content as 32 big-endian bytes: one leading zero of a 33-byte integer dropped, shorter ones
// left-padded; "integer component too long for P-256" otherwise.
std::expected<std::array<std::uint8_t, 32>, std::string> p256_integer_to_fixed(ByteSpan integer);
// An ECDSA-Sig-Value (SEQUENCE of INTEGER r, INTEGER s, short-form lengths) as r ‖ s.
std::expected<std::array<std::uint8_t, 64>, std::string> der_signature_to_fixed(ByteSpan der);

// Whether `signature` (r ‖ s, 64 bytes, each half big-endian) is a valid ECDSA P-256 SHA-256 signature of
// `message` under the uncompressed point `public_point`. A point off the curve, a signature of any other length or
// with r or s outside the group's range is simply not valid.
bool verify_p256_fixed_signature(ByteSpan public_point, ByteSpan message, ByteSpan signature);

}  // namespace corvane::relay
