/*
 * Tests the service RPC methods for settings, discovery, log access, revealing a local folder,
 * mesh values and install provenance, each against an AppState rooted in a private home directory.
 * Every method returns a MethodResult, and text_of flattens it to its JSON text or to "error code:
 * message", so one string comparison checks both success and failure. The ServiceMethods fixture
 * points HOME at a temporary directory and clears the variables that would move the data, profile
 * and update paths, which fixes data_dir and logs_dir below that home. OsReveal adds an xdg-open
 * script first on PATH that leaves one record file per run, and its tests poll for those files.
 */
#include "api/service_methods.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "env_guard.hpp"
#include "core/env_profile.hpp"
#include "core/logging.hpp"
#include "core/provenance.hpp"
#include "kit/files.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace service_methods_test {

namespace fs = std::filesystem;
using methods::MethodResult;
using testing::read_file;
using testing::write_file;

// The manifest URL that settings report while CORVANE_UPDATE_MANIFEST_URL is unset, as SetUp
// ensures.
constexpr const char* kDefaultManifestUrl = "https://corvane.app/adapter/version";

// The default, empty filter handle gives a state with no live log filter to switch.
std::shared_ptr<AppState> make_state(log::LogFilterHandle log_filter = {}) {
  auto init = testing::test_state_init();
  init.log_filter = std::move(log_filter);
  return testing::make_test_state(std::move(init));
}

// Throws rather than using ASSERT, because ASSERT only works in void functions and this helper
// returns a value; the throw still stops the test.
json::Node node(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + parsed.error().text());
  return *parsed;
}

template <class Params>
Params decode(std::string_view text) {
  auto decoded = Params::decode(node(text));
  if (!decoded) throw std::runtime_error("undecodable test params: " + decoded.error());
  return *decoded;
}

// Errors become "error <code>: <message>", so expected texts such as "error -32001: ..." check the
// code and the message together.
std::string text_of(const MethodResult& result) {
  if (!result) return "error " + std::to_string(result.error().code) + ": " + result.error().message;
  return json::write(*result);
}

// Sets both the access and the modification time to sec and nsec. follow=false applies them to a
// symlink itself through AT_SYMLINK_NOFOLLOW, and a negative sec gives a time before the epoch.
void set_mtime(const fs::path& path, std::time_t sec, long nsec, bool follow = true) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

// Every test gets its own home, so the data, logs and provenance paths land in a directory of its own.
class ServiceMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the XDG and CORVANE variables cleared, HOME is the only input to the data and logs
    // paths, which is what data_dir and logs_dir assume.
    env_.set("HOME", home_.path().string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CACHE_HOME");
    env_.unset("CORVANE_PROFILE");
    env_.unset("CORVANE_UPDATE_MANIFEST_URL");
    env_.unset("CORVANE_INSTALL_BASE_URL");
    state_ = make_state();
  }

  fs::path data_dir() const { return home_.path() / ".local/share/corvane"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }
  fs::path make_logs_dir() const {
    fs::create_directories(logs_dir());
    return logs_dir();
  }

  testing::TempDir home_;
  testing::EnvGuard env_;
  std::shared_ptr<AppState> state_;
};

// ---- ping, settings ------------------------------------------------------------------------------------------

TEST_F(ServiceMethods, PingAnswersAnEmptyObject) {
  EXPECT_EQ(text_of(methods::ping(*state_)), "{}");
}

// Builds the expected settings answer with its keys in sorted order, because the tests compare
// exact text; a missing URL is written as null.
std::string settings_text(bool mdns, bool relay_connected, bool relay_enabled, std::optional<std::string> url,
                          bool verbose) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return std::string("{\"adapterVersion\":\"0.1.0\",\"mdnsEnabled\":") + b(mdns) +
         ",\"relayConnected\":" + b(relay_connected) + ",\"relayEnabled\":" + b(relay_enabled) +
         ",\"updateManifestUrl\":" + (url ? "\"" + *url + "\"" : std::string("null")) +
         ",\"verboseLogging\":" + b(verbose) + "}";
}

TEST_F(ServiceMethods, SettingsAtStartUpInSortedKeyOrder) {
  // At start-up mdns is off, the relay is enabled but not connected, the default manifest URL
  // applies and verbose logging is off.
  EXPECT_EQ(text_of(methods::settings_get(*state_)), settings_text(false, false, true, kDefaultManifestUrl, false));
}

TEST_F(ServiceMethods, SettingsReportTheLiveFlags) {
  state_->relay_connected.store(true);
  state_->relay_enabled.store(false);
  state_->verbose_logging.store(true);
  *state_->update_manifest_url.lock() = std::nullopt;
  EXPECT_EQ(text_of(methods::settings_get(*state_)), settings_text(false, true, false, std::nullopt, true));
}

