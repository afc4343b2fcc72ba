#include "volumes/remote/s3_client.hpp"

#include <openssl/crypto.h>

#include <ctime>

#include "core/logging.hpp"
#include "volumes/remote/sigv4.hpp"

namespace corvane {

namespace asio = boost::asio;
using s3::HttpFailure;
using s3::HttpResponse;

namespace {

constexpr const char* kS3ClientLog = "corvane_adapter::s3";
// Error and listing bodies are small; a larger one is not an answer this client understands.
constexpr std::size_t kXmlBodyLimit = 16u << 20;
constexpr std::size_t kErrorBodyLimit = 64u << 10;

std::string_view failure_class(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Construct: return "failed to construct request";
    case HttpFailure::Timeout: return "request has timed out";
    case HttpFailure::Dispatch: return "dispatch failure";
    case HttpFailure::Response: return "response error";
  }
  return "dispatch failure";
}

// The service's error code goes into the error text only when it has the shape of one (letters, digits, dots) and
// cannot be carrying the secret back.
bool presentable_code(std::string_view code, std::string_view secret) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
  return secret.empty() || code.find(secret) == std::string_view::npos;
}

std::string s3_object_path(const std::string& bucket, const std::string& key) {
  std::string path = "/" + bucket;
  if (!key.empty()) path += "/" + key;
  return path;
}

struct S3Call {
  std::string operation;  // for the log
  std::string method;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  s3::RequestBody body;
  bool not_found_is_answer = false;  // a 404 is handed back as a response, not as an error
  bool range_refusal_is_answer = false;  // so is a 416
};

}  // namespace

std::string s3_endpoint_url(const std::string& host, std::uint16_t port) {
  return std::string(port == 443 ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)) {
  s3::HttpEndpoint endpoint;
  endpoint.host = config_.host;
  endpoint.port = config_.port;
  endpoint.tls = config_.endpoint.starts_with("https://");
  http_ = std::make_unique<s3::HttpClient>(std::move(endpoint));
}

S3Client::~S3Client() {
  OPENSSL_cleanse(config_.secret_access_key.data(), config_.secret_access_key.size());
}

bool S3Client::signs_with(const std::string& secret_access_key, const std::string& region) const {
  const auto& mine = config_.secret_access_key;
  return mine.size() == secret_access_key.size() &&
         CRYPTO_memcmp(mine.data(), secret_access_key.data(), mine.size()) == 0 && config_.region == region;
}

namespace {

IoError s3_failure(const S3Client& client, const std::string& operation, const std::string& bucket, IoError error) {
  LOG_WARN(kS3ClientLog, "s3 request failed", log::field("operation", operation),
           log::field("endpoint", client.config().endpoint), log::field("bucket", bucket),
           log::field("error", error.message));
  return error;
}

IoError from_http(const s3::HttpError& e) {
  return IoError::other(std::string(failure_class(e.failure)) + ": " + e.detail);
}

// Signs and sends one call. A status of 300 or more is a service error (its body's code read when there is one),
// except a 404 or a 416 the call takes as an answer.
// The caller's frame owns `call` and awaits this to its end.
asio::awaitable<Result<std::unique_ptr<HttpResponse>>> s3_send(S3Client& client, s3::HttpClient& http,
                                                               const S3Call& call) {
  const auto& config = client.config();
  sigv4::Request request;
  request.method = call.method;
  request.host = http.host_header();
  request.path = s3_object_path(call.bucket, call.key);
  request.query = call.query;
  request.headers = call.headers;
  request.payload_hash = call.body.size() == 0 ? sigv4::sha256_hex("") : std::string(sigv4::kUnsignedPayload);
  sigv4::Credentials credentials{config.access_key_id, config.secret_access_key, config.region, "s3"};
  auto signed_request = sigv4::sign(request, credentials, std::time(nullptr));

  s3::HttpRequest http_request;
  http_request.method = call.method;
  http_request.target = signed_request.target;
  http_request.headers = call.headers;
  http_request.headers.emplace_back("x-amz-date", signed_request.amz_date);
  http_request.headers.emplace_back("x-amz-content-sha256", signed_request.content_sha256);
  http_request.headers.emplace_back("Authorization", std::move(signed_request.authorization));
  http_request.body = call.body;

  // Object operations without a key would address the bucket itself (PUT makes one, DELETE removes one).
  if (call.key.empty() && call.operation != "HeadBucket" && call.operation != "ListObjectsV2")
    co_return std::unexpected(s3_failure(client, call.operation, call.bucket,
                                         IoError::other("failed to construct request: the object key is empty")));
  auto sent = co_await http.send(std::move(http_request));
  if (!sent) co_return std::unexpected(s3_failure(client, call.operation, call.bucket, from_http(sent.error())));
  auto response = std::move(*sent);
  const auto status = response->status();
  if (status < 300 || (status == 404 && call.not_found_is_answer) || (status == 416 && call.range_refusal_is_answer))
    co_return response;

  std::string text = "service error";
  std::string code;
  if (call.method != "HEAD") {
    auto body = co_await response->read_all(kErrorBodyLimit);
    if (body) {
      if (auto parsed = s3::parse_error_body(*body)) code = std::move(parsed->code);
      if (presentable_code(code, config.secret_access_key)) text += ": " + code;
    }
  }
  text += " (HTTP " + std::to_string(status) + ")";
  // A missing object is NotFound, as it is for every other provider; the text stays the service's.
  const bool missing = status == 404 && (code == "NoSuchKey" || call.operation == "GetObject" ||
                                         call.operation == "HeadObject");
  IoError error{missing ? ErrorKind::NotFound : ErrorKind::Other, std::move(text)};
  co_return std::unexpected(s3_failure(client, call.operation, call.bucket, std::move(error)));
}

// Reads a body that should be empty or small, so the connection is free for the next request.
asio::awaitable<Result<std::string>> s3_body(S3Client& client, const S3Call& call, HttpResponse& response,
                                             std::size_t limit) {
  auto body = co_await response.read_all(limit);
  if (!body) co_return std::unexpected(s3_failure(client, call.operation, call.bucket, from_http(body.error())));
  co_return std::move(*body);
}

class S3ObjectReader final : public ByteReader {
 public:
  explicit S3ObjectReader(std::unique_ptr<HttpResponse> response) : response_(std::move(response)) {}

  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override {
    auto chunk = co_await response_->read_chunk(max);
    if (!chunk) co_return std::unexpected(from_http(chunk.error()));
    co_return std::move(*chunk);
  }

