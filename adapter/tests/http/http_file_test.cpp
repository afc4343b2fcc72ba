/*
 * Tests the pure functions behind serving a file. These are the media type from a path, the
 * header-value check, and file_decision, which turns a request's conditional and Range headers,
 * the file size and an optional modification time into a status, byte span and header texts. It
 * also covers HTTP date formatting and parsing, Content-Disposition building and peer address
 * text. Most tests are tables whose loop streams the input into each failure message. FileDecision
 * expectations are built by small helpers and compared field by field through expect_decision.
 */
#include <gtest/gtest.h>

#include "http/http_file.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace http_file_test {

// The fallback type the tests expect for any path whose last component has no recognised
// extension.
constexpr std::string_view kOctet = "application/octet-stream";

// ---- media types ----

TEST(HttpFileMediaType, Table) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // Only the last component's last extension counts, matched without regard to letter case.
  // "archive.tar.gz" gives gzip, a trailing slash is dropped first, and a name whose only dot is
  // its first character gets the fallback. ".config.json" still reads "json" because a later dot
  // exists. An extension carrying non-ASCII bytes matches nothing.
  const std::vector<Case> cases = {
      {"index.html", "text/html"},
      {"/srv/site/page.htm", "text/html"},
      {"a/b/STYLE.CSS", "text/css"},
      {"photo.JPeG", "image/jpeg"},
      {"Photo.JPG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"backup.tar", "application/x-tar"},
      {".config.json", "application/json"},
      {"notes.md", "text/markdown"},
      {"app.mjs", "text/javascript"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"movie.mkv", "video/x-matroska"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"main.cpp", "text/x-c"},
      {"ci.yml", "application/yaml"},
      {"bucket/key/Scan.PDF", "application/pdf"},
      {"dir/sub/a.txt/", "text/plain"},  // trailing slash: still the last component
      // no usable extension
      {".bashrc", kOctet},
      {"home/user/.bashrc", kOctet},
      {"Makefile", kOctet},
      {"release.v2/README", kOctet},  // a dot in a folder name is not the file's extension
      {"trailing.", kOctet},
      {".", kOctet},
      {"..", kOctet},
      {"", kOctet},
      {"/", kOctet},
      {"data.unknownext", kOctet},
      {"blob.bin2", kOctet},
      {"x.averyveryveryverylongextension", kOctet},
      {"x.html\xC3\xA9", kOctet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_for_path(c.path), c.want) << c.path;
  }
}

// Every listed extension must map to a real type with no parameter such as a charset, and the
// upper-cased path must give the very same type.
TEST(HttpFileMediaType, CommonExtensionsAreKnownAndBare) {
  const std::vector<std::string_view> extensions = {
      "html", "htm",  "css",  "js",   "mjs",  "json", "txt",  "md",   "csv", "xml",  "svg",   "png", "jpg", "jpeg",
      "gif",  "webp", "avif", "ico",  "bmp",  "tif",  "tiff", "pdf",  "zip", "gz",   "tar",   "7z",  "mp3", "wav",
      "ogg",  "flac", "m4a",  "mp4",  "m4v",  "webm", "mov",  "mkv",  "avi", "woff", "woff2", "ttf", "otf", "wasm",
      "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",  "ods",  "odp", "epub", "rtf",   "sh",  "py",  "c",
      "h",    "cpp",  "rs",   "go",   "java", "yaml", "yml",  "toml", "ics", "vcf"};
  for (auto ext : extensions) {
    std::string path = "dir/file." + std::string(ext);
    std::string_view type = media_type_for_path(path);
    EXPECT_NE(type, kOctet) << ext;
    EXPECT_EQ(type.find(';'), std::string_view::npos) << ext << " carries a parameter";
    // The same lookup whatever the letter case of the name.
    std::string upper = path;
    // Casting through unsigned char keeps toupper defined for bytes above 0x7F, whose char value
    // may be negative.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(media_type_for_path(upper), type) << upper;
  }
}

// ---- header values ----

