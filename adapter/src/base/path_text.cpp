/*
 * Checks and converts path text. The refusal helpers look only at the text. bytes_path_text writes
 * the bytes-path form, and decode_bytes_path reads it back. path_for_text and plain_path_text
 * apply those two where paths go out and come in. normalise_path_text gives the single spelling
 * used once a path has passed refusal.
 */
#include "base/path_text.hpp"

#include "base/utf8.hpp"

namespace corvane {

bool has_volume_scheme(std::string_view text) {
  for (std::string_view scheme : {"sftp://", "webdav://", "smb://", "s3://", "git-ref://", "archive-ref://"})
    if (text.starts_with(scheme)) return true;
  return false;
}

bool has_dot_dot_component(std::string_view text) {
  // Each part runs from start to the next "/" or to the end. So "a/.." is caught on its last part,
  // while "a/..b" and "...", which only contain dots, are not.
  for (std::size_t start = 0;;) {
    auto slash = text.find('/', start);
    auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool stays_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string bytes_path_text(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kBytesPathScheme);
  // Reserves for the worst case, where every byte takes three characters.
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    if (stays_plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, in upper case: the byte 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> decode_bytes_path(std::string_view text) {
  if (!text.starts_with(kBytesPathScheme)) return std::nullopt;
  text.remove_prefix(kBytesPathScheme.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two characters after it. One in either of the last two places, as in "x%A",
    // makes the whole text malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // A text that decodes to another bytes-path is refused, so a nested form cannot carry a path
  // through two decodings.
  if (std::string_view(out).starts_with(kBytesPathScheme)) return std::nullopt;
  return out;
}

std::string path_for_text(std::string_view path) {
  if (utf8::is_valid(path)) return std::string(path);
  return bytes_path_text(path);
}

Result<std::string> plain_path_text(std::string text) {
  // Text without the scheme is returned unchanged, whatever it is; only a bytes-path is decoded
  // here.
  if (!std::string_view(text).starts_with(kBytesPathScheme)) return text;
  auto decoded = decode_bytes_path(text);
  if (!decoded) return std::unexpected(path_refused(kMalformedBytesPath));
  return std::move(*decoded);
}

std::optional<const char*> path_text_refusal(std::string_view text) {
  if (text.starts_with(kBytesPathScheme)) {
    auto decoded = decode_bytes_path(text);
    if (!decoded) return kMalformedBytesPath;
    // The decoded bytes are judged by the same rules as plain text: a NUL or ".." hidden behind
    // "%00" or "%2E%2E" is still refused.
    return path_text_refusal(*decoded);
  }
  if (has_nul_byte(text)) return kNulInPath;
  if (!text.starts_with('/') && !has_volume_scheme(text)) return kRelativePath;
  if (has_dot_dot_component(text)) return kDotDotInPath;
  return std::nullopt;
}

std::string normalise_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  if (path.starts_with('/')) out += '/';
  // The condition start <= size lets the loop visit the last part, even an empty one after a
  // trailing "/". Empty and "." parts are skipped. Example: "//a/./b/" gives "/a/b".
  for (std::size_t start = 0; start <= path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Writes a separator only between parts, never a second one after the leading "/".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace corvane
