/*
 * Tests the Ed25519 verifier and the capability tokens built on it. The decoders of hex and of the
 * signature field, the building of public keys, the reading of the payload/signature envelope from
 * JSON, and verify_capability_token are all covered. The tests show verify_capability_token
 * checks, in order, the key, the signature field, the signature over the exact payload bytes, the
 * claims, and finally the expiry against an injected clock. It reads that clock once, and only for
 * signed, well-formed claims. Keys are made in process through OpenSSL, and one test signs with
 * the openssl command line to show the formats agree. The last group checks the keys compiled into
 * the build and that default verification trusts only the built-in capability key.
 */
#include "rpc/capability.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_keys.hpp"
#include "base/hex.hpp"
#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace capability_test {

using Bytes = std::vector<std::uint8_t>;

// Copies the text's bytes unchanged, with no encoding step.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// On bad hex this records a test failure and returns no bytes, so the calling test can carry on to
// its own checks.
Bytes unhex(std::string_view text) {
  auto b = hex::decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

// Copies at most the signature array's size. A shorter input records a failure and leaves the
// remaining bytes zero.
Ed25519Signature signature_of(std::string_view hex_text) {
  auto b = unhex(hex_text);
  Ed25519Signature s{};
  EXPECT_EQ(b.size(), s.size());
  std::copy_n(b.begin(), std::min(b.size(), s.size()), s.begin());
  return s;
}

// The same as signature_of, for a 32-byte public key.
std::array<std::uint8_t, 32> key_of(std::string_view hex_text) {
  auto b = unhex(hex_text);
  std::array<std::uint8_t, 32> k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// A key pair made in this process; its public half exists only in the test that made it.
class TestKey {
 public:
  // Generates a fresh Ed25519 key pair. Any OpenSSL failure aborts the process rather than leaving
  // a test with no key.
  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) std::abort();
    key_.reset(raw);
  }

  // Reads the raw public half and aborts if OpenSSL reports any length other than 32.
  std::array<std::uint8_t, 32> public_key() const {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
  }
  std::string public_hex() const { return hex::encode(public_key()); }

  // Ed25519 is signed in one shot through EVP_DigestSign, with no digest named in the init call.
  Ed25519Signature sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Ed25519Signature out{};
    std::size_t len = out.size();
    // A static byte stands in as the data pointer for an empty message, so OpenSSL gets a non-null
    // pointer with length 0.
    static const unsigned char kNothing = 0;
    auto data = message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &len, data, message.size()) != 1 || len != out.size())
      std::abort();
    return out;
  }
  std::string sign_hex(std::string_view message) const { return hex::encode(sign(message)); }

 private:
  // Owns the generated key, which EVP_PKEY_free releases.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// All six permission flags set, in object form.
constexpr const char* kAllPermissions =
    R"({"index":true,"browse":true,"view":true,"stage":true,"executeMove":true,"executeDelete":true})";

// Builds object-form claims with keys in a fixed order. For example, claims(1, 2, p, 5010) gives
// {"teamId":1,"memberId":2,"permissions":p,"expiresAt":5010}.
std::string claims(std::int64_t team, std::int64_t member, std::string_view permissions, std::uint64_t expires) {
  return R"({"teamId":)" + std::to_string(team) + R"(,"memberId":)" + std::to_string(member) + R"(,"permissions":)" +
         std::string(permissions) + R"(,"expiresAt":)" + std::to_string(expires) + "}";
}

// A clock that always returns the given time.
std::function<std::uint64_t()> clock_at(std::uint64_t now) {
  return [now] { return now; };
}

// ---- Ed25519 primitive --------------------------------------------------------------------------------

// RFC 8032, section 7.1, tests 1 and 2: signatures made elsewhere that any correct verifier accepts.
constexpr const char* kRfcKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
    "24655141438e7a100b";
constexpr const char* kRfcKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr const char* kRfcSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
    "eeb00d291612bb0c00";

TEST(Ed25519Verify, PublishedVectorsHoldAndEveryAlterationFails) {
  // Toggles the lowest bit of one byte of a hex value and re-encodes it.
  auto flip = [](std::string_view hex_text, std::size_t byte) {
    auto b = unhex(hex_text);
    b[byte] ^= 0x01;
    return hex::encode(b);
  };
  struct Case {
    const char* what;
    std::string key;
    Bytes message;
    std::string signature;
    bool holds;
  };
  // Byte 0 lies in the first 32 bytes of the signature (R) and byte 40 in the last 32 (S), so each
  // half is altered once.
  const Case cases[] = {
      {"vector 1 (empty message)", kRfcKey1, {}, kRfcSig1, true},
      {"vector 2", kRfcKey2, {0x72}, kRfcSig2, true},
      {"vector 2, message changed", kRfcKey2, {0x73}, kRfcSig2, false},
      {"vector 2, message extended", kRfcKey2, {0x72, 0x00}, kRfcSig2, false},
      {"vector 2 signature over the empty message", kRfcKey2, {}, kRfcSig2, false},
      {"vector 2, R altered", kRfcKey2, {0x72}, flip(kRfcSig2, 0), false},
      {"vector 2, S altered", kRfcKey2, {0x72}, flip(kRfcSig2, 40), false},
      {"vector 2 under the key of vector 1", kRfcKey1, {0x72}, kRfcSig2, false},
      {"vector 2, key altered", flip(kRfcKey2, 3), {0x72}, kRfcSig2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ed25519_verify(key_of(c.key), c.message, signature_of(c.signature)), c.holds) << c.what;
}

TEST(Ed25519Verify, InProcessSignaturesHoldOnlyForTheirMessageAndKey) {
  TestKey signer, other;
  const std::string message = R"({"teamId":1})";
  auto signature = signer.sign(message);
  EXPECT_TRUE(ed25519_verify(signer.public_key(), bytes_of(message), signature));
  EXPECT_FALSE(ed25519_verify(other.public_key(), bytes_of(message), signature));
  EXPECT_FALSE(ed25519_verify(signer.public_key(), bytes_of(R"({"teamId":2})"), signature));
  // Only a space inside the JSON differs, yet the signature fails, because it covers bytes and not
  // the parsed value.
  EXPECT_FALSE(ed25519_verify(signer.public_key(), bytes_of(R"({"teamId": 1})"), signature));

  // A key object is reusable and keeps refusing what it refused.
  auto key = Ed25519PublicKey::from_bytes(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  auto copy = *key;
  EXPECT_TRUE(key->verify(bytes_of(message), signature));
  // A failed verification leaves the object usable: the next line's good signature still holds.
  EXPECT_FALSE(copy.verify(bytes_of(message + " "), signature));
  EXPECT_TRUE(copy.verify(bytes_of(message), signature));
}

// Little-endian y with the sign of x in the top bit.
std::string point_hex(std::uint8_t low_byte, bool x_negative) {
  Bytes b(32, 0);
  b[0] = low_byte;
  if (x_negative) b[31] |= 0x80;
  return hex::encode(b);
}

TEST(Ed25519PublicKey, RefusesWhatIsNotAKeyWithTheKeyTexts) {
  // y = p = 2^255 - 19: the same residue as y = 0, but not its canonical encoding.
  const std::string y_is_p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  struct Case {
    const char* what;
    std::string hex_text;
    std::optional<std::string> error;  // none: the key builds
  };
  // Decoding order shows in these texts. 63 valid digits fail as odd length before the length
  // check, while 64 characters with an x fail on the digit.
  const Case cases[] = {
      {"a real key", kRfcKey2, std::nullopt},
      {"upper-case hex", upper(kRfcKey2), std::nullopt},
      {"y = 1, x = 0 (the neutral point)", point_hex(1, false), std::nullopt},
      {"y = 3 has a point", point_hex(3, false), std::nullopt},
      {"y = 3 with the other x", point_hex(3, true), std::nullopt},
      {"y = 2 has no point", point_hex(2, false), "bad public key: point decompression failed"},
      {"y = 7 has no point", point_hex(7, true), "bad public key: point decompression failed"},
      {"x = 0 cannot be negative", point_hex(1, true), "bad public key: point decompression failed"},
      {"y not reduced", y_is_p, "bad public key: non-canonical point encoding"},
      {"31 bytes", std::string(62, 'a'), "bad public key length"},
      {"33 bytes", std::string(66, 'a'), "bad public key length"},
      {"no bytes", "", "bad public key length"},
      {"odd length", std::string(63, 'a'), "odd-length hex string"},
      {"not hex", "x" + std::string(63, 'a'), "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519PublicKey::from_hex(c.hex_text);
    if (c.error) {
      ASSERT_FALSE(key) << c.what;
      EXPECT_EQ(key.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(key) << c.what << ": " << key.error();
    }
  }
  // A key that cannot be built verifies nothing, whatever the signature.
  EXPECT_FALSE(ed25519_verify(key_of(point_hex(2, false)), Bytes{0x72}, signature_of(kRfcSig2)));
}

// ---- Hex and signature fields -------------------------------------------------------------------------

TEST(CapabilityHex, DecoderAcceptsEitherCaseAndNamesItsRefusals) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", Bytes{}, nullptr},
      {"00ff7a", Bytes{0x00, 0xff, 0x7a}, nullptr},
      {"00FF7A", Bytes{0x00, 0xff, 0x7a}, nullptr},
      {"aB", Bytes{0xab}, nullptr},
      {"abc", std::nullopt, "odd-length hex string"},
      {"a", std::nullopt, "odd-length hex string"},
      {"zz", std::nullopt, "invalid digit found in string"},
      {"0g", std::nullopt, "invalid digit found in string"},
      {"+1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"0x", std::nullopt, "invalid digit found in string"},
      // Length is judged before the characters.
      {"zzz", std::nullopt, "odd-length hex string"},
  };
  for (const auto& c : cases) {
    // The empty string decodes to no bytes without error.
    auto r = decode_hex(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(CapabilitySignatureField, LengthAndDigitsAreCheckedBeforeAnyCryptography) {
  const std::string good(kRfcSig2);
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: accepted
  };
  // 127 digits hit the odd-length check first. Even-length input with valid digits but the wrong
  // byte count fails the 64-byte check, and that includes the empty string.
  const Case cases[] = {
      {"128 lower-case digits", good, nullptr},
      {"128 upper-case digits", upper(good), nullptr},
      {"127 digits", good.substr(0, 127), "odd-length hex string"},
      {"126 digits", good.substr(0, 126), "signature field isn't 64 bytes"},
      {"130 digits", good + "00", "signature field isn't 64 bytes"},
      {"empty", "", "signature field isn't 64 bytes"},
      {"a non-digit pair", "g" + good.substr(1), "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = decode_signature(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, signature_of(good)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// ---- The envelope ---------------------------------------------------------------------------------------

json::Node tree(std::string_view text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text << ": " << n.error().text();
  return n ? *n : json::Node{};
}

TEST(CapabilityTokenRead, ReadsBothFormsAndRefusesNonEnvelopes) {
  struct Case {
    const char* text;
    const char* payload;  // null: refused with `error`
    const char* error;
  };
  // The envelope is either an object, in any key order and with extra keys such as kid ignored, or
  // a two-element array of payload then signature. The payload must be a JSON string, and a
  // repeated key is refused.
  const Case cases[] = {
      {R"({"payload":"p","signature":"ab"})", "p", nullptr},
      {R"({"signature":"ab","payload":"p","kid":7})", "p", nullptr},
      {R"(["p","ab"])", "p", nullptr},
      {R"({"payload":"p"})", nullptr, "missing field `signature`"},
      {R"({"signature":"ab"})", nullptr, "missing field `payload`"},
      {R"({"payload":{"teamId":1},"signature":"ab"})", nullptr, "invalid type: map, expected a string"},
      {R"(["p"])", nullptr, "invalid length 1, expected struct CapabilityToken with 2 elements"},
      {R"("p")", nullptr, "invalid type: string \"p\", expected struct CapabilityToken"},
      {R"({"payload":"p","payload":"q","signature":"ab"})", nullptr, "duplicate field `payload`"},
  };
  for (const auto& c : cases) {
    auto r = read_capability_token(tree(c.text));
    if (c.payload) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->payload, c.payload);
      EXPECT_EQ(r->signature, "ab");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(CapabilityTokenRead, SignatureCoversThePayloadTextNotItsJsonEscaping) {
  TestKey key;
  // Quotes, a backslash and non-ASCII text all change between the envelope's JSON and the signed bytes.
  const std::string payload = R"({"teamId":5,"memberId":6,"permissions":)" + std::string(kAllPermissions) +
                              R"(,"expiresAt":2000,"note":"Zoë \\ \u00e9"})";
  std::string envelope = R"({"payload":)";
  // write_string appends the JSON-quoted payload, escaping its quotes, to the envelope.
  json::write_string(payload, envelope);
  envelope += R"(,"signature":")" + key.sign_hex(payload) + R"("})";
  // Confirms the payload really was escaped inside the envelope, so the test cannot pass
  // trivially.
  ASSERT_NE(envelope.find(R"(\")"), std::string::npos);

  auto token = read_capability_token(tree(envelope));
  ASSERT_TRUE(token) << token.error();
  // The reader must undo the escaping, so the token's payload equals the text that was signed.
  EXPECT_EQ(token->payload, payload);
  // The clock at 1000 is before the expiry of 2000, so only the signature decides the result here.
  auto grant = verify_capability_token(*token, clock_at(1000), key.public_hex());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->team_id, 5);
}

// ---- Verification -------------------------------------------------------------------------------------

struct Flags {
  // The six permission flags, in the order the array form of the claims lists them.
  bool index, browse, view, stage, execute_move, execute_delete;
};

void expect_flags(const rpc::CapabilityPermissions& p, Flags f, const std::string& what) {
  EXPECT_EQ(p.index, f.index) << what;
  EXPECT_EQ(p.browse, f.browse) << what;
  EXPECT_EQ(p.view, f.view) << what;
  EXPECT_EQ(p.stage, f.stage) << what;
  EXPECT_EQ(p.execute_move, f.execute_move) << what;
  EXPECT_EQ(p.execute_delete, f.execute_delete) << what;
}

TEST(CapabilityTokenVerify, GrantCarriesExactlyTheSignedClaims) {
  TestKey key;
  constexpr std::uint64_t kNow = 1'700'000'000;
  const std::string alternating =
      R"({"index":true,"browse":false,"view":true,"stage":false,"executeMove":true,"executeDelete":false})";
  const std::string only_delete =
      R"({"executeDelete":true,"index":false,"browse":false,"view":false,"stage":false,"executeMove":false})";
  struct Case {
    const char* what;
    std::string payload;
    bool upper_case_signature;
    std::int64_t team;
    std::int64_t member;
    Flags flags;
  };
  // The array form is team, member, a six-flag array and then expiry; the extreme int64 values
  // read without loss. Surrounding whitespace is accepted, keys beyond the four named ones are
  // ignored, and an expiry of kNow + 1 is still valid.
  const Case cases[] = {
      {"object form", claims(42, 7, alternating, kNow + 1), false, 42, 7, {1, 0, 1, 0, 1, 0}},
      {"keys in another order",
       R"({"expiresAt":)" + std::to_string(kNow + 60) + R"(,"permissions":)" + only_delete +
           R"(,"memberId":9,"teamId":-3})",
       false,
       -3,
       9,
       {0, 0, 0, 0, 0, 1}},
      {"array form",
       "[-9223372036854775808,9223372036854775807,[false,true,false,true,false,true]," + std::to_string(kNow + 1) + "]",
       false,
       INT64_MIN,
       INT64_MAX,
       {0, 1, 0, 1, 0, 1}},
      {"white space around the claims",
       " \n\t" + claims(1, 2, kAllPermissions, kNow + 1) + "\r\n ",
       false,
       1,
       2,
       {1, 1, 1, 1, 1, 1}},
      {"keys beyond the four are ignored",
       R"({"teamId":1,"memberId":2,"iss":"web","permissions":)" + std::string(kAllPermissions) +
           R"(,"expiresAt":18446744073709551615,"extra":{"nested":[1,2]}})",
       false,
       1,
       2,
       {1, 1, 1, 1, 1, 1}},
      {"upper-case signature digits", claims(3, 4, alternating, kNow + 1), true, 3, 4, {1, 0, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    // Each row signs its own payload text, whitespace included.
    auto sig = key.sign_hex(c.payload);
    rpc::CapabilityToken token{c.payload, c.upper_case_signature ? upper(sig) : sig};
    auto grant = verify_capability_token(token, clock_at(kNow), key.public_hex());
    ASSERT_TRUE(grant) << c.what << ": " << grant.error();
    EXPECT_EQ(grant->team_id, c.team) << c.what;
    EXPECT_EQ(grant->member_id, c.member) << c.what;
    expect_flags(grant->permissions, c.flags, c.what);
  }
}

TEST(CapabilityTokenVerify, RefusalsComeInStepOrderWithTheirOwnTexts) {
  TestKey key, stranger;
  // The cases' comments number the steps: key, signature field, signature check, claims, expiry.
  // Each row carries faults from several steps, to show which step reports first.
  constexpr std::uint64_t kNow = 5000;
  const std::string good = claims(1, 2, kAllPermissions, kNow + 10);
  // Expires exactly at kNow, which counts as expired.
  const std::string expired = claims(1, 2, kAllPermissions, kNow);
  // Expires at 100, long before kNow, so its claims error proves claims are checked before expiry.
  const std::string no_stage =
      claims(1, 2, R"({"index":true,"browse":true,"view":true,"executeMove":true,"executeDelete":true})", 100);
  const std::string sig_good = key.sign_hex(good);
  const std::string sig_expired = key.sign_hex(expired);
  const std::string trailing = good + " x";
  // This is 12 characters long, and the missing-field error below reports column 12, where the
  // object ends.
  const std::string partial = R"({"teamId":1})";
  const std::string text_expiry =
      R"({"teamId":1,"memberId":2,"permissions":)" + std::string(kAllPermissions) + R"(,"expiresAt":"1"})";
  const std::string refused(kCapabilitySignatureRefused);

  struct Case {
    const char* what;
    std::string key_hex;
    std::string payload;
    std::string signature;
    std::string error;
  };
  // Rows with a bad key give junk payloads and signatures, since the key error must come first.
  // Any payload that does not match its signature gets the shared refusal, whatever else is wrong
  // with it. The trailing-characters column equals the payload's length, and the text-expiry
  // column points just past the "1" string, one before the closing brace.
  const Case cases[] = {
      // Step 1 beats every fault of the token.
      {"key odd-length", std::string(63, 'a'), "junk", "zz", "odd-length hex string"},
      {"key not hex", std::string(64, 'q'), "junk", "zz", "invalid digit found in string"},
      {"key too short", std::string(62, 'a'), "junk", "zz", "bad public key length"},
      {"key not a point", point_hex(2, false), "junk", "zz", "bad public key: point decompression failed"},
      // Step 2 beats a forged payload.
      {"signature of 127 digits", key.public_hex(), "junk", sig_good.substr(0, 127), "odd-length hex string"},
      {"signature of 126 digits", key.public_hex(), "junk", sig_good.substr(0, 126), "signature field isn't 64 bytes"},
      {"signature not hex", key.public_hex(), "junk", "zz" + sig_good.substr(2), "invalid digit found in string"},
      // Step 3 beats malformed and expired claims.
      {"one added space, same JSON", key.public_hex(), claims(1, 2, kAllPermissions, kNow + 10) + " ", sig_good,
       refused},
      {"one space inside, same JSON", key.public_hex(),
       R"({"teamId": 1,"memberId":2,"permissions":)" + std::string(kAllPermissions) + R"(,"expiresAt":5010})", sig_good,
       refused},
      {"claims changed", key.public_hex(), claims(1, 3, kAllPermissions, kNow + 10), sig_good, refused},
      {"signed by another key", key.public_hex(), good, stranger.sign_hex(good), refused},
      {"verified against another key", stranger.public_hex(), good, sig_good, refused},
      {"forged and expired", key.public_hex(), expired, sig_good, refused},
      {"forged and malformed", key.public_hex(), "[]", sig_good, refused},
      // Step 4 beats expiry (the missing `stage` payload has long expired).
      {"permissions without stage", key.public_hex(), no_stage, key.sign_hex(no_stage),
       "malformed capability payload: missing field `stage` at line 1 column 119"},
      {"empty claims", key.public_hex(), "", key.sign_hex(""),
       "malformed capability payload: EOF while parsing a value at line 1 column 0"},
      {"something after the claims", key.public_hex(), trailing, key.sign_hex(trailing),
       "malformed capability payload: trailing characters at line 1 column " + std::to_string(trailing.size())},
      {"claims missing keys", key.public_hex(), partial, key.sign_hex(partial),
       "malformed capability payload: missing field `memberId` at line 1 column 12"},
      {"expiry as text", key.public_hex(), text_expiry, key.sign_hex(text_expiry),
       "malformed capability payload: invalid type: string \"1\", expected u64 at line 1 column " +
           std::to_string(text_expiry.size() - 1)},
      // Step 5.
      {"expires this very second", key.public_hex(), expired, sig_expired, std::string(kCapabilityExpired)},
  };
  for (const auto& c : cases) {
    // Every row must be refused with its exact text.
    auto r = verify_capability_token(rpc::CapabilityToken{c.payload, c.signature}, clock_at(kNow), c.key_hex);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(CapabilityTokenVerify, ClockIsReadOnlyForSignedWellFormedClaims) {
  TestKey key;
  const std::string payload = claims(1, 2, kAllPermissions, 1000);
  struct Case {
    const char* what;
    std::string payload;
    std::string signature;
    std::uint64_t now;
    int clock_reads;
    bool granted;
  };
  // An expiry of 1000 is granted at 999 but refused at 1000 and after. Forged or malformed tokens
  // are refused without reading the clock at all.
  const Case cases[] = {
      {"one second before expiry", payload, key.sign_hex(payload), 999, 1, true},
      {"at expiry", payload, key.sign_hex(payload), 1000, 1, false},
      {"after expiry", payload, key.sign_hex(payload), 1001, 1, false},
      {"clock before 1970 reads 0, expiry 0", claims(1, 2, kAllPermissions, 0),
       key.sign_hex(claims(1, 2, kAllPermissions, 0)), 0, 1, false},
      {"forged", payload + " ", key.sign_hex(payload), 0, 0, false},
      {"malformed", "{}", key.sign_hex("{}"), 0, 0, false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    // Counts reads so the test can check the clock is consulted exactly as often as the table
    // says.
    auto clock = [&reads, now = c.now] {
      ++reads;
      return now;
    };
    auto r = verify_capability_token(rpc::CapabilityToken{c.payload, c.signature}, clock, key.public_hex());
    EXPECT_EQ(r.has_value(), c.granted) << c.what;
    EXPECT_EQ(reads, c.clock_reads) << c.what;
  }
}

// The same envelope carries relay tickets; a scope whose mode is spelled with a capital letter makes the
// claims unreadable even though the signature over them holds.
TEST(CapabilitySignedEnvelope, SignedClaimsWithAMisspelledScopeModeAreMalformed) {
  TestKey key;
  struct Case {
    const char* mode;
    std::optional<rpc::PathScopeMode> decoded;
  };
  const Case cases[] = {
      {"subtree", rpc::PathScopeMode::subtree},
      {"exact", rpc::PathScopeMode::exact},
      {"Subtree", std::nullopt},
      {"EXACT", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string payload =
        R"({"sessionId":"s","pathScope":{"path":"/home/a","mode":")" + std::string(c.mode) + R"("}})";
    // verify_signed_envelope checks only the signature and returns the caller's refusal text on
    // failure, so a bad scope mode still passes it.
    auto signed_ok = verify_signed_envelope(key.public_hex(), payload, key.sign_hex(payload), "refused");
    ASSERT_TRUE(signed_ok) << c.mode << ": " << signed_ok.error();
    const auto claims_tree = tree(payload);
    // PathScopeClaim::decode matches the mode's exact lower-case spelling only.
    auto scope = rpc::PathScopeClaim::decode(*claims_tree.find("pathScope"));
    if (c.decoded) {
      ASSERT_TRUE(scope) << c.mode << ": " << scope.error();
      EXPECT_EQ(scope->mode, *c.decoded);
      EXPECT_EQ(scope->path, "/home/a");
    } else {
      ASSERT_FALSE(scope) << c.mode;
      EXPECT_EQ(scope.error(), "unknown variant `" + std::string(c.mode) + "`, expected `exact` or `subtree`");
    }
  }
  // The refusal sentence is the caller's own.
  EXPECT_EQ(verify_signed_envelope(key.public_hex(), "a", key.sign_hex("b"), "relay ticket refused").error(),
            "relay ticket refused");
}

// ---- Interoperability with the OpenSSL command line ---------------------------------------------------

std::string run(const std::string& command) {
  // Runs a shell command and returns everything it wrote to standard output. It returns empty if
  // popen fails, and pclose runs when the pipe is released.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0, appending each chunk.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

// Single quotes make the temporary path one shell argument even if it contains spaces.
std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

TEST(CapabilityTokenVerify, TokenSignedByTheOpensslCommandLineVerifies) {
  testing::TempDir dir;
  const auto key_file = dir / "signer.pem";
  const auto payload_file = dir / "payload.json";
  // Standard error is merged into the captured output so it stays out of the test log; success is
  // judged by the key file existing.
  run("openssl genpkey -algorithm ed25519 -out " + quoted(key_file) + " 2>&1");
  ASSERT_TRUE(std::filesystem::exists(key_file)) << "openssl genpkey did not make a key";

  const std::string payload =
      R"({"teamId":77,"memberId":-1,"permissions":{"index":false,"browse":true,"view":true,"stage":false,)"
      R"("executeMove":false,"executeDelete":true},"expiresAt":4102444800})";
  std::ofstream(payload_file, std::ios::binary) << payload;

  // SubjectPublicKeyInfo DER of an Ed25519 key: a 12-byte header, then the 32 raw bytes.
  const std::string der = run("openssl pkey -in " + quoted(key_file) + " -pubout -outform DER");
  ASSERT_EQ(der.size(), 44u);
  const std::string public_hex = hex::encode(bytes_of(std::string_view(der).substr(12)));
  const std::string signature =
      run("openssl pkeyutl -sign -rawin -inkey " + quoted(key_file) + " -in " + quoted(payload_file));
  ASSERT_EQ(signature.size(), 64u);
  const std::string signature_hex = hex::encode(bytes_of(signature));

  auto grant =
      verify_capability_token(rpc::CapabilityToken{payload, signature_hex}, clock_at(1'700'000'000), public_hex);
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->team_id, 77);
  EXPECT_EQ(grant->member_id, -1);
  expect_flags(grant->permissions, {0, 1, 1, 0, 0, 1}, "command-line token");

  // A trailing newline changes the signed bytes. The signature fails before the clock at 0 could
  // matter.
  auto forged = verify_capability_token(rpc::CapabilityToken{payload + "\n", signature_hex}, clock_at(0), public_hex);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), kCapabilitySignatureRefused);
}

// ---- Built-in keys ------------------------------------------------------------------------------------

TEST(BuiltinKeys, CarryExactlyTheConfiguredValidDistinctKeys) {
  struct Case {
    const char* what;
    std::string_view hex_text;
    const builtin_keys::Ed25519Key& bytes;
    std::string_view configured;
  };
  // Each built-in key's text must equal the configured value, its bytes must hex-encode back to
  // that text, and it must build as a valid public key.
  const Case cases[] = {
      {"relay ticket", builtin_keys::kRelayTicketKeyHex, builtin_keys::kRelayTicketKey,
       CORVANE_CONFIGURED_RELAY_TICKET_PUBKEY},
      {"capability token", builtin_keys::kCapabilityTokenKeyHex, builtin_keys::kCapabilityTokenKey,
       CORVANE_CONFIGURED_CAPABILITY_PUBKEY},
      {"update manifest", builtin_keys::kUpdateManifestKeyHex, builtin_keys::kUpdateManifestKey,
       CORVANE_CONFIGURED_UPDATE_MANIFEST_PUBKEY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hex_text, c.configured) << c.what;
    EXPECT_EQ(hex::encode(c.bytes), c.hex_text) << c.what << ": bytes and text disagree";
    auto key = Ed25519PublicKey::from_hex(c.hex_text);
    EXPECT_TRUE(key) << c.what << ": " << key.error();
  }
  // The three keys must be pairwise distinct, so a signature under one role's key cannot pass for
  // another.
  EXPECT_NE(builtin_keys::kRelayTicketKey, builtin_keys::kCapabilityTokenKey);
  EXPECT_NE(builtin_keys::kRelayTicketKey, builtin_keys::kUpdateManifestKey);
  EXPECT_NE(builtin_keys::kCapabilityTokenKey, builtin_keys::kUpdateManifestKey);
}

TEST(BuiltinKeys, ProductionVerificationTrustsOnlyTheBuiltInCapabilityKey) {
  TestKey key;
  // The expiry is UINT64_MAX and the clock is at 0, so expiry never causes the refusals below.
  const std::string payload = claims(1, 2, kAllPermissions, UINT64_MAX);
  const rpc::CapabilityToken token{payload, key.sign_hex(payload)};
  ASSERT_TRUE(verify_capability_token(token, clock_at(0), key.public_hex()));

  // What remote.add calls: the built-in key and the real clock, neither of which a test key passes.
  auto refused = verify_capability_token(token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCapabilitySignatureRefused);
  // Supplying only a clock still leaves the built-in key in use, with the same refusal.
  refused = verify_capability_token(token, clock_at(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCapabilitySignatureRefused);
}

}  // namespace capability_test
}  // namespace corvane
