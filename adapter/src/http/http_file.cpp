/*
 * Works out how to answer a request for a file and formats the values that go with it. A file's
 * extension is lower-cased and binary-searched in a sorted media-type table. `file_decision` runs
 * the conditional headers and then a single byte `Range` over the file's size and modification
 * time, and returns a status, the byte span to send and any `Content-Range`. Dates are parsed in
 * the three HTTP formats into a `CivilTime` and converted to Unix seconds through `std::chrono`
 * calendar types, and the same path runs in reverse to format them. Separate helpers build an
 * attachment `Content-Disposition` and a peer's "address:port" text.
 */
#include "http/http_file.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>
#include <utility>

namespace corvane {

namespace {

// One table row; `extension` is the key the binary search compares byte by byte, so it must
// already be lower case.
struct MediaType {
  std::string_view extension;  // lower case, no dot
  std::string_view type;
};

// Extensions in byte order, so lookup is a binary search. Registered types where there is one; the common
// "x-" names (the ones browsers and mime.types files use) for source files and archives that have none.
constexpr auto kMediaTypes = std::to_array<MediaType>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"apng", "image/apng"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"cjs", "text/javascript"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cxx", "text/x-c"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"go", "text/x-go"},
    {"gpx", "application/gpx+xml"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hh", "text/x-c"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jxl", "image/jxl"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"log", "text/plain"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rb", "text/x-ruby"},
    {"rs", "text/x-rust"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcard", "text/vcard"},
    {"vcf", "text/vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
});

// Strict `<` between neighbours, so a duplicate extension fails as surely as a misplaced one;
// checked at compile time, so `lower_bound` below can rely on it.
constexpr bool sorted_and_unique(const auto& table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].extension < table[i].extension)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(kMediaTypes), "media types must be sorted by extension for the binary search");

constexpr std::string_view kOctetStream = "application/octet-stream";
// Also the size of the stack buffer the extension is lower-cased into; a longer extension never
// reaches the table and gets the octet-stream type.
constexpr std::size_t kLongestExtension = 16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

// Strips only spaces and tabs, from both ends; a value of nothing but blanks becomes empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// The HTTP token characters; an empty string is not a token, so an empty range unit is refused.
bool is_token(std::string_view s) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kTokenMarks.find(c) != kTokenMarks.npos;
  });
}

// Decimal digits of any length; more than 64 bits read as the largest value, which lies beyond every file.
std::optional<std::uint64_t> parse_u64_saturating(std::string_view s) {
  // Empty text, a sign or any non-digit gives nullopt rather than zero.
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // `value * 10 + digit` fits exactly when `value <= (kMax - digit) / 10`; past that the value
    // sticks at kMax, so twenty nines read as kMax and then fail every `>= size` test.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// ---- dates ----

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span four year digits can write.
constexpr std::int64_t kEarliestDate = -62167219200;
constexpr std::int64_t kLatestDate = 253402300799;

// Sunday first, matching `weekday::c_encoding()`, which `http_date` uses as the index.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Carries a parsed date unchecked; impossible days such as February 30 are caught only in
// `unix_from_civil`.
struct CivilTime {
  int year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  int seconds = 0;     // of the day, 0..86400 (a leap second counts as the next day's first)
};

// Clamps first so the year always has four digits, then floors the division. For -1 seconds, C++
// gives days 0 and rest -1, which is corrected to day -1 and rest 86399, 23:59:59 on the day
// before the epoch.
CivilTime civil_from_unix(std::int64_t secs) {
  secs = std::clamp(secs, kEarliestDate, kLatestDate);
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rest = secs % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<int>(rest)};
}

