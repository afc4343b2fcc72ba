/*
 * Loads or creates the long-lived EC key that identifies this Adapter and issues a self-signed
 * certificate for it. load_or_create_identity reads the first PEM block of the key file, decodes
 * it strictly and accepts only a consistent P-256 or P-384 named-curve key. Failing that, it
 * generates a fresh P-256 key and writes it back. The certificate is rebuilt on each call from
 * that key and the current SAN list. The fingerprint and the certificate serial both derive from
 * the SHA-256 of the uncompressed public point, so they stay fixed while the key does. Failure to
 * generate, encode or sign ends in panic, while an unusable key file is only logged and replaced.
 */
#include "core/identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "core/env_profile.hpp"
#include "core/private_file.hpp"
#include "base/hex.hpp"
#include "core/logging.hpp"
#include "base/panic.hpp"
#include "base/file_io.hpp"
#include "crypto/ossl.hpp"

namespace corvane {

struct IdentityKeyPair::Key {
  Key(PkeyPtr k, bool is_p384, std::vector<std::uint8_t> raw)
      : pkey(std::move(k)), p384(is_p384), raw_public(std::move(raw)) {}

  PkeyPtr pkey;
  bool p384;  // P-384 signs with SHA-384, P-256 with SHA-256
  // The uncompressed point, 0x04 followed by X and Y: 65 bytes on P-256, 97 on P-384. The
  // fingerprint and serial are hashed from it.
  std::vector<std::uint8_t> raw_public;
};

namespace {

constexpr const char* kIdentityLog = "corvane_adapter::identity";
constexpr const char* kKeyFile = "identity_key.pem";
constexpr const char* kCertFile = "identity_cert.pem";
constexpr const char* kSubjectCn = "Corvane Local Adapter";
constexpr const char* kKeygenFailed = "failed to generate adapter identity keypair";
constexpr const char* kSignFailed = "failed to self-sign adapter identity certificate";
constexpr const char* kBadSan = "invalid Subject Alternative Name in identity cert";

using P8Ptr = OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using EncoderCtxPtr = OsslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using TimePtr = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamesPtr = OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using OctetsPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Ia5Ptr = OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using BitStringPtr = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

// Drains the thread's OpenSSL error queue into one line, so a failure names its cause and the next
// operation starts clean.
std::string openssl_errors(std::string_view fallback) {
  std::string out;
  // ERR_get_error pops the oldest entry first, so several causes appear in the order they were
  // raised, joined by "; ".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// ---- PEM -----------------------------------------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard base64 with line breaks and blanks ignored. Anything else is refused, including bits
// left over after the last byte, so one file has exactly one reading.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    chars.push_back(c);
  }
  // Once blanks are removed, the length must be a multiple of 4, so unpadded base64 such as "QQ"
  // is refused.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    size_t pad = 0;
    // Padding is allowed only in the last group. A '=' anywhere earlier fails base64_value and
    // rejects the text, as does "AB=C".
    if (last) {
      if (chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      // Padded positions count as zero bits so the group still fills 24 bits. For example, "QQ=="
      // gives group 0x410000 and one byte, 0x41.
      if (j < 4 - pad) {
        v = base64_value(chars[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    // Leftover bits must be zero. "QR==" also yields 0x41, but its group 0x411000 has bits in the
    // dropped part, so it is refused.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

// The contents of the first PEM block of `text`. Its END label must repeat its BEGIN label; the label
// itself is not judged, since the DER inside decides what the key is.
std::optional<std::vector<std::uint8_t>> first_pem_block(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  // Only the first BEGIN marker counts: text before it is skipped and later blocks are ignored.
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t label_start = begin + kBegin.size();
  const size_t label_stop = text.find(kDashes, label_start);
  if (label_stop == std::string_view::npos) return std::nullopt;
  const std::string_view label = text.substr(label_start, label_stop - label_start);
  // A label that spans a line break means the BEGIN line had no closing dashes, so the text is
  // refused.
  if (label.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const size_t body_start = label_stop + kDashes.size();
  const size_t end = text.find(kEnd, body_start);
  if (end == std::string_view::npos) return std::nullopt;
  const size_t end_label_start = end + kEnd.size();
  const size_t end_label_stop = text.find(kDashes, end_label_start);
  if (end_label_stop == std::string_view::npos) return std::nullopt;
  // The END label must match exactly, so "BEGIN PRIVATE KEY" closed by "END EC PRIVATE KEY" is
  // refused.
  if (text.substr(end_label_start, end_label_stop - end_label_start) != label) return std::nullopt;
  return base64_decode_strict(text.substr(body_start, end - body_start));
}

// RFC 7468 layout: 64 characters a line, LF endings.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  // EVP_EncodeBlock writes 4 padded characters per 3 input bytes plus a terminating NUL, hence the
  // +1. For example, 121 bytes need 164 + 1.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    // append with a count of 64 stops at the end of b64, so the last line may be shorter.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// ---- keys ----------------------------------------------------------------------------------------------

std::optional<std::string> pkey_utf8_param(const EVP_PKEY* pkey, const char* name) {
  char buf[80];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, name, buf, sizeof buf, &len) != 1) return std::nullopt;
  return std::string(buf, len);
}

// The unencrypted PKCS#8 PrivateKeyInfo DER of a key. OpenSSL leaves the curve out of the inner
// ECPrivateKey (it is already in the algorithm identifier), which is the form other tools write.
std::optional<std::vector<std::uint8_t>> pkcs8_der(const EVP_PKEY* pkey) {
  // A context can be created with no encoder matching the selection; the count check catches that
  // case.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return std::nullopt;
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1 || data == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(data, data + len);
  // The buffer holds private key bytes, so it is wiped before it is freed.
  OPENSSL_clear_free(data, len);
  return out;
}

// Wraps an EC key on P-256 or P-384 given by a named curve, after checking it is whole and consistent.
// Takes ownership of `pkey` either way.
std::shared_ptr<const IdentityKeyPair::Key> adopt_ec_key(EVP_PKEY* raw_pkey) {
  PkeyPtr pkey(raw_pkey);
  // Any key that is not EC is refused, even one from a well-formed PKCS#8 file.
  if (!pkey || EVP_PKEY_is_a(pkey.get(), "EC") != 1) return nullptr;
  auto group = pkey_utf8_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME);
  if (!group) return nullptr;
  bool p384;
  // Both the SECG and NIST names of each curve are accepted; any other curve, such as secp521r1,
  // is refused.
  if (*group == "prime256v1" || *group == "P-256")
    p384 = false;
  else if (*group == "secp384r1" || *group == "P-384")
    p384 = true;
  else
    return nullptr;
  // Explicit curve parameters would be carried into the certificate, which many TLS peers refuse.
  auto encoding = pkey_utf8_param(pkey.get(), OSSL_PKEY_PARAM_EC_ENCODING);
  // A key that reports no encoding parameter passes; only an encoding other than a named group is
  // refused.
  if (encoding && *encoding != OSSL_PKEY_EC_ENCODING_GROUP) return nullptr;

  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // EVP_PKEY_check tests the key pair for consistency, so a file whose public and private parts
  // disagree is refused.
  if (!check || EVP_PKEY_check(check.get()) != 1) return nullptr;

  // A file may hold the public point compressed; peers hash the uncompressed form, and the certificate
  // should carry it too.
  if (EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
    return nullptr;
  // Sized for the largest accepted form, P-384: one prefix byte plus two 48-byte coordinates.
  std::array<std::uint8_t, 1 + 2 * 48> point{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1)
    return nullptr;
  const size_t expected = p384 ? 97 : 65;
  // The length must fit the curve and the point must start with 0x04, the uncompressed marker.
  if (len != expected || point[0] != 0x04) return nullptr;
  std::vector<std::uint8_t> raw(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(len));
  return std::make_shared<const IdentityKeyPair::Key>(std::move(pkey), p384, std::move(raw));
}

struct LoadedKey {
  std::shared_ptr<const IdentityKeyPair::Key> key;
  std::string pem;
};

// Wipes key material on every way out of a scope.
struct Cleanse {
  // Holds a reference, so the vector must outlive the guard. Declared after the vector it wipes,
  // the guard is destroyed first.
  std::vector<std::uint8_t>& bytes;
  ~Cleanse() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<LoadedKey> parse_key_file(std::string_view text) {
  auto der = first_pem_block(text);
  if (!der || der->empty()) return std::nullopt;
  Cleanse wipe_der{*der};
  const unsigned char* p = der->data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  // The parser must consume every byte; any data after the PKCS#8 structure makes the file
  // unusable.
  if (!p8 || p != der->data() + der->size()) return std::nullopt;
  // EVP_PKCS82PKEY returns a new key or null; adopt_ec_key owns either and returns null for null.
  auto key = adopt_ec_key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return std::nullopt;
  // The key is re-encoded instead of keeping the file's text, so key_pem has the same PKCS#8 PEM
  // layout however the file was formatted.
  auto encoded = pkcs8_der(key->pkey.get());
  if (!encoded) return std::nullopt;
  Cleanse wipe_encoded{*encoded};
  return LoadedKey{std::move(key), pem_encode("PRIVATE KEY", *encoded)};
}

LoadedKey generate_key() {
  // New keys are always P-256; a P-384 key comes only from an existing file.
  auto key = adopt_ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    LOG_WARN(kIdentityLog, "key generation failed", log::field("error", openssl_errors("no detail")));
    // The OpenSSL error queue is drained into the log first, since panic receives only the fixed
    // message.
    panic(kKeygenFailed);
  }
  auto encoded = pkcs8_der(key->pkey.get());
  if (!encoded) {
    LOG_WARN(kIdentityLog, "key encoding failed", log::field("error", openssl_errors("no detail")));
    panic(kKeygenFailed);
  }
  Cleanse wipe_encoded{*encoded};
  return LoadedKey{std::move(key), pem_encode("PRIVATE KEY", *encoded)};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    panic("SHA-256 unavailable");
  return out;
}

// ---- certificate ---------------------------------------------------------------------------------------

std::vector<std::string> san_entries(const std::vector<std::string>& extra, const std::optional<std::string>& lan) {
  // The loopback names come first, then the extras in order, then the LAN address if it is not
  // already listed. Duplicate extras are kept.
  std::vector<std::string> out = {"localhost", "127.0.0.1", "::1"};
  out.insert(out.end(), extra.begin(), extra.end());
  if (lan && std::find(out.begin(), out.end(), *lan) == out.end()) out.push_back(*lan);
  return out;
}

GeneralNamePtr general_name(const std::string& entry) {
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) return nullptr;
  std::array<std::uint8_t, 16> ip{};
  int ip_len = 0;
  // An entry that parses as IPv4 or IPv6 becomes an iPAddress of 4 or 16 octets. Anything else,
  // including "[::1]", is taken as a DNS name.
  if (::inet_pton(AF_INET, entry.c_str(), ip.data()) == 1)
    ip_len = 4;
  else if (::inet_pton(AF_INET6, entry.c_str(), ip.data()) == 1)
    ip_len = 16;
  if (ip_len > 0) {
    OctetsPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), ip.data(), ip_len) != 1) return nullptr;
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    return name;
  }
  // A dNSName is an IA5String, which holds ASCII only.
  for (unsigned char c : entry)
    if (c >= 0x80) panic(kBadSan);
  Ia5Ptr dns(ASN1_IA5STRING_new());
  if (!dns || ASN1_STRING_set(dns.get(), entry.data(), static_cast<int>(entry.size())) != 1) return nullptr;
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
  return name;
}

// Builds the general names first so a bad entry is reported as such, not as a signing failure.
GeneralNamesPtr subject_alt_names(const std::vector<std::string>& entries) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) panic(kSignFailed);
  for (const auto& entry : entries) {
    auto name = general_name(entry);
    // A successful push hands the name to the stack, hence the release after it.
    if (!name || sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) panic(kSignFailed);
    name.release();
  }
  return names;
}

