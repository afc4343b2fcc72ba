/*
 * Table-driven checks of the text rules a path meets before any provider sees it. These cover
 * parse_remote_url's full user@host:port/path form, case-exact scheme tests, percent encoding and
 * decoding, and split_view_url for view URLs. ResolveTest runs resolve_provider synchronously over
 * a test AppState, checking that local and archive paths arrive normalised. It also checks that
 * remote URLs matching no mount are NotFound and that NUL bytes, relative paths and ".." are
 * refused with InvalidInput.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/path_text.hpp"
#include "base/percent.hpp"
#include "run_coro.hpp"
#include "test_state.hpp"
#include "volumes/path_resolution.hpp"

namespace corvane {
namespace path_resolution_test {

using testing::run_coro;

// Every part is required: '@' (the user may be empty), host, ':' and a port of 0 to 65535, and a
// path from '/'. The '@' in "a@b" stays in the path, a leading '+' on the port is accepted, and
// "u%40x" stays encoded.
TEST(ParseRemoteUrl, AcceptsOnlyFullUrls) {
  struct Case {
    const char* text;
    bool ok;
    const char* user = "";
    const char* host = "";
    std::uint16_t port = 0;
    const char* path = "";
  };
  const Case cases[] = {
      {"sftp://me@example.org:22/home/me", true, "me", "example.org", 22, "/home/me"},
      {"s3://key@minio:+9000/bucket/a@b", true, "key", "minio", 9000, "/bucket/a@b"},
      {"webdav://@:0/", true, "", "", 0, "/"},
      {"smb://u%40x@h:65535/share", true, "u%40x", "h", 65535, "/share"},
      {"sftp://me@example.org/home", false},
      {"sftp://example.org:22/home", false},
      {"sftp://me@example.org:22", false},
      {"sftp://me@h:65536/x", false},
      {"sftp://me@h:-1/x", false},
      {"sftp://me@h:/x", false},
      {"SFTP://me@h:22/x", false},
      {"/local/path", false},
  };
  for (const auto& c : cases) {
    auto r = parse_remote_url(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->user, c.user) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->path, c.path) << c.text;
  }
}

TEST(PathPredicates, CompareSchemesExactly) {
  EXPECT_TRUE(is_remote_path("s3://x"));
  EXPECT_TRUE(is_remote_path("webdav://x"));
  EXPECT_FALSE(is_remote_path("S3://x"));
  EXPECT_TRUE(is_webdav_or_smb_path("smb://x"));
  EXPECT_FALSE(is_webdav_or_smb_path("sftp://x"));
  EXPECT_TRUE(is_git_ref_path("git-ref://main@/r"));
  EXPECT_FALSE(is_git_ref_path("Git-ref://main@/r"));
}

// Even '-' is escaped. Decoding accepts lower-case hex, leaves a lone '%', a bad escape or a short
// escape as text, and turns "%FF" into one raw byte.
TEST(Percent, EncodesAllButAlphanumericsAndDecodesOnlyValidEscapes) {
  EXPECT_EQ(percent::encode("feature/x y-1"), "feature%2Fx%20y%2D1");
  EXPECT_EQ(percent::decode("feature%2fx%20y"), "feature/x y");
  EXPECT_EQ(percent::decode("100%"), "100%");
  EXPECT_EQ(percent::decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent::decode("%FF"), "\xff");
}

// The text after the prefix is split at '@', and the ref before it is percent-decoded. A missing
// '@' or a decoded ref that is not UTF-8 gives no result.
TEST(SplitViewUrl, NeedsAnAtAndUtf8) {
  auto ok = split_view_url("git-ref://feature%2Fx@/repo/sub", "git-ref://");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "feature/x");
  EXPECT_EQ(ok->second, "/repo/sub");
  EXPECT_FALSE(split_view_url("git-ref://main", "git-ref://"));
  EXPECT_FALSE(split_view_url("git-ref://%FF@/x", "git-ref://"));
}

class ResolveTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> state = testing::make_test_state();
  Result<Resolution> resolve(std::string path) { return run_coro(resolve_provider(state, std::move(path))); }
};

// A provider receives the path normalised once: "//", "." and trailing "/" never make it follow a link or name
// something else than the text does without them.
TEST_F(ResolveTest, LocalPathsArriveNormalised) {
  // "." and doubled or trailing slashes are folded away, "//" becomes the root, and a local path
  // never carries a grant.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"}, {"/a/./b//c/", "/a/b/c"}, {"/lnk/.", "/lnk"}, {"/lnk/./", "/lnk"}, {"//", "/"}};
  for (const auto& [path, provider_path] : cases) {
    auto r = resolve(path);
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->provider->is_local()) << path;
    EXPECT_EQ(r->relative_path, provider_path);
    EXPECT_FALSE(r->grant);
  }
  // The inner path of an archive view is normalised the same way.
  auto archive = resolve("archive-ref://" + percent::encode("/tmp/a.zip") + "@/in//x/./");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->relative_path, "/in/x");
}

TEST_F(ResolveTest, RemoteUrlsWithoutAMountAreNotFound) {
  for (const char* path : {"sftp://me@h:22/x", "sftp://h/x", "s3://k@h:99999/b", "webdav://u@h:80/"}) {
    auto r = resolve(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "no registered remote mount matches this path");
  }
}

TEST_F(ResolveTest, PathsBreakingTheTextRulesAreRefusedForEveryKind) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    const char* message;
  };
  // The NUL check applies after percent-decoding too (%00 in a ref or archive path). An upper-case
  // scheme falls back to being a relative path. A view missing '@', with a non-UTF-8 ref, with an
  // inner path not starting with '/', or with a relative archive path counts as relative as well.
  const Case cases[] = {
      {"/tmp/keep\0.bak"s, "path contains a NUL byte"},
      {"\0"s, "path contains a NUL byte"},
      {"git-ref://main@/r\0x"s, "path contains a NUL byte"},
      {"git-ref://ma%00in@/r"s, "path contains a NUL byte"},
      {"archive-ref://%2Ftmp%2Fa.zip%00.x@/"s, "path contains a NUL byte"},
      {"archive-ref://%2Ftmp%2Fa.zip@/in\0ner"s, "path contains a NUL byte"},
      {"sftp://me@h:22/x\0"s, "path contains a NUL byte"},
      // Relative paths would be completed by the Adapter's working folder; so would a view's local part.
      {"relative/x", kRelativePath},
      {"relvictim", kRelativePath},
      {"", kRelativePath},
      {"SFTP://me@h:22/x", kRelativePath},
      {"git-ref://no-at", kRelativePath},
      {"git-ref://%FF@/x", kRelativePath},
      {"git-ref://main@repo/sub", kRelativePath},
      {"archive-ref://a.zip@/", kRelativePath},
      {"archive-ref://" + percent::encode("../a.zip") + "@/", kRelativePath},
      // ".." is refused, not folded: the text alone can't tell where it leads.
      {"/a/../b//c/", kDotDotInPath},
      {"/dir/sub/..", kDotDotInPath},
      {"git-ref://main@/r/..", kDotDotInPath},
      {"archive-ref://" + percent::encode("/tmp/../a.zip") + "@/", kDotDotInPath},
      {"archive-ref://%2Ftmp%2Fa.zip@/in/..", kDotDotInPath},
      {"sftp://me@h:22/home/..", kDotDotInPath},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
}

// An archive view is served by a non-local provider; a git view of a folder outside any repository
// is NotFound.
TEST_F(ResolveTest, ViewUrls) {
  auto archive = resolve("archive-ref://" + percent::encode("/tmp/a b.zip") + "@/inner/x");
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->provider->is_local());
  EXPECT_EQ(archive->relative_path, "/inner/x");
  auto outside = resolve("git-ref://main@/proc/self");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(outside.error().message, "not inside a git repository");
}

}  // namespace path_resolution_test
}  // namespace corvane
