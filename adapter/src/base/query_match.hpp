#pragma once
// Name matching for searches: a wildcard pattern ("*" any run, "?" one character) against the whole name, or
// else the query's characters in order anywhere in the name. Both sides are compared in full Unicode lower case;
// names and queries are bytes, read as UTF-8 with each invalid sequence standing for U+FFFD.

#include <string>
#include <string_view>

namespace corvane {

// A query prepared once for matching against many names (a search runs it over every name it meets).
class CompiledQuery {
 public:
  explicit CompiledQuery(std::string_view query);
  bool matches(std::string_view name) const;

 private:
  bool match_all_ = false;
  bool wildcard_ = false;
  bool ascii_ = false;
  std::string bytes_;     // trimmed query, used as is when it is ASCII
  std::u32string lower_;  // lower-cased code points otherwise
};

bool query_match(std::string_view name, std::string_view query);

// Full lower case of a UTF-8 text (invalid sequences as U+FFFD), as code points.
std::u32string unicode_lower(std::string_view bytes);

// `text` without Unicode White_Space at either end; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane
