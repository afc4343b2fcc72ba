#pragma once
// UTF-8 checks and repair for byte strings that must become text.

#include <string>
#include <string_view>

namespace corvane::utf8 {

bool is_valid(std::string_view bytes);
// Replaces each invalid sequence with U+FFFD, as a lossy conversion does.
std::string lossy(std::string_view bytes);

}  // namespace corvane::utf8
