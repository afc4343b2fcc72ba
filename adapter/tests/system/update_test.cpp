// The self-update's pure decisions (versions, the build key, the manifest, ELF headers) and its one-shot GET against
// a real publisher on the loopback: certificates, host names, plain http, time limits and size caps.

#include "system/update.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/update_peer.hpp"
#include "kit/update_signing.hpp"
#include "run_coro.hpp"

namespace corvane::update {
namespace update_test {

using testing::run_coro;
using testing::UpdatePeer;
using namespace std::chrono_literals;

// Reads the first 64 bytes of the running test binary, enough for a 64-bit ELF header; because the
// string is pre-sized, a shorter file leaves the rest as zero bytes.
std::string running_head() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

// Runs the coroutine to completion on the calling thread; the default cap of 1 << 20 is 1048576
// bytes, the limit several error texts below quote.
std::expected<FetchResponse, FetchError> get(std::string url, FetchOptions options, std::size_t cap = 1 << 20) {
  return run_coro(http_get(std::move(url), std::move(options), cap));
}

// Runs check_for_update to completion; the default options are the ones the plain-http loopback
// peer needs.
std::expected<UpdateManifest, std::string> check(std::string url, FetchOptions options = {}) {
  return run_coro(check_for_update(std::move(url), std::move(options)));
}

TEST(UpdateVersion, ComparesDottedNumbersAgainstTheCurrentOne) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.0", false},   {"0.1.1", true},         {"0.2", true},     {"1", true},       {"0.1.0.0", false},
      {"0.0.9", false},   {"0.1", false},          {"0.1.0.1", true}, {"0.10.0", true},  {"v1.0.0", false},
      {"1.2.3-beta", true}, {"0.1.1-beta", false}, {"", false},       {"0..1", false},   {"0.1.18446744073709551615", true},
      {"0.1.18446744073709551616", false},         {"00.01.01", true}, {"0.1.+1", false}, {" 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_than_current(c.candidate), c.newer) << c.candidate;
  // Components compare as numbers, not text: 10 beats 9 even though "1" sorts before "9", and
  // "2.0" equals "2.0.0", so neither is newer.
  EXPECT_TRUE(is_newer("1.2.10", "1.2.9"));
  EXPECT_FALSE(is_newer("1.2.9", "1.2.10"));
  EXPECT_FALSE(is_newer("2.0", "2.0.0"));
}

TEST(UpdateManifestRequest, KeyNamesThisBuildAndTrailingSlashesGo) {
#if defined(__x86_64__)
  EXPECT_EQ(build_key(), "linux-x64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_key(), "linux-arm64");
#endif
  // Any run of trailing slashes on the base collapses to one separator before the key; an empty
  // base still yields a leading slash.
  EXPECT_EQ(manifest_request_url("https://u.example/m", "linux-x64"), "https://u.example/m/linux-x64");
  EXPECT_EQ(manifest_request_url("https://u.example/m/", "linux-x64"), "https://u.example/m/linux-x64");
  EXPECT_EQ(manifest_request_url("https://u.example/m///", "linux-x64"), "https://u.example/m/linux-x64");
  EXPECT_EQ(manifest_request_url("", "linux-arm64"), "/linux-arm64");
}

TEST(UpdateManifestRecord, ReadsTheFourTextsAndRefusesAnythingElse) {
  auto good = parse_manifest(R"({"version":"0.2.0","downloadUrl":"https://x/a","sha256":"ab","signature":"cd"})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "0.2.0");
  EXPECT_EQ(good->download_url, "https://x/a");
  EXPECT_EQ(good->sha256, "ab");
  EXPECT_EQ(good->signature, "cd");
  struct Case {
    const char* text;
    const char* error_start;
  };
  // Each bad text must fail with an error starting with the given prefix. Duplicate keys and
  // non-string values are refused, not resolved. The truncated object's prefix is empty, so only
  // the failure itself is checked.
  const Case bad[] = {
      {R"({"version":"0.2.0","downloadUrl":"u","sha256":"ab"})", "missing field `signature`"},
      {R"({"version":2,"downloadUrl":"u","sha256":"ab","signature":"cd"})", "invalid type"},
      {R"({"version":"1","version":"2","downloadUrl":"u","sha256":"ab","signature":"cd"})", "duplicate field"},
      {R"([1])", "invalid type"},
      {R"({"version":"1")", ""},
  };
  for (const auto& c : bad) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " -> " << r.error();
  }
}

TEST(UpdateElf, ReadsClassByteOrderAndMachine) {
  auto own = elf_target(running_head());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->elf_class, 2);
  EXPECT_EQ(own->byte_order, 1);
#if defined(__x86_64__)
  EXPECT_EQ(own->machine, 62);
  EXPECT_EQ(describe(*own), "64-bit x86-64");
#elif defined(__aarch64__)
  EXPECT_EQ(own->machine, 183);
  EXPECT_EQ(describe(*own), "64-bit arm64");
#endif
  std::string other = running_head();
  // Byte 18 is the low byte of e_machine in a little-endian header; swapping 62 and 183 gives a
  // header for the other architecture that still parses but compares unequal.
  other[18] = static_cast<char>(other[18] == 62 ? 183 : 62);
  auto foreign = elf_target(other);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign == *own);
  std::string thirty_two = running_head();
  // Byte 4 is EI_CLASS, and 1 marks a 32-bit file, which parses but no longer matches the running
  // build.
  thirty_two[4] = 1;
  EXPECT_FALSE(*elf_target(thirty_two) == *own);

