/*
 * Admission checks on the request's own headers and query: the Origin rule, the Fetch Metadata
 * rule for untokened requests, and lookup of one form-decoded query parameter.
 */
#include "http/access.hpp"

#include "base/utf8.hpp"

namespace corvane {

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins) {
  if (!origin) return true;
  // Any byte outside 0x20–0x7e other than tab admits the request before the list is consulted, so
  // an Origin holding byte 0x80 passes even with an empty list.
  for (char c : *origin) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7e) && u != '\t') return true;
  }
  for (const auto& allowed : allowed_origins)
    if (allowed == *origin) return true;
  return false;
}

bool cross_site_allowed(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin,
                        const std::vector<std::string>& allowed_origins) {
  if (!sec_fetch_site) return true;
  std::string_view site = *sec_fetch_site;
  while (!site.empty() && (site.front() == ' ' || site.front() == '\t')) site.remove_prefix(1);
  while (!site.empty() && (site.back() == ' ' || site.back() == '\t')) site.remove_suffix(1);
  constexpr std::string_view kCrossSite = "cross-site";
  // Only ASCII letters are folded; a length mismatch ends the compare at once, so "cross-sites" is
  // not cross-site.
  bool cross = site.size() == kCrossSite.size();
  for (std::size_t i = 0; cross && i < site.size(); ++i) {
    char c = site[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cross = c == kCrossSite[i];
  }
  if (!cross) return true;
  // A cross-site request with no Origin is refused outright; with one, only an exact entry admits
  // it.
  if (!origin) return false;
  for (const auto& allowed : allowed_origins)
    if (allowed == *origin) return true;
  return false;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Keys and values are compared and returned as utf8::lossy's output, not as the raw decoded
  // bytes.
  return utf8::lossy(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  // Using `<=` examines the last pair after the final '&'; start then passes size and the loop
  // ends. "a=1&b" yields pairs "a=1" and "b".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    start = amp + 1;
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    // The first matching key wins; a key with no '=' gives an empty string, not none.
    if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace corvane
