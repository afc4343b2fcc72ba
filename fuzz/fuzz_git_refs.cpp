// The git repository files the branch view reads itself: the first byte picks the reader (0: a ".git" file,
// 1: HEAD, 2: packed-refs) and the rest is the file's text. The readers only ever see valid UTF-8; other
// bytes are given to them too, since nothing in them may depend on it for safety. Whatever they report means the
// same once it reaches a C string (no NUL) and is never empty; a branch is a name git could have written (no line
// break), while a git directory may be any path.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "volumes/git/git_repo.hpp"

namespace {

using namespace corvane;

bool is_c_string(std::string_view s) {
  return !s.empty() && s.find('\0') == std::string_view::npos;
}

bool is_one_line_name(std::string_view s) {
  return is_c_string(s) && s.find_first_of("\n\r") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto target = parse_git_file(text);
      if (target) {
        FUZZ_CHECK(is_c_string(*target));
        FUZZ_CHECK(text.find(*target) != std::string_view::npos);
      }
      break;
    }
    case 1: {
      auto branch = parse_head(text);
      if (branch) {
        FUZZ_CHECK(is_one_line_name(*branch));
        FUZZ_CHECK(text.find("ref: refs/heads/" + *branch) != std::string_view::npos);
      }
      break;
    }
    default: {
      std::set<std::string> branches;
      parse_packed_refs(text, branches);
      std::size_t lines = 1;
      for (char c : text) lines += c == '\n';
      FUZZ_CHECK(branches.size() <= lines);
      for (const auto& branch : branches) {
        FUZZ_CHECK(is_one_line_name(branch));
        FUZZ_CHECK(text.find(" refs/heads/" + branch) != std::string_view::npos);
      }
      // Reading the same text again adds nothing new.
      std::set<std::string> again = branches;
      parse_packed_refs(text, again);
      FUZZ_CHECK(again == branches);
      break;
    }
  }
  return 0;
}
