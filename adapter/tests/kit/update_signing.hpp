#pragma once
// The tests' own update-signing key and what a publisher does with it: the SHA-256 of an executable and the
// Ed25519 signature over its 32 raw bytes. A build with the tests trusts this key's public half in place of the
// publisher's (adapter/CMakeLists.txt); nothing that ships does.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::testing::update_signing {

// The private key's 32-byte seed, as text.
inline constexpr std::string_view kSeed = "corvane-tests-update-signing-key";
inline constexpr std::string_view kPublicKeyHex = "bde1985676f2aa693de6b1cabe567b1e92511b83a7bf020bd20a53cbfcea2c66";

inline std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

inline std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

// The signature of `message` with `seed` (the tests' key unless another is given), as hex.
inline std::string sign_hex(std::string_view message, std::string_view seed = kSeed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    std::abort();
  return to_hex(sig, len);
}

// The signature a publisher makes for an executable: over the 32 raw bytes of its SHA-256.
inline std::string sign_executable_hex(std::string_view bytes, std::string_view seed = kSeed) {
  auto d = sha256(bytes);
  return sign_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), seed);
}

inline std::string manifest_json(std::string_view version, std::string_view url, std::string_view sha256_hex_text,
                                 std::string_view signature_hex) {
  return std::string(R"({"version":")") + std::string(version) + R"(","downloadUrl":")" + std::string(url) +
         R"(","sha256":")" + std::string(sha256_hex_text) + R"(","signature":")" + std::string(signature_hex) + "\"}";
}

}  // namespace corvane::testing::update_signing
