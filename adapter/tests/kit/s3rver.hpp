#pragma once
// s3rver (tools/node_modules) as the S3 peer: a fresh one on a free loopback port of the caller's network namespace,
// with its own folder and the given buckets, stopped (and its folder removed) by the destructor. Its built-in
// access key id and secret are both kS3rverKey. With TLS files it serves HTTPS on port 443, the one port an S3
// client speaks TLS to.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

inline constexpr const char* kS3rverKey = "S3RVER";

struct S3TlsFiles {
  std::string key;
  std::string cert;
};

class S3rver {
 public:
  explicit S3rver(std::vector<std::string> buckets, std::optional<S3TlsFiles> tls = std::nullopt);
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  void stop();
  bool running() const;
  std::uint16_t port() const { return port_; }
  // Its process, for a test that stalls it (SIGSTOP) and lets it go on (SIGCONT).
  pid_t pid() const { return pid_; }
  // Where it keeps the buckets' objects.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
