#pragma once
// The XML answers of an S3 service that the client reads: a ListObjectsV2 page and an <Error> body. Pure
// functions over the body's bytes; entities (&amp; &#x2F; ...) are decoded, so keys come back as the raw bytes
// they name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvane::s3 {

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;                // 0 when absent or negative
  std::optional<std::int64_t> modified;  // LastModified as Unix seconds
  friend bool operator==(const ListedObject&, const ListedObject&) = default;
};

struct ListPage {
  std::vector<ListedObject> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::optional<std::string> next_token;
  std::uint64_t body_bytes = 0;  // the size of the answer the page was read from (set by the client)
};

struct ServiceError {
  std::string code;  // "NoSuchKey", ...
};

// A ListObjectsV2 result; a body that is not one fails with kind Other ("response error: ...").
Result<ListPage> parse_list_page(std::string_view body);
// The <Error> body's code, when the body is an <Error> document.
std::optional<ServiceError> parse_error_body(std::string_view body);
// ISO 8601 in UTC as S3 writes it ("2024-01-02T03:04:05.000Z", fractions optional) to whole Unix seconds.
std::optional<std::int64_t> parse_iso8601(std::string_view text);
// An HTTP date ("Tue, 02 Jan 2024 03:04:05 GMT") to Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace corvane::s3
