/*
 * Converts bytes to lowercase hex and back: encode writes two digits per byte, high nibble first,
 * and decode reads the digits in pairs through nibble, which takes either letter case.
 */
#include "base/hex.hpp"

namespace corvane::hex {

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Returns -1 for any other character, so decode refuses the whole text rather than skip the pair.
static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd-length hex string"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid digit found in string"));
    // Example: "A7" gives 10 << 4 | 7 = 0xA7.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace corvane::hex
