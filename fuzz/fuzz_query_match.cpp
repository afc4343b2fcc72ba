// Search name matching: the input is split at its first NUL into a name and a query (no NUL: the input is both).
// The fast paths (the ASCII shortcut, a compiled query) answer as the plain definition does: both sides trimmed
// of white space and lowered in full Unicode case, then either a wildcard pattern over the whole name ("*" any
// run, "?" one character) or the query's characters in order, checked here by a table of prefixes. A name
// without surrounding white space matches itself, and lowering never yields an invalid code point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "base/query_match.hpp"

namespace {

using namespace corvane;

// The full table costs name × pattern steps; beyond this the reference is skipped, the rest still checked.
constexpr std::size_t kMaxTable = 1 << 16;

bool wildcard_reference(const std::u32string& name, const std::u32string& pattern) {
  // row[j]: the name's prefix so far matches pattern[0, j).
  std::vector<char> row(pattern.size() + 1, 0), next(pattern.size() + 1, 0);
  row[0] = 1;
  for (std::size_t j = 1; j <= pattern.size(); ++j) row[j] = row[j - 1] && pattern[j - 1] == U'*';
  for (char32_t c : name) {
    next[0] = 0;
    for (std::size_t j = 1; j <= pattern.size(); ++j) {
      const char32_t p = pattern[j - 1];
      if (p == U'*')
        next[j] = next[j - 1] || row[j];
      else
        next[j] = row[j - 1] && (p == U'?' || p == c);
    }
    row.swap(next);
  }
  return row[pattern.size()];
}

bool in_order_reference(const std::u32string& name, const std::u32string& query) {
  std::size_t q = 0;
  for (char32_t c : name)
    if (q < query.size() && c == query[q]) ++q;
  return q == query.size();
}

bool reference_match(std::string_view name, std::string_view query) {
  const std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return true;
  const std::u32string lowered_name = unicode_lower(name);
  const std::u32string lowered_query = unicode_lower(trimmed);
  if (trimmed.find_first_of("*?") != std::string_view::npos)
    return wildcard_reference(lowered_name, lowered_query);
  return in_order_reference(lowered_name, lowered_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto nul = bytes.find('\0');
  const std::string_view name = nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
  const std::string_view query = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

  const bool answer = query_match(name, query);
  FUZZ_CHECK(CompiledQuery(query).matches(name) == answer);
  if ((name.size() + 1) * (query.size() + 1) <= kMaxTable) FUZZ_CHECK(reference_match(name, query) == answer);

  const std::string_view trimmed = trim_white_space(query);
  FUZZ_CHECK(trimmed.size() <= query.size());
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  if (trim_white_space(name) == name) FUZZ_CHECK(query_match(name, name));

  for (char32_t c : unicode_lower(name)) FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
  return 0;
}
