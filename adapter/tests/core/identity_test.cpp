#include "core/identity.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/panic.hpp"
#include "kit/files.hpp"

namespace corvane {
namespace identity_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "corvane-identity-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path key() const { return path_ / "identity_key.pem"; }
  fs::path cert() const { return path_ / "identity_cert.pem"; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

struct FileId {
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
};
FileId file_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}
bool same_file_version(const FileId& a, const FileId& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

struct Run {
  int status = -1;
  std::string output;
};
// Runs a shell command, standard error folded into the output.
Run run(const std::string& command) {
  Run r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr), 1);
  return hex::encode(md);
}

// ---- keys made independently of the code under test ------------------------------------------------------

Pkey ec_key(const char* curve) {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  EXPECT_TRUE(k) << curve;
  return k;
}

std::vector<std::uint8_t> raw_point(EVP_PKEY* k) {
  std::array<std::uint8_t, 200> buf{};
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf.data(), buf.size(), &len), 1);
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)};
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// PKCS#8 "PRIVATE KEY", as OpenSSL writes it.
std::string pkcs8_pem(EVP_PKEY* k) {
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bio_text(bio.get());
}

std::string sec1_pem(EVP_PKEY* k) {
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bio_text(bio.get());
}

std::string encrypted_pkcs8_pem(EVP_PKEY* k) {
  Bio bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), k, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
  return bio_text(bio.get());
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct PemParts {
  std::string label;
  std::vector<std::uint8_t> der;
};
PemParts read_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemParts out;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    out.label = name;
    out.der.assign(data, data + len);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string pem_of(std::string_view label, std::span<const std::uint8_t> der) {
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_GT(PEM_write_bio(bio.get(), std::string(label).c_str(), "", der.data(), static_cast<long>(der.size())), 0);
  return bio_text(bio.get());
}

// ---- certificate inspection through the openssl command line -------------------------------------------

std::string canonical_ip(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return ::inet_ntop(AF_INET, buf.data(), out, sizeof out);
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return ::inet_ntop(AF_INET6, buf.data(), out, sizeof out);
  return "?" + text;
}

// The SAN entries as "DNS:name" / "IP:address" (addresses canonical), in certificate order.
std::vector<std::string> cert_sans(const fs::path& cert) {
  auto text = run("openssl x509 -noout -text -in " + quote(cert));
  EXPECT_EQ(text.status, 0) << text.output;
  std::istringstream lines(text.output);
  std::string line;
  while (std::getline(lines, line))
    if (line.find("X509v3 Subject Alternative Name:") != std::string::npos) break;
  std::string names;
  std::getline(lines, names);
  std::vector<std::string> out;
  std::istringstream items(names);
  std::string item;
  while (std::getline(items, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    if (item.rfind("DNS:", 0) == 0)
      out.push_back(item);
    else if (item.rfind("IP Address:", 0) == 0)
      out.push_back("IP:" + canonical_ip(item.substr(11)));
    else
      out.push_back("??" + item);
  }
  return out;
}

IdentityKeyPair load(const TempDir& dir, std::vector<std::string> extra = {},
                     std::optional<std::string> lan = std::nullopt) {
  return load_or_create_identity(dir.path(), extra, lan);
}

// ---- persistence -----------------------------------------------------------------------------------------

TEST(IdentityPersistence, SecondLoadReusesKeyAndRewritesOnlyTheCertificate) {
  TempDir dir;
  auto first = load(dir);
  const auto key_bytes = read_file(dir.key());
  const auto key_before = file_id(dir.key());
  const auto cert_before = file_id(dir.cert());
  EXPECT_EQ(key_bytes, first.key_pem);
  EXPECT_EQ(read_file(dir.cert()), first.cert_pem);

  auto second = load(dir);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.raw_public_key(), first.raw_public_key());
  EXPECT_EQ(second.key_pem, first.key_pem);
  EXPECT_EQ(read_file(dir.key()), key_bytes);
  EXPECT_TRUE(same_file_version(file_id(dir.key()), key_before)) << "key file was rewritten";
  EXPECT_FALSE(same_file_version(file_id(dir.cert()), cert_before)) << "certificate was not rewritten";
  EXPECT_EQ(read_file(dir.cert()), second.cert_pem);

  fs::remove(dir.cert());
  auto third = load(dir);
  EXPECT_EQ(third.fingerprint, first.fingerprint);
  ASSERT_TRUE(fs::exists(dir.cert()));
  EXPECT_EQ(file_id(dir.cert()).mode, 0600u);
  EXPECT_TRUE(same_file_version(file_id(dir.key()), key_before));
}