bool set_time(X509* cert, const char* generalized, bool not_before) {
  TimePtr t(ASN1_TIME_new());
  // The _X509 setter picks UTCTime up to 2049 and GeneralizedTime after, as RFC 5280 wants.
  if (!t || ASN1_TIME_set_string_X509(t.get(), generalized) != 1) return false;
  // The set1 setters copy the time, so t is freed here either way.
  return (not_before ? X509_set1_notBefore(cert, t.get()) : X509_set1_notAfter(cert, t.get())) == 1;
}

bool add_extensions(X509* cert, GENERAL_NAMES* sans) {
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return false;
  bc->ca = 0;
  // ca is false and no path length is set, which marks an end-entity certificate. Basic
  // constraints and key usage are added as critical (the 1); the SAN extension is not (the 0).
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1) return false;  // digitalSignature
  if (X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT) == 1;
}

std::optional<std::string> self_signed_cert(const IdentityKeyPair::Key& key, GENERAL_NAMES* sans) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::nullopt;

  // The serial follows from the key, so the same key always yields the same certificate identity; the
  // top bit is cleared to keep the INTEGER positive.
  auto digest = sha256(key.raw_public);
  digest[0] &= 0x7F;
  // Only 20 of the 32 digest bytes are used, the RFC 5280 maximum for a serial number.
  BignumPtr serial_bn(BN_bin2bn(digest.data(), 20, nullptr));
  if (!serial_bn) return std::nullopt;
  IntegerPtr serial(BN_to_ASN1_INTEGER(serial_bn.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) return std::nullopt;

  NamePtr name(X509_NAME_new());
  // Subject and issuer get the same name, as a self-signed certificate requires.
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kSubjectCn), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
    return std::nullopt;

  // Validity spans any clock a user's machine might plausibly show.
  if (!set_time(cert.get(), "19750101000000Z", true) || !set_time(cert.get(), "40960101000000Z", false))
    return std::nullopt;
  if (X509_set_pubkey(cert.get(), key.pkey.get()) != 1 || !add_extensions(cert.get(), sans)) return std::nullopt;
  if (X509_sign(cert.get(), key.pkey.get(), key.p384 ? EVP_sha384() : EVP_sha256()) <= 0) return std::nullopt;

  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer; it is released with OPENSSL_free
  // after PEM encoding.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0 || der == nullptr) return std::nullopt;
  std::string pem = pem_encode("CERTIFICATE", std::span<const std::uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return pem;
}

}  // namespace