TEST_F(ServiceMethods, SettingsUpdateAppliesOnlyWhatIsPresent) {
  const std::string url = kDefaultManifestUrl;
  struct Case {
    const char* params;
    std::string expected;
  };
  // Params come either as an object or as a positional array in the order mdnsEnabled,
  // verboseLogging, relayEnabled, updateManifestUrl; [null,true,false,url] therefore turns verbose
  // on and the relay off. A null flag keeps its value, but a null URL clears the URL. A
  // three-element array leaves the URL out and so keeps it, and unknown keys are ignored.
  const Case cases[] = {
      {"{}", settings_text(false, false, true, url, false)},
      {"[]", settings_text(false, false, true, url, false)},
      {R"({"mdnsEnabled":null,"verboseLogging":null,"relayEnabled":null})",
       settings_text(false, false, true, url, false)},
      {R"({"updateManifestUrl":null})", settings_text(false, false, true, std::nullopt, false)},
      {R"([null,null,null,null])", settings_text(false, false, true, std::nullopt, false)},
      {R"([null,null,null])", settings_text(false, false, true, url, false)},
      {R"({"updateManifestUrl":"https://updates.example/m.json"})",
       settings_text(false, false, true, "https://updates.example/m.json", false)},
      {R"({"relayEnabled":false})", settings_text(false, false, false, url, false)},
      {R"({"verboseLogging":true})", settings_text(false, false, true, url, true)},
      {R"([null,true,false,"https://a.example/v"])", settings_text(false, false, false, "https://a.example/v", true)},
      {R"({"unknown":1,"relayEnabled":true})", settings_text(false, false, true, url, false)},
      // Discovery can't run here, so asking for it leaves the setting off without failing.
      {R"({"mdnsEnabled":true})", settings_text(false, false, true, url, false)},
      {R"({"mdnsEnabled":false})", settings_text(false, false, true, url, false)},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh state, so no case sees a change made by an earlier one.
    auto state = make_state();
    auto raw = node(c.params);
    // The raw node goes along with the decoded params so the method can tell a URL given as null
    // from one that is absent.
    auto result = methods::settings_update(decode<rpc::SettingsUpdateParams>(c.params), raw, *state);
    EXPECT_EQ(text_of(result), c.expected) << c.params;
    // The answer is the state read back, not an echo of the request.
    EXPECT_EQ(text_of(methods::settings_get(*state)), c.expected) << c.params;
  }
}

TEST_F(ServiceMethods, SettingsUpdateWithoutRawParamsKeepsTheUrlOnNull) {
  // Without the raw params a null URL cannot be told apart from a missing one, so the URL is kept;
  // a string still replaces it.
  auto result = methods::settings_update(decode<rpc::SettingsUpdateParams>(R"({"updateManifestUrl":null})"), *state_);
  EXPECT_EQ(text_of(result), settings_text(false, false, true, kDefaultManifestUrl, false));
  result =
      methods::settings_update(decode<rpc::SettingsUpdateParams>(R"({"updateManifestUrl":"https://b/v"})"), *state_);
  EXPECT_EQ(text_of(result), settings_text(false, false, true, "https://b/v", false));
}

TEST_F(ServiceMethods, SettingsUpdateKeepsARunningDiscoveryAndReleasesItOnFalse) {
  // DiscoveryHandle is opaque here; any non-null pointer stands for a running discovery, and the anchor's use
  // count shows whether the state still holds it.
  auto anchor = std::make_shared<int>(0);
  // The aliasing constructor shares the anchor's control block, so anchor.use_count() counts the
  // state's copy too: 2 while the state holds the handle, 1 once the state lets it go.
  std::shared_ptr<DiscoveryHandle> handle(anchor, reinterpret_cast<DiscoveryHandle*>(anchor.get()));
  *state_->discovery.lock() = handle;
  handle.reset();
  ASSERT_EQ(anchor.use_count(), 2);
  const auto* held = state_->discovery.lock()->get();

  auto on = decode<rpc::SettingsUpdateParams>(R"({"mdnsEnabled":true})");
  EXPECT_EQ(text_of(methods::settings_update(on, node(R"({"mdnsEnabled":true})"), *state_)),
            settings_text(true, false, true, kDefaultManifestUrl, false));
  // Turning discovery on while a handle is held keeps that same handle, adds no owner and reports
  // mdnsEnabled true.
  EXPECT_EQ(state_->discovery.lock()->get(), held);
  EXPECT_EQ(anchor.use_count(), 2);

  auto off = decode<rpc::SettingsUpdateParams>(R"({"mdnsEnabled":false})");
  EXPECT_EQ(text_of(methods::settings_update(off, node(R"({"mdnsEnabled":false})"), *state_)),
            settings_text(false, false, true, kDefaultManifestUrl, false));
  // False releases the handle, and the anchor is left as its only owner.
  EXPECT_EQ(*state_->discovery.lock(), nullptr);
  EXPECT_EQ(anchor.use_count(), 1);
}

TEST_F(ServiceMethods, VerboseLoggingSwitchesTheLiveFilter) {
  env_.unset(log::kFilterEnvVar);
  // With the filter variable unset, log::setup starts with debug off for the ws target.
  auto logging = log::setup();
  auto state = make_state(logging.handle);
  const char* target = "corvane_adapter::ws";
  ASSERT_FALSE(log::enabled(log::Level::Debug, target));

  auto verbose = [&](const char* params) {
    return methods::settings_update(decode<rpc::SettingsUpdateParams>(params), node(params), *state);
  };
  // true turns debug on for that target only, null leaves it as it is, and false drops it back so
  // that info still passes.
  ASSERT_TRUE(verbose(R"({"verboseLogging":true})"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, target));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "other_crate"));
  EXPECT_TRUE(state->verbose_logging.load());

  ASSERT_TRUE(verbose(R"({"verboseLogging":null})"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, target));
  EXPECT_TRUE(state->verbose_logging.load());

  ASSERT_TRUE(verbose(R"({"verboseLogging":false})"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, target));
  EXPECT_TRUE(log::enabled(log::Level::Info, target));
  EXPECT_FALSE(state->verbose_logging.load());
  logging.guard = log::WriterGuard();
}

TEST_F(ServiceMethods, VerboseLoggingWithoutLoggingStillStoresTheFlag) {
  // The fixture's state has an empty filter handle, as after logging has gone.
  auto result = methods::settings_update(decode<rpc::SettingsUpdateParams>(R"({"verboseLogging":true})"), *state_);
  EXPECT_EQ(text_of(result), settings_text(false, false, true, kDefaultManifestUrl, true));
}

// Throwing while the discovery lock is held poisons that lock, and later calls that take it throw
// Panic instead of reading the state.
TEST_F(ServiceMethods, PoisonedStateLockStopsTheCall) {
  struct Failure {};
  try {
    auto hold = state_->discovery.lock();
    throw Failure{};
  } catch (const Failure&) {
  }
  EXPECT_THROW((void)methods::settings_get(*state_), Panic);
  EXPECT_THROW((void)methods::discovery_list(*state_), Panic);
}

TEST_F(ServiceMethods, DiscoveryListWithDiscoveryOffIsAnEmptyArray) {
  auto result = methods::discovery_list(*state_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_array());
  EXPECT_EQ(text_of(result), "[]");
}

// ---- logs ----------------------------------------------------------------------------------------------------

TEST_F(ServiceMethods, LogsInfoNamesTheLogsDirectory) {
  EXPECT_EQ(text_of(methods::logs_info(*state_)), "{\"logDir\":\"" + logs_dir().string() + "\"}");
  // The profile is set after the state exists and still moves the path, so logs_info reads the
  // profile on each call and puts the logs below a directory named after it.
  env_.set("CORVANE_PROFILE", "beta");
  EXPECT_EQ(text_of(methods::logs_info(*state_)), "{\"logDir\":\"" + (data_dir() / "beta/logs").string() + "\"}");
}

// Leaves max_lines unset when no count is given, so the method's own default applies.
MethodResult tail(AppState& state, std::optional<std::uint64_t> max_lines) {
  rpc::LogsTailParams params;
  if (max_lines) params.max_lines = *max_lines;
  return methods::logs_tail(params, state);
}

std::string tail_text(const std::string& text) {
  boost::json::object o;
  o["text"] = text;
  return json::write(o);
}

TEST_F(ServiceMethods, LogsTailLines) {
  struct Case {
    std::string contents;
    std::uint64_t max_lines;
    std::string expected;
  };
  // CRLF loses only its CR, and a lone CR stays as text. A final LF ends the last line rather than
  // opening an empty one, but empty lines in between count: "a\n\n" holds "a" and "", so its last
  // line is empty and its last two join as "a\n". Zero lines give empty text, and the largest
  // 64-bit count returns every line.
  const Case cases[] = {
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\r\nb\r\nc\r\n", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb"},
      {"a\nb\n", 2, "a\nb"},
      {"a\nb\n", 0, ""},
      {"", 3, ""},
      {"\n", 1, ""},
      {"a\n\n", 1, ""},
      {"a\n\n", 2, "a\n"},
      {"\n\nx", 3, "\n\nx"},
      {"x\r", 1, "x\r"},  // a carriage return without a line feed is text
      {"a\rb\n", 1, "a\rb"},
      {"a\r\r\nb", 2, "a\r\nb"},
      {"caf\xc3\xa9\n\xc3\xbc\n", 1, "\xc3\xbc"},
      {"one line without end", 1, "one line without end"},
      {"x\ny\n", 18446744073709551615ull, "x\ny"},
  };
  const auto dir = make_logs_dir();
  for (const auto& c : cases) {
    // Each case overwrites the same file, whose name only has to begin with adapter.log.
    write_file(dir / "adapter.log.2026-12-13", c.contents);
    EXPECT_EQ(text_of(tail(*state_, c.max_lines)), tail_text(c.expected))
        << "contents '" << c.contents << "' maxLines " << c.max_lines;
  }
}

