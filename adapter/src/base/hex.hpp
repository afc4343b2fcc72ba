#pragma once
// Byte strings on the wire are lowercase hex, two digits a byte.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// Either letter case; "odd-length hex string" or "invalid digit found in string" on bad input.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace corvane::hex