TEST(HttpFileVisibleAscii, Table) {
  struct Case {
    std::string_view value;
    bool want;
  };
  // Tab and the printable range pass, as does the empty value. DEL, CR, LF, NUL, other control
  // bytes and any byte of 0x80 or more fail. The NUL case passes an explicit length of 9 because a
  // literal alone would end the view at the NUL.
  const std::vector<Case> cases = {
      {"bytes=0-99", true},
      {"", true},
      {"bytes=0-1, 5-6", true},
      {"a\tb", true},
      {"~!", true},
      {"bytes=0-\x7F", false},
      {"bytes=\r\n0-1", false},
      {std::string_view("bytes=\0-1", 9), false},
      {"bytes=\xC3\xA9", false},
      {"\x1F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_visible_ascii(c.value), c.want) << ::testing::PrintToString(std::string(c.value));
  }
}

// ---- file decisions (both branches of the route) ----

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Header dates have one-second resolution, so the modification time itself and the seconds on
// either side of it probe both edges of every date comparison.
constexpr std::string_view kAtMtime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// The table expects this 416 body for any list of two or more well-formed ranges, even when every
// range lies past the end. A list with a malformed member gets a 416 without it.
constexpr std::string_view kMultipart = "Cannot serve multipart range requests";

// One row shared by the decision tables: a label, the request headers, the file size and the full
// expected decision.
struct FileCase {
  const char* what;
  FileRequest request;  // method left empty: asked as GET and as HEAD
  std::uint64_t size;
  FileDecision want;
};

// A 200 that sends the whole file from offset 0, the shape expected whenever no range applies.
FileDecision whole_file(std::uint64_t size) {
  return {.status = 200, .start = 0, .length = size, .send_file_bytes = true};
}
// A 206 for one byte span; content_range is the exact header text, so its bounds are inclusive
// while length is a count.
FileDecision partial(std::uint64_t start, std::uint64_t length, std::string content_range) {
  return {.status = 206, .start = start, .length = length, .content_range = content_range, .send_file_bytes = true};
}
FileDecision refused(std::uint64_t size, std::string_view body = "") {
  return {.status = 416, .content_range = "bytes */" + std::to_string(size), .body = std::string(body)};
}
// Only a status such as 304 or 412; every other field keeps FileDecision's defaults, and
// expect_decision checks those too.
FileDecision bare(int status) {
  return {.status = status};
}

// Each field is compared separately, so a failure names the field and the case label.
void expect_decision(const FileDecision& got, const FileDecision& want, const std::string& what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.send_file_bytes, want.send_file_bytes) << what;
  EXPECT_EQ(got.start, want.start) << what;
  EXPECT_EQ(got.length, want.length) << what;
  EXPECT_EQ(got.content_range, want.content_range) << what;
  EXPECT_EQ(got.body, want.body) << what;
}