 private:
  std::unique_ptr<HttpResponse> response_;
};

}  // namespace

asio::awaitable<Result<void>> S3Client::head_bucket(std::string bucket) {
  S3Call call{"HeadBucket", "HEAD", std::move(bucket), {}, {}, {}, {}, false};
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<S3ObjectHead>>> S3Client::head_object(std::string bucket, std::string key) {
  S3Call call{"HeadObject", "HEAD", std::move(bucket), std::move(key), {}, {}, {}, true};
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  if ((*response)->status() == 404) co_return std::nullopt;
  S3ObjectHead head;
  if (auto length = (*response)->header("Content-Length")) {
    try {
      auto n = std::stoll(*length);
      head.size = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    } catch (...) {
      head.size = 0;
    }
  }
  if (auto modified = (*response)->header("Last-Modified")) head.modified = s3::parse_http_date(*modified);
  co_return head;
}

asio::awaitable<Result<s3::ListPage>> S3Client::list_objects_v2(std::string bucket, std::string prefix,
                                                                std::string delimiter,
                                                                std::optional<std::string> continuation,
                                                                std::optional<int> max_keys) {
  S3Call call{"ListObjectsV2", "GET", std::move(bucket), {}, {{"list-type", "2"}}, {}, {}, false};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
  if (continuation) call.query.emplace_back("continuation-token", *continuation);
  if (max_keys) call.query.emplace_back("max-keys", std::to_string(*max_keys));
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await s3_body(*this, call, **response, kXmlBodyLimit);
  if (!body) co_return std::unexpected(body.error());
  auto page = s3::parse_list_page(*body);
  if (!page) co_return std::unexpected(s3_failure(*this, call.operation, call.bucket, page.error()));
  page->body_bytes = body->size();
  co_return std::move(*page);
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> S3Client::get_object(std::string bucket, std::string key,
                                                                          std::uint64_t offset) {
  S3Call call{"GetObject", "GET", std::move(bucket), std::move(key), {}, {}, {}, false};
  if (offset > 0) call.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  call.range_refusal_is_answer = offset > 0;
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  if ((*response)->status() == 416) {
    // A range from `offset` to the end is refused only when the object has no byte at `offset`: nothing is left
    // to read. The error body is read so the connection is free for the next request.
    auto rest = co_await s3_body(*this, call, **response, kErrorBodyLimit);
    if (!rest) co_return std::unexpected(rest.error());
    co_return std::make_unique<MemoryReader>(std::string(), 0);
  }
  co_return std::make_unique<S3ObjectReader>(std::move(*response));
}

asio::awaitable<Result<void>> S3Client::put_object(std::string bucket, std::string key, s3::RequestBody body) {
  S3Call call{"PutObject", "PUT", std::move(bucket), std::move(key), {}, {}, std::move(body), false};
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  auto rest = co_await s3_body(*this, call, **response, kErrorBodyLimit);
  if (!rest) co_return std::unexpected(rest.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> S3Client::copy_object(std::string source_bucket, std::string source_key,
                                                    std::string bucket, std::string key) {
  // Encoded like a request path: a key "a%2Fb" is sent as "a%252Fb", which the service reads back as "a%2Fb".
  auto source = "/" + sigv4::uri_encode(source_bucket, false) + "/" + sigv4::uri_encode(source_key, true);
  S3Call call{"CopyObject", "PUT", std::move(bucket), std::move(key), {}, {{"x-amz-copy-source", source}}, {}, false};
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  // The service may answer 200 and only then find the copy failed: the error is in the body.
  auto body = co_await s3_body(*this, call, **response, kXmlBodyLimit);
  if (!body) co_return std::unexpected(body.error());
  if (auto error = s3::parse_error_body(*body)) {
    std::string text = "service error";
    if (presentable_code(error->code, config_.secret_access_key)) text += ": " + error->code;
    text += " (HTTP " + std::to_string((*response)->status()) + ")";
    co_return std::unexpected(s3_failure(*this, call.operation, call.bucket, IoError::other(std::move(text))));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> S3Client::delete_object(std::string bucket, std::string key) {
  S3Call call{"DeleteObject", "DELETE", std::move(bucket), std::move(key), {}, {}, {}, false};
  auto response = co_await s3_send(*this, *http_, call);
  if (!response) co_return std::unexpected(response.error());
  auto rest = co_await s3_body(*this, call, **response, kErrorBodyLimit);
  if (!rest) co_return std::unexpected(rest.error());
  co_return Result<void>{};
}

}  // namespace corvane
