/*
 * Tests the relay session cryptography. This covers building the handshake transcript, deriving
 * the two directional session keys, sealing and opening sequenced frames, ECDH agreement on P-256
 * ephemeral keys, and converting integers and DER signatures to fixed width. The central case
 * replays vectors from an independent client and requires byte-for-byte equal transcripts, keys
 * and frames. The remaining cases probe one rule each: strict sequence order, no counter movement
 * on failure, separation of directions, counter exhaustion, and input shapes. A frame cipher
 * carries its next sequence number as mutable state, so each case builds its own sealer and opener
 * from the same keys.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "base/hex.hpp"
#include "crypto/relay_crypto.hpp"

namespace corvane {
namespace relay_crypto_test {

using relay::Bytes;

// Decodes hex, recording a test failure on bad input and returning empty bytes so the test can
// carry on.
Bytes unhex(std::string_view text) {
  auto bytes = hex::decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : Bytes{};
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

boost::json::value vectors() {
  // CORVANE_RELAY_VECTORS names the vectors file, which is read whole and parsed as one JSON
  // document.
  std::ifstream in(CORVANE_RELAY_VECTORS);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return boost::json::parse(buffer.str());
}

// Copies the decoded hex into the fixed key arrays, client-to-adapter first.
relay::SessionKeys keys_from(std::string_view c2a, std::string_view a2c) {
  relay::SessionKeys keys;
  auto a = unhex(c2a), b = unhex(a2c);
  std::copy(a.begin(), a.end(), keys.c2a.begin());
  std::copy(b.begin(), b.end(), keys.a2c.begin());
  return keys;
}

// A fixed pair of distinct 32-byte keys, for cases that need any valid session keys.
relay::SessionKeys some_keys() {
  return keys_from("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                   "1f165574c90426eab7f9e0b08e478fbab5d31cd5695187a22647cb6846d9590f");
}

// The transcript, keys and frames of an independent WebCrypto client half (relay_vectors.mjs).
TEST(RelayCrypto, MatchesTheIndependentClientHalf) {
  const auto v = vectors().as_object();
  const Bytes client_pub = unhex(str(v.at("clientEphemeralPub")));
  const Bytes client_nonce = unhex(str(v.at("clientNonce")));
  const Bytes adapter_pub = unhex(str(v.at("adapterEphemeralPub")));
  const Bytes adapter_nonce = unhex(str(v.at("adapterNonce")));
  const Bytes shared = unhex(str(v.at("sharedSecret")));
  // Exactly two cases are expected, so a truncated vectors file fails here.
  ASSERT_EQ(v.at("cases").as_array().size(), 2u);
  for (const auto& item : v.at("cases").as_array()) {
    const auto& c = item.as_object();
    SCOPED_TRACE(str(c.at("sessionId")));
    const Bytes verifier = unhex(str(c.at("accountVerifier")));
    const Bytes transcript = relay::build_transcript(client_pub, client_nonce, adapter_pub, adapter_nonce,
                                                     str(c.at("sessionId")), str(c.at("fingerprint")), verifier);
    EXPECT_EQ(hex::encode(transcript), str(c.at("transcript")));
    // The transcript is a set of fixed-size parts around two variable ones, the session id and the
    // verifier. Its length must therefore be those constants plus the sizes of the two variable
    // parts.
    EXPECT_EQ(transcript.size(), 15 + 65 + 16 + 65 + 16 + str(c.at("sessionId")).size() + 71 + verifier.size());
    auto keys = relay::derive_session_keys(transcript, shared);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(hex::encode(keys->c2a), str(c.at("c2a")));
    EXPECT_EQ(hex::encode(keys->a2c), str(c.at("a2c")));

    for (const auto& f : c.at("frames").as_array()) {
      const auto& frame = f.as_object();
      const bool c2a = str(frame.at("direction")) == "c2a";
      // A sequence too large for a signed 64-bit JSON integer is stored in the vectors as a
      // decimal string.
      const std::uint64_t sequence = frame.at("sequence").is_string()
                                         ? std::stoull(str(frame.at("sequence")))
                                         : static_cast<std::uint64_t>(frame.at("sequence").as_int64());
      SCOPED_TRACE(str(frame.at("direction")) + " " + std::to_string(sequence));
      auto sealer = c2a ? relay::frame_cipher_c2a(*keys) : relay::frame_cipher_a2c(*keys);
      auto opener = c2a ? relay::frame_cipher_c2a(*keys) : relay::frame_cipher_a2c(*keys);
      // Sealer and opener are separate ciphers, both moved to the vector's sequence. This lets
      // each frame be checked alone, without sealing every earlier number first.
      sealer.set_next_sequence_for_test(sequence);
      opener.set_next_sequence_for_test(sequence);
      const Bytes plaintext = unhex(str(frame.at("plaintext")));
      auto sealed = relay::seal_frame(sealer, plaintext);
      ASSERT_TRUE(sealed) << sealed.error();
      // Sealing is deterministic for a given key and sequence, so the sealed bytes must equal the
      // client's frame exactly.
      EXPECT_EQ(hex::encode(*sealed), str(frame.at("frame")));
      auto opened = relay::open_frame(opener, unhex(str(frame.at("frame"))));
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(RelayCrypto, VerifierChangesTranscriptAndKeys) {
  const Bytes pub(65, 4), nonce(16, 1), secret(32, 7), verifier(32, 9);
  auto without = relay::build_transcript(pub, nonce, pub, nonce, "s", "sha256:x", {});
  auto with = relay::build_transcript(pub, nonce, pub, nonce, "s", "sha256:x", verifier);
  // The verifier is appended whole, adding its 32 bytes, and it changes both derived keys. The two
  // directions never share a key.
  EXPECT_EQ(with.size(), without.size() + 32);
  auto a = relay::derive_session_keys(without, secret);
  auto b = relay::derive_session_keys(with, secret);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->c2a, b->c2a);
  EXPECT_NE(a->a2c, b->a2c);
  EXPECT_NE(a->c2a, a->a2c);
}

TEST(RelayCrypto, SequenceIsStrictInBothDirections) {
  auto keys = some_keys();
  auto sealer = relay::frame_cipher_c2a(keys);
  auto opener = relay::frame_cipher_c2a(keys);
  auto first = relay::seal_frame(sealer, text_bytes("one"));
  auto second = relay::seal_frame(sealer, text_bytes("two"));
  ASSERT_TRUE(first && second);
  // A frame begins with its sequence number as eight big-endian bytes, starting from zero.
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 8), Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(second->begin(), second->begin() + 8), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));

  // A skipped frame fails and leaves the counter where it was.
  EXPECT_EQ(relay::open_frame(opener, *second).error(),
            "frame out of sequence: expected 0, got 1 \xE2\x80\x94 tearing down session");
  ASSERT_TRUE(relay::open_frame(opener, *first));
  // Replayed.
  EXPECT_EQ(relay::open_frame(opener, *first).error(),
            "frame out of sequence: expected 1, got 0 \xE2\x80\x94 tearing down session");
  // After the first frame the counter is 1, so the second frame now opens.
  auto opened = relay::open_frame(opener, *second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, text_bytes("two"));
}

TEST(RelayCrypto, EmptyPlaintextAndShortFrames) {
  auto keys = some_keys();
  auto sealer = relay::frame_cipher_a2c(keys);
  auto opener = relay::frame_cipher_a2c(keys);
  auto empty = relay::seal_frame(sealer, {});
  ASSERT_TRUE(empty);
  // Eight bytes of sequence plus a 16-byte tag and no ciphertext give 24 bytes.
  EXPECT_EQ(empty->size(), 24u);
  auto opened = relay::open_frame(opener, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto fresh = relay::frame_cipher_a2c(keys);
  // Fewer than eight bytes cannot hold the sequence number.
  for (std::size_t size : {0, 1, 7})
    EXPECT_EQ(relay::open_frame(fresh, Bytes(size, 0)).error(), "frame too short to contain a sequence number");
  // The right sequence but no room for a tag: the AEAD's message, not the length's.
  for (std::size_t size : {8, 15, 23}) EXPECT_EQ(relay::open_frame(fresh, Bytes(size, 0)).error(), relay::kOpenFailed);
  // None of these failures advanced the fresh cipher.
  EXPECT_EQ(fresh.next_sequence(), 0u);
}

TEST(RelayCrypto, AnyFlippedBitFailsAndLeavesTheCounter) {
  auto keys = some_keys();
  auto sealer = relay::frame_cipher_c2a(keys);
  auto frame = relay::seal_frame(sealer, text_bytes("payload of some length"));
  ASSERT_TRUE(frame);
  auto opener = relay::frame_cipher_c2a(keys);
  // The 46-byte frame (8 sequence, 22 ciphertext, 16 tag) gives 368 single-bit variants, and every
  // one must be refused. A flipped header bit breaks the sequence check, and any other flipped bit
  // breaks the tag.
  for (std::size_t byte = 0; byte < frame->size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = *frame;
      bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto opened = relay::open_frame(opener, bad);
      ASSERT_FALSE(opened) << byte << ":" << bit;
    }
  }
  // After all 368 failures the counter is still zero, so the untouched frame still opens.
  EXPECT_EQ(opener.next_sequence(), 0u);
  EXPECT_TRUE(relay::open_frame(opener, *frame));
}

TEST(RelayCrypto, DirectionsDoNotOpenEachOther) {
  auto keys = some_keys();
  auto a2c = relay::frame_cipher_a2c(keys);
  auto frame = relay::seal_frame(a2c, text_bytes("hello"));
  ASSERT_TRUE(frame);
  auto c2a = relay::frame_cipher_c2a(keys);
  // The c2a cipher refuses the a2c frame, since it holds a different key and a different nonce
  // prefix.
  EXPECT_EQ(relay::open_frame(c2a, *frame).error(), relay::kOpenFailed);
  // The same key with the other direction's prefix fails too: the nonce is part of what the tag covers.
  auto same_key = relay::new_frame_cipher(keys.a2c, {'c', '2', 'a', 0});
  ASSERT_TRUE(same_key);
  EXPECT_EQ(relay::open_frame(*same_key, *frame).error(), relay::kOpenFailed);
}

TEST(RelayCrypto, CounterEndsAfterTheLastNumber) {
  auto keys = some_keys();
  auto sealer = relay::frame_cipher_c2a(keys);
  auto opener = relay::frame_cipher_c2a(keys);
  // At the largest sequence number one more frame can be sealed. After it, the cipher reports
  // exhausted instead of wrapping to zero.
  sealer.set_next_sequence_for_test(UINT64_MAX);
  opener.set_next_sequence_for_test(UINT64_MAX);
  auto last = relay::seal_frame(sealer, text_bytes("last"));
  ASSERT_TRUE(last);
  EXPECT_EQ(Bytes(last->begin(), last->begin() + 8), Bytes(8, 0xff));
  EXPECT_TRUE(sealer.exhausted());
  EXPECT_EQ(relay::seal_frame(sealer, text_bytes("more")).error(), relay::kCounterExhausted);
  ASSERT_TRUE(relay::open_frame(opener, *last));
  // The opener likewise refuses anything after the last number, even a replay of that last frame.
  EXPECT_EQ(relay::open_frame(opener, *last).error(), relay::kCounterExhausted);
}

TEST(RelayCrypto, KeyAndNonceShapes) {
  for (std::size_t size : {0, 16, 31, 33})
    EXPECT_EQ(relay::new_frame_cipher(Bytes(size, 1), {'c', '2', 'a', 0}).error(), "invalid AES-256-GCM key");
  auto cipher = relay::frame_cipher_a2c(some_keys());
  const auto nonce = relay::frame_nonce(cipher, 0x0102030405060708ULL);
  // The nonce is twelve bytes: the cipher's four-byte direction prefix, followed by the sequence
  // in big-endian order.
  EXPECT_EQ(hex::encode(nonce), "613263000102030405060708");
}

TEST(RelayCrypto, AgreementBetweenTwoEphemeralKeys) {
  auto a = relay::generate_ephemeral_key();
  auto b = relay::generate_ephemeral_key();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->public_point().size(), 65u);
  // Public points are 65-byte uncompressed encodings that begin with 0x04.
  EXPECT_EQ(a->public_point()[0], 0x04);
  auto ab = relay::ecdh_agree(*a, b->public_point());
  auto ba = relay::ecdh_agree(*b, a->public_point());
  ASSERT_TRUE(ab && ba);
  // Both sides arrive at the same shared secret.
  EXPECT_EQ(*ab, *ba);
}

// Only a 65-byte uncompressed point on the curve is taken.
TEST(RelayCrypto, AgreementRefusesAnythingButAnUncompressedPoint) {
  auto own = relay::generate_ephemeral_key();
  auto other = relay::generate_ephemeral_key();
  ASSERT_TRUE(own && other);
  const Bytes good = other->public_point();
  Bytes compressed(good.begin(), good.begin() + 33);
  // The compressed form keeps x with prefix 2 or 3, chosen by the parity of y's last byte. The
  // hybrid form uses 6 or 7 the same way. Flipping y's low bit moves the point off the curve.
  compressed[0] = static_cast<std::uint8_t>(2 + (good[64] & 1));
  Bytes hybrid = good;
  hybrid[0] = static_cast<std::uint8_t>(6 + (good[64] & 1));
  Bytes off_curve = good;
  off_curve[64] ^= 1;
  Bytes infinity(1, 0);
  Bytes zeros(65, 0);
  zeros[0] = 4;
  // Each of these variants fails both agreement and the point check. Besides the three above, they
  // are a single zero byte, an all-zero x and y behind 0x04, a point one byte short, and empty
  // input.
  for (const Bytes& bad : {compressed, hybrid, off_curve, infinity, zeros, Bytes(good.begin(), good.end() - 1),
                           Bytes{}}) {
    EXPECT_EQ(relay::ecdh_agree(*own, bad).error(), "ECDH agreement failed") << hex::encode(bad);
    EXPECT_FALSE(relay::is_uncompressed_p256_point(bad));
  }
  EXPECT_TRUE(relay::is_uncompressed_p256_point(good));
}

TEST(RelayCrypto, IntegerToFixed) {
  struct Case {
    Bytes in;
    std::string out;  // hex, or the message
  };
  const std::string r32 = std::string(62, '1') + "ff";
  // Inputs of up to 32 bytes are left-padded to 32. A 33-byte input passes only when its extra
  // leading byte is zero, so 01 before 32 bytes fails, and so do two leading zeros. Empty input
  // gives 32 zero bytes.
  std::vector<Case> cases = {
      {unhex("00" + r32), r32},
      {unhex(r32), r32},
      {unhex("01"), std::string(62, '0') + "01"},
      {{}, std::string(64, '0')},
      {unhex("01" + r32), "integer component too long for P-256"},
      {unhex("0000" + r32), "integer component too long for P-256"},
  };
  for (const auto& c : cases) {
    auto fixed = relay::p256_integer_to_fixed(c.in);
    EXPECT_EQ(fixed ? hex::encode(*fixed) : fixed.error(), c.out) << hex::encode(c.in);
  }
}

TEST(RelayCrypto, DerSignatureToFixed) {
  const std::string r = "00" + std::string(62, 'a') + "bb";  // 33 bytes with a leading zero
  const std::string s = "0102";                             // short: left-padded
  const std::string good = "3026" "0221" + r + "0202" + s;
  struct Case {
    std::string der;
    std::string out;
  };
  // The minimal SEQUENCE of length 6 holds two one-byte INTEGERs of value 1. Each failure row
  // breaks one step: the input is too short overall at 7 bytes, the outer tag is wrong, the r tag
  // is not INTEGER, or the r length of 5 runs past the end. An r length of 4 swallows s entirely.
  // Further rows give s the tag 03, leave the s tag without its length after a 3-byte r, or give
  // an s length of 2 with only one byte left. The last row carries a 34-byte r.
  std::vector<Case> cases = {
      {good, std::string(62, 'a') + "bb" + std::string(60, '0') + "0102"},
      {"3006020101020101", std::string(62, '0') + "01" + std::string(62, '0') + "01"},
      {"30060201010201", "not a DER SEQUENCE"},  // 7 bytes
      {"3106020101020101", "not a DER SEQUENCE"},
      {"3006030101020101", "expected INTEGER (r)"},
      {"3006020501020101", "truncated r"},
      {"3006020401020101", "expected INTEGER (s)"},
      {"30060201010301010000", "expected INTEGER (s)"},
      {"3006020301020302", "truncated s length"},
      {"3006020101020201", "truncated s"},
      {"3028" "0222" + std::string(4, '0') + std::string(64, 'a') + "020101", "integer component too long for P-256"},
  };
  for (const auto& c : cases) {
    auto fixed = relay::der_signature_to_fixed(unhex(c.der));
    // A result is compared as hex and an error by its message, so one expected column serves both.
    EXPECT_EQ(fixed ? hex::encode(*fixed) : fixed.error(), c.out) << c.der;
  }
}

}  // namespace relay_crypto_test
}  // namespace corvane