TEST(HttpFileDecision, GetAndHeadTable) {
  // The order the rows pin down: the precondition 412 is checked before 304, and both win over any
  // range. For GET and HEAD, a failed If-Range drops the range even when it is malformed. Worked
  // suffix: "bytes=-200" on 1000 bytes gives start 1000-200=800, length 200, text "bytes
  // 800-999/1000". An end past the file is clamped, so 10-20000 gives length 1000-10=990. Numbers
  // too long for 64 bits clamp as ends and suffixes but refuse as starts. Any file of size 0
  // refuses every bytes range.
  const std::vector<FileCase> cases = {
      {"plain request", {}, 1000, whole_file(1000)},
      {"empty file", {}, 0, whole_file(0)},
      // If-Unmodified-Since
      {"unmodified since the same second", {.if_unmodified_since = kAtMtime}, 1000, whole_file(1000)},
      {"unmodified since a later date", {.if_unmodified_since = kSecondAfter}, 1000, whole_file(1000)},
      {"modified after the date", {.if_unmodified_since = kSecondBefore}, 1000, bare(412)},
      {"unparsable If-Unmodified-Since is ignored", {.if_unmodified_since = "yesterday"}, 1000, whole_file(1000)},
      {"412 wins over a range", {.range = "bytes=0-1", .if_unmodified_since = kSecondBefore}, 1000, bare(412)},
      {"412 is checked before 304",
       {.if_modified_since = kAtMtime, .if_unmodified_since = kSecondBefore},
       1000,
       bare(412)},
      // If-Modified-Since
      {"not modified since the same second", {.if_modified_since = kAtMtime}, 1000, bare(304)},
      {"not modified since a later date", {.if_modified_since = kSecondAfter}, 1000, bare(304)},
      {"modified after the date", {.if_modified_since = kSecondBefore}, 1000, whole_file(1000)},
      {"unparsable If-Modified-Since is ignored", {.if_modified_since = "Sun, 06 Nov 1994"}, 1000, whole_file(1000)},
      {"If-None-Match turns If-Modified-Since off",
       {.if_modified_since = kAtMtime, .if_none_match = "\"abc\""},
       1000,
       whole_file(1000)},
      {"304 wins over a range", {.range = "bytes=0-1", .if_modified_since = kAtMtime}, 1000, bare(304)},
      {"304 for an empty file", {.if_modified_since = kAtMtime}, 0, bare(304)},
      // single ranges
      {"first bytes", {.range = "bytes=0-499"}, 1000, partial(0, 500, "bytes 0-499/1000")},
      {"open-ended", {.range = "bytes=500-"}, 1000, partial(500, 500, "bytes 500-999/1000")},
      {"suffix", {.range = "bytes=-200"}, 1000, partial(800, 200, "bytes 800-999/1000")},
      {"suffix longer than the file", {.range = "bytes=-5000"}, 1000, partial(0, 1000, "bytes 0-999/1000")},
      {"end clamped", {.range = "bytes=10-20000"}, 1000, partial(10, 990, "bytes 10-999/1000")},
      {"last byte", {.range = "bytes=999-"}, 1000, partial(999, 1, "bytes 999-999/1000")},
      {"single byte", {.range = "bytes=0-0"}, 1000, partial(0, 1, "bytes 0-0/1000")},
      {"unit in any case", {.range = "BYTES=0-1"}, 1000, partial(0, 2, "bytes 0-1/1000")},
      {"spaces around the parts", {.range = " bytes = 5 - 9 \t"}, 1000, partial(5, 5, "bytes 5-9/1000")},
      {"empty list members are skipped", {.range = "bytes=,0-1, ,"}, 1000, partial(0, 2, "bytes 0-1/1000")},
      {"end beyond 64 bits", {.range = "bytes=0-99999999999999999999999"}, 1000, partial(0, 1000, "bytes 0-999/1000")},
      {"suffix beyond 64 bits",
       {.range = "bytes=-99999999999999999999999"},
       1000,
       partial(0, 1000, "bytes 0-999/1000")},
      // ranges that cannot be served
      {"start at the size", {.range = "bytes=1000-"}, 1000, refused(1000)},
      {"start beyond the file", {.range = "bytes=2000-3000"}, 1000, refused(1000)},
      {"start beyond 64 bits", {.range = "bytes=99999999999999999999999-"}, 1000, refused(1000)},
      {"suffix of nothing", {.range = "bytes=-0"}, 1000, refused(1000)},
      {"end before start", {.range = "bytes=500-100"}, 1000, refused(1000)},
      {"not a range", {.range = "bytes=abc"}, 1000, refused(1000)},
      {"letters in a number", {.range = "bytes=1a-2"}, 1000, refused(1000)},
      {"two dashes", {.range = "bytes=1-2-3"}, 1000, refused(1000)},
      {"dash alone", {.range = "bytes=-"}, 1000, refused(1000)},
      {"no ranges", {.range = "bytes="}, 1000, refused(1000)},
      {"only commas", {.range = "bytes=, ,"}, 1000, refused(1000)},
      {"no unit", {.range = "0-1"}, 1000, refused(1000)},
      {"empty unit", {.range = "=0-1"}, 1000, refused(1000)},
      {"unit with a space inside", {.range = "by tes=0-1"}, 1000, refused(1000)},
      {"a malformed member spoils the list", {.range = "bytes=0-1,x"}, 1000, refused(1000)},
      {"two ranges", {.range = "bytes=0-1,5-6"}, 1000, refused(1000, kMultipart)},
      {"two ranges with a space", {.range = "bytes=0-1, 5-6"}, 1000, refused(1000, kMultipart)},
      {"three ranges, one a suffix", {.range = "bytes=0-1,5-6,-3"}, 1000, refused(1000, kMultipart)},
      {"two ranges beyond the file", {.range = "bytes=2000-,3000-"}, 1000, refused(1000, kMultipart)},
      {"range of an empty file", {.range = "bytes=0-"}, 0, refused(0)},
      {"suffix of an empty file", {.range = "bytes=-5"}, 0, refused(0)},
      {"zero-length range of an empty file", {.range = "bytes=0-0"}, 0, refused(0)},
      // other units are not ours to interpret
      {"other unit", {.range = "items=0-1"}, 1000, whole_file(1000)},
      {"other unit with garbage", {.range = "items=whatever"}, 1000, whole_file(1000)},
      // If-Range
      {"If-Range matching the date",
       {.range = "bytes=0-1", .if_range = kAtMtime},
       1000,
       partial(0, 2, "bytes 0-1/1000")},
      {"If-Range with an older date", {.range = "bytes=0-1", .if_range = kSecondBefore}, 1000, whole_file(1000)},
      {"If-Range with a newer date", {.range = "bytes=0-1", .if_range = kSecondAfter}, 1000, whole_file(1000)},
      {"If-Range with an entity tag", {.range = "bytes=0-1", .if_range = "\"abc\""}, 1000, whole_file(1000)},
      {"a failed If-Range skips even a bad range",
       {.range = "bytes=x", .if_range = kSecondBefore},
       1000,
       whole_file(1000)},
      {"a matching If-Range still checks the range", {.range = "bytes=x", .if_range = kAtMtime}, 1000, refused(1000)},
      {"If-Range without Range", {.if_range = kSecondBefore}, 1000, whole_file(1000)},
  };
  // The same expected decision holds for GET and HEAD, send_file_bytes included, so the method
  // name alone never changes the answer here.
  for (const auto& c : cases) {
    for (std::string_view method : {"GET", "HEAD"}) {
      // A copy per method, so the shared case row is never modified between the two runs.
      FileRequest request = c.request;
      request.method = method;
      expect_decision(file_decision(request, c.size, kMtime), c.want, std::string(method) + ": " + c.what);
    }
  }
}

