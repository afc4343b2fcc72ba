#pragma once
// The rules every path obeys before the system sees it, and the one spelling it is then taken in.
//
// No NUL byte. System calls take C strings, so a NUL would end the path early and the call would act on the shorter
// path in front of it ("keep\0.bak" is "keep"). Paths are refused where they come in (params, queries, resolution)
// and once more where they become C strings.
//
// Absolute or a volume URL. A relative path would be resolved against the Adapter's working folder, which no
// client can see or mean: "docs" would list, and a delete of "x" remove, whatever lies there.
//
// No ".." component. Folding "a/b/.." to "a" by the text alone acts on "a" where the system would have gone to
// the parent of wherever the link "b" leads; leaving it to the system lets a spelling reach a parent of the place
// named (a delete of "dir/sub/.." empties "dir"). Neither is what a caller means, so such a path is refused.
//
// One spelling. What remains is normalised once, by the text, before its status is read: repeated "/" become one,
// "." components and trailing "/" are dropped. "lnk/." and "lnk/" would make the system follow the link "lnk" to
// the folder it points to; normalised, they name the link itself, as "lnk" does.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvane {

inline constexpr const char* kNulInPath = "path contains a NUL byte";
inline constexpr const char* kRelativePath = "path is relative: give an absolute path or a volume URL";
inline constexpr const char* kDotDotInPath = "path contains a \"..\" component";

inline bool has_nul_byte(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

inline IoError nul_in_path() {
  return IoError{ErrorKind::InvalidInput, kNulInPath};
}

// Whether the text begins with the scheme of a volume URL (remote volumes, git and archive views), byte for byte.
bool has_volume_scheme(std::string_view text);
// Whether one of the text's "/"-separated components is "..".
bool has_dot_dot_component(std::string_view text);

// Exact bytes. A name need not be UTF-8, but JSON text must be: written as text, "a\xFE" and "a\xFF" would both
// become "a\uFFFD" and name neither. A path that is not valid UTF-8 therefore goes out in its bytes-path form:
// "bytes-path://" followed by the path's bytes, every byte but ASCII letters, digits and "/-._~" written as "%" and
// two uppercase hex digits ("bytes-path:///home/u/caf%E9", "bytes-path://sftp%3A//u%40h%3A22/x/a%FF"). Only such
// paths take that form, so a valid UTF-8 path is written exactly as before, and no plain path can take it (a plain
// path begins with "/" or a volume scheme). Resolution decodes it back to the very bytes listed; inside, a "%" not
// followed by two hex digits, or a text that is again a bytes-path, is refused.
inline constexpr std::string_view kBytesPathScheme = "bytes-path://";
inline constexpr const char* kMalformedBytesPath = "malformed bytes-path: a \"%\" must be followed by two hex digits";

// The bytes-path form of `path` (whatever its bytes).
std::string bytes_path_text(std::string_view path);
// The path a bytes-path names; nothing when it is malformed or names a bytes-path again.
std::optional<std::string> decode_bytes_path(std::string_view text);
// How a path is written into JSON: itself when it is valid UTF-8, else its bytes-path form.
std::string path_for_text(std::string_view path);
// A client's path as the bytes it names: a bytes-path decoded, any other text as it is.
Result<std::string> plain_path_text(std::string text);

// The first rule a path a client or a stored record names breaks, as the sentence that refuses it: a NUL byte,
// then neither absolute ("/...") nor a volume URL, then a ".." component; a bytes-path is judged by the path it
// names (or refused as malformed). Nothing when it breaks none. Only the
// text is looked at; resolution applies the same rules to the part of a URL that names a local path.
std::optional<const char*> path_text_refusal(std::string_view text);
inline IoError path_refused(const char* sentence) {
  return IoError{ErrorKind::InvalidInput, sentence};
}

// The path with repeated "/" made one, "." components and trailing "/" dropped ("/" stays "/", "" stays ""). ".."
// components are kept as they are: the callers refuse them first.
std::string normalise_path_text(std::string_view path);

}  // namespace corvane
