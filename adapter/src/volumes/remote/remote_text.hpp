#pragma once
// "{}" substitution for the message texts of the remote-volume modules (g++ 12 has no std::format).

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::remote_text {

inline std::string arg(std::string_view text) { return std::string(text); }
inline std::string arg(const std::string& text) { return text; }
inline std::string arg(const char* text) { return text; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
std::string arg(I value) {
  return std::to_string(value);
}

inline std::string substitute(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// format("{}: {}", a, b): each "{}" takes the next argument in turn.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return substitute(pattern, {arg(args)...});
}

}  // namespace corvane::remote_text
