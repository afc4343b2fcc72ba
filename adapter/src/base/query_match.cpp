#include "base/query_match.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace corvane {

namespace {

struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

constexpr char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return ascii_lower(c);
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                             [](char32_t value, const LowerRange& r) { return value < r.first; });
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

// A capital sigma lowers to the final form when it ends a word: a cased letter before it and none after it,
// looking past case-ignorable characters (apostrophes, combining marks...) on both sides.
bool is_final_sigma(const std::u32string& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && in_ranges(kCaseIgnorable, text[before - 1])) --before;
  if (before == 0 || !in_ranges(kCased, text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && in_ranges(kCaseIgnorable, text[after])) ++after;
  return after == text.size() || !in_ranges(kCased, text[after]);
}

// Decodes text that is already valid UTF-8.
std::u32string decode_valid(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<std::uint8_t>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<std::uint8_t>(s[i]) >= 0x80) return false;
  return true;
}

// Bytes of the White_Space character that starts (or ends) `s`, 0 when there is none.
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  if (static_cast<std::uint8_t>(s.front()) < 0x80) return 0;
  for (std::string_view w : kMultiByteSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// A multi-byte space at the end is a whole sequence: its lead byte can't continue an earlier one.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  if (static_cast<std::uint8_t>(s.back()) < 0x80) return 0;
  for (std::string_view w : kMultiByteSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// An ASCII text seen in lower case without copying it: the common case of a search over many names.
struct AsciiLowerView {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  char32_t operator[](std::size_t i) const { return ascii_lower(static_cast<unsigned char>(text[i])); }
};

// Greedy matching with one remembered star: on a mismatch the last "*" takes one more character. Gives the same
// answers as the full table of prefixes while keeping no more than two positions.
template <class Name, class Pattern>
bool wildcard_match(const Name& name, const Pattern& pattern) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t n = 0, p = 0, star = kNone, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != kNone) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// A name containing the query also has its characters in order, so one in-order scan answers both tests.
template <class Name, class Query>
bool in_order_match(const Name& name, const Query& query) {
  std::size_t q = 0;
  for (std::size_t n = 0; n < name.size() && q < query.size(); ++n)
    if (name[n] == query[q]) ++q;
  return q == query.size();
}

template <class Name, class Query>
bool match_lowered(const Name& name, const Query& query, bool wildcard) {
  return wildcard ? wildcard_match(name, query) : in_order_match(name, query);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::u32string unicode_lower(std::string_view bytes) {
  std::u32string text = utf8::is_valid(bytes) ? decode_valid(bytes) : decode_valid(utf8::lossy(bytes));
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == kCapitalIWithDot) {
      out.push_back(U'i');
      out.push_back(kCombiningDotAbove);
    } else if (c == kCapitalSigma) {
      out.push_back(is_final_sigma(text, i) ? kFinalSigma : kSmallSigma);
    } else {
      out.push_back(lower_code_point(c));
    }
  }
  return out;
}

CompiledQuery::CompiledQuery(std::string_view query) {
  std::string_view trimmed = trim_white_space(query);
  match_all_ = trimmed.empty();
  wildcard_ = trimmed.find_first_of("*?") != std::string_view::npos;
  ascii_ = is_ascii(trimmed);
  if (ascii_)
    bytes_ = trimmed;
  else
    lower_ = unicode_lower(trimmed);
}

bool CompiledQuery::matches(std::string_view name) const {
  if (match_all_) return true;
  if (is_ascii(name)) {
    AsciiLowerView lowered_name{name};
    if (ascii_) return match_lowered(lowered_name, AsciiLowerView{bytes_}, wildcard_);
    return match_lowered(lowered_name, lower_, wildcard_);
  }
  std::u32string lowered_name = unicode_lower(name);
  if (ascii_) return match_lowered(lowered_name, AsciiLowerView{bytes_}, wildcard_);
  return match_lowered(lowered_name, lower_, wildcard_);
}

bool query_match(std::string_view name, std::string_view query) {
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return true;
  // The common case needs neither a copy nor a decoding.
  if (is_ascii(trimmed) && is_ascii(name)) {
    bool wildcard = trimmed.find_first_of("*?") != std::string_view::npos;
    return match_lowered(AsciiLowerView{name}, AsciiLowerView{trimmed}, wildcard);
  }
  return CompiledQuery(trimmed).matches(name);
}

}  // namespace corvane