// Only the exact names "GET" and "HEAD" enable Range and If-Modified-Since. POST ignores both and
// gets the whole file, while If-Unmodified-Since still yields 412 for PUT. Lower-case "get" counts
// as another method.
TEST(HttpFileDecision, OtherMethodsIgnoreRangeAndIfModifiedSince) {
  const std::vector<FileCase> cases = {
      {"range", {.method = "POST", .range = "bytes=0-1"}, 1000, whole_file(1000)},
      {"If-Modified-Since", {.method = "POST", .if_modified_since = kAtMtime}, 1000, whole_file(1000)},
      {"If-Unmodified-Since still applies", {.method = "PUT", .if_unmodified_since = kSecondBefore}, 1000, bare(412)},
      {"method names are case-sensitive", {.method = "get", .range = "bytes=0-1"}, 1000, whole_file(1000)},
  };
  for (const auto& c : cases) expect_decision(file_decision(c.request, c.size, kMtime), c.want, c.what);
}

TEST(HttpFileDecision, DatesBeforeTheEpoch) {
  // Modified 1969-12-31T23:59:59Z, asked with the same second.
  FileRequest request{.method = "GET", .if_modified_since = "Wed, 31 Dec 1969 23:59:59 GMT"};
  // The file's time of -1 equals the header's second, so it counts as not modified. A time of 0 is
  // one second later, so the full file is sent.
  EXPECT_EQ(file_decision(request, 10, -1).status, 304);
  EXPECT_EQ(file_decision(request, 10, 0).status, 200);
}

