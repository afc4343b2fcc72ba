#pragma once
// Strict reading of outside JSON: repeated keys, nesting deeper than the limit and anything but white
// space after the value are errors, not silently resolved.

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvane::json {

inline constexpr std::size_t kMaxDepth = 128;

struct ParseError {
  std::string message;
};

std::expected<boost::json::value, ParseError> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

// Compact text with object keys sorted, for objects that a method builds.
std::string serialize_sorted(const boost::json::value& v);

}  // namespace corvane::json