// The reference: split the whole text the plain way, then take the last lines.
std::string naive_tail(const std::string& text, std::uint64_t max_lines) {
  // Splits at each LF and strips one trailing CR from each piece; a last piece without an LF is
  // kept only if it is non-empty. For example "\n\nx" gives "", "" and "x", which join back to
  // "\n\nx".
  std::vector<std::string> lines;
  std::string current;
  for (char ch : text) {
    if (ch == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) lines.push_back(current);
  // When more lines are asked for than exist, the start clamps to 0.
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) out += (i == first ? "" : "\n") + lines[i];
  return out;
}

TEST_F(ServiceMethods, LogsTailOfALargeFileMatchesTheWholeFileSplit) {
  // Lines of varying lengths, CRLF now and then, so line ends fall on, just before and just after the internal
  // read boundaries.
  std::string contents;
  // Each line adds (i*37)%211 x's to its text, and every seventh line ends in CRLF, until the file
  // passes 600 KiB.
  for (int i = 0; contents.size() < 600 * 1024; ++i) {
    contents += "line " + std::to_string(i) + std::string(static_cast<std::size_t>((i * 37) % 211), 'x');
    contents += (i % 7 == 0) ? "\r\n" : "\n";
  }
  const auto dir = make_logs_dir();
  for (bool final_newline : {true, false}) {
    // Dropping only the final LF means that, if the last line ended in CRLF, its CR stays behind
    // as text for both tails.
    std::string file = final_newline ? contents : contents.substr(0, contents.size() - 1);
    write_file(dir / "adapter.log.2026-12-13", file);
    for (std::uint64_t n : {1ull, 2ull, 3ull, 100ull, 499ull, 2000ull, 3000ull, 5000ull, 1000000ull}) {
      EXPECT_EQ(text_of(tail(*state_, n)), tail_text(naive_tail(file, n))) << n << " " << final_newline;
    }
  }
  // A line end exactly on a 64 KiB boundary from the end.
  std::string aligned(64 * 1024 - 1, 'a');
  // The last 65,536 bytes are the b line and its LF, so a 64 KiB read from the end begins right
  // after the a line's LF, and the block before it ends on that LF.
  aligned = "first\n" + aligned + "\n" + std::string(64 * 1024 - 1, 'b') + "\n";
  write_file(dir / "adapter.log.2026-12-13", aligned);
  for (std::uint64_t n : {1ull, 2ull, 3ull, 4ull})
    EXPECT_EQ(text_of(tail(*state_, n)), tail_text(naive_tail(aligned, n))) << n;
}

