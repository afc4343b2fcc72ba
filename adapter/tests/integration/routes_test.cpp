// The router and the cross-origin layer over real sockets, on both listeners.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>

#include "kit/adapter_process.hpp"
#include "kit/http_client.hpp"

namespace corvane::testing {
namespace routes_test {

// The suite runs once per listener. Its parameter selects the TLS port when true and the plain
// port when false, and all tests of one instantiation share a single adapter created in
// SetUpTestSuite.
class Routes : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { adapter_ = new AdapterProcess(); }
  static void TearDownTestSuite() {
    delete adapter_;
    adapter_ = nullptr;
  }
  std::uint16_t port() const { return GetParam() ? adapter_->tls_port() : adapter_->port(); }
  // c is taken by value and its tls flag is overwritten from the parameter, so callers never set
  // it themselves.
  HttpResult call(HttpCall c) {
    c.tls = GetParam();
    return http(port(), c);
  }
  static AdapterProcess* adapter_;
};

AdapterProcess* Routes::adapter_ = nullptr;

TEST_P(Routes, StatusTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A 405 row pairs a path with a method it refuses, while the 404 rows name targets that get no
  // route; each 404 must come with an empty body.
  for (const auto& c : std::vector<Case>{{"GET", "/healthz", 200},
                                         {"GET", "/identity", 200},
                                         {"GET", "/pair?token=x", 404},
                                         {"GET", "/nope", 404},
                                         {"PUT", "/file", 405},
                                         {"GET", "/upload", 405},
                                         {"POST", "/identity", 405},
                                         {"DELETE", "/mkdir", 405}}) {
    auto r = call({.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_P(Routes, HealthzWithOrWithoutToken) {
  // /healthz answers 200 "ok" whether the token is correct, wrong or absent.
  for (const std::string& target :
       std::vector<std::string>{"/healthz", "/healthz?token=" + adapter_->token(), "/healthz?token=wrong"}) {
    auto r = call({.target = target});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_P(Routes, HeadAnswersLikeGetWithoutBody) {
  auto get = call({.target = "/identity"});
  auto head = call({.method = "HEAD", .target = "/identity"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  // HEAD reports the Content-Length of the GET body while sending no body of its own.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
}

TEST_P(Routes, CorsPreflightAndOrigins) {
  auto pre = call({.method = "OPTIONS",
                   .target = "/upload",
                   .headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PUT"}}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,PUT");
  EXPECT_EQ(pre.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");

  auto foreign = call({.method = "OPTIONS",
                       .target = "/upload",
                       .headers = {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "PUT"}}});
  // An origin outside the allowed set gets no Allow-Origin header on a preflight; a plain GET from
  // it is still answered with 200, with only that header withheld.
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
  auto foreign_get = call({.target = "/healthz", .headers = {{"Origin", "https://evil.example"}}});
  EXPECT_EQ(foreign_get.status, 200);
  EXPECT_FALSE(foreign_get.header("Access-Control-Allow-Origin"));
}

TEST_P(Routes, MalformedRequestsGetA4xxAndTheServerStaysUp) {
  struct Case {
    std::string bytes;
    int status;
  };
  // The Host line is added only to the cases that must get past request-line and header parsing to
  // be judged on their length or body.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // The worked sizes are as follows. The 64 KiB header line gives 431. The chunk size "2000" is
  // hexadecimal, 8192 bytes, which is past the body limit for a route without a declared length,
  // so it gives 413. The chunk extension of 2 MiB plus 16 KiB makes the chunk head itself too
  // long, which gives 400.
  for (const auto& c :
       std::vector<Case>{{"GARBAGE\r\n\r\n", 400},
                         {"GET /healthz HTTP/9.9\r\n\r\n", 400},
                         {"GET /healthz HTTP/1.1\r\nBad Header\r\n\r\n", 400},
                         {"GET /healthz HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
                         {"PUT /upload HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
                         // An upload may be of any length: a huge one is judged by its token, not its size.
                         {"PUT /upload HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 401},
                         {"POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 413},
                         // A route that takes no body refuses a declared one before it arrives.
                         {"POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", 413},
                         {"GET /identity HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", 413},
                         // One without a declared length is read only up to a few KiB.
                         {"GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                          200},
                         {"GET /healthz HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2000\r\n" +
                              std::string(0x2000, 'b') + "\r\n0\r\n\r\n",
                          413},
                         // Nor may a chunk's head outgrow what the connection keeps of a request not yet taken.
                         {"GET /healthz HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5;" +
                              std::string((2 << 20) + 16384, 'e') + "\r\nhello\r\n0\r\n\r\n",
                          400}}) {
    auto r = send_raw(port(), c.bytes, GetParam());
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 60);
  }
  // After every malformed request, a plain GET still succeeds, which shows the listener stayed up.
  EXPECT_EQ(call({.target = "/healthz"}).status, 200);
}

TEST_P(Routes, IdentityMatchesBannerAndItsOwnKey) {
  auto r = call({.target = "/identity"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::smatch m;
  // The key must be "04" followed by 128 hex digits, 130 digits in all, which decode to 65 bytes,
  // the same length the TLS test takes with tail -c 65.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re("identityPubRaw":"(04[0-9a-f]{128})")re"))) << r.body;
  std::string hex = m[1];
  std::string raw;
  // Each pair of hex digits is turned into one byte before hashing.
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The fingerprint is "sha256:" followed by the 64 lowercase hex digits of SHA-256 over those raw
  // bytes. It must equal the banner's fingerprint and also appear in the identity body.
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
  std::string fp = "sha256:";
  char b[3];
  for (unsigned char d : digest) {
    std::snprintf(b, sizeof b, "%02x", d);
    fp += b;
  }
  EXPECT_EQ(fp, adapter_->fingerprint());
  EXPECT_NE(r.body.find("\"fingerprint\":\"" + fp + "\""), std::string::npos);
  // The default adapter is expected to report a null provenance.
  EXPECT_NE(r.body.find("\"provenance\":null"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Listeners, Routes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

TEST(TlsListener, CertificateKeyIsTheIdentity) {
  AdapterProcess a;
  auto der = peer_certificate_der(a.tls_port());
  ASSERT_FALSE(der.empty());
  auto path = a.home() / "served.der";
  std::ofstream(path, std::ios::binary) << der;
  int status = 0;
  // The served certificate's public point, hashed by the openssl tool, is the banner's fingerprint.
  auto digest = run_command("openssl x509 -inform DER -in " + path.string() +
                                " -pubkey -noout | openssl pkey -pubin -outform DER | tail -c 65 | sha256sum",
                            &status);
  ASSERT_EQ(status, 0);
  // sha256sum prints the digest followed by a file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ("sha256:" + digest.substr(0, 64), a.fingerprint());
  auto text = run_command("openssl x509 -inform DER -in " + path.string() + " -noout -ext subjectAltName");
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
}

TEST(Provenance, FileIsShownAndBadFilesAreNull) {
  AdapterProcess a;
  auto file = a.data_dir() / "provenance.json";
  struct Case {
    const char* text;
    const char* expect;
  };
  // Only the complete file is shown, with its keys renamed to camelCase. A missing field, a
  // numeric installed_at, a duplicated key or text that is not JSON each give null.
  for (
      const auto& c : std::vector<Case>{
          {R"({"installed_via":"ssh","installed_by":"ops","team_id":7,"team_label":"Ops","installed_at":"1765700000"})",
           R"("provenance":{"installedAt":"1765700000","installedBy":"ops","installedVia":"ssh","teamId":7,"teamLabel":"Ops"})"},
          {R"({"installed_via":"ssh"})", R"("provenance":null)"},
          {R"({"installed_via":"ssh","installed_at":1})", R"("provenance":null)"},
          {R"({"installed_via":"a","installed_via":"b","installed_at":"1"})", R"("provenance":null)"},
          {"not json", R"("provenance":null)"}}) {
    // The file is truncated and rewritten on every pass while the same adapter keeps running, so
    // each /identity request must read the current contents.
    std::ofstream(file) << c.text;
    auto r = http(a.port(), {.target = "/identity"});
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.text << "\n" << r.body;
  }
}

}  // namespace routes_test
}  // namespace corvane::testing