// `ok()` rejects days the month lacks, including February 29 of a non-leap year. Seconds of 86400,
// from a parsed 23:59:60, simply land on the next day's midnight.
std::optional<std::int64_t> unix_from_civil(const CivilTime& t) {
  std::chrono::year_month_day ymd{std::chrono::year{t.year}, std::chrono::month{t.month}, std::chrono::day{t.day}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return days * kSecondsPerDay + t.seconds;
}

// Exact, case-sensitive match, so "sun" is not a day name.
bool in_list(std::string_view name, const auto& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// `count` digits at `pos`, or nullopt.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  // Written as `count > size - pos` so that `pos + count` cannot wrap around.
  if (pos > s.size() || count > s.size() - pos) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// Case-sensitive, exactly three letters; the result is 1 for "Jan" through 12 for "Dec".
std::optional<unsigned> month_at(std::string_view s, std::size_t pos) {
  if (pos > s.size() || s.size() - pos < 3) return std::nullopt;
  auto it = std::find(kMonths.begin(), kMonths.end(), s.substr(pos, 3));
  if (it == kMonths.end()) return std::nullopt;
  return static_cast<unsigned>(it - kMonths.begin()) + 1;
}

// "HH:MM:SS" at `pos`, as seconds of the day; 60 seconds is a leap second.
std::optional<int> time_at(std::string_view s, std::size_t pos) {
  // The colons are checked before the digits. For example, "08:49:37" gives 8*3600 + 49*60 + 37 =
  // 31777.
  if (pos > s.size() || s.size() - pos < 8 || s[pos + 2] != ':' || s[pos + 5] != ':') return std::nullopt;
  auto h = digits_at(s, pos, 2), m = digits_at(s, pos + 3, 2), sec = digits_at(s, pos + 6, 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<CivilTime> parse_imf_fixdate(std::string_view s) {
  // Every separator sits at a fixed offset in exactly 29 characters. The weekday only has to be
  // some day name; it is not compared with the date.
  if (s.size() != 29 || !in_list(s.substr(0, 3), kShortDays) || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = digits_at(s, 5, 2);
  auto month = month_at(s, 8);
  auto year = digits_at(s, 12, 4);
  auto time = time_at(s, 17);
  if (!day || !month || !year || !time) return std::nullopt;
  return CivilTime{*year, *month, static_cast<unsigned>(*day), *time};
}

// "Sun Nov  6 08:49:37 1994"; the day may also be written with two digits.
std::optional<CivilTime> parse_asctime(std::string_view s) {
  if (s.size() != 24 || !in_list(s.substr(0, 3), kShortDays) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
      s[19] != ' ') {
    return std::nullopt;
  }
  auto month = month_at(s, 4);
  // A blank at offset 8 means a one-digit day at offset 9; otherwise offsets 8 and 9 hold two
  // digits. Either way the length stays 24.
  auto day = s[8] == ' ' ? digits_at(s, 9, 1) : digits_at(s, 8, 2);
  auto time = time_at(s, 11);
  auto year = digits_at(s, 20, 4);
  if (!day || !month || !year || !time) return std::nullopt;
  return CivilTime{*year, *month, static_cast<unsigned>(*day), *time};
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<CivilTime> parse_rfc850(std::string_view s, std::int64_t now_unix) {
  auto comma = s.find(',');
  // The full day name runs up to the first comma; the rest, from the comma on, must be exactly 24
  // characters.
  if (comma == s.npos || !in_list(s.substr(0, comma), kLongDays)) return std::nullopt;
  auto r = s.substr(comma);
  if (r.size() != 24 || r.substr(0, 2) != ", " || r[4] != '-' || r[8] != '-' || r[11] != ' ' ||
      r.substr(20) != " GMT") {
    return std::nullopt;
  }
  auto day = digits_at(r, 2, 2);
  auto month = month_at(r, 5);
  auto yy = digits_at(r, 9, 2);
  auto time = time_at(r, 12);
  if (!day || !month || !yy || !time) return std::nullopt;

  // The latest year with these two digits that is not more than 50 years ahead of now. "More than 50 years"
  // compares whole timestamps, so the same calendar instant 50 years on still counts as ahead, not past.
  CivilTime now = civil_from_unix(now_unix);  // clamped: its year is 0..9999
  // Starts in the century after now's and steps back 100 years until the date is no more than 50
  // years ahead. With now in 2030, "95" goes from 2195 to 2095, both beyond 2080, so it ends at
  // 1995; "75" stops at 2075.
  CivilTime t{now.year / 100 * 100 + 100 + *yy, *month, static_cast<unsigned>(*day), *time};
  auto key = [](const CivilTime& c, int year_shift) {
    return std::make_tuple(c.year + year_shift, c.month, c.day, c.seconds);
  };
  while (key(t, 0) > key(now, 50)) t.year -= 100;
  return t;
}

}  // namespace

// Trailing slashes are dropped, so the last path segment is the name. Only the text after its last
// dot counts: "a.tar.gz" is gzip, while ".profile" (dot first) and a name with no extension get
// the octet-stream type.
std::string_view media_type_for_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0: the whole path
  auto dot = name.rfind('.');
  if (dot == name.npos || dot == 0) return kOctetStream;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kLongestExtension) return kOctetStream;
  std::array<char, kLongestExtension> buffer{};
  // Folded into the fixed buffer, so lookup ignores case: "PNG" and "png" find the same row.
  std::transform(ext.begin(), ext.end(), buffer.begin(), ascii_lower);
  std::string_view lower(buffer.data(), ext.size());
  auto it = std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), lower,
                             [](const MediaType& entry, std::string_view key) { return entry.extension < key; });
  if (it == kMediaTypes.end() || it->extension != lower) return kOctetStream;
  return it->type;
}

// Accepts printable ASCII and tab only, so any other control byte or any byte of 0x80 and above
// fails; an empty value passes.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || b == '\t';
  });
}