TEST(IdentityPersistence, WithoutDataDirEachLoadMakesAFreshKey) {
  auto a = load_or_create_identity(std::nullopt, {}, std::nullopt);
  auto b = load_or_create_identity(std::nullopt, {}, std::nullopt);
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_FALSE(a.cert_pem.empty());
  EXPECT_FALSE(a.key_pem.empty());
}

// What the key file holds before a load, and whether that key must come back unchanged.
struct KeyFileCase {
  std::string name;
  std::function<std::string(EVP_PKEY* p256, EVP_PKEY* p384)> contents;
  bool absent = false;  // no file at all
  enum { Replaced, ReusedP256, ReusedP384 } expect = Replaced;
};

std::vector<KeyFileCase> key_file_cases() {
  auto mismatched = [](EVP_PKEY* k, EVP_PKEY*) {
    auto pem = pkcs8_pem(k);
    return replace_all(pem, "-----END PRIVATE KEY-----", "-----END EC PRIVATE KEY-----");
  };
  auto bad_base64 = [](EVP_PKEY* k, EVP_PKEY*) {
    auto pem = pkcs8_pem(k);
    pem.insert(pem.find('\n') + 5, "!");
    return pem;
  };
  auto unused_trailing_bits = [](EVP_PKEY*, EVP_PKEY* k) {
    // A P-384 key is 185 bytes, so the text ends "xxx=" and the last digit carries two bits of no data;
    // setting one gives a different text for the same bytes.
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto pem = pkcs8_pem(k);
    auto pad = pem.find("=\n");
    EXPECT_NE(pad, std::string::npos);
    EXPECT_NE(pem[pad - 1], '=');
    pem[pad - 1] = kDigits[kDigits.find(pem[pad - 1]) ^ 1];
    return pem;
  };
  auto trailing_der = [](EVP_PKEY* k, EVP_PKEY*) {
    auto der = read_pem(pkcs8_pem(k)).der;
    der.push_back(0x00);
    der.push_back(0x00);
    return pem_of("PRIVATE KEY", der);
  };
  auto foreign_public_point = [](EVP_PKEY* k, EVP_PKEY*) {
    auto der = read_pem(pkcs8_pem(k)).der;
    EXPECT_EQ(der.size(), 138u);
    auto other = raw_point(ec_key("P-256").get());
    std::copy(other.begin(), other.end(), der.end() - 65);
    return pem_of("PRIVATE KEY", der);
  };
  auto other_key = [](std::function<EVP_PKEY*()> make) {
    return [=](EVP_PKEY*, EVP_PKEY*) {
      Pkey k(make());
      EXPECT_TRUE(k);
      return pkcs8_pem(k.get());
    };
  };
  auto explicit_curve = [](EVP_PKEY*, EVP_PKEY*) {
    auto k = ec_key("P-256");
    EXPECT_EQ(EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit"), 1);
    return pkcs8_pem(k.get());
  };
  return {
      {"missing", nullptr, true},
      {"empty", [](EVP_PKEY*, EVP_PKEY*) { return std::string(); }},
      {"garbage", [](EVP_PKEY*, EVP_PKEY*) { return std::string("not a key\n\x01\x02\xff"); }},
      {"mismatched_labels", mismatched},
      {"bad_base64", bad_base64},
      {"unused_trailing_bits", unused_trailing_bits},
      {"truncated", [](EVP_PKEY* k, EVP_PKEY*) { return pkcs8_pem(k).substr(0, 60); }},
      {"trailing_bytes_after_der", trailing_der},
      {"public_point_of_another_key", foreign_public_point},
      {"ed25519", other_key([] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); })},
      {"rsa", other_key([] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}); })},
      {"ec_p521", other_key([] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); })},
      {"ec_secp256k1", other_key([] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"); })},
      {"ec_explicit_parameters", explicit_curve},
      {"sec1_not_pkcs8", [](EVP_PKEY* k, EVP_PKEY*) { return sec1_pem(k); }},
      {"encrypted_pkcs8", [](EVP_PKEY* k, EVP_PKEY*) { return encrypted_pkcs8_pem(k); }},
      {"only_first_block_counts",
       [](EVP_PKEY* k, EVP_PKEY*) { return "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + pkcs8_pem(k); }},
      {"p256", [](EVP_PKEY* k, EVP_PKEY*) { return pkcs8_pem(k); }, false, KeyFileCase::ReusedP256},
      {"p384", [](EVP_PKEY*, EVP_PKEY* k) { return pkcs8_pem(k); }, false, KeyFileCase::ReusedP384},
      {"p256_under_ec_label",
       [](EVP_PKEY* k, EVP_PKEY*) { return replace_all(pkcs8_pem(k), "PRIVATE KEY", "EC PRIVATE KEY"); }, false,
       KeyFileCase::ReusedP256},
      {"p256_crlf_with_leading_text",
       [](EVP_PKEY* k, EVP_PKEY*) { return "Adapter key\r\n" + replace_all(pkcs8_pem(k), "\n", "\r\n"); }, false,
       KeyFileCase::ReusedP256},
      {"p256_compressed_point",
       [](EVP_PKEY* k, EVP_PKEY*) {
         Pkey copy(EVP_PKEY_dup(k));
         EXPECT_EQ(EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
                   1);
         auto pem = pkcs8_pem(copy.get());
         EXPECT_LT(read_pem(pem).der.size(), 138u);
         return pem;
       },
       false, KeyFileCase::ReusedP256},
  };
}

TEST(IdentityKeyFile, ReusesOnlyPkcs8P256AndP384Keys) {
  for (const auto& c : key_file_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p256 = ec_key("P-256");
    auto p384 = ec_key("P-384");
    std::string original;
    if (!c.absent) {
      original = c.contents(p256.get(), p384.get());
      write_file(dir.key(), original);
    }

    auto id = load(dir);
    const auto now = read_file(dir.key());

    if (c.expect == KeyFileCase::Replaced) {
      EXPECT_NE(now, original);
      EXPECT_EQ(now, id.key_pem);
      EXPECT_EQ(now.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
      EXPECT_EQ(file_id(dir.key()).mode, 0600u);
      EXPECT_EQ(id.raw_public_key().size(), 65u);
      EXPECT_NE(id.raw_public_key(), raw_point(p256.get()));
      // The replacement is itself a key the next start keeps.
      EXPECT_EQ(load(dir).fingerprint, id.fingerprint);
      EXPECT_EQ(read_file(dir.key()), now);
    } else {
      EVP_PKEY* expected = c.expect == KeyFileCase::ReusedP384 ? p384.get() : p256.get();
      EXPECT_EQ(now, original) << "reused key file was rewritten";
      EXPECT_EQ(id.raw_public_key(), raw_point(expected));
      EXPECT_EQ(id.fingerprint, "sha256:" + sha256_hex(raw_point(expected)));
      // The returned PEM is the canonical PKCS#8 of the same key, whatever label or layout the file used.
      EXPECT_EQ(id.key_pem, pkcs8_pem(expected));
    }
    EXPECT_EQ(file_id(dir.cert()).mode, 0600u);
  }
}

// ---- encodings -------------------------------------------------------------------------------------------

TEST(IdentityEncoding, GeneratedKeyIsCompactPkcs8P256) {
  TempDir dir;
  auto id = load(dir);
  EXPECT_EQ(file_id(dir.key()).mode, 0600u);
  EXPECT_EQ(read_file(dir.key()), id.key_pem);

  // RFC 7468 layout: full 64-character lines but the last, LF only.
  EXPECT_EQ(id.key_pem.find('\r'), std::string::npos);
  std::istringstream lines(id.key_pem);
  std::vector<std::string> body;
  std::string line;
  while (std::getline(lines, line)) body.push_back(line);
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ(body.front(), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(body.back(), "-----END PRIVATE KEY-----");
  for (size_t i = 1; i + 2 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u) << i;
  EXPECT_LE(body[body.size() - 2].size(), 64u);
  EXPECT_EQ(id.key_pem.back(), '\n');

  auto pem = read_pem(id.key_pem);
  EXPECT_EQ(pem.label, "PRIVATE KEY");
  ASSERT_EQ(pem.der.size(), 138u);
  // PrivateKeyInfo{v0, {id-ecPublicKey, prime256v1}, OCTET STRING ECPrivateKey{v1, scalar, [1] point}}:
  // no [0] curve inside, the curve being named once in the algorithm identifier.
  auto prefix = *hex::decode("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
  auto public_tag = *hex::decode("a144034200");
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), pem.der.begin()));
  EXPECT_TRUE(std::equal(public_tag.begin(), public_tag.end(), pem.der.begin() + 68));
  EXPECT_TRUE(std::equal(id.raw_public_key().begin(), id.raw_public_key().end(), pem.der.begin() + 73));

  // And OpenSSL reads it back as the same key.
  Bio bio(BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size())));
  Pkey parsed(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(raw_point(parsed.get()), id.raw_public_key());
}

TEST(IdentityEncoding, FingerprintIsSha256OfRawPoint) {
  auto id = load_or_create_identity(std::nullopt, {}, std::nullopt);
  ASSERT_EQ(id.raw_public_key().size(), 65u);
  EXPECT_EQ(id.raw_public_key()[0], 0x04);
  EXPECT_EQ(id.fingerprint, "sha256:" + sha256_hex(id.raw_public_key()));
  EXPECT_EQ(fingerprint_of_raw(id.raw_public_key()), id.fingerprint);
  // A known vector, so the helper can't agree with a wrong digest by construction.
  EXPECT_EQ(fingerprint_of_raw(bytes_of("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- certificate -----------------------------------------------------------------------------------------

struct SanCase {
  std::string name;
  std::vector<std::string> extra;
  std::optional<std::string> lan;
  std::vector<std::string> expected;
};

TEST(IdentityCert, SubjectAltNamesInOrder) {
  const std::vector<std::string> base = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  auto with = [&](std::vector<std::string> tail) {
    auto all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<SanCase> cases = {
      {"extras_then_lan",
       {"host.example", "10.1.2.3"},
       "192.168.5.5",
       with({"DNS:host.example", "IP:10.1.2.3", "IP:192.168.5.5"})},
      {"lan_already_listed",
       {"192.168.5.5", "host.example"},
       "192.168.5.5",
       with({"IP:192.168.5.5", "DNS:host.example"})},
      {"lan_equal_to_default", {}, "127.0.0.1", base},
      {"no_lan_duplicates_kept_ipv6_extra",
       {"a.example", "a.example", "fe80::1"},
       std::nullopt,
       with({"DNS:a.example", "DNS:a.example", "IP:fe80::1"})},
      {"not_quite_an_address_is_a_name", {"1.2.3", "::g"}, std::nullopt, with({"DNS:1.2.3", "DNS:::g"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto id = load(dir, c.extra, c.lan);
    EXPECT_EQ(read_file(dir.cert()), id.cert_pem);
    EXPECT_EQ(cert_sans(dir.cert()), c.expected);
    // The names the TLS listener answers to are the DNS entries among them.
    std::vector<std::string> dns;
    for (const auto& e : c.expected)
      if (e.starts_with("DNS:")) dns.push_back(e.substr(4));
    EXPECT_EQ(certificate_dns_names(id.cert_pem), dns);
  }
  EXPECT_TRUE(certificate_dns_names("not a certificate").empty());
}

TEST(IdentityCert, NonAsciiNamePanics) {
  for (const std::string& bad : {std::string("h\xc3\xb4st.example"), std::string("\x80")}) {
    SCOPED_TRACE(bad);
    try {
      load_or_create_identity(std::nullopt, {"ok.example", bad}, std::nullopt);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message, "invalid Subject Alternative Name in identity cert");
    }
  }
}

// One generated P-256 identity and one loaded from a P-384 file, both checked with the openssl tool only.
struct CertSetup {
  std::string name;
  bool p384;
};

TEST(IdentityCert, OpenSslAcceptsTheCertificate) {
  for (const CertSetup& setup : {CertSetup{"p256", false}, CertSetup{"p384", true}}) {
    SCOPED_TRACE(setup.name);
    TempDir dir;
    if (setup.p384) write_file(dir.key(), pkcs8_pem(ec_key("P-384").get()));
    auto id = load(dir, {"host.example", "10.1.2.3"}, "192.168.5.5");
    const auto cert = quote(dir.cert());
    ASSERT_EQ(id.raw_public_key().size(), setup.p384 ? 97u : 65u);

    auto text = run("openssl x509 -noout -text -in " + cert);
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.output.find(setup.p384 ? "ecdsa-with-SHA384" : "ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.output.find(setup.p384 ? "NIST CURVE: P-384" : "NIST CURVE: P-256"), std::string::npos);
    EXPECT_EQ(cert_sans(dir.cert()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                                               "DNS:host.example", "IP:10.1.2.3", "IP:192.168.5.5"}));

    auto names = run("openssl x509 -noout -subject -issuer -nameopt RFC2253 -in " + cert);
    EXPECT_EQ(names.output, "subject=CN=Corvane Local Adapter\nissuer=CN=Corvane Local Adapter\n");

    auto dates = run("openssl x509 -noout -dates -in " + cert);
    EXPECT_EQ(dates.output, "notBefore=Jan  1 00:00:00 1975 GMT\nnotAfter=Jan  1 00:00:00 4096 GMT\n");
    // RFC 5280: UTCTime through 2049, GeneralizedTime after.
    auto asn1 = run("openssl asn1parse -in " + cert);
    EXPECT_NE(asn1.output.find("UTCTIME           :750101000000Z"), std::string::npos) << asn1.output;
    EXPECT_NE(asn1.output.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn1.output;

    // The serial is the first 20 bytes of SHA-256(point), top bit cleared; the tool prints it without
    // leading zero bytes.
    auto digest = *hex::decode(sha256_hex(id.raw_public_key()));
    digest[0] &= 0x7F;
    std::string expected_serial = hex::encode(std::span(digest).first(20));
    while (expected_serial.size() > 2 && expected_serial.starts_with("00")) expected_serial.erase(0, 2);
    for (auto& ch : expected_serial) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto serial = run("openssl x509 -noout -serial -in " + cert);
    EXPECT_EQ(serial.output, "serial=" + expected_serial + "\n");

    auto verify = run("openssl verify -check_ss_sig -CAfile " + cert + " " + cert);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

    // The certified key's raw point is what the fingerprint hashes.
    const auto spki_path = dir.path() / "spki.der";
    auto spki =
        run("openssl x509 -noout -pubkey -in " + cert + " | openssl pkey -pubin -outform DER -out " + quote(spki_path));
    ASSERT_EQ(spki.status, 0) << spki.output;
    auto spki_der = bytes_of(read_file(spki_path));
    const size_t point_len = id.raw_public_key().size();
    ASSERT_GT(spki_der.size(), point_len);
    std::vector<std::uint8_t> point(spki_der.end() - static_cast<std::ptrdiff_t>(point_len), spki_der.end());
    EXPECT_EQ(point, id.raw_public_key());
    EXPECT_EQ("sha256:" + sha256_hex(point), id.fingerprint);
  }
}

// A certificate signed by some other key must fail the same check, or the check above proves nothing.
TEST(IdentityCert, OpenSslRejectsATamperedSignature) {
  TempDir dir;
  auto id = load(dir);
  auto der = read_pem(id.cert_pem).der;
  ASSERT_GT(der.size(), 10u);
  der[der.size() - 5] ^= 0x01;  // inside the signature value
  write_file(dir.cert(), pem_of("CERTIFICATE", der));
  auto verify = run("openssl verify -check_ss_sig -CAfile " + quote(dir.cert()) + " " + quote(dir.cert()));
  EXPECT_NE(verify.status, 0) << verify.output;
}

// ---- signing ---------------------------------------------------------------------------------------------

TEST(IdentitySign, SignaturesVerifyAndUseFreshNonces) {
  for (const CertSetup& setup : {CertSetup{"p256", false}, CertSetup{"p384", true}}) {
    SCOPED_TRACE(setup.name);
    TempDir dir;
    if (setup.p384) write_file(dir.key(), pkcs8_pem(ec_key("P-384").get()));
    auto id = load(dir);
    const auto pub = dir.path() / "pub.pem";
    ASSERT_EQ(run("openssl x509 -noout -pubkey -in " + quote(dir.cert()) + " -out " + quote(pub)).status, 0);

    const auto message = bytes_of("pairing challenge 42");
    auto first = id.sign(message);
    auto second = id.sign(message);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(*first, *second);

    write_file(dir.path() / "msg", "pairing challenge 42");
    write_file(dir.path() / "other", "pairing challenge 43");
    const std::string digest = setup.p384 ? "-sha384" : "-sha256";
    const std::string wrong_digest = setup.p384 ? "-sha256" : "-sha384";
    for (const auto& sig : {*first, *second}) {
      write_file(dir.path() / "sig", std::string(sig.begin(), sig.end()));
      auto verify = [&](const std::string& md, const char* file) {
        return run("openssl dgst " + md + " -verify " + quote(pub) + " -signature " + quote(dir.path() / "sig") + " " +
                   quote(dir.path() / file));
      };
      auto ok = verify(digest, "msg");
      EXPECT_EQ(ok.output, "Verified OK\n");
      EXPECT_NE(verify(digest, "other").output, "Verified OK\n");
      EXPECT_NE(verify(wrong_digest, "msg").output, "Verified OK\n");
    }
  }
}

TEST(IdentitySign, WithoutKeyReportsAnError) {
  IdentityKeyPair empty;
  auto sig = empty.sign(bytes_of("x"));
  EXPECT_FALSE(sig.has_value());
  EXPECT_TRUE(empty.raw_public_key().empty());
}

// ---- LAN address choice ----------------------------------------------------------------------------------

struct LanCase {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  std::optional<std::string> expected;  // none: the "no real LAN interface" error
};

TEST(PickLanIpv4, ChoosesFirstRealInterface) {
  const std::vector<LanCase> cases = {
      {"plain", {{"eth0", "192.168.1.20"}}, "192.168.1.20"},
      {"loopback", {{"lo", "127.0.0.1"}, {"enp3s0", "127.5.5.5"}}, std::nullopt},
      {"link_local", {{"eth0", "169.254.10.2"}, {"eth1", "169.255.0.1"}}, "169.255.0.1"},
      {"docker", {{"docker0", "172.17.0.1"}, {"wlan0", "10.0.0.7"}}, "10.0.0.7"},
      {"wireguard", {{"wg0", "10.8.0.2"}}, std::nullopt},
      {"uppercase_bridge", {{"BR-x", "172.18.0.1"}, {"Eth0", "192.168.0.9"}}, "192.168.0.9"},
      {"veth_tun_tap_ppp_utun_zt",
       {{"veth12ab", "10.1.0.1"},
        {"tun0", "10.2.0.1"},
        {"tap1", "10.3.0.1"},
        {"ppp0", "10.4.0.1"},
        {"utun3", "10.5.0.1"},
        {"ztabc", "10.6.0.1"}},
       std::nullopt},
      {"ipv6_only", {{"eth0", std::nullopt}, {"eth0", std::nullopt}}, std::nullopt},
      {"skips_ipv6_entry_of_same_interface", {{"eth0", std::nullopt}, {"eth0", "192.168.2.2"}}, "192.168.2.2"},
      {"first_valid_wins", {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.2"}, {"wlan0", "192.168.1.3"}}, "192.168.1.2"},
      {"bridge_without_dash_is_real", {{"br0", "192.168.50.1"}}, "192.168.50.1"},
      {"alias_on_the_loopback_device", {{"lo", "10.99.0.1", true}, {"eth0", "192.168.3.4"}}, "192.168.3.4"},
      {"only_an_alias_on_the_loopback_device", {{"lo", "10.99.0.1", true}}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pick_lan_ipv4_from(c.addresses);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind, ErrorKind::Other);
      EXPECT_EQ(r.error().message, "no real LAN interface found");
    }
  }
}

TEST(PickLanIpv4, SystemAnswerFollowsTheRule) {
  auto r = pick_lan_ipv4();
  if (!r) {
    EXPECT_EQ(r.error().message, "no real LAN interface found");
    return;
  }
  std::array<unsigned char, 4> octets{};
  ASSERT_EQ(::inet_pton(AF_INET, r->c_str(), octets.data()), 1) << *r;
  EXPECT_NE(octets[0], 127);
  EXPECT_FALSE(octets[0] == 169 && octets[1] == 254);
}

}  // namespace identity_test
}  // namespace corvane