TEST_F(ServiceMethods, LogsTailDefaultsTo500Lines) {
  std::string contents;
  // 700 numbered lines against the default of 500 leave 200 through 699, which is 499 LFs between
  // them.
  for (int i = 0; i < 700; ++i) contents += std::to_string(i) + "\n";
  write_file(make_logs_dir() / "adapter.log.2026-12-13", contents);
  auto result = tail(*state_, std::nullopt);
  ASSERT_TRUE(result);
  std::string text(result->as_object().at("text").as_string());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 499);
  EXPECT_TRUE(text.starts_with("200\n201\n"));
  EXPECT_TRUE(text.ends_with("\n699"));
}

// However many lines are asked for, the answer holds at most kMaxTailLines (10,000): the last ones.
TEST_F(ServiceMethods, LogsTailIsBounded) {
  ASSERT_EQ(methods::kMaxTailLines, 10000u);
  std::string contents;
  // 12,000 lines and a cap of 10,000 leave 2000 through 11999 for every request from 10,000
  // upward, including the largest 64-bit count.
  for (int i = 0; i < 12000; ++i) contents += std::to_string(i) + "\n";
  write_file(make_logs_dir() / "adapter.log.2026-12-13", contents);
  for (std::uint64_t asked : {10000ull, 10001ull, 12000ull, 18446744073709551615ull}) {
    auto result = tail(*state_, asked);
    ASSERT_TRUE(result);
    std::string text(result->as_object().at("text").as_string());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9999) << asked;
    EXPECT_TRUE(text.starts_with("2000\n2001\n")) << asked;
    EXPECT_TRUE(text.ends_with("\n11999")) << asked;
  }
}

TEST_F(ServiceMethods, LogsTailWithoutALogFileIsEmpty) {
  // No logs directory at all.
  EXPECT_EQ(text_of(tail(*state_, 10)), tail_text(""));
  // Only names that don't begin with the log file's name.
  const auto dir = make_logs_dir();
  // Matching is case-sensitive on the prefix adapter.log, so a shorter name, a different case or a
  // name with something in front never counts.
  write_file(dir / "other.log", "x\n");
  write_file(dir / "adapter.lo", "x\n");
  write_file(dir / "Adapter.log", "x\n");
  write_file(dir / "old-adapter.log.2026-12-13", "x\n");
  EXPECT_EQ(text_of(tail(*state_, 10)), tail_text(""));
  // The logs path is a file, not a directory.
  fs::remove_all(dir);
  // A logs path that is a regular file also yields empty text rather than an error.
  write_file(dir, "adapter.log\n");
  EXPECT_EQ(text_of(tail(*state_, 10)), tail_text(""));
}

TEST_F(ServiceMethods, LogsTailReadFailuresAnswerWithTheirText) {
  const auto dir = make_logs_dir();
  // The only candidate's last line holds bytes that are not UTF-8, so the read fails with -32001
  // and the decoding error's text.
  write_file(dir / "adapter.log.bad", "good\nbad \xff\xfe\n");
  EXPECT_EQ(text_of(tail(*state_, 1)), "error -32001: stream did not contain valid UTF-8");

  fs::remove(dir / "adapter.log.bad");
  // A directory whose name matches is still a candidate, and reading it fails with the system's
  // text.
  fs::create_directory(dir / "adapter.log.dir");
  EXPECT_EQ(text_of(tail(*state_, 1)), "error -32001: Is a directory");

  // The check is skipped as root, because root reads the file whatever its permissions.
  if (::geteuid() != 0) {
    fs::remove(dir / "adapter.log.dir");
    write_file(dir / "adapter.log.locked", "a\n");
    fs::permissions(dir / "adapter.log.locked", fs::perms::none);
    EXPECT_EQ(text_of(tail(*state_, 1)), "error -32001: Permission denied");
  }
}

