#pragma once
// The Adapter's identity: an ECDSA key pair kept across restarts, a self-signed certificate for the TLS
// listener, and the fingerprint peers pin ("sha256:" + hex SHA-256 of the raw public point).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace corvane {

class IdentityKeyPair {
 public:
  std::string cert_pem;     // the certificate, PEM "CERTIFICATE"
  std::string key_pem;      // the private key, PEM "PRIVATE KEY" (PKCS#8)
  std::string fingerprint;  // "sha256:" + 64 lowercase hex digits

  // The uncompressed public point (65 bytes for P-256).
  const std::vector<std::uint8_t>& raw_public_key() const;
  // ECDSA over SHA-256 (SHA-384 for a P-384 key) of `message`, DER-encoded; fresh nonce each time.
  std::expected<std::vector<std::uint8_t>, std::string> sign(std::span<const std::uint8_t> message) const;

  struct Key;  // opaque: the OpenSSL key
  std::shared_ptr<const Key> key;
};

// Loads `identity_key.pem` from `data_dir` (reused unchanged when it holds a PKCS#8 EC key on P-256 or
// P-384), else generates a P-256 key and stores it; builds and stores a fresh certificate. Fatal failures
// panic with the system's messages. Blocking: call it off the event loop.
IdentityKeyPair load_or_create_identity(const std::optional<std::filesystem::path>& data_dir,
                                        const std::vector<std::string>& extra_san,
                                        const std::optional<std::string>& lan_ipv4);

// The DNS names among a PEM certificate's subject alternative names (IP entries left out); empty when it has none
// or can't be read.
std::vector<std::string> certificate_dns_names(const std::string& cert_pem);

std::string fingerprint_of_raw(std::span<const std::uint8_t> raw_public_key);

// The first IPv4 address of a real LAN interface (not loopback, link-local or a tunnel/bridge/VPN).
Result<std::string> pick_lan_ipv4();

struct InterfaceAddress {
  std::string interface_name;
  std::optional<std::string> ipv4;  // dotted decimal; none for other families
  bool loopback = false;            // on the loopback device, whatever its address
};
// The choice rule of `pick_lan_ipv4`, over a given list, for tests.
Result<std::string> pick_lan_ipv4_from(const std::vector<InterfaceAddress>& addresses);

}  // namespace corvane
