#pragma once
// ASCII-only case folding for protocol texts (header names, tokens, extensions): locale-free, so a Turkish or any
// other locale never changes what matches.

#include <algorithm>
#include <string_view>

namespace corvane {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace corvane