TEST_F(ServiceMethods, LogsTailPicksTheLatestModificationTime) {
  const auto dir = make_logs_dir();
  const auto a = dir / "adapter.log.2026-12-12";
  const auto b = dir / "adapter.log.2026-12-13";
  write_file(a, "from a\n");
  write_file(b, "from b\n");
  // Times that differ only in the nanoseconds, each way round, so listing order can't be what decides.
  set_mtime(a, 1'800'000'000, 2);
  set_mtime(b, 1'800'000'000, 1);
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from a"));
  set_mtime(a, 1'800'000'000, 1);
  set_mtime(b, 1'800'000'000, 2);
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from b"));
  // A name that sorts later but is older loses; a time before 1970 is older than any later one.
  set_mtime(b, -5, 999'999'999);
  set_mtime(a, 0, 0);
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from a"));
}

TEST_F(ServiceMethods, LogsTailOnEqualTimesTakesTheEntryListedLast) {
  const auto dir = make_logs_dir();
  for (const char* name : {"adapter.log.1", "adapter.log.2", "adapter.log.3"}) {
    write_file(dir / name, std::string("from ") + name + "\n");
    set_mtime(dir / name, 1'800'000'000, 500);
  }
  // readdir shows which candidate the directory lists last, and with equal times that one is
  // expected, because ties go to the later entry.
  std::string last_listed;
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr);
  while (const dirent* entry = ::readdir(stream))
    if (std::string_view(entry->d_name).starts_with("adapter.log")) last_listed = entry->d_name;
  ::closedir(stream);
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from " + last_listed));
}

TEST_F(ServiceMethods, LogsTailUsesTheLinkItselfNotItsTarget) {
  const auto dir = make_logs_dir();
  write_file(dir / "fresh-target", "from the target\n");
  write_file(dir / "adapter.log.plain", "from the plain file\n");
  fs::create_symlink(dir / "fresh-target", dir / "adapter.log.link");
  set_mtime(dir / "fresh-target", 1'900'000'000, 0);
  set_mtime(dir / "adapter.log.plain", 1'800'000'000, 0);
  set_mtime(dir / "adapter.log.link", 1'700'000'000, 0, /*follow=*/false);
  // Candidates are ranked by the link's own time, not its target's: the target is the newest file
  // of all, yet the plain file wins while the link itself is older.
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from the plain file"));
  // Once the link is newest it is followed for reading.
  set_mtime(dir / "adapter.log.link", 1'850'000'000, 0, /*follow=*/false);
  EXPECT_EQ(text_of(tail(*state_, 5)), tail_text("from the target"));
}

TEST(ServiceLogSelection, NewestIndex) {
  using methods::LogCandidate;
  // Ties go to the later index, an empty list gives none, and seconds are compared before
  // nanoseconds. A candidate without a time loses to any candidate with one, even a negative time.
  // When none has a time, the last index wins: -1 s plus 999,999,999 ns is older than 0 s, so
  // index 1 wins that case.
  auto at = [](std::time_t s, long ns) { return std::optional<std::timespec>(std::timespec{s, ns}); };
  const std::optional<std::timespec> none;
  struct Case {
    std::vector<LogCandidate> candidates;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"a", none}}, 0},
      {{{"a", at(10, 1)}, {"b", at(10, 0)}}, 0},
      {{{"a", at(10, 0)}, {"b", at(10, 1)}}, 1},
      {{{"a", at(10, 5)}, {"b", at(10, 5)}}, 1},
      {{{"a", at(10, 5)}, {"b", at(10, 5)}, {"c", at(9, 999'999'999)}}, 1},
      {{{"a", none}, {"b", none}, {"c", none}}, 2},
      {{{"a", at(-1, 0)}, {"b", none}}, 0},
      {{{"a", none}, {"b", at(-100, 0)}, {"c", none}}, 1},
      {{{"a", at(-1, 999'999'999)}, {"b", at(0, 0)}, {"c", at(-1, 0)}}, 1},
      {{{"a", at(11, 0)}, {"b", at(10, 999'999'999)}}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(methods::newest_log_index(cases[i].candidates), cases[i].expected) << "case " << i;
}

// ---- os.reveal -----------------------------------------------------------------------------------------------

// A stand-in opener on PATH that records its arguments and its open descriptors, one file per run. `find` writes
// the descriptor list itself, since a shell redirection would add descriptors of its own to the list.
class OsReveal : public ServiceMethods {
 protected:
  void SetUp() override {
    ServiceMethods::SetUp();
    fs::create_directories(bin_);
    fs::create_directories(records_);
    // The script lists its own /proc fd entries as number=target lines, writes the argument count
    // and the arguments NUL-separated, and only then renames the .args file to .rec. A .rec file
    // therefore appears only once both records are complete.
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\n"
               "d=\"$CORVANE_TEST_OPENER_DIR\"\n"
               "find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf \"$d/$$.fds\" '%f=%l\\n'\n"
               "printf '%s\\0' \"$#\" \"$@\" > \"$d/$$.args\"\n"
               "mv \"$d/$$.args\" \"$d/$$.rec\"\n");
    // The script needs owner execute. The old PATH stays after the script's directory so that
    // find, printf and mv are still found, with /usr/bin:/bin used if PATH was unset.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    env_.set("CORVANE_TEST_OPENER_DIR", records_.string());
  }

  struct Run {
    std::vector<std::string> args;
    std::map<int, std::string> fds;
  };

  std::vector<fs::path> record_files() const {
    std::vector<fs::path> out;
    // Only .rec files count, so a run whose records are still being written is not read half done.
    for (const auto& entry : fs::directory_iterator(records_))
      if (entry.path().extension() == ".rec") out.push_back(entry.path());
    return out;
  }

  // Waits, up to a generous bound, for the opener runs to be recorded.
  std::vector<Run> wait_for_runs(std::size_t count) const {
    // Polls every 10 ms for up to 20 s. On timeout it parses whatever is there, and the callers'
    // size assertions then fail.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (record_files().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<Run> runs;
    for (const auto& rec : record_files()) {
      Run run;
      std::string raw = read_file(rec);
      std::size_t pos = 0;
      std::vector<std::string> fields;
      while (pos < raw.size()) {
        auto end = raw.find('\0', pos);
        fields.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
      }
      // The first NUL-separated field is the argument count $#, so it is skipped; the rest are the
      // arguments exactly as received.
      if (!fields.empty()) run.args.assign(fields.begin() + 1, fields.end());
      std::istringstream fds(read_file(fs::path(rec).replace_extension(".fds")));
      for (std::string line; std::getline(fds, line);) {
        auto eq = line.find('=');
        // Each line is split at its first '=' into the descriptor number and the link target.
        run.fds[std::stoi(line.substr(0, eq))] = line.substr(eq + 1);
      }
      runs.push_back(std::move(run));
    }
    return runs;
  }

  // Child processes of this test process that still exist, zombies included.
  static std::vector<int> children() {
    std::vector<int> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_file(entry.path() / "stat");
      // The fields after the last ')' are read because the command name in parentheses may itself
      // contain spaces or parentheses; the state field is followed by the parent pid. Zombies keep
      // their /proc entry, so an unreaped child is still listed.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) out.push_back(std::stoi(name));
    }
    return out;
  }

  static bool wait_until_no_children() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!children().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  MethodResult reveal(const std::string& path) {
    // Only the path is set, so every other param keeps its default.
    rpc::OsRevealParams params;
    params.path = path;
    return methods::os_reveal(params, *state_);
  }

  testing::TempDir scratch_;
  // These members initialise from scratch_, which is declared before them, so their declaration
  // order must stay this way.
  fs::path bin_ = scratch_ / "bin";
  fs::path records_ = scratch_ / "records";
};

TEST_F(OsReveal, PassesThePathAsOneUntouchedArgument) {
  // Whitespace, quotes, command substitution, separators, glob characters, a newline and non-ASCII
  // bytes must all reach the opener as one argument equal to the path.
  const std::vector<std::string> names = {
      "plain",
      "with spaces  and\ttab",
      "quotes ' \" and \\ backslash",
      "$(touch pwned) `touch pwned2` ; touch pwned3 | cat && echo",
      "*glob?[a]",
      "new\nline",
      "caf\xc3\xa9",
  };
  std::size_t runs = 0;
  for (const auto& name : names) {
    fs::path dir = scratch_ / "places" / name;
    fs::create_directories(dir);
    ASSERT_EQ(text_of(reveal(dir.string())), "{}") << name;
    // Records build up across rounds, so the expected count grows by one each time and the match
    // is searched among all of them.
    auto recorded = wait_for_runs(++runs);
    ASSERT_EQ(recorded.size(), runs);
    bool seen = std::any_of(recorded.begin(), recorded.end(),
                            [&](const Run& r) { return r.args == std::vector<std::string>{dir.string()}; });
    EXPECT_TRUE(seen) << name;
  }
  // If any name had been run through a shell, touch would have left one of these files behind.
  for (const char* marker : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(scratch_ / "places" / marker));
    EXPECT_FALSE(fs::exists(fs::current_path() / marker));
  }
  // Every opener the method started must have been reaped, not left as a zombie.
  EXPECT_TRUE(wait_until_no_children()) << "an opener was left unreaped";
}

TEST_F(OsReveal, AnExistingFileIsOpenedToo) {
  const auto file = scratch_ / "notes.txt";
  write_file(file, "x");
  ASSERT_EQ(text_of(reveal(file.string())), "{}");
  auto runs = wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{file.string()});
}

TEST_F(OsReveal, ChildGetsNullStdioAndNoOtherDescriptorOfOurs) {
  const auto marker = scratch_ / "inherited-marker";
  write_file(marker, "x");
  // Deliberately without O_CLOEXEC: only the spawn's own clean-up keeps it from the child.
  int fd = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // fd stays open until the run is recorded, so the child could only have missed it if the spawn
  // closed it.
  ASSERT_EQ(text_of(reveal(scratch_.path().string())), "{}");
  auto runs = wait_for_runs(1);
  ::close(fd);
  ASSERT_EQ(runs.size(), 1u);
  const auto& fds = runs[0].fds;
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(fds.at(1), "/dev/null");
  EXPECT_EQ(fds.at(2), "/dev/null");
  for (const auto& [number, target] : fds) {
    if (number <= 2) continue;
    // The shell keeps its script open; nothing else may be there.
    EXPECT_EQ(target, (bin_ / "xdg-open").string()) << "descriptor " << number;
  }
  EXPECT_TRUE(wait_until_no_children());
}

TEST_F(OsReveal, LeadingDashCannotBecomeAnOption) {
  // A path that begins with "-" is relative, and relative paths are refused before anything starts; a folder of
  // such a name reaches the opener only as an absolute path, never as an option.
  const std::string relative = "error -32602: invalid params: path is relative: give an absolute path or a volume URL";
  fs::create_directory(scratch_ / "--help");
  EXPECT_EQ(text_of(reveal("--help")), relative);
  EXPECT_EQ(text_of(reveal("-rf dir")), relative);
  EXPECT_EQ(text_of(reveal((scratch_ / "--help").string())), "{}");
  auto runs = wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].args.size(), 1u);
  // The argument begins with '/', so the opener cannot read it as an option.
  EXPECT_EQ(runs[0].args[0].front(), '/');
  EXPECT_EQ(fs::path(runs[0].args[0]).filename(), "--help");
}

TEST_F(OsReveal, RefusalsStartNothing) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // Remote volume URLs answer -32002, a missing path answers -32001, and an empty path counts as
  // relative.
  const std::string remote = "error -32002: \"Open Explorer Here\" only works for local folders";
  const std::string missing = "error -32001: no such folder";
  const std::string relative = "error -32602: invalid params: path is relative: give an absolute path or a volume URL";
  const Case cases[] = {
      {"s3://bucket/key", remote},
      {"sftp://user@host/home", remote},
      {"webdav://host/share", remote},
      {"smb://server/share", remote},
      {(scratch_ / "does-not-exist").string(), missing},
      {"", relative},
      // Only the bytes before the NUL exist; the path as sent is refused before the system sees it.
      {scratch_.path().string() + std::string("\0/evil", 6), "error -32602: invalid params: path contains a NUL byte"},
      {(scratch_ / "bin/xdg-open/below-a-file").string(), missing},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(reveal(c.path)), c.expected) << c.path;
  // A scheme that merely looks remote is neither a volume URL nor an absolute path.
  EXPECT_EQ(text_of(reveal("S3://bucket")), relative);
  EXPECT_EQ(text_of(reveal("ftp://host/x")), relative);

  // One accepted call afterwards proves the opener runs, and that it ran only this once.
  ASSERT_EQ(text_of(reveal(scratch_.path().string())), "{}");
  auto runs = wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{scratch_.path().string()});
}

