#pragma once
// The private half of the relay-ticket key that builds with the tests trust instead of the shipped one
// (adapter/CMakeLists.txt), and a signer for tickets under it or under any other Ed25519 seed.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

// SHA-256 of "corvane test relay-ticket key"; its public key is CORVANE_TEST_RELAY_TICKET_PUBKEY.
inline constexpr std::string_view kTestRelayTicketSeedHex =
    "93e55b122e6b7177327ff1dd9d48b89a3d25d08b3cb1ceda2a2bdef28286c501";
inline constexpr std::string_view kTestRelayTicketPubHex =
    "07346f3f65afb90200fb434f0ff2354ff0e4e7e37e500685f90f1e7b91a76478";

inline std::array<std::uint8_t, 32> seed_bytes(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

// Lowercase hex of the Ed25519 signature of `message` under the key of `seed_hex`.
inline std::string ed25519_sign_hex(std::string_view seed_hex, std::string_view message) {
  const auto seed = seed_bytes(seed_hex);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("ed25519 signing failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : sig) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Public key hex of a seed.
inline std::string ed25519_public_hex(std::string_view seed_hex) {
  const auto seed = seed_bytes(seed_hex);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) throw std::runtime_error("bad seed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : pub) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace corvane::testing