  // A script has no ELF magic, and a 10-byte prefix stops before e_type and e_machine, so both are
  // refused.
  EXPECT_FALSE(elf_target("#!/bin/sh\nexec true\n"));
  EXPECT_FALSE(elf_target(running_head().substr(0, 10)));
  std::string relocatable = running_head();
  relocatable[16] = 1;  // ET_REL: an object file, not a program
  relocatable[17] = 0;
  EXPECT_FALSE(elf_target(relocatable));
}

TEST(UpdateFetch, PlainHttpOnlyToTheLoopback) {
  UpdatePeer peer(false);
  peer.publish_bin("a", "hello");
  auto ok = get(peer.url("/bin/a"), {});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "hello");
  // The name localhost also counts as the loopback for plain http.
  auto by_name = get("http://localhost:" + std::to_string(peer.port()) + "/bin/a", {});
  ASSERT_TRUE(by_name) << by_name.error().text;

  // Refused before any connection is made (this namespace has no route out anyway).
  for (const char* url : {"http://192.0.2.1/linux-x64", "http://updates.example/linux-x64", "ftp://127.0.0.1/x",
                          "not a url", "https://user:pw@127.0.0.1/x"}) {
    // Each URL fails at the Request stage: a non-loopback address or name over http, a scheme
    // other than http or https, unparseable text, and credentials in the URL even over https.
    auto refused = get(url, {});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().stage, FetchStage::Request) << url;
  }
  EXPECT_EQ(get("http://192.0.2.1/x", {}).error().text, "plain http is only allowed to the loopback; use https");
}

TEST(UpdateFetch, HttpsChecksTheCertificateAndTheHostName) {
  UpdatePeer peer(true);
  peer.publish_bin("a", "signed bytes");
  FetchOptions trusted;
  trusted.ca_file = peer.ca_file();
  auto ok = get(peer.url("/bin/a"), trusted);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "signed bytes");

  // Without the test CA the server is a stranger.
  auto stranger = get(peer.url("/bin/a"), {});
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().text.find("certificate verify failed"), std::string::npos) << stranger.error().text;

  // The certificate names 127.0.0.1 only: the same server under another name is refused.
  auto other_name = get("https://localhost:" + std::to_string(peer.port()) + "/bin/a", trusted);
  ASSERT_FALSE(other_name);
  EXPECT_NE(other_name.error().text.find("certificate verify failed"), std::string::npos) << other_name.error().text;
}

TEST(UpdateFetch, StalledServerIsGivenUpOnAfterTheIdleLimit) {
  UpdatePeer peer(false);
  peer.publish_bin("a", std::string(1000, 'a'));
  FetchOptions quick;
  // The /stall answer sends no body within 300 ms, so the idle limit fires while reading the body
  // rather than while connecting.
  quick.limits.idle_limit = 300ms;
  auto stalled = get(peer.url("/stall/a"), quick);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().stage, FetchStage::Body);
  EXPECT_EQ(stalled.error().text, "reading the body: timed out");
}

TEST(UpdateFetch, BodyOverTheCapIsRefused) {
  UpdatePeer peer(false);
  peer.publish_bin("a", std::string(5000, 'a'));
  // Announced: refused from the head, before the body.
  auto announced = get(peer.url("/huge"), {}, 1 << 20);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().stage, FetchStage::TooLarge);
  EXPECT_EQ(announced.error().text, "the body of 629145600 bytes is larger than the 1048576-byte limit");
  auto declared = get(peer.url("/bin/a"), {}, 4999);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text, "the body of 5000 bytes is larger than the 4999-byte limit");
  // The cap is inclusive: a 5000-byte body passes a 5000-byte cap, while a cap of 4999 refuses it.
  auto exact = get(peer.url("/bin/a"), {}, 5000);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), 5000u);
  // Not announced: cut off at the cap.
  auto endless = get(peer.url("/endless"), {}, 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().stage, FetchStage::TooLarge);
  EXPECT_EQ(endless.error().text, "the body is larger than the 1048576-byte limit");
}

