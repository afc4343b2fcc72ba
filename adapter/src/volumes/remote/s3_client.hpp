#pragma once
// The S3 REST operations the provider uses, signed with Signature Version 4, path-style (the bucket is the first
// segment of every request path, never part of the host name), over one endpoint.
//
// Every failure is an I/O error whose text begins with its class: "failed to construct request", "request has
// timed out", "dispatch failure", "response error" or "service error" (any error answer of the service, whatever
// its status). A service error adds the service's error code and the HTTP status; no error text and no log line
// ever carries a header of the request (the signature) or anything of the credentials. The kind is Other, except
// for a missing object (a 404 with NoSuchKey, or any 404 to HeadObject or GetObject): NotFound.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "volumes/provider.hpp"
#include "volumes/remote/remote_limits.hpp"
#include "volumes/remote/s3_http.hpp"
#include "volumes/remote/s3_xml.hpp"

namespace corvane {

struct S3ClientConfig {
  std::string endpoint;  // "http://host:port", or "https://host:443"
  std::string host;
  std::uint16_t port = 0;
  std::string region = "us-east-1";
  std::string access_key_id;
  std::string secret_access_key;
  // ListObjectsV2's max-keys; none lets the service's own page size apply.
  std::optional<int> list_page_size;
  // What one folder's listing may take; tests make it small.
  RemoteListLimits list_limits = kRemoteListLimits;
  // A file being written waits in memory up to this size, then in a temporary file; one PutObject carries at most
  // `single_put_limit` bytes (S3's own limit). Tests make both small.
  std::uint64_t spill_threshold = 64ull << 20;
  std::uint64_t single_put_limit = 5ull << 30;
};

// What the client configuration of a mount at host and port would be: https for port 443, http otherwise.
std::string s3_endpoint_url(const std::string& host, std::uint16_t port);

struct S3ObjectHead {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

struct S3Client {
  explicit S3Client(S3ClientConfig config);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3ClientConfig& config() const { return config_; }
  // Whether this client signs with exactly these credentials (the secret compared in constant time).
  bool signs_with(const std::string& secret_access_key, const std::string& region) const;

  boost::asio::awaitable<Result<void>> head_bucket(std::string bucket);
  // None when the service answers that the object does not exist (404).
  boost::asio::awaitable<Result<std::optional<S3ObjectHead>>> head_object(std::string bucket, std::string key);
  boost::asio::awaitable<Result<s3::ListPage>> list_objects_v2(std::string bucket, std::string prefix,
                                                               std::string delimiter,
                                                               std::optional<std::string> continuation,
                                                               std::optional<int> max_keys);
  // The object's bytes from `offset` to its end, streamed; a Range header only when offset > 0. An offset at or
  // past the end gives no bytes (the service refuses such a range with 416).
  boost::asio::awaitable<Result<std::unique_ptr<ByteReader>>> get_object(std::string bucket, std::string key,
                                                                         std::uint64_t offset);
  boost::asio::awaitable<Result<void>> put_object(std::string bucket, std::string key, s3::RequestBody body);
  // Each segment of the source key is percent-encoded in the copy source; a 200 answer with an <Error> body fails.
  boost::asio::awaitable<Result<void>> copy_object(std::string source_bucket, std::string source_key,
                                                   std::string bucket, std::string key);
  boost::asio::awaitable<Result<void>> delete_object(std::string bucket, std::string key);

 private:
  S3ClientConfig config_;
  std::unique_ptr<s3::HttpClient> http_;
};

}  // namespace corvane
