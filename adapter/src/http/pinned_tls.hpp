#pragma once
// Trust in exactly one key. Another Adapter's certificate is self-signed and says nothing a CA vouched for: its
// identity is its key alone, named by the fingerprint the caller pins ("sha256:" and the lowercase hex SHA-256 of
// the certificate's subject public key, as core/identity computes it). So the check hashes the leaf's key and
// compares; validity dates, issuer and host name are not looked at. The handshake's own signature check stays as
// OpenSSL does it, so a peer that merely copies the pinned certificate, without its private key, still fails.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class PinnedFingerprintVerifier {
 public:
  explicit PinnedFingerprintVerifier(std::string expected_fingerprint)
      : expected_fingerprint_(std::move(expected_fingerprint)) {}

  const std::string& expected_fingerprint() const { return expected_fingerprint_; }

  // The end-entity certificate (DER) against the pin: exact, case-sensitive. The error is the sentence a caller
  // shows ("couldn't parse peer's certificate: …" or the mismatch, presented fingerprint first).
  std::expected<void, std::string> check_server_certificate(std::string_view leaf_der) const;

  // `check_server_certificate` for a TLS verify hook: remembers the first refusal's sentence for `refusal`.
  bool admit(std::string_view leaf_der);
  // Why the last handshake through `admit` was refused, if it was.
  std::optional<std::string> refusal() const;

  // "PinnedFingerprintVerifier { expected_fingerprint: \"sha256:…\" }"
  std::string debug_text() const;

 private:
  std::string expected_fingerprint_;
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
};

// "sha256:" and the lowercase hex digest of the certificate's subject public key bits, or the parser's sentence.
std::expected<std::string, std::string> certificate_key_fingerprint(std::string_view der);

// A client TLS context (TLS 1.2 and later, no client certificate, no CA store) whose only server-certificate check
// is `verifier`. Failure: "TLS config error: {}".
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> pinned_tls_config(
    std::shared_ptr<PinnedFingerprintVerifier> verifier);

}  // namespace corvane