TEST(UpdateFetch, RedirectsAreFollowedUnderTheSameRules) {
  UpdatePeer peer(false);
  peer.publish_bin("a", "moved bytes");
  const std::string here = "http://127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string path;
    std::string body;   // when followed to the end
    std::string error;  // a refused redirect's text
  };
  // Five hops pass and six fail, so at most five redirects are followed. The Location forms cover
  // an absolute URL, a scheme-relative one, "../" resolved against the current path and a
  // path-absolute one. Every hop must pass the same URL rules as the first request.
  const Case cases[] = {
      {"/redirect/1/bin/a", "moved bytes", ""},
      {"/redirect/5/bin/a", "moved bytes", ""},
      {"/redirect/6/bin/a", "", "too many redirects (more than 5)"},
      {"/goto/307?" + here + "/bin/a", "moved bytes", ""},
      {"/goto/301?//127.0.0.1:" + std::to_string(peer.port()) + "/bin/a", "moved bytes", ""},
      {"/goto/303?../bin/a", "moved bytes", ""},
      {"/goto/308?/redirect/2/bin/a", "moved bytes", ""},
      {"/goto/302", "", "a redirect without a Location"},
      {"/goto/302?http://192.0.2.1/bin/a", "",
       "a redirect to a URL that is not allowed: plain http is only allowed to the loopback; use https"},
      {"/goto/302?ftp://127.0.0.1/bin/a", "", "a redirect to a URL that is not allowed: unsupported URL scheme \"ftp\""},
      {"/goto/302?https://user:pw@127.0.0.1/a", "", "a redirect to a URL that is not allowed: URL carries credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = get(peer.url(c.path), {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->status, 200u);
      EXPECT_EQ(got->body, c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage, FetchStage::Redirect);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  // Other 3xx answers are answers, not redirects.
  auto not_modified = get(peer.url("/goto/304?/bin/a"), {});
  ASSERT_TRUE(not_modified) << not_modified.error().text;
  EXPECT_EQ(not_modified->status, 304u);
  // The cap is the final answer's.
  auto capped = get(peer.url("/redirect/2/bin/a"), {}, 5);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().stage, FetchStage::TooLarge);
  EXPECT_EQ(capped.error().text, "the body of 11 bytes is larger than the 5-byte limit");
}

TEST(UpdateFetch, HttpsIsNeverRedirectedToPlainHttp) {
  UpdatePeer secure(true), plain(false);
  secure.publish_bin("a", "secure");
  plain.publish_bin("a", "plain");
  FetchOptions trusted;
  trusted.ca_file = secure.ca_file();
  auto followed = get(secure.url("/redirect/3/bin/a"), trusted);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->body, "secure");
  // The target is plain http on the loopback, which the plain rules allow, but it is still refused
  // because the chain began on https.
  auto downgraded = get(secure.url("/goto/302?" + plain.url("/bin/a")), trusted);
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().stage, FetchStage::Redirect);
  EXPECT_EQ(downgraded.error().text, "a redirect from https to plain http");
}

TEST(UpdateCheck, ManifestAnswersBecomeTheirErrors) {
  UpdatePeer peer(false);
  const std::string key = *build_key();
  const std::string entry = testing::update_signing::manifest_json("0.2.0", "https://x/bin", std::string(64, 'a'),
                                                                   std::string(128, 'b'));
  peer.publish_manifest(key, entry);
  // Each base form resolves to /manifests/<key> through the slash collapsing of
  // manifest_request_url.
  for (const char* base : {"/manifests", "/manifests/", "/manifests//"}) {
    auto found = check(peer.url(base));
    ASSERT_TRUE(found) << base << ": " << found.error();
    EXPECT_EQ(found->version, "0.2.0");
    EXPECT_EQ(found->download_url, "https://x/bin");
  }
  // A path with nothing published reads as no build for this key, not as a transport failure.
  EXPECT_EQ(check(peer.url("/nothing-here")).error(), "no build published for \"" + key + "\" yet");
  // /status/500/<key>: the server answers 500 for any key under it.
  EXPECT_EQ(check(peer.url("/status/500")).error(), "update manifest returned 500 Internal Server Error");
  peer.publish_manifest(key, R"({"version":"0.2.0"})");
  auto malformed = check(peer.url("/manifests"));
  ASSERT_FALSE(malformed);
  // Parse errors keep the parser's text behind a "malformed update manifest:" prefix.
  EXPECT_TRUE(malformed.error().starts_with("malformed update manifest: missing field `downloadUrl`"))
      << malformed.error();
  // Behind redirects, and each refusal with its own text.
  peer.publish_manifest(key, entry);
  auto moved = check(peer.url("/redirect/3/manifests"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->version, "0.2.0");
  // Fetch refusals are wrapped with their own manifest-specific prefix, and the redirect text
  // stays intact.
  EXPECT_EQ(check(peer.url("/redirect/6/manifests")).error(),
            "update manifest redirect refused: too many redirects (more than 5)");
  // The body is the 12 bytes of {"version":" plus kManifestCap nines plus the 2 bytes "}, so
  // kManifestCap + 14 bytes, just over the cap; the error quotes that declared size.
  peer.publish_manifest(key, R"({"version":")" + std::string(kManifestCap, '9') + R"("})");
  EXPECT_EQ(check(peer.url("/manifests")).error(),
            "update manifest is too large: the body of " + std::to_string(kManifestCap + 14) +
                " bytes is larger than the " + std::to_string(kManifestCap) + "-byte limit");
  // Nothing listens on the port, so the connect fails and is reported as unreachable, naming the
  // address.
  auto unreachable = check("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/m");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("couldn't reach the update manifest: connecting to 127.0.0.1:"))
      << unreachable.error();
}

}  // namespace update_test
}  // namespace corvane::update