const std::vector<std::uint8_t>& IdentityKeyPair::raw_public_key() const {
  // An empty static vector stands in for a pair without a key, so callers always get a reference.
  static const std::vector<std::uint8_t> kNone;
  return key ? key->raw_public : kNone;
}

std::expected<std::vector<std::uint8_t>, std::string> IdentityKeyPair::sign(
    std::span<const std::uint8_t> message) const {
  if (!key) return std::unexpected(std::string("no identity key"));
  // Clearing the queue first keeps stale entries from an earlier failure out of this call's error
  // text.
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(openssl_errors("out of memory"));
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, key->p384 ? "SHA384" : "SHA256", nullptr, nullptr, key->pkey.get(),
                            nullptr) != 1)
    return std::unexpected(openssl_errors("signing setup failed"));
  size_t len = 0;
  // The first call, with a null buffer, only reports the maximum size. ECDSA signatures vary in
  // length, so the second call's len shrinks the vector.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return std::unexpected(openssl_errors("signing failed"));
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return std::unexpected(openssl_errors("signing failed"));
  sig.resize(len);
  return sig;
}

std::vector<std::string> certificate_dns_names(const std::string& cert_pem) {
  std::vector<std::string> out;
  BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!bio) return out;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Cleared whether or not parsing worked, so a bad PEM leaves no queued errors for later OpenSSL
  // calls.
  ERR_clear_error();
  if (!cert) return out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // IP address entries are skipped; only DNS names are returned.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
  }
  return out;
}