// Each precondition is considered only when its stronger partner is absent. `If-Unmodified-Since`
// counts only without `If-Match`, and `If-Modified-Since` only without `If-None-Match` and only
// for GET or HEAD. Times compare in whole seconds, so an mtime equal to the given date counts as
// unmodified.
FileDecision file_decision(const FileRequest& request, std::uint64_t size, std::optional<std::int64_t> mtime) {
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // No ETags are sent, so of the entity-tag conditions only "*" (any current representation) can hold; the file
  // exists by the time this runs.
  const auto any_tag = [](std::string_view value) { return trim_ows(value) == "*"; };

  // Preconditions first, in the order HTTP evaluates them; a date that does not parse is ignored, and so is every
  // date condition on a file without a modification time.
  if (request.if_match) {
    if (!any_tag(*request.if_match)) return FileDecision{.status = 412};
  } else if (request.if_unmodified_since && mtime) {
    auto date = parse_http_date(*request.if_unmodified_since);
    if (date && *mtime > *date) return FileDecision{.status = 412};
  }
  if (request.if_none_match) {
    // A "*" means the file exists: GET and HEAD get 304, and any other method gets 412.
    if (any_tag(*request.if_none_match)) return FileDecision{.status = get_or_head ? 304 : 412};
  } else if (get_or_head && request.if_modified_since && mtime) {
    auto date = parse_http_date(*request.if_modified_since);
    if (date && *mtime <= *date) return FileDecision{.status = 304};
  }

  // The fallback answer: the whole file as 200. A `Range` on any method but GET or HEAD is
  // ignored.
  const FileDecision whole{.status = 200, .start = 0, .length = size, .send_file_bytes = true};
  if (!get_or_head || !request.range) return whole;
  // A stale validator asks for the whole new file instead of a piece of it.
  if (request.if_range) {
    // Only an exact match of the date with the mtime keeps the range. An entity tag here does not
    // parse as a date, so it yields the whole file.
    auto date = parse_http_date(*request.if_range);
    if (!date || !mtime || *date != *mtime) return whole;
  }

  const auto refuse = [size](std::string body) {
    return FileDecision{.status = 416, .content_range = "bytes */" + std::to_string(size), .body = std::move(body)};
  };
  const FileDecision unsatisfiable = refuse("");

  std::string_view header = *request.range;
  auto eq = header.find('=');
  if (eq == header.npos) return unsatisfiable;
  std::string_view unit = trim_ows(header.substr(0, eq));
  if (!is_token(unit)) return unsatisfiable;
  // A well-formed unit other than bytes means the range is ignored and the whole file sent, while
  // a malformed unit is refused.
  if (!ascii_iequals(unit, "bytes")) return whole;

  // Every member is checked before any is used, so a list with a malformed member is malformed as a whole.
  struct Spec {
    std::optional<std::uint64_t> first;  // absent for a suffix range
    std::optional<std::uint64_t> last;   // the suffix length for a suffix range
  };
  std::optional<Spec> single;
  std::size_t count = 0;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view member = trim_ows(rest.substr(0, comma));
    if (!member.empty()) {  // empty list members are allowed and mean nothing
      auto dash = member.find('-');
      if (dash == member.npos) return unsatisfiable;
      std::string_view first_text = trim_ows(member.substr(0, dash));
      std::string_view last_text = trim_ows(member.substr(dash + 1));
      Spec spec;
      // "-500" is a suffix (the last 500 bytes), "500-" runs to the end, "500-400" is refused, and
      // a member like "abc" fails parsing and refuses the whole header.
      if (first_text.empty()) {
        spec.last = parse_u64_saturating(last_text);
        if (!spec.last) return unsatisfiable;
      } else {
        spec.first = parse_u64_saturating(first_text);
        if (!spec.first) return unsatisfiable;
        if (!last_text.empty()) {
          spec.last = parse_u64_saturating(last_text);
          if (!spec.last || *spec.last < *spec.first) return unsatisfiable;
        }
      }
      // Only the first non-empty member is kept; `count` just detects a second one.
      if (++count == 1) single = spec;
    }
    if (comma == rest.npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count == 0) return unsatisfiable;
  // Several ranges would need a multipart body, which is not produced, so they are refused with an
  // explanation.
  if (count > 1) return refuse("Cannot serve multipart range requests");
  // No range can be satisfied in an empty file, even a suffix one.
  if (size == 0) return unsatisfiable;

  // With size 1000: "500-" gives 500..999 ("bytes 500-999/1000", length 500); "900-5000" has its
  // end clamped to 999; "1000-" is refused; "-200" starts at 800; "-5000" starts at 0, so the
  // whole file is sent as 206.
  std::uint64_t start = 0, end = size - 1;
  if (single->first) {
    if (*single->first >= size) return unsatisfiable;
    start = *single->first;
    if (single->last) end = std::min(*single->last, size - 1);
  } else {
    if (*single->last == 0) return unsatisfiable;
    start = size - std::min(*single->last, size);
  }
  return FileDecision{
      .status = 206,
      .start = start,
      .length = end - start + 1,
      .content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size),
      .send_file_bytes = true};
}