TEST(HttpFileDecision, EntityTagConditions) {
  // No ETags are sent: "*" stands for the existing file, and a list of tags never matches it.
  const std::vector<FileCase> cases = {
      {"If-Match *", {.method = "GET", .if_match = "*"}, 1000, whole_file(1000)},
      {"If-Match * with spaces", {.method = "GET", .if_match = " * "}, 1000, whole_file(1000)},
      {"If-Match with a tag", {.method = "GET", .if_match = "\"abc\""}, 1000, bare(412)},
      {"If-Match with a weak tag", {.method = "HEAD", .if_match = "W/\"abc\""}, 1000, bare(412)},
      {"If-Match with a list", {.method = "GET", .if_match = "\"a\", \"b\""}, 1000, bare(412)},
      {"If-Match wins over a range", {.method = "GET", .range = "bytes=0-1", .if_match = "\"a\""}, 1000, bare(412)},
      {"If-Match replaces If-Unmodified-Since",
       {.method = "GET", .if_unmodified_since = kSecondBefore, .if_match = "*"},
       1000,
       whole_file(1000)},
      {"If-None-Match *", {.method = "GET", .if_none_match = "*"}, 1000, bare(304)},
      {"If-None-Match * on HEAD", {.method = "HEAD", .if_none_match = "*"}, 1000, bare(304)},
      {"If-None-Match * on another method", {.method = "PUT", .if_none_match = "*"}, 1000, bare(412)},
      {"If-None-Match * wins over a range", {.method = "GET", .range = "bytes=0-1", .if_none_match = "*"}, 1000,
       bare(304)},
      {"If-None-Match * of an empty file", {.method = "GET", .if_none_match = "*"}, 0, bare(304)},
      {"If-None-Match with a tag sends the file", {.method = "GET", .if_none_match = "\"abc\""}, 1000,
       whole_file(1000)},
      {"If-None-Match with a tag, a range", {.method = "GET", .range = "bytes=1-2", .if_none_match = "\"abc\""}, 1000,
       partial(1, 2, "bytes 1-2/1000")},
      {"If-None-Match * and a stale If-Modified-Since",
       {.method = "GET", .if_modified_since = kSecondBefore, .if_none_match = "*"},
       1000,
       bare(304)},
      {"If-Match passes, If-None-Match * holds", {.method = "GET", .if_none_match = "*", .if_match = "*"}, 1000,
       bare(304)},
      {"If-Match fails before If-None-Match", {.method = "GET", .if_none_match = "*", .if_match = "\"x\""}, 1000,
       bare(412)},
  };
  // For GET and HEAD, If-None-Match "*" answers 304 before any range or stale If-Modified-Since.
  // For PUT it answers 412. A tag list in If-None-Match matches nothing and lets the request go
  // on, and If-Match is judged before If-None-Match.
  for (const auto& c : cases) expect_decision(file_decision(c.request, c.size, kMtime), c.want, c.what);
}

TEST(HttpFileDecision, WithoutAModificationTime) {
  // A volume that keeps no times (a git branch view): date conditions can't be judged and are left out, and an
  // If-Range can't be shown to match, so it asks for the whole file.
  const std::vector<FileCase> cases = {
      {"If-Modified-Since", {.method = "GET", .if_modified_since = kAtMtime}, 1000, whole_file(1000)},
      {"If-Unmodified-Since", {.method = "GET", .if_unmodified_since = kSecondBefore}, 1000, whole_file(1000)},
      {"If-Range with a date", {.method = "GET", .range = "bytes=0-1", .if_range = kAtMtime}, 1000, whole_file(1000)},
      {"a range", {.method = "GET", .range = "bytes=0-1"}, 1000, partial(0, 2, "bytes 0-1/1000")},
      {"If-None-Match *", {.method = "GET", .if_none_match = "*"}, 1000, bare(304)},
      {"If-Match with a tag", {.method = "GET", .if_match = "\"abc\""}, 1000, bare(412)},
  };
  // nullopt as the modification time. A plain range still gets its 206 and the tag conditions
  // still decide, while every date-based header is treated as absent or, for If-Range, as not
  // matching.
  for (const auto& c : cases) expect_decision(file_decision(c.request, c.size, std::nullopt), c.want, c.what);
}

