#pragma once
// AWS Signature Version 4 for S3, as pure functions: no clock, no I/O. The caller gives the time and the request's
// parts; out come the canonical texts (exposed so tests can compare them with another signer's) and the headers
// the request must carry.
//
// S3's own rules, where they differ from the other AWS services:
// - The canonical URI is the request path with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) written
//   as "%XX" and "/" kept between segments; it is encoded once, exactly as sent, never a second time.
// - x-amz-content-sha256 is always sent and signed: the payload's SHA-256 in hex, or "UNSIGNED-PAYLOAD" for a body
//   that is streamed and not hashed in advance.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::sigv4 {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string service = "s3";
};

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string host;    // the Host header as sent: "host" or "host:port" for a port that is not the scheme's own
  std::string path;    // raw bytes, not encoded: "/bucket/key with space"
  std::vector<std::pair<std::string, std::string>> query;    // raw names and values; an empty value stays
  std::vector<std::pair<std::string, std::string>> headers;  // further headers to sign (range, x-amz-copy-source)
  std::string payload_hash{kUnsignedPayload};
};

struct Signed {
  std::string amz_date;        // x-amz-date
  std::string content_sha256;  // x-amz-content-sha256
  std::string authorization;   // Authorization
  std::string target;          // the request target to send: canonical URI, then "?" and the canonical query if any
};

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex); "/" too unless `keep_slash`.
std::string uri_encode(std::string_view bytes, bool keep_slash);
std::string canonical_uri(std::string_view path);
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// "20130524T000000Z"
std::string amz_date(std::time_t when);
std::string sha256_hex(std::string_view bytes);

std::string canonical_request(const Request& request, std::string_view amz_date);
std::string string_to_sign(const Credentials& credentials, std::string_view canonical_request,
                           std::string_view amz_date);
Signed sign(const Request& request, const Credentials& credentials, std::time_t when);

}  // namespace corvane::sigv4