std::string fingerprint_of_raw(std::span<const std::uint8_t> raw_public_key) {
  auto digest = sha256(raw_public_key);
  // The text is "sha256:" followed by hex::encode of the 32-byte digest of the raw public point.
  return "sha256:" + hex::encode(digest);
}

IdentityKeyPair load_or_create_identity(const std::optional<std::filesystem::path>& data_dir,
                                        const std::vector<std::string>& extra_san,
                                        const std::optional<std::string>& lan_ipv4) {
  ERR_clear_error();
  std::optional<LoadedKey> loaded;
  if (data_dir) {
    const auto key_path = *data_dir / kKeyFile;
    // A file that cannot be read yields nothing and leads to a new key without a warning. Only a
    // file that was read but fails parsing is logged.
    if (auto text = file_io::read_file(key_path)) {
      loaded = parse_key_file(*text);
      ERR_clear_error();
      if (!loaded) LOG_WARN(kIdentityLog, "identity key file unusable; replacing it", log::field("path", key_path.string()));
    }
  }
  if (!loaded) {
    loaded = generate_key();
    LOG_INFO(kIdentityLog, "generated a new identity key");
    // The new key is saved before the certificate is built, so a later start can load it and keep
    // the same fingerprint.
    if (data_dir) env::write_private_file(*data_dir, *data_dir / kKeyFile, loaded->pem);
  }

  IdentityKeyPair pair;
  pair.key = loaded->key;
  pair.key_pem = std::move(loaded->pem);
  pair.fingerprint = fingerprint_of_raw(pair.key->raw_public);

  // The certificate is signed anew on every call, so a changed SAN list or LAN address takes
  // effect without a new key.
  auto sans = subject_alt_names(san_entries(extra_san, lan_ipv4));
  auto cert = self_signed_cert(*pair.key, sans.get());
  if (!cert) {
    LOG_WARN(kIdentityLog, "certificate signing failed", log::field("error", openssl_errors("no detail")));
    panic(kSignFailed);
  }
  pair.cert_pem = std::move(*cert);
  // The certificate file is rewritten each time to match the current SANs.
  if (data_dir) env::write_private_file(*data_dir, *data_dir / kCertFile, pair.cert_pem);
  return pair;
}

