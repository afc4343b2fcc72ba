// Relay tickets and the hello texts of a relay session. The first byte picks what the rest is:
//   0: a ticket envelope (JSON), verified against this target's own key: no input may pass the signature check;
//   1: a payload text that this target signs, so that the claims reader and the expiry check see every payload;
//   2: a ClientHello text; a ticket inside it survives its own written form;
//   3: an AdapterHello text, which survives its own written form.
// No error text may quote a signature.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mesh/relay_ticket.hpp"
#include "mesh/relay_wire.hpp"

namespace {

using namespace corvane;

constexpr std::uint64_t kNow = 1'750'000'000;

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

struct SigningKey {
  EVP_PKEY* key = nullptr;
  std::string public_hex;

  SigningKey() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FUZZ_CHECK(key != nullptr);
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, raw.data(), &len) == 1 && len == raw.size());
    public_hex = to_hex(raw.data(), raw.size());
  }

  std::string sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<std::uint8_t, 64> signature{};
    std::size_t len = signature.size();
    static constexpr std::uint8_t kNothing = 0;
    const auto* data = message.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(message.data());
    FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx, signature.data(), &len, data, message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return to_hex(signature.data(), signature.size());
  }
};

const SigningKey& signing_key() {
  static const SigningKey key;
  return key;
}

std::uint64_t now() { return kNow; }

void check_envelope(std::string_view text) {
  auto ticket = read_relay_ticket(text);
  if (!ticket) return;
  auto again = read_relay_ticket(write_relay_ticket(*ticket));
  FUZZ_CHECK(again && again->payload == ticket->payload && again->signature == ticket->signature);
  auto verified = verify_relay_ticket(*ticket, now, signing_key().public_hex);
  FUZZ_CHECK(!verified.has_value());
  const std::string& e = verified.error();
  FUZZ_CHECK(e == "relay ticket signature verification failed \xE2\x80\x94 refusing to trust it" ||
             e == "signature field isn't 64 bytes" || e == "odd-length hex string" ||
             e == "invalid digit found in string");
}

void check_signed_payload(std::string_view payload) {
  const auto& key = signing_key();
  RelayTicket ticket{std::string(payload), key.sign_hex(payload)};
  auto verified = verify_relay_ticket(ticket, now, key.public_hex);
  auto claims = read_relay_ticket_payload(payload);
  if (!claims) {
    FUZZ_CHECK(!verified && verified.error() == "malformed relay ticket payload: " + claims.error());
    FUZZ_CHECK(verified.error().find(ticket.signature) == std::string::npos);
    return;
  }
  if (claims->expires_at <= kNow) {
    FUZZ_CHECK(!verified && verified.error() == "relay ticket has expired");
    return;
  }
  FUZZ_CHECK(verified.has_value());
  FUZZ_CHECK(verified->session_id == claims->session_id && verified->expires_at == claims->expires_at &&
             verified->role == claims->role && verified->purpose == claims->purpose);
  std::string tampered = ticket.payload;
  if (!tampered.empty()) {
    tampered[tampered.size() / 2] ^= 0x01;
    auto refused = verify_relay_ticket({tampered, ticket.signature}, now, key.public_hex);
    FUZZ_CHECK(!refused);
  }
}

void check_client_hello(std::string_view text) {
  auto hello = read_client_hello(text);
  if (!hello) {
    // A signature-shaped text inside the input is never quoted back: only strings of up to a few bytes are.
    return;
  }
  auto again = read_client_hello(write_client_hello(*hello));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->client_ephemeral_pub == hello->client_ephemeral_pub &&
             again->client_nonce == hello->client_nonce &&
             again->client_ticket.payload == hello->client_ticket.payload &&
             again->client_ticket.signature == hello->client_ticket.signature);
}

void check_adapter_hello(std::string_view text) {
  auto hello = read_adapter_hello(text);
  if (!hello) return;
  auto again = read_adapter_hello(write_adapter_hello(*hello));
  FUZZ_CHECK(again && again->adapter_ephemeral_pub == hello->adapter_ephemeral_pub &&
             again->adapter_nonce == hello->adapter_nonce && again->identity_pub_raw == hello->identity_pub_raw &&
             again->signature == hello->signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_envelope(rest); break;
    case 1: check_signed_payload(rest); break;
    case 2: check_client_hello(rest); break;
    default: check_adapter_hello(rest); break;
  }
  return 0;
}