TEST_F(OsReveal, MissingOpenerAnswersTheSystemText) {
  const auto empty_bin = scratch_ / "empty-bin";
  fs::create_directories(empty_bin);
  // PATH holds only an empty directory, so the spawn fails and the call answers -32001 with the
  // system's text; no run is recorded.
  env_.set("PATH", empty_bin.string());
  EXPECT_EQ(text_of(reveal(scratch_.path().string())), "error -32001: No such file or directory");
  EXPECT_TRUE(record_files().empty());
}

// ---- mesh ----------------------------------------------------------------------------------------------------

TEST_F(ServiceMethods, AccountVerifierAcceptsExactly32HexBytes) {
  // 64 hex characters in either case are accepted, and byte 10 comes from characters 20 and 21,
  // "AA" in upper.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  const std::string lower = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  const std::string refusal = "error -32602: verifierHex must be exactly 64 hex characters (32 bytes)";

  auto set = [&](const std::string& hex) {
    rpc::MeshSetAccountVerifierParams params;
    params.verifier_hex = hex;
    return methods::mesh_set_account_verifier(params, *state_);
  };
  ASSERT_EQ(text_of(set(upper)), "{\"ok\":true}");
  ASSERT_TRUE(state_->account_verifier.lock()->has_value());
  EXPECT_EQ((**state_->account_verifier.lock())[0], 0x00);
  EXPECT_EQ((**state_->account_verifier.lock())[10], 0xAA);
  EXPECT_EQ((**state_->account_verifier.lock())[31], 0xFF);

  // The refusals are wrong lengths of 63, 65, 62 and 66, a non-hex letter, an empty string, a
  // leading space, a 0x prefix, and two non-hex bytes that bring the length to 64 bytes.
  const std::string refused[] = {
      upper.substr(0, 63),
      upper + "0",
      upper.substr(0, 62),
      upper + "00",
      upper.substr(0, 40) + "g" + upper.substr(41),
      "",
      " " + upper.substr(1),
      "0x" + upper.substr(2),
      upper.substr(0, 62) + "\xc3\xa9",
  };
  for (const auto& hex : refused) {
    EXPECT_EQ(text_of(set(hex)), refusal) << hex;
    // A refusal leaves the earlier verifier in place.
    EXPECT_EQ((**state_->account_verifier.lock())[10], 0xAA) << hex;
  }

  ASSERT_EQ(text_of(set(lower)), "{\"ok\":true}");
  // The lower-case value replaces the earlier one: it starts with ff and ends with 00.
  EXPECT_EQ((**state_->account_verifier.lock())[0], 0xFF);
  EXPECT_EQ((**state_->account_verifier.lock())[31], 0x00);
}

