/*
 * Parses the browser terminal's resize frame, rejecting repeated keys, wraps notices on a line of
 * their own, and builds a single-quoted `cd` line after checking that a remote folder holds no
 * control bytes.
 */
#include "terminal/terminal_input.hpp"

#include "json/json_strict.hpp"

namespace corvane {

namespace {

// The only member of that key; none when absent or repeated.
const json::Node* sole_member(const json::Node& object, std::string_view key) {
  const json::Node* found = nullptr;
  for (const auto& member : object.members) {
    if (member.key != key) continue;
    // A second match returns null, so a repeated key rejects the whole frame instead of taking
    // either value.
    if (found) return nullptr;
    found = &member.value;
  }
  return found;
}

}  // namespace

std::optional<PtySize> parse_resize(std::string_view text) {
  auto node = json::parse_bounded(text);
  if (!node || node->kind != json::Kind::object) return std::nullopt;
  const auto* size = sole_member(*node, "resize");
  if (!size || size->kind != json::Kind::object) return std::nullopt;
  const auto* cols = sole_member(*size, "cols");
  const auto* rows = sole_member(*size, "rows");
  if (!cols || !rows) return std::nullopt;
  PtySize out;
  // A true result from either read rejects the frame, so `out` is never returned half-filled.
  if (json::read_into(*cols, out.cols) || json::read_into(*rows, out.rows)) return std::nullopt;
  return out;
}

std::string in_band_notice(std::string_view text) {
  std::string out = "\r\n[";
  out += text;
  out += "]\r\n";
  return out;
}

bool remote_folder_typable(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string remote_cd_line(std::string_view path) {
  std::string out = "cd '";
  for (char c : path) {
    // Each quote closes the quoting, adds an escaped quote and reopens, e.g. `it's` becomes
    // `'it'\''s'`.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'\n";
  return out;
}

}  // namespace corvane
