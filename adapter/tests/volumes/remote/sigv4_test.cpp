#include "volumes/remote/sigv4.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace corvane {
namespace sigv4_test {

namespace json = boost::json;

struct SigningCase {
  std::string name;
  sigv4::Request request;
  std::string body;  // hashed into the request when sign_payload, else UNSIGNED-PAYLOAD
  bool sign_payload = false;
  std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  std::string region = "us-east-1";
};

constexpr std::time_t kWhen = 1369353600;  // 2013-05-24T00:00:00Z

std::vector<SigningCase> signing_cases() {
  auto get = [](std::string host, std::string path) {
    sigv4::Request r;
    r.method = "GET";
    r.host = std::move(host);
    r.path = std::move(path);
    return r;
  };
  std::vector<SigningCase> cases;
  cases.push_back({"plain key", get("127.0.0.1:9000", "/bucket/key.txt"), "", false});
  cases.push_back({"spaces", get("127.0.0.1:9000", "/bucket/a dir/my file.txt"), "", false});
  cases.push_back({"plus slash equals", get("127.0.0.1:9000", "/bucket/a+b/c=d/e+=f"), "", false});
  cases.push_back({"sub-delims", get("127.0.0.1:9000", "/bucket/it's (1)!*.txt"), "", false});
  cases.push_back(
      {"unicode", get("127.0.0.1:9000", "/bucket/d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac.txt"), "", false});
  cases.push_back({"percent stays single-encoded", get("127.0.0.1:9000", "/bucket/a%2Fb%20c"), "", false});
  cases.push_back({"tilde and reserved", get("127.0.0.1:9000", "/bucket/~x/;:@&$,#?[]"), "", false});
  cases.push_back({"default port", get("s3.example.test", "/bucket/k"), "", false});
  {
    auto r = get("127.0.0.1:4569", "/bucket");
    r.query = {{"list-type", "2"}, {"prefix", "a b/+c"}, {"delimiter", "/"}, {"continuation-token", "x=y/z+"}};
    cases.push_back({"listing query", r, "", false});
  }
  {
    auto r = get("127.0.0.1:4569", "/bucket");
    r.query = {{"location", ""}};
    cases.push_back({"empty query value", r, "", false});
  }
  {
    auto r = get("127.0.0.1:4569", "/bucket/big.bin");
    r.headers = {{"Range", "bytes=10-"}};
    cases.push_back({"range header", r, "", false});
  }
  {
    auto r = get("127.0.0.1:4569", "/bucket/dir/");
    r.method = "PUT";
    cases.push_back({"empty body hashed", r, "", true});
  }
  {
    auto r = get("127.0.0.1:4569", "/bucket/new key");
    r.method = "PUT";
    cases.push_back({"body hashed", r, "hello, world\n", true});
  }
  {
    auto r = get("127.0.0.1:4569", "/bucket/to");
    r.method = "PUT";
    r.headers = {{"x-amz-copy-source", "/bucket/a%252Fb"}};
    cases.push_back({"copy source", r, "", false, "S3RVER", "eu-west-3"});
  }
  {
    auto r = get("[::1]:9000", "/bucket/k");
    r.method = "HEAD";
    cases.push_back({"ipv6 host", r, "", false, "secret with spaces & +/=", "us-east-1"});
  }
  for (auto& c : cases) c.request.payload_hash = c.sign_payload ? sigv4::sha256_hex(c.body) : "UNSIGNED-PAYLOAD";
  return cases;
}

std::string oracle_input(const std::vector<SigningCase>& cases) {
  json::array list;
  for (const auto& c : cases) {
    json::array query, headers;
    for (const auto& [k, v] : c.request.query) query.push_back(json::array{json::string(k), json::string(v)});
    for (const auto& [k, v] : c.request.headers) headers.push_back(json::array{json::string(k), json::string(v)});
    list.push_back(json::object{{"method", c.request.method},
                                {"host", c.request.host},
                                {"path", c.request.path},
                                {"query", query},
                                {"headers", headers},
                                {"body", c.body},
                                {"sign_payload", c.sign_payload},
                                {"access", "AKIDEXAMPLE"},
                                {"secret", c.secret},
                                {"region", c.region},
                                {"time", kWhen}});
  }
  return json::serialize(list);
}

std::string run_oracle(const std::string& input) {
  testing::TempDir dir;
  { std::ofstream(dir / "cases.json") << input; }
  // Debian's python3-botocore, whatever other python3 comes first in PATH.
  std::string command = "/usr/bin/python3 " CORVANE_S3_TEST_DIR "/sigv4_oracle.py < " + (dir / "cases.json").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return {};
  return out;
}

}  // namespace sigv4_test

TEST(SigV4, SignaturesAgreeWithBotocore) {
  using namespace sigv4_test;
  auto cases = signing_cases();
  auto output = run_oracle(oracle_input(cases));
  ASSERT_FALSE(output.empty()) << "botocore's signer did not run (python3-botocore)";
  auto answers = json::parse(output).as_array();
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    sigv4::Credentials credentials{"AKIDEXAMPLE", c.secret, c.region, "s3"};
    auto ours = sigv4::sign(c.request, credentials, kWhen);
    const auto& theirs = answers[i].as_object();
    EXPECT_EQ(ours.authorization, json::value_to<std::string>(theirs.at("authorization")))
        << c.name << "\ncanonical request:\n"
        << sigv4::canonical_request(c.request, ours.amz_date);
    EXPECT_EQ(ours.amz_date, json::value_to<std::string>(theirs.at("amz_date"))) << c.name;
    EXPECT_EQ(ours.content_sha256, json::value_to<std::string>(theirs.at("content_sha256"))) << c.name;
  }
}

TEST(SigV4, CanonicalPartsFollowTheS3Rules) {
  EXPECT_EQ(sigv4::canonical_uri("/b/a b+c=d!'()*~_-.x"), "/b/a%20b%2Bc%3Dd%21%27%28%29%2A~_-.x");
  EXPECT_EQ(sigv4::canonical_uri("/b/a%2Fb"), "/b/a%252Fb");  // encoded once, as sent
  EXPECT_EQ(sigv4::canonical_uri(""), "/");
  EXPECT_EQ(sigv4::canonical_query({{"b", ""}, {"a", "x y"}, {"a b", "/"}}), "a=x%20y&a%20b=%2F&b=");
  EXPECT_EQ(sigv4::amz_date(sigv4_test::kWhen), "20130524T000000Z");
}

}  // namespace corvane