TEST_F(ServiceMethods, ConnectRelayPublishesTheTicketText) {
  // Subscribing before the calls lets each publish show up as a change.
  auto receiver = state_->relay_ticket->subscribe();
  struct Case {
    const char* params;
    const char* ticket;
  };
  // The ticket is stored as compact JSON text whatever its type. Whitespace goes, a duplicate key
  // keeps its last value, null becomes the text null, and a positional array supplies the ticket
  // as its first element.
  const Case cases[] = {
      {R"({"ticket": { "relayUrl" : "wss://relay.example/t", "n" : [1, 2.5, null] }})",
       R"({"relayUrl":"wss://relay.example/t","n":[1,2.5,null]})"},
      {R"([{"a":"\u00e9\n"}])", "{\"a\":\"\xc3\xa9\\n\"}"},
      {R"({"ticket":null})", "null"},
      {R"({"ticket":"text"})", R"("text")"},
      {R"({"ticket":{"k":1,"k":2}})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(text_of(methods::mesh_connect_relay(decode<rpc::MeshConnectRelayParams>(c.params), *state_)),
              "{\"ok\":true}")
        << c.params;
    // Each ticket replaces the one before and wakes the waiting reader.
    EXPECT_TRUE(receiver.has_changed()) << c.params;
    EXPECT_EQ(receiver.borrow_and_update(), std::optional<std::string>(c.ticket)) << c.params;
  }
}

// ---- provenance ----------------------------------------------------------------------------------------------

TEST_F(ServiceMethods, SetProvenanceWithOnlyInstalledVia) {
  // The two clock readings bound installedAt, which is answered as a string of decimal seconds.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto result =
      methods::identity_set_provenance(decode<rpc::SetProvenanceParams>(R"({"installedVia":"remote"})"), *state_);
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(result) << text_of(result);
  const auto& o = result->as_object();
  ASSERT_TRUE(o.at("installedAt").is_string());
  const std::string at(o.at("installedAt").as_string());
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.find_first_not_of("0123456789"), std::string::npos) << at;
  EXPECT_GE(std::stoll(at), before);
  EXPECT_LE(std::stoll(at), after);
  // The answer uses camelCase keys in sorted order, while the stored file uses snake_case keys in
  // its own order and is readable and writable by the owner only.
  EXPECT_EQ(text_of(result), R"({"installedAt":")" + at +
                                 R"(","installedBy":null,"installedVia":"remote","teamId":null,"teamLabel":null})");

  const auto file = data_dir() / "provenance.json";
  EXPECT_EQ(read_file(file), R"({"installed_via":"remote","installed_by":null,"team_id":null,"team_label":null,)"
                              R"("installed_at":")" +
                                  at + "\"}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceMethods, SetProvenanceStoresEveryFieldAndTheLastWriteWins) {
  auto first = methods::identity_set_provenance(
      decode<rpc::SetProvenanceParams>(
          R"({"installedVia":"remote","installedBy":"ana@example.com","teamId":-42,"teamLabel":"Ops \"A\""})"),
      *state_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as_object().at("installedBy"), "ana@example.com");
  EXPECT_EQ(first->as_object().at("teamId"), -42);
  EXPECT_EQ(first->as_object().at("teamLabel"), "Ops \"A\"");
  auto stored = read_provenance(env::provenance_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->installed_by, "ana@example.com");
  EXPECT_EQ(stored->team_id, -42);
  EXPECT_EQ(stored->team_label, "Ops \"A\"");

  // The positional order is installedVia, installedBy, teamId. The second write replaces every
  // field, so the missing teamLabel becomes null, and the largest int64 survives the round trip.
  auto second = methods::identity_set_provenance(
      decode<rpc::SetProvenanceParams>(R"(["manual",null,9223372036854775807])"), *state_);
  ASSERT_TRUE(second);
  stored = read_provenance(env::provenance_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->installed_via, "manual");
  EXPECT_EQ(stored->installed_by, std::nullopt);
  EXPECT_EQ(stored->team_id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(stored->team_label, std::nullopt);
  EXPECT_EQ(text_of(second), provenance_to_wire_json(*stored));
}