TEST(HttpFileDecision, HugeFile) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A one-byte suffix of a file of 2^64-1 bytes starts at kMax-1. The expected Content-Range
  // spells both bounds and the size in full, so the offsets must be found without wrapping.
  expect_decision(file_decision({.method = "GET", .range = "bytes=-1"}, kMax, kMtime),
                  partial(kMax - 1, 1, "bytes " + std::to_string(kMax - 1) + "-" + std::to_string(kMax - 1) + "/" +
                                           std::to_string(kMax)),
                  "last byte");
  // The whole-file answer carries the largest size unchanged as its length.
  expect_decision(file_decision({.method = "GET"}, kMax, kMtime), whole_file(kMax), "whole");
}

// ---- dates ----

TEST(HttpFileDate, Format) {
  struct Case {
    std::int64_t secs;
    std::string_view want;
  };
  // Output is always the fixed "Day, DD Mon YYYY HH:MM:SS GMT" form. Times past the last second of
  // year 9999 clamp to it, as int64 max shows, and times before the start of year 0 clamp to that
  // start. Leap days such as 29 Feb 2000 and 2024 must come out right.
  const std::vector<Case> cases = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_date(c.secs), c.want) << c.secs;
}

TEST(HttpFileDate, RoundTrip) {
  // Each formatted second must parse back unchanged. 951868799 is the last second of 29 Feb 2000,
  // one day after the table's 951782400. -2208988801 is the second before 1900 begins, a non-leap
  // century year crossed backwards.
  for (std::int64_t secs :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{784111777}, std::int64_t{951868799}, std::int64_t{1700000000},
        std::int64_t{-62167219200}, std::int64_t{253402300799}, std::int64_t{-2208988801}}) {
    EXPECT_EQ(parse_http_date(http_date(secs)), secs) << http_date(secs);
  }
}

// The reference time for choosing the century of two-digit RFC 850 years in the parsing and
// mangling tests.
constexpr std::int64_t kNow = 1750000000;  // 2025-06-15

