/*
 * Builds trust in one pinned key. certificate_key_fingerprint parses DER with OpenSSL, hashes the
 * subject public key's bit string with SHA-256, and writes the result as "sha256:" plus hex.
 * PinnedFingerprintVerifier compares that string with its pin. admit keeps the sentence of the
 * first refusal under a mutex, so refusal() can report it after a handshake fails.
 * pinned_tls_config builds a client context that requires peer verification. Its callback passes
 * every certificate above depth 0 and sends the leaf, re-encoded as DER, through admit.
 */
#include "http/pinned_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <array>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "crypto/ossl.hpp"

namespace corvane {

namespace {

// ERR_get_error takes the oldest queued code, and the queue is then emptied. A zero code means
// OpenSSL queued nothing, which is reported as input that wasn't a certificate.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a DER certificate";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace

std::expected<std::string, std::string> certificate_key_fingerprint(std::string_view der) {
  // The queue is emptied first, so openssl_reason reports this parse's error and not one left over
  // from an earlier call.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(openssl_reason());
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert.get());
  if (!key) return std::unexpected(std::string("the certificate holds no public key"));
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // A successful call that wrote anything other than all 32 digest bytes is still treated as a
  // failure.
  if (EVP_Digest(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)), digest.data(), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    return std::unexpected(openssl_reason());
  return "sha256:" + hex::encode(std::span<const std::uint8_t>(digest));
}

std::expected<void, std::string> PinnedFingerprintVerifier::check_server_certificate(std::string_view leaf_der) const {
  auto presented = certificate_key_fingerprint(leaf_der);
  if (!presented) return std::unexpected("couldn't parse peer's certificate: " + presented.error());
  // Plain string equality: a pin written in uppercase hex never matches the lowercase digest.
  if (*presented == expected_fingerprint_) return {};
  return std::unexpected("peer Adapter's certificate (" + *presented +
                         ") doesn't match the fingerprint that was pinned for it (" + expected_fingerprint_ +
                         ") — refusing to connect");
}

bool PinnedFingerprintVerifier::admit(std::string_view leaf_der) {
  auto checked = check_server_certificate(leaf_der);
  if (checked) return true;
  std::lock_guard lock(mutex_);
  // Later refusals don't replace the first one kept.
  if (!refusal_) refusal_ = std::move(checked.error());
  return false;
}

std::optional<std::string> PinnedFingerprintVerifier::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::string PinnedFingerprintVerifier::debug_text() const {
  return "PinnedFingerprintVerifier { expected_fingerprint: \"" + expected_fingerprint_ + "\" }";
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> pinned_tls_config(
    std::shared_ptr<PinnedFingerprintVerifier> verifier) {
  namespace ssl = boost::asio::ssl;
  if (!verifier) return std::unexpected(std::string("TLS config error: no fingerprint to pin"));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off, so only TLS 1.2 and later can be agreed.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return std::unexpected("TLS config error: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected("TLS config error: " + ec.message());
  // No store is loaded: the chain never verifies, and that is not the question. Certificates above the leaf are
  // let through unexamined; the leaf alone decides, by its key.
  ctx->set_verify_callback(
      [verifier](bool, ssl::verify_context& vctx) {
        X509_STORE_CTX* store = vctx.native_handle();
        // The chain cannot verify without a store, so `preverify` is ignored at every depth.
        // Returning true here keeps that failure from ending the handshake.
        if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
        X509* leaf = X509_STORE_CTX_get_current_cert(store);
        if (!leaf) return false;
        unsigned char* der = nullptr;
        // With a null `der`, i2d_X509 allocates the buffer itself. It is released with
        // OPENSSL_free after admit returns.
        const int len = i2d_X509(leaf, &der);
        if (len <= 0 || !der) return false;
        const bool ok = verifier->admit(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        return ok;
      },
      ec);
  if (ec) return std::unexpected("TLS config error: " + ec.message());
  return ctx;
}

}  // namespace corvane
