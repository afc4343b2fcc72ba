// The header readers of the file route. The first byte picks the reader, the next eight are a little-endian
// number (a file size, a modification time or "now"), the rest is the header text:
//   0 and 1: the file route's decision, the text being up to six lines: Range, If-Range, If-Modified-Since,
//      If-Unmodified-Since, If-None-Match, If-Match (an empty line is a header not sent); the top bit of the
//      number's first byte makes the method POST; 0 asks for a file without a modification time;
//   2: HTTP dates against that "now" (brought within the years 0100 to 9949 for the checks), and the date writer
//      on the number;
//   3: media types, header visibility and Content-Disposition for the text as a file name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/http_file.hpp"

namespace {

using namespace corvane;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the span of four year digits.
constexpr std::int64_t kEarliestDate = -62167219200;
constexpr std::int64_t kLatestDate = 253402300799;

std::vector<std::optional<std::string_view>> lines_of(std::string_view text, std::size_t count) {
  std::vector<std::optional<std::string_view>> out(count);
  for (std::size_t i = 0; i < count && !text.empty(); ++i) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty()) out[i] = line;
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

void check_decision(std::string_view text, std::uint64_t number, bool with_mtime) {
  auto headers = lines_of(text, 6);
  FileRequest request{.method = (number & 0x80) ? "POST" : "GET",
                       .range = headers[0],
                       .if_range = headers[1],
                       .if_modified_since = headers[2],
                       .if_unmodified_since = headers[3],
                       .if_none_match = headers[4],
                       .if_match = headers[5]};
  // Sizes and times both come from the one number: small sizes are where the edge cases are.
  const std::uint64_t size = (number >> 8) % 4 == 0 ? (number >> 16) : (number >> 16) % 1024;
  const auto mtime = static_cast<std::int64_t>(number >> 1) % kLatestDate;
  const FileDecision d = file_decision(request, size, with_mtime ? std::optional(mtime) : std::nullopt);
  switch (d.status) {
    case 200: FUZZ_CHECK(d.send_file_bytes && d.start == 0 && d.length == size && !d.content_range); break;
    case 206: {
      FUZZ_CHECK(d.send_file_bytes && d.length > 0 && d.start < size && d.length <= size - d.start);
      const std::string expected = "bytes " + std::to_string(d.start) + "-" + std::to_string(d.start + d.length - 1) +
                                   "/" + std::to_string(size);
      FUZZ_CHECK(d.content_range == expected);
      break;
    }
    case 416: FUZZ_CHECK(!d.send_file_bytes && d.content_range == "bytes */" + std::to_string(size)); break;
    case 304:
    case 412: FUZZ_CHECK(!d.send_file_bytes); break;
    default: FUZZ_CHECK(false);
  }
}

void check_dates(std::string_view text, std::uint64_t number) {
  // Any "now" must be safe; the range holds for a "now" that leaves the two-digit years of RFC 850 their 50 years
  // ahead and behind within the four-digit years (0100 to 9949).
  (void)parse_http_date(text, static_cast<std::int64_t>(number));
  constexpr std::int64_t kYear100 = -59011459200, kYear9949 = 251792841599;
  const std::int64_t now =
      kYear100 + static_cast<std::int64_t>(number % static_cast<std::uint64_t>(kYear9949 - kYear100));
  if (auto parsed = parse_http_date(text, now)) {
    FUZZ_CHECK(*parsed >= kEarliestDate && *parsed <= kLatestDate + 1);
    if (*parsed <= kLatestDate) {
      // Whatever form it came in, the date writes as IMF-fixdate and reads back as itself.
      const std::string written = http_date(*parsed);
      FUZZ_CHECK(parse_http_date(written, now) == parsed);
    }
  }
  const auto any_time = static_cast<std::int64_t>(number);
  const std::string written = http_date(any_time);
  FUZZ_CHECK(written.size() == 29);
  auto reread = parse_http_date(written, now);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == std::clamp(any_time, kEarliestDate, kLatestDate));
}

void check_names(std::string_view text) {
  const std::string_view type = media_type_for_path(text);
  FUZZ_CHECK(!type.empty() && is_visible_ascii(type));
  // A name must never break out of its header.
  const std::string disposition = content_disposition_attachment(text);
  FUZZ_CHECK(is_visible_ascii(disposition));
  FUZZ_CHECK(disposition.find('\t') == std::string::npos);
  (void)is_visible_ascii(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number |= static_cast<std::uint64_t>(data[1 + i]) << (8 * i);
  const std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);
  switch (data[0] % 4) {
    case 0: check_decision(text, number, false); break;
    case 1: check_decision(text, number, true); break;
    case 2: check_dates(text, number); break;
    default: check_names(text); break;
  }
  return 0;
}