TEST_F(ServiceMethods, SetProvenanceAnswersAlsoWhenItCannotStore) {
  // The data base is a regular file, so no data directory can be made below it.
  const auto blocker = home_ / "not-a-dir";
  write_file(blocker, "x");
  // With XDG_DATA_HOME pointing at a regular file, storing fails, yet the call still answers with
  // the values it was given, and nothing can be read back.
  env_.set("XDG_DATA_HOME", blocker.string());
  auto result =
      methods::identity_set_provenance(decode<rpc::SetProvenanceParams>(R"({"installedVia":"remote"})"), *state_);
  ASSERT_TRUE(result) << text_of(result);
  EXPECT_EQ(result->as_object().at("installedVia"), "remote");
  EXPECT_FALSE(read_provenance(env::provenance_path()));
}

TEST_F(ServiceMethods, ClearProvenanceRemovesTheFileAndNeverFails) {
  ASSERT_TRUE(
      methods::identity_set_provenance(decode<rpc::SetProvenanceParams>(R"({"installedVia":"remote"})"), *state_));
  const auto file = data_dir() / "provenance.json";
  ASSERT_TRUE(fs::exists(file));
  // Clearing answers ok whether the file exists, is already gone, or its whole data directory has
  // been removed.
  EXPECT_EQ(text_of(methods::identity_clear_provenance(*state_)), "{\"ok\":true}");
  EXPECT_FALSE(fs::exists(file));
  // Nothing to remove, and no data directory at all.
  EXPECT_EQ(text_of(methods::identity_clear_provenance(*state_)), "{\"ok\":true}");
  fs::remove_all(data_dir());
  EXPECT_EQ(text_of(methods::identity_clear_provenance(*state_)), "{\"ok\":true}");
}

}  // namespace service_methods_test
}  // namespace corvane
