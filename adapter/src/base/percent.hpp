#pragma once
// The percent forms of view URLs ("git-ref://{branch}@{path}", "archive-ref://{archive}@{path}").

#include <string>
#include <string_view>

namespace corvane::percent {

// Every byte but an ASCII letter or digit as "%" and two upper-case hex digits ("/" -> "%2F", " " -> "%20").
std::string encode(std::string_view bytes);
// "%" and two hex digits (either case) stand for that byte; any other "%" stays as it is. The result is bytes,
// not necessarily UTF-8.
std::string decode(std::string_view text);

}  // namespace corvane::percent
