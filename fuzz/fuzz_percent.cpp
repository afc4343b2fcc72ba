// Percent decoding: the view URLs' percent forms and the routes' query parameters. The input is split at its
// first NUL into a parameter name and a query (no NUL: the whole input is the query and the name is "name").
// A decoded text never grows, encoding then decoding gives the bytes back, a query parameter is always valid
// UTF-8, and a pair written in its encoded form is found again by its name whatever came before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "http/access.hpp"

namespace {

using namespace corvane;

// A pair separator or a "+" inside a key or value must be escaped; percent::encode escapes both.
bool has_free_percent(std::string_view s) {
  return s.find('%') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto nul = bytes.find('\0');
  const std::string_view name = nul == std::string_view::npos ? std::string_view("name") : bytes.substr(0, nul);
  const std::string_view query = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

  // The view URLs' form.
  const std::string decoded = percent::decode(query);
  FUZZ_CHECK(decoded.size() <= query.size());
  if (!has_free_percent(query)) FUZZ_CHECK(decoded == query);
  const std::string encoded = percent::encode(query);
  FUZZ_CHECK(encoded.size() >= query.size() && encoded.size() <= 3 * query.size());
  FUZZ_CHECK(percent::decode(encoded) == query);

  // The query parameters.
  auto value = query_param(query, name);
  if (value) FUZZ_CHECK(utf8::is_valid(*value));
  if (!name.empty()) {
    // Written after whatever the input held, the encoded pair is found unless an earlier pair has the same name.
    const std::string text_name = utf8::lossy(name);
    std::string written(query);
    written += '&';
    written += percent::encode(text_name);
    written += '=';
    written += percent::encode(query);
    auto found = query_param(written, text_name);
    FUZZ_CHECK(found.has_value());
    if (!query_param(query, text_name)) FUZZ_CHECK(*found == utf8::lossy(query));
  }
  return 0;
}
