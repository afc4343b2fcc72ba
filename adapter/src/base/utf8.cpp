#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::utf8 {

namespace {
// Length of the valid sequence at s[i], or 0 when it is not one (overlong forms, surrogates and values
// above U+10FFFF included).
size_t valid_sequence_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// How many bytes an invalid sequence at s[i] spans: the longest prefix of a valid form, at least one.
size_t invalid_span_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  size_t k = 1;
  while (k < want && i + k < s.size()) {
    std::uint8_t d = b(i + k);
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
    ++k;
  }
  return k;
}
}  // namespace

bool is_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Names and paths are mostly ASCII: eight bytes at a time until one has its high bit set.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    size_t n = valid_sequence_at(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_span_at(bytes, i);
    }
  }
  return out;
}

}  // namespace corvane::utf8
