#pragma once
// The rule every path obeys before the system sees it: no NUL byte. System calls take C strings, so a NUL would
// end the path early and the call would act on the shorter path in front of it ("keep\0.bak" is "keep"). Paths
// are refused where they come in (params, queries, resolution) and once more where they become C strings.

#include <string_view>

#include "base/result.hpp"

namespace corvane {

inline constexpr const char* kNulInPath = "path contains a NUL byte";

inline bool has_nul_byte(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

inline IoError nul_in_path() {
  return IoError{ErrorKind::InvalidInput, kNulInPath};
}

}  // namespace corvane
