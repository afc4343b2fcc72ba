#pragma once
// The decisions behind `GET /file` that need no socket and no disk: media types, byte ranges, conditional
// requests, HTTP dates and header texts. The route only gathers the inputs and moves the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The registered media type for the extension of the path's last component (letter case ignored), else
// "application/octet-stream". The extension is what follows the last "." of the name; a name whose only "." is
// its first character (".bashrc") has none, so "archive.tar.gz" is gzip and ".bashrc" is octet-stream.
// Types carry no charset parameter: a file's bytes are whatever the file holds, and claiming UTF-8 for a
// Latin-1 text would make the browser show it wrong where leaving it out lets the browser sniff.
std::string_view media_type_for_path(std::string_view path);

// Whether a header value is printable ASCII: VCHAR plus space and tab, which separate list members. Control
// bytes, DEL or any byte above 0x7F make it count as absent.
bool is_visible_ascii(std::string_view value);

// The request facts a file answer depends on; header values as received (absent = not sent).
struct FileRequest {
  std::string_view method;  // "GET" or "HEAD" get the same decision; the route leaves the body out for HEAD
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_match;
};

struct FileDecision {
  int status = 200;
  std::uint64_t start = 0;   // first byte of the file to send
  std::uint64_t length = 0;  // bytes to send from `start`; the Content-Length when `send_file_bytes`
  std::optional<std::string> content_range;
  std::string body;              // the body when not sending file bytes
  bool send_file_bytes = false;  // the body is the file's bytes [start, start + length)
};

// How `GET /file` answers for a file of `size` bytes last modified at `mtime` (Unix seconds; none when the volume
// keeps no modification time), whichever volume holds it: one decision, so a local file and a file behind a
// provider can't answer the same request differently. In the order HTTP evaluates it:
// - If-Match: the file exists, so "*" holds; an entity-tag list never matches (no ETags are sent): 412.
// - Else If-Unmodified-Since with a valid date earlier than `mtime`: 412 (ignored without `mtime`).
// - If-None-Match: "*" matches the existing file, an entity-tag list never does: 304 for GET and HEAD, 412 for
//   other methods. When it is present If-Modified-Since is not looked at.
// - Else If-Modified-Since, for GET and HEAD, with a valid date not earlier than `mtime`: 304.
// - No Range, a method other than GET/HEAD, or a unit other than "bytes": 200 with the whole file.
// - If-Range that is not a date equal to `mtime` (an entity tag never matches, none are sent; without `mtime`
//   nothing matches): 200, whole file.
// - One satisfiable range: 206 with "bytes {start}-{end}/{size}" (end clamped to size - 1, suffix ranges
//   longer than the file take all of it).
// - More than one range: 416, "bytes */{size}", body "Cannot serve multipart range requests".
// - A range that cannot be parsed or satisfied ("bytes=-0", a start at or past the end, every range of a 0-byte
//   file): 416, "bytes */{size}", no body.
// Spaces and tabs are accepted around the unit, the list members and their numbers. Numbers too large for 64 bits
// are read as the largest value, which keeps their meaning (beyond any file).
FileDecision file_decision(const FileRequest& request, std::uint64_t size, std::optional<std::int64_t> mtime);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT". Times outside the years 0000 to 9999 are clamped to them, since
// the form has four year digits.
std::string http_date(std::int64_t unix_secs);

// The three forms HTTP accepts, case-sensitive and without surrounding spaces: IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"). The day name must be a real
// one but is not checked against the date. A two-digit year is the latest year with those digits that is not
// more than 50 years after `now_unix` (at 2025-06-15, "75" up to that day is 2075, later in 1975 it is 1975).
// A second of 60 (leap second) is read as the next second. Anything else is nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix);
std::optional<std::int64_t> parse_http_date(std::string_view text);  // against the current time

// `attachment; filename="{name}"` for a name of printable ASCII without '"', '\' or '%'. Any other name also
// gets `filename*=UTF-8''{percent-encoded}` (RFC 5987), and its quoted fallback has "_" for each non-ASCII
// character, control byte, '"', '\' and '%': user agents disagree on backslash escapes and some decode "%XX"
// in the plain parameter, so neither survives reliably. Invalid UTF-8 becomes U+FFFD in `filename*`.
std::string content_disposition_attachment(std::string_view name_utf8);

// "1.2.3.4:80", or "[::1]:80" for IPv6.
std::string peer_text(std::string_view address, std::uint16_t port, bool is_v6);

}  // namespace corvane
