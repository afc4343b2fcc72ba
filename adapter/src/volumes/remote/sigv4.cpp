/*
 * Signs S3 requests with AWS Signature Version 4. `canonical_request` builds the canonical text
 * from the method, the encoded path and query, the lower-cased and trimmed signed headers, and the
 * payload hash. `string_to_sign` wraps that text's SHA-256 with the date and credential scope.
 * `sign` derives the signing key through a chain of HMAC-SHA256 steps and builds the Authorization
 * header. The header list and the encoded target come from the same helpers the canonical text
 * uses, so what is sent matches what was signed.
 */
#include "volumes/remote/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace corvane::sigv4 {

namespace {

using Digest = std::array<unsigned char, 32>;

// Returns the full 32-byte SHA-256 HMAC of `data` under `key`; the key may hold any bytes,
// including a previous digest passed through as_text.
Digest sigv4_hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Views a raw digest as bytes so it can key the next HMAC in the chain; no hex encoding happens
// here.
std::string_view as_text(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The unreserved set of RFC 3986, the only bytes uri_encode leaves as they are.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A header value as signed: surrounding white space removed, inner runs of white space as one space.
std::string sigv4_trimmed(std::string_view value) {
  // Leading white space is dropped because pending_space stays false while `out` is empty, and
  // trailing white space is dropped because a pending space is only written before a later byte: "
  // a \t b  " gives "a b".
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Lower-case name -> value, sorted by name; repeated names joined with ",".
std::map<std::string, std::string> signed_header_map(const Request& request, std::string_view amz_date) {
  std::map<std::string, std::string> headers;
  auto add = [&headers](std::string_view name, std::string_view value) {
    std::string key(name);
    for (auto& c : key) c = ascii_lower(c);
    auto v = sigv4_trimmed(value);
    // Names are lower-cased before insertion, so "Range" and "range" land on one key and their
    // values are joined: "a" then "b" gives "a,b".
    auto [it, inserted] = headers.emplace(key, v);
    if (!inserted) it->second += "," + v;
  };
  // host, x-amz-date and x-amz-content-sha256 are always signed; the map's ordering puts every
  // header in byte order of its lower-cased name, the order the canonical request needs.
  add("host", request.host);
  add("x-amz-date", amz_date);
  add("x-amz-content-sha256", request.payload_hash);
  for (const auto& [name, value] : request.headers) add(name, value);
  return headers;
}

}  // namespace

std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string canonical_uri(std::string_view path) {
  // An empty path is signed and sent as "/".
  if (path.empty()) return "/";
  return uri_encode(path, true);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Pairs are sorted after encoding, by encoded name and then by encoded value, so repeated names
  // keep a stable order; an empty value still gives "name=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string amz_date(std::time_t when) {
  // gmtime_r gives UTC, so the date does not depend on the local time zone.
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return hex::encode(d);
}

std::string canonical_request(const Request& request, std::string_view amz_date) {
  auto headers = signed_header_map(request, amz_date);
  std::string out = request.method;
  out += '\n';
  out += canonical_uri(request.path);
  out += '\n';
  out += canonical_query(request.query);
  out += '\n';
  std::string names;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  // Each header line already ends in "\n", so this adds the blank line between the header block
  // and the list of signed names.
  out += '\n';
  out += names;
  out += '\n';
  out += request.payload_hash;
  return out;
}

namespace {

std::string credential_scope(const Credentials& c, std::string_view amz_date) {
  // The first 8 characters of the amz date are its YYYYMMDD part: "20130524T000000Z" gives
  // "20130524".
  return std::string(amz_date.substr(0, 8)) + "/" + c.region + "/" + c.service + "/aws4_request";
}

}  // namespace

std::string string_to_sign(const Credentials& credentials, std::string_view canonical_request,
                           std::string_view amz_date) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amz_date;
  out += '\n';
  out += credential_scope(credentials, amz_date);
  out += '\n';
  out += sha256_hex(canonical_request);
  return out;
}

Signed sign(const Request& request, const Credentials& credentials, std::time_t when) {
  Signed out;
  out.amz_date = amz_date(when);
  out.content_sha256 = request.payload_hash;
  auto canonical = canonical_request(request, out.amz_date);
  auto to_sign = string_to_sign(credentials, canonical, out.amz_date);

  // The signing key is derived afresh each time; the secret itself goes no further than this chain.
  std::string secret_key = "AWS4" + credentials.secret_access_key;
  auto k_date = sigv4_hmac(secret_key, std::string_view(out.amz_date).substr(0, 8));
  // The "AWS4"-prefixed copy of the secret is wiped as soon as the first HMAC has used it.
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  // Each step keys the next HMAC with the raw 32-byte digest of the step before: date, then
  // region, then service, then "aws4_request", and finally the string to sign.
  auto k_region = sigv4_hmac(as_text(k_date), credentials.region);
  auto k_service = sigv4_hmac(as_text(k_region), credentials.service);
  auto k_signing = sigv4_hmac(as_text(k_service), "aws4_request");
  auto signature = sigv4_hmac(as_text(k_signing), to_sign);

  std::string names;
  // Built by the same call, with the same inputs, as the canonical request, so the SignedHeaders
  // list names exactly the headers that were signed.
  for (const auto& entry : signed_header_map(request, out.amz_date)) {
    if (!names.empty()) names.push_back(';');
    names += entry.first;
  }
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                      credential_scope(credentials, out.amz_date) + ", SignedHeaders=" + names +
                      ", Signature=" + hex::encode(signature);
  // The target uses the same encoding as the signed text, so the path is encoded once here and
  // must not be encoded again by the sender.
  out.target = canonical_uri(request.path);
  auto query = canonical_query(request.query);
  if (!query.empty()) out.target += "?" + query;
  return out;
}

}  // namespace corvane::sigv4
