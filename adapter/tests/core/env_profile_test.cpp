#include "core/env_profile.hpp"
#include "core/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "env_guard.hpp"
#include "base/file_io.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace env_profile_test {

using testing::EnvGuard;
using testing::TempDir;

struct PortCase {
  std::optional<std::string> profile;
  std::optional<std::string> plain;
  std::optional<std::string> tls;
  std::uint16_t want_plain;
  std::uint16_t want_tls;
};

class PortsTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortsTest, ReadsPortsWithDefaults) {
  const auto& c = GetParam();
  EnvGuard env;
  env.set("CORVANE_PROFILE", c.profile);
  env.set("CORVANE_ADAPTER_PORT", c.plain);
  env.set("CORVANE_ADAPTER_TLS_PORT", c.tls);
  auto plain = env::plain_port();
  EXPECT_EQ(plain, c.want_plain);
  EXPECT_EQ(env::tls_port(plain), c.want_tls);
}

INSTANTIATE_TEST_SUITE_P(Env, PortsTest,
                         ::testing::Values(PortCase{std::nullopt, std::nullopt, std::nullopt, 7777, 7778},
                                           PortCase{"work", std::nullopt, std::nullopt, 7779, 7780},
                                           PortCase{"", std::nullopt, std::nullopt, 7777, 7778},
                                           PortCase{std::nullopt, "9000", std::nullopt, 9000, 9001},
                                           PortCase{std::nullopt, "+9000", std::nullopt, 9000, 9001},
                                           PortCase{std::nullopt, "abc", std::nullopt, 7777, 7778},
                                           PortCase{std::nullopt, "65536", std::nullopt, 7777, 7778},
                                           PortCase{"work", "70000", std::nullopt, 7779, 7780},
                                           PortCase{std::nullopt, " 9000", std::nullopt, 7777, 7778},
                                           PortCase{std::nullopt, "-1", std::nullopt, 7777, 7778},
                                           PortCase{std::nullopt, "", std::nullopt, 7777, 7778},
                                           PortCase{std::nullopt, "0", std::nullopt, 0, 1},
                                           PortCase{std::nullopt, "65535", std::nullopt, 65535, 0},
                                           PortCase{std::nullopt, "9000", "9500", 9000, 9500},
                                           PortCase{std::nullopt, "9000", "x", 9000, 9001},
                                           PortCase{std::nullopt, "99999999999999999999", std::nullopt, 7777, 7778}));

TEST(EnvProfile, NonUtf8ValueCountsAsUnset) {
  EnvGuard env;
  env.set("CORVANE_ADAPTER_PORT", std::string("80\xff"));
  env.set("CORVANE_PROFILE", std::string("\xc3\x28"));
  EXPECT_EQ(env::profile_from_env(), std::nullopt);
  EXPECT_EQ(env::plain_port(), 7777);
}

struct OriginCase {
  std::optional<std::string> value;
  std::vector<std::string> want;
};

class OriginsTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginsTest, SplitsTrimsAndDropsEmpty) {
  EnvGuard env;
  env.set("CORVANE_ALLOWED_ORIGINS", GetParam().value);
  auto origins = env::allowed_origins();
  ASSERT_TRUE(origins.has_value());
  EXPECT_EQ(*origins, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Env, OriginsTest,
    ::testing::Values(OriginCase{std::nullopt, {"http://localhost:5173", "http://127.0.0.1:5173", env::kWebAppOrigin}},
                      OriginCase{"", {}},
                      OriginCase{" http://a:1 ,, http://b:2,  ,http://c:3 ",
                                 {"http://a:1", "http://b:2", "http://c:3"}},
                      OriginCase{",,,", {}}));

TEST(EnvProfile, WildcardOriginIsRefused) {
  EnvGuard env;
  env.set("CORVANE_ALLOWED_ORIGINS", "http://a:1, *");
  auto origins = env::allowed_origins();
  ASSERT_FALSE(origins.has_value());
  EXPECT_NE(origins.error().find("\"*\""), std::string::npos);
  env.set("CORVANE_ALLOWED_ORIGINS", "http://*.example");
  EXPECT_TRUE(env::allowed_origins().has_value());
}

TEST(EnvProfile, DevModeValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"true", true},
                                         {"TRUE", true},
                                         {"True", true},
                                         {"tRuE", true},
                                         {"yes", false},
                                         {"0", false},
                                         {" 1", false},
                                         {"1 ", false},
                                         {"", false},
                                         {"truee", false},
                                         {std::nullopt, false}}) {
    EnvGuard env;
    env.set("CORVANE_DEV_MODE", c.value);
    EXPECT_EQ(env::dev_mode(), c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST(EnvProfile, DirectoriesFollowXdgHomeAndProfile) {
  TempDir tmp;
  EnvGuard env;
  env.set("HOME", tmp.path().string());
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CACHE_HOME");
  env.unset("CORVANE_PROFILE");
  EXPECT_EQ(env::data_root(), tmp.path() / ".local/share/corvane");
  EXPECT_EQ(env::index_cache_dir(), tmp.path() / ".cache/corvane/index");
  EXPECT_EQ(env::logs_dir(), tmp.path() / ".local/share/corvane/logs");
  EXPECT_EQ(env::provenance_path(), tmp.path() / ".local/share/corvane/provenance.json");
  EXPECT_EQ(env::plans_dir(), tmp.path() / ".local/share/corvane/plans");

  env.set("CORVANE_PROFILE", "work");
  EXPECT_EQ(env::data_root(), tmp.path() / ".local/share/corvane/work");
  EXPECT_EQ(env::index_cache_dir(), tmp.path() / ".cache/corvane/work/index");

  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CACHE_HOME", "/abs/cache");
  EXPECT_EQ(env::data_root(), tmp.path() / ".local/share/corvane/work");
  EXPECT_EQ(env::index_cache_dir(), std::filesystem::path("/abs/cache/corvane/work/index"));

  env.set("XDG_DATA_HOME", "/abs/data");
  EXPECT_EQ(env::data_root(), std::filesystem::path("/abs/data/corvane/work"));
}

TEST(EnvProfile, EmptyHomeFallsBackToUserDatabase) {
  EnvGuard env;
  env.set("HOME", "");
  env.unset("XDG_DATA_HOME");
  auto home = env::home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(env::data_base(), *home / ".local/share");
}

TEST(EnvProfile, ManifestUrlDefaultsToInstallBase) {
  EnvGuard env;
  env.unset("CORVANE_UPDATE_MANIFEST_URL");
  env.set("CORVANE_INSTALL_BASE_URL", "https://example.test/adapter///");
  EXPECT_EQ(env::update_manifest_url(), "https://example.test/adapter/version");
  EXPECT_EQ(env::install_base_url(), "https://example.test/adapter///");
  env.unset("CORVANE_INSTALL_BASE_URL");
  EXPECT_EQ(env::update_manifest_url(), std::string(env::kDefaultInstallBaseUrl) + "/version");
  env.set("CORVANE_UPDATE_MANIFEST_URL", "");
  EXPECT_EQ(env::update_manifest_url(), "");
}

TEST(EnvProfile, ExtraSanSplit) {
  EnvGuard env;
  env.set("CORVANE_TLS_EXTRA_SAN", "host.lan, 10.0.0.2,,host.lan");
  EXPECT_EQ(env::tls_extra_san(), (std::vector<std::string>{"host.lan", "10.0.0.2", "host.lan"}));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WritePrivateFile, WritesOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  auto dir = tmp.path() / "a" / "b";
  auto file = dir / "secret";
  mode_t old = ::umask(0);
  env::write_private_file(dir, file, "first");
  ::umask(old);
  EXPECT_EQ(file_io::read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);

  // Replacing keeps the mode and leaves no temporary behind.
  ::chmod(file.c_str(), 0644);
  env::write_private_file(dir, file, "second, longer contents");
  EXPECT_EQ(file_io::read_file(file), "second, longer contents");
  EXPECT_EQ(mode_of(file), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WritePrivateFile, DoesNotFollowASymlinkAtTheTarget) {
  TempDir tmp;
  auto victim = tmp.path() / "victim";
  env::write_private_file(tmp.path(), victim, "keep me");
  auto link = tmp.path() / "token";
  std::filesystem::create_symlink(victim, link);
  env::write_private_file(tmp.path(), link, "new");
  EXPECT_EQ(file_io::read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(file_io::read_file(link), "new");
}

TEST(WritePrivateFile, FailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  TempDir tmp;
  auto file = tmp.path() / "token";
  env::write_private_file(tmp.path(), file, "old");
  // A file-size limit makes the write fail half-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  env::write_private_file(tmp.path(), file, "new contents that do not fit");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(file_io::read_file(file), "old");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WritePrivateFile, UnwritableDirectoryIsSilent) {
  TempDir tmp;
  auto blocker = tmp.path() / "file";
  env::write_private_file(tmp.path(), blocker, "x");
  // A path under a regular file can't be created; the call must return quietly.
  env::write_private_file(blocker / "sub", blocker / "sub" / "token", "y");
  EXPECT_FALSE(std::filesystem::exists(blocker / "sub"));
}

}  // namespace env_profile_test
}  // namespace corvane
