/*
 * Reads the XML bodies an S3 service sends back, using pugixml. Each body is parsed, and its first
 * element is checked by local name. Children are then picked out by local name too, so "s3:Key"
 * and "Key" match alike. A listing page gathers objects, common prefixes, the truncation flag and
 * the continuation token. Bad numbers become 0 and bad dates become nullopt, so the page itself
 * still succeeds.
 */
#include "volumes/remote/s3_xml.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <ctime>

namespace corvane::s3 {

namespace {

// Child elements are matched by local name so that a namespace prefix some services write does not matter.
std::string_view xml_local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  // Only the first colon splits the name. A name without one is returned whole.
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first matching element child, or a null node when there is none, which xml_text
// turns into "".
pugi::xml_node xml_child(const pugi::xml_node& parent, std::string_view name) {
  for (auto child : parent.children())
    if (child.type() == pugi::node_element && xml_local_name(child) == name) return child;
  return {};
}

std::string xml_text(const pugi::xml_node& node) {
  return node ? std::string(node.text().get()) : std::string();
}

bool load_xml(pugi::xml_document& doc, std::string_view body) {
  return doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8).status == pugi::status_ok;
}

// Skips the declaration, comments and other non-element nodes ahead of the root element.
pugi::xml_node document_root(const pugi::xml_document& doc) {
  for (auto child : doc.children())
    if (child.type() == pugi::node_element) return child;
  return {};
}

// "1024" gives 1024. An empty string, "12x", "-5" or a value past the int64 range all give 0.
std::uint64_t xml_size(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return static_cast<std::uint64_t>(value);
}

// With at = 5 in "2024-01-02T…", it reads "01" and gives 1. It fails when either character is
// missing or is not a digit.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_iso8601(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fff...]Z
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The length check above guarantees positions 0 to 19 exist, so these fixed offsets never read
  // past the end.
  int year = 0;
  auto [yend, yec] = std::from_chars(s.data(), s.data() + 4, year);
  if (yec != std::errc() || yend != s.data() + 4) return std::nullopt;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!two_digits(s, 5, month) || !two_digits(s, 8, day) || !two_digits(s, 11, hour) || !two_digits(s, 14, minute) ||
      !two_digits(s, 17, second))
    return std::nullopt;
  // Fraction digits are skipped and never rounded: "05.999Z" still gives second 5. A "." with no
  // digits, as in "05.Z", fails.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at, ++digits;
    if (digits == 0) return std::nullopt;
  }
  // Exactly one 'Z' or 'z' must end the text, so an offset such as "+01:00" is rejected.
  if (at + 1 != s.size() || (s[at] != 'Z' && s[at] != 'z')) return std::nullopt;
  // The day is not checked against its month, and second 60 passes. Both are left for timegm to
  // carry into the next field.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // "1970-01-01T00:00:01Z" gives 1.
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Any text left after "GMT" rejects the date.
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

Result<ListPage> parse_list_page(std::string_view body) {
  pugi::xml_document doc;
  // A body that does not parse and one whose root is another element fail with the same error.
  auto root = load_xml(doc, body) ? document_root(doc) : pugi::xml_node{};
  if (!root || xml_local_name(root) != "ListBucketResult")
    return std::unexpected(IoError::other("response error: the listing is not a ListBucketResult document"));
  ListPage page;
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = xml_local_name(child);
    if (name == "Contents") {
      ListedObject object;
      object.key = xml_text(xml_child(child, "Key"));
      object.size = xml_size(xml_text(xml_child(child, "Size")));
      // A missing LastModified and an unparsable one both leave modified empty.
      if (auto modified = xml_child(child, "LastModified")) object.modified = parse_iso8601(modified.text().get());
      page.objects.push_back(std::move(object));
    } else if (name == "CommonPrefixes") {
      page.common_prefixes.push_back(xml_text(xml_child(child, "Prefix")));
    } else if (name == "IsTruncated") {
      std::string_view v = child.text().get();
      // Only the exact text "true" sets the flag. If IsTruncated repeats, the last one wins.
      page.truncated = v == "true";
    } else if (name == "NextContinuationToken") {
      // An empty NextContinuationToken element still yields a token, the empty string.
      page.next_token = xml_text(child);
    }
  }
  return page;
}

std::optional<ServiceError> parse_error_body(std::string_view body) {
  pugi::xml_document doc;
  if (!load_xml(doc, body)) return std::nullopt;
  auto root = document_root(doc);
  if (!root || xml_local_name(root) != "Error") return std::nullopt;
  // A missing Code still yields a ServiceError, with an empty code.
  return ServiceError{xml_text(xml_child(root, "Code"))};
}

}  // namespace corvane::s3