// Goes through `civil_from_unix`, so out-of-range times come out as the first or last
// four-digit-year second, and the output is always the 29-character IMF form.
std::string http_date(std::int64_t unix_secs) {
  CivilTime t = civil_from_unix(unix_secs);
  std::chrono::year_month_day ymd{std::chrono::year{t.year}, std::chrono::month{t.month}, std::chrono::day{t.day}};
  std::chrono::weekday weekday{std::chrono::sys_days{ymd}};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
                        kShortDays[weekday.c_encoding()].data(), t.day, kMonths[t.month - 1].data(), t.year,
                        t.seconds / 3600, t.seconds / 60 % 60, t.seconds % 60);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Tries the formats in the order fixdate, asctime, RFC 850. `now_unix` matters only for the
// two-digit years of the last one.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix) {
  std::optional<CivilTime> t = parse_imf_fixdate(text);
  if (!t) t = parse_asctime(text);
  if (!t) t = parse_rfc850(text, now_unix);
  if (!t) return std::nullopt;
  return unix_from_civil(*t);
}

// Uses the wall clock as the reference for two-digit years.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  return parse_http_date(text, static_cast<std::int64_t>(std::time(nullptr)));
}

// Printable ASCII without a quote, backslash or percent goes out as a bare quoted filename.
// Anything else gets an ASCII fallback plus a UTF-8 percent-encoded `filename*`.
std::string content_disposition_attachment(std::string_view name_utf8) {
  const auto plain = [](unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '%'; };
  if (std::all_of(name_utf8.begin(), name_utf8.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
    return "attachment; filename=\"" + std::string(name_utf8) + "\"";
  }

  // Any invalid bytes are first turned into valid UTF-8, so both forms below see well-formed
  // characters.
  const std::string name = utf8::lossy(name_utf8);
  std::string fallback;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b < 0xC0) continue;  // continuation byte: its character already has its "_"
    // A multi-byte character's lead byte is not plain, so it yields one "_" and its continuation
    // bytes add nothing: "é.txt" becomes "_.txt".
    fallback += plain(b) ? c : '_';
  }

  // attr-char: letters, digits and "!#$&+-.^_`|~"; everything else is "%" and two upper-case hex digits.
  constexpr std::string_view kAttrMarks = "!#$&+-.^_`|~";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Each byte is encoded on its own, so "é.txt" becomes "%C3%A9.txt". A space stays in the
  // fallback but becomes "%20" here.
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    bool attr_char = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                     (b < 0x80 && kAttrMarks.find(c) != kAttrMarks.npos);
    if (attr_char) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xF];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// An IPv6 address is bracketed so the port's colon cannot be read as part of it: "::1" with port
// 8080 gives "[::1]:8080".
std::string peer_text(std::string_view address, std::uint16_t port, bool is_v6) {
  std::string out;
  if (is_v6) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace corvane