Result<std::string> pick_lan_ipv4_from(const std::vector<InterfaceAddress>& addresses) {
  // Tunnels, VPNs and container bridges have addresses a device on the LAN can't reach.
  static constexpr std::array<std::string_view, 9> kVirtualPrefixes = {"wg",  "tun",  "tap",  "ppp", "docker",
                                                                       "br-", "veth", "utun", "zt"};
  // Entries are tried in list order and the first one that passes every filter wins. A docker0
  // entry is skipped even when it comes first.
  for (const auto& entry : addresses) {
    // An address given to the loopback device (an alias such as "lo:1") is reachable from this machine only.
    if (!entry.ipv4 || entry.loopback) continue;
    std::array<std::uint8_t, 4> octets{};
    if (::inet_pton(AF_INET, entry.ipv4->c_str(), octets.data()) != 1) continue;
    if (octets[0] == 127 || (octets[0] == 169 && octets[1] == 254)) continue;
    std::string name = entry.interface_name;
    // Names are lower-cased before the prefix test, so "WG0" matches "wg", and any name starting
    // with "br-" or "zt" is skipped.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                    [&](std::string_view prefix) { return name.starts_with(prefix); }))
      continue;
    return *entry.ipv4;
  }
  return std::unexpected(IoError{ErrorKind::Other, "no real LAN interface found"});
}

Result<std::string> pick_lan_ipv4() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<InterfaceAddress> addresses;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Every interface entry is recorded, even one without an IPv4 address; all filtering happens
    // in pick_lan_ipv4_from on plain data.
    InterfaceAddress entry{ifa->ifa_name ? ifa->ifa_name : "", std::nullopt, (ifa->ifa_flags & IFF_LOOPBACK) != 0};
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) entry.ipv4 = std::string(text);
    }
    addresses.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return pick_lan_ipv4_from(addresses);
}

}  // namespace corvane
