#pragma once
// An S3 bucket as a volume. S3 has no directories: the first path segment is the bucket, "/" in keys separates
// directories, a listing asks for one level at a time with the delimiter "/", and a directory this provider makes is
// an empty object whose key ends in "/". Buckets are never created.
//
// Clients are shared per endpoint (`remote_endpoint_key`) in `VolumeState::s3_clients`; a cached client is used only
// while it signs with the mount's own secret and region, and replaced otherwise, so a mount never works with the
// credentials another one gave.
//
// A file is written with one PutObject. Its bytes wait in memory up to the client's spill threshold (64 MiB); past
// that they go on to a temporary file without a name (written on the blocking pool), which the upload then reads.
// One request may carry at most 5 GiB: a writer refuses to take more, and then stores nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "volumes/provider.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/remote/s3_client.hpp"

namespace corvane {

struct VolumeState;

struct S3BucketPath {
  std::string bucket;
  std::string key;  // may be empty (the bucket itself) or end in "/"
  friend bool operator==(const S3BucketPath&, const S3BucketPath&) = default;
};

// "/bucket/key": leading "/" removed, the bucket up to the next "/", the key after it. Fails (InvalidInput,
// "S3 path is missing a bucket") when nothing is left.
Result<S3BucketPath> split_bucket_path(std::string_view path);

// The client configuration of a mount: https for port 443, http otherwise; region "us-east-1" unless set.
// The mount must carry a password (the secret access key).
Result<S3ClientConfig> s3_client_config(const RemoteMount& mount);

// The cached client of the mount's endpoint when it signs with the mount's secret and region, else a new one,
// which replaces it in the cache. No request is sent.
boost::asio::awaitable<Result<std::shared_ptr<S3Client>>> build_s3_client(std::shared_ptr<VolumeState> state,
                                                                          RemoteMount mount);

ProviderPtr make_s3_provider(std::string endpoint_key, std::shared_ptr<S3Client> client);

// HeadBucket of the first "/"-separated segment of `root` after its leading "/" (sent as it is when empty).
boost::asio::awaitable<Result<void>> s3_probe_bucket(std::shared_ptr<S3Client> client, std::string root);

}  // namespace corvane