TEST(HttpFileDate, ParseForms) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Three forms parse, with exact spacing, case and "GMT". They are the IMF form, RFC 850 with a
  // full weekday and two-digit year, and asctime with a space-padded or zero-padded day. The
  // calendar is checked, so 31 Nov, 30 Feb and 29 Feb 1900 fail. Second 60 is accepted and rolls
  // over: 31 Dec 2008 23:59:60 gives 1230768000, the first second of 2009. Bytes after the date,
  // including a NUL, make it fail.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Wednesday, 16-Nov-94 08:49:37 GMT", 784975777},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day name is not checked against the date
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Wed, 31 Dec 2008 23:59:60 GMT", 1230768000},  // a leap second is the next day's first second
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // malformed
      {"", std::nullopt},
      {"Sun", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GM", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun,  6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 2000 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT,", std::nullopt},
      {"Funday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov\t 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  0 08:49:37 1994", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
      {"784111777", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
      {std::string_view("Sun\0 06 Nov 1994 08:49:37 GMT", 29), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.text, kNow), c.want) << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(HttpFileDate, Rfc850Century) {
  // Each expectation is written in the four-digit form and parsed the same way.
  const auto at = [](std::string_view imf) {
    auto secs = parse_http_date(imf, 0);
    EXPECT_TRUE(secs.has_value()) << imf;
    return secs.value_or(0);
  };
  struct Case {
    std::string_view now;
    std::string_view rfc850;
    std::string_view want;
  };
  // The two-digit year takes the century that places the date no more than 50 years after now. At
  // 15 Jun 2025 12:00:00, "75" with 12:00:00 is exactly 50 years ahead and gives 2075, and one
  // second later gives 1975. At 1 Jan 2060, "01-Jan-10 00:00:00" gives 2110 but 00:00:01 gives
  // 2010. At 29 Feb 2048, 28 Feb 98 gives 2098 while 1 Mar 98 gives 1998.
  const std::vector<Case> cases = {
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Sunday, 15-Jun-25 12:00:00 GMT", "Sun, 15 Jun 2025 12:00:00 GMT"},
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Saturday, 01-Jan-00 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
      // exactly 50 years ahead still counts as ahead; one second more goes back a century
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Saturday, 15-Jun-75 12:00:00 GMT", "Sat, 15 Jun 2075 12:00:00 GMT"},
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Sunday, 15-Jun-75 12:00:01 GMT", "Sun, 15 Jun 1975 12:00:01 GMT"},
      {"Sun, 15 Jun 2025 12:00:00 GMT", "Friday, 31-Dec-99 23:59:59 GMT", "Fri, 31 Dec 1999 23:59:59 GMT"},
      {"Fri, 31 Dec 1999 23:59:59 GMT", "Friday, 31-Dec-49 23:59:59 GMT", "Fri, 31 Dec 2049 23:59:59 GMT"},
      {"Fri, 31 Dec 1999 23:59:59 GMT", "Sunday, 01-Jan-50 00:00:00 GMT", "Sun, 01 Jan 1950 00:00:00 GMT"},
      {"Fri, 31 Dec 1999 23:59:59 GMT", "Friday, 31-Dec-99 23:59:59 GMT", "Fri, 31 Dec 1999 23:59:59 GMT"},
      {"Fri, 31 Dec 1999 23:59:59 GMT", "Saturday, 01-Jan-00 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"Thu, 01 Jan 2060 00:00:00 GMT", "Sunday, 15-Aug-10 00:00:00 GMT", "Sun, 15 Aug 2010 00:00:00 GMT"},
      {"Thu, 01 Jan 2060 00:00:00 GMT", "Wednesday, 01-Jan-10 00:00:00 GMT", "Wed, 01 Jan 2110 00:00:00 GMT"},
      {"Thu, 01 Jan 2060 00:00:00 GMT", "Friday, 01-Jan-10 00:00:01 GMT", "Fri, 01 Jan 2010 00:00:01 GMT"},
      {"Thu, 01 Jan 2060 00:00:00 GMT", "Thursday, 01-Jan-99 00:00:00 GMT", "Thu, 01 Jan 2099 00:00:00 GMT"},
      {"Sat, 29 Feb 2048 12:00:00 GMT", "Friday, 28-Feb-98 12:00:00 GMT", "Fri, 28 Feb 2098 12:00:00 GMT"},
      {"Sat, 29 Feb 2048 12:00:00 GMT", "Sunday, 01-Mar-98 12:00:00 GMT", "Sun, 01 Mar 1998 12:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.rfc850, at(c.now)), at(c.want)) << c.rfc850 << " at " << c.now;
  }
}

// Any bytes at all: every single-byte change and every cut of the three forms must parse or be refused without
// reading out of bounds (the sanitizers watch this test).
TEST(HttpFileDate, MangledInputsAreSafe) {
  const std::vector<std::string> seeds = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                          "Sun Nov  6 08:49:37 1994", "Wednesday, 31-Dec-99 23:59:60 GMT"};
  std::size_t parsed = 0;
  for (const auto& seed : seeds) {
    // Every proper prefix of a seed must be refused. The full length, cut equal to size, is parsed
    // but not checked.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      auto got = parse_http_date(std::string_view(seed).substr(0, cut), kNow);
      if (cut < seed.size()) {
        EXPECT_FALSE(got.has_value()) << seed.substr(0, cut);
      }
    }
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // All 256 values at every position, including the seed's own byte, which leaves the seed
      // intact and parsing.
      for (int b = 0; b < 256; ++b) {
        std::string mangled = seed;
        mangled[i] = static_cast<char>(b);
        auto got = parse_http_date(mangled, kNow);
        if (got) {
          ++parsed;
          // The floor is the first second of year 0 less a slack of 100 years of 366 days; the
          // ceiling is the last second of 9999, matching the Format table.
          EXPECT_GE(*got, -62167219200 - 100LL * 366 * 86400);
          EXPECT_LE(*got, 253402300799);
        }
      }
    }
  }
  // Each seed parses when the byte put back is its own, so a zero count would mean the loop
  // checked nothing.
  EXPECT_GT(parsed, 0u);
}

