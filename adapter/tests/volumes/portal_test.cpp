/*
 * Covers volume portals, small JSON files whose "target" sends a path elsewhere, and .zip files
 * offered as archive views. parse_portal_target checks the text, read_portal_file reads it through
 * a provider under a byte limit, and probe_portal decides which paths are candidates. `follow`
 * runs resolve_provider then resolve_portal, which follows chains to a depth limit. Fingerprint
 * targets resolve here when they name this Adapter; otherwise they become CrossAdapterPortal
 * errors. display_prefix is checked on the client path text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/app_state.hpp"
#include "json/json_strict.hpp"
#include "volumes/path_resolution.hpp"
#include "base/percent.hpp"
#include "volumes/portal.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"

namespace corvane {
namespace portal_test {

using testing::run_coro;
using testing::TempDir;
using testing::write_file;

// Version 1 and a JSON-escaped target, the smallest portal parse_portal_target accepts.
std::string portal_json(std::string_view target) {
  std::string out = R"({"corvaneVolume":1,"target":)";
  json::write_string(target, out);
  return out + "}";
}

// Versions from 0 to 4294967295 pass, as do extra keys, outer whitespace and the array form
// [version, target]; the target is kept untrimmed. Negative or larger versions, a missing key, a
// blank target, trailing text, duplicate keys and empty text are refused.
TEST(PortalFile, ParsesOnlyUsablePortals) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {R"({"corvaneVolume":1,"target":"/x","label":"L","extra":[1]})", "/x"},
      {R"({"corvaneVolume":4294967295,"target":"/x"})", "/x"},
      {R"( {"target":"  /padded  ","corvaneVolume":0}  )", "  /padded  "},
      {R"([1,"/arr"])", "/arr"},
      {R"({"corvaneVolume":-1,"target":"/x"})", std::nullopt},
      {R"({"corvaneVolume":4294967296,"target":"/x"})", std::nullopt},
      {R"({"target":"/x"})", std::nullopt},
      {R"({"corvaneVolume":1})", std::nullopt},
      {R"({"corvaneVolume":1,"target":"   "})", std::nullopt},
      {R"({"corvaneVolume":1,"target":"/x"} trailing)", std::nullopt},
      {R"({"corvaneVolume":1,"target":"/x","target":"/y"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_portal_target(c.text), c.target) << c.text;
}

class PortalTest : public ::testing::Test {
 protected:
  TempDir dir;
  ProviderPtr local = std::make_shared<LocalProvider>();
  std::shared_ptr<AppState> state = testing::make_test_state();
  std::string at(const std::string& name) { return (dir / name).string(); }

  // Resolution errors are returned before any portal is read; resolve_portal also gets the
  // original path text.
  Result<PortalResolution> follow(const std::string& path) {
    return run_coro([](std::shared_ptr<AppState> s, std::string p) -> boost::asio::awaitable<Result<PortalResolution>> {
      auto r = co_await resolve_provider(s, p);
      if (!r) co_return std::unexpected(r.error());
      co_return co_await resolve_portal(s, std::move(*r), p);
    }(state, path));
  }
};

// Spaces are JSON whitespace, so both files parse. The first is exactly kMaxPortalFileBytes and is
// read; the second is one byte over and gives nothing.
TEST_F(PortalTest, SizeLimitIsInclusive) {
  std::string body = portal_json("/tmp");
  write_file(dir / "max.fsvolume", body + std::string(kMaxPortalFileBytes - body.size(), ' '));
  write_file(dir / "over.fsvolume", body + std::string(kMaxPortalFileBytes + 1 - body.size(), ' '));
  EXPECT_EQ(run_coro(read_portal_file(local, at("max.fsvolume"))), std::optional<std::string>("/tmp"));
  EXPECT_EQ(run_coro(read_portal_file(local, at("over.fsvolume"))), std::nullopt);
}

// Only the regular file is a portal: a FIFO, a folder named .zip and a link to a valid portal are
// not, and none is opened in a way that could block.
TEST_F(PortalTest, NonRegularFilesAreNoPortalsAndDoNotHang) {
  ASSERT_EQ(::mkfifo(at("pipe.fsvolume").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(at("pipe.zip").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.zip");
  write_file(dir / "real.fsvolume", portal_json("/tmp"));
  std::filesystem::create_symlink(dir / "real.fsvolume", dir / "link.fsvolume");
  EXPECT_FALSE(run_coro(probe_portal(local, at("pipe.fsvolume"))));
  EXPECT_FALSE(run_coro(probe_portal(local, at("dir.zip"))));
  EXPECT_FALSE(run_coro(probe_portal(local, at("link.fsvolume"))));
  EXPECT_TRUE(run_coro(probe_portal(local, at("real.fsvolume"))));
  // A FIFO named .zip is not a directory or link, so it is offered as an archive view; opening that view is
  // where it is refused (without blocking).
}

// The extension matches in any case. The result is an archive-ref URL of the percent-encoded
// absolute path with inner root "/", even though "PK" alone is no valid archive.
TEST_F(PortalTest, ZipFilesInAnyCaseOpenAsArchiveViews) {
  write_file(dir / "Pack.ZIP", "PK");
  EXPECT_EQ(run_coro(read_portal_file(local, at("Pack.ZIP"))),
            "archive-ref://" + percent::encode(at("Pack.ZIP")) + "@/");
}

// Each p<i> targets p<i+1>, and p8 targets the folder. From p2 that is seven portals, which
// resolve; from p1 it is eight, which fail.
TEST_F(PortalTest, ChainsOfSevenResolveAndEightFail) {
  std::filesystem::create_directory(dir / "target");
  for (int i = 1; i <= 8; ++i) {
    std::string next = i == 8 ? at("target") : at("p" + std::to_string(i + 1) + ".fsvolume");
    write_file(dir / ("p" + std::to_string(i) + ".fsvolume"), portal_json(next));
  }
  auto seven = follow(at("p2.fsvolume"));
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(seven->path, at("target"));
  // On the local disk the provider's relative path is the absolute target itself.
  EXPECT_EQ(seven->resolution.relative_path, at("target"));
  auto eight = follow(at("p1.fsvolume"));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().message, "too many nested volume portals (possible cycle)");
}

// Two portals naming each other hit the same depth limit rather than a separate cycle check.
TEST_F(PortalTest, CyclesFail) {
  write_file(dir / "a.fsvolume", portal_json(at("b.fsvolume")));
  write_file(dir / "b.fsvolume", portal_json(at("a.fsvolume")));
  auto r = follow(at("a.fsvolume"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too many nested volume portals (possible cycle)");
}

// A fingerprint target is the scheme, a fingerprint, then an optional path. This Adapter's own
// fingerprint resolves the path locally; any other becomes an error carrying the fingerprint and
// path, with "/" when no path follows.
TEST_F(PortalTest, FingerprintTargetsResolveHereOrBecomeCrossAdapterPortals) {
  std::filesystem::create_directory(dir / "here");
  write_file(dir / "own.fsvolume", portal_json("corvane-fingerprint://" + state->identity.fingerprint + at("here")));
  const std::string other = "sha256:" + std::string(64, 'b');
  write_file(dir / "other.fsvolume", portal_json("corvane-fingerprint://" + other));
  write_file(dir / "other-path.fsvolume", portal_json("corvane-fingerprint://" + other + "/srv/data"));

  auto own = follow(at("own.fsvolume"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path, at("here"));
  EXPECT_TRUE(own->resolution.provider->is_local());

  auto far = follow(at("other.fsvolume"));
  ASSERT_FALSE(far);
  ASSERT_TRUE(as_cross_adapter_portal(far.error()));
  EXPECT_EQ(*as_cross_adapter_portal(far.error()), (CrossAdapterPortal{other, "/"}));
  EXPECT_EQ(far.error().message,
            "portal target is on a different Adapter (" + other + "), not resolvable server-side");
  auto far_path = follow(at("other-path.fsvolume"));
  ASSERT_FALSE(far_path);
  EXPECT_EQ(as_cross_adapter_portal(far_path.error())->path, "/srv/data");
}

TEST_F(PortalTest, TargetsResolveAsTheyStand) {
  // Not trimmed: "  /x" is a relative path, which would lead into the Adapter's working folder, and is refused.
  write_file(dir / "padded.fsvolume", portal_json("  " + at("x")));
  auto padded = follow(at("padded.fsvolume"));
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message, "path is relative: give an absolute path or a volume URL");
  // A remote target fails just as the same URL given directly would.
  write_file(dir / "remote.fsvolume", portal_json("sftp://u@h:22/x"));
  auto remote = follow(at("remote.fsvolume"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message, "no registered remote mount matches this path");
  // A path that is not a portal, even one that does not exist, resolves to itself.
  auto plain = follow(at("nothing-here"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, at("nothing-here"));
}

// Remote URLs keep scheme and user@host:port, view URLs keep everything up to and including '@',
// and local paths give "".
TEST(DisplayPrefix, IsTheClientPathWithoutTheRelativeTail) {
  EXPECT_EQ(display_prefix("sftp://u@h:22/a/b"), "sftp://u@h:22");
  EXPECT_EQ(display_prefix("/a/b"), "");
  EXPECT_EQ(display_prefix("git-ref://main@/r/x"), "git-ref://main@");
  EXPECT_EQ(display_prefix("archive-ref://%2Fa.zip@/in"), "archive-ref://%2Fa.zip@");
  // The provider's path is normalised: the prefix does not depend on the client's spelling of it.
  EXPECT_EQ(display_prefix("sftp://u@h:22/a/./b//"), "sftp://u@h:22");
  EXPECT_EQ(display_prefix("//a/b/"), "");
}

}  // namespace portal_test
}  // namespace corvane