// ---- Content-Disposition ----

TEST(HttpFileContentDisposition, Table) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // The quoted filename keeps plain ASCII, spaces, parentheses and semicolons included. Each
  // non-ASCII code point, quote, backslash, percent, control byte and DEL becomes one '_'. A
  // replacement adds filename* in UTF-8 percent encoding, which keeps letters, digits and
  // "!#$&+-.^_`|~" but encodes space and ";='()*,/" and the like. An invalid byte such as 0xFF is
  // sent as U+FFFD, %EF%BF%BD. Percent itself becomes %25, so "a%20b" is never read back as a
  // space.
  const std::vector<Case> cases = {
      {"report.zip", R"(attachment; filename="report.zip")"},
      {"my report (1);v2.zip", R"(attachment; filename="my report (1);v2.zip")"},
      {"", R"(attachment; filename="")"},
      {"Übersicht.zip", R"(attachment; filename="_bersicht.zip"; filename*=UTF-8''%C3%9Cbersicht.zip)"},
      {"日本.zip", R"(attachment; filename="__.zip"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.zip)"},
      {"😀.zip", R"(attachment; filename="_.zip"; filename*=UTF-8''%F0%9F%98%80.zip)"},
      {R"(say "hi".zip)", R"(attachment; filename="say _hi_.zip"; filename*=UTF-8''say%20%22hi%22.zip)"},
      {R"(a\b.zip)", R"(attachment; filename="a_b.zip"; filename*=UTF-8''a%5Cb.zip)"},
      {"100%.zip", R"(attachment; filename="100_.zip"; filename*=UTF-8''100%25.zip)"},
      {"a%20b.zip", R"(attachment; filename="a_20b.zip"; filename*=UTF-8''a%2520b.zip)"},
      {"evil\r\nSet-Cookie: x.zip",
       R"(attachment; filename="evil__Set-Cookie: x.zip"; filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x.zip)"},
      {"tab\tdel\x7F.zip", R"(attachment; filename="tab_del_.zip"; filename*=UTF-8''tab%09del%7F.zip)"},
      {"a\xFF"
       "b.zip",
       R"(attachment; filename="a_b.zip"; filename*=UTF-8''a%EF%BF%BDb.zip)"},
      {"é!#$&+-.^_`|~.zip", R"(attachment; filename="_!#$&+-.^_`|~.zip"; filename*=UTF-8''%C3%A9!#$&+-.^_`|~.zip)"},
      {"é a;b=c'd(e)*,/.zip",
       R"(attachment; filename="_ a;b=c'd(e)*,/.zip"; filename*=UTF-8''%C3%A9%20a%3Bb%3Dc%27d%28e%29%2A%2C%2F.zip)"},
  };
  for (const auto& c : cases) {
    std::string got = content_disposition_attachment(c.name);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(std::string(c.name));
    // is_visible_ascii accepts a tab, so the second check is what rules out tabs, and with them CR
    // and LF, in the header value.
    EXPECT_TRUE(is_visible_ascii(got)) << got;
    EXPECT_EQ(got.find_first_of("\r\n\t"), std::string::npos) << got;
  }
}

// ---- peer ----

TEST(HttpFilePeerText, Table) {
  // With the third argument true, the address is wrapped in brackets before ":port". A zone suffix
  // or IPv4-mapped text is kept exactly as given, and port 0 and 65535 print as plain numbers.
  EXPECT_EQ(peer_text("1.2.3.4", 80, false), "1.2.3.4:80");
  EXPECT_EQ(peer_text("127.0.0.1", 65535, false), "127.0.0.1:65535");
  EXPECT_EQ(peer_text("::1", 80, true), "[::1]:80");
  EXPECT_EQ(peer_text("fe80::1%eth0", 0, true), "[fe80::1%eth0]:0");
  EXPECT_EQ(peer_text("::ffff:10.0.0.1", 443, true), "[::ffff:10.0.0.1]:443");
}

}  // namespace http_file_test
}  // namespace corvane
