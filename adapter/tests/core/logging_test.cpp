/*
 * Tests the logging core through its free functions and the DailyLogFile writer. The areas covered
 * are parsing filter directives from a startup string and checking targets against them, reloading
 * the live filter through the handle that setup returns, naming the daily file by UTC date, laying
 * out and escaping lines, and capping each day's file size. The setup and file tests work in a
 * temporary directory, so nothing is written under the real home. Each case table pairs an input
 * with the outcome the production code must give, so a new case is one more row.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace corvane::log {
namespace logging_test {

using namespace std::chrono;

// One row holds the directive string as it would come from the environment, the level and target
// of a would-be line, and whether the directives let that line through.
struct FilterCase {
  const char* env;
  Level level;
  const char* target;
  bool allowed;
};

TEST(LogFilter, StartupDirectives) {
  // Empty input falls back to defaults in which corvane_adapter passes INFO but not DEBUG, and
  // other targets still pass WARN. A bare global level such as debug, trace or error changes none
  // of these rows' outcomes. A target directive covers its own target and the targets below it
  // after ::, never a longer name sharing the prefix, so ws does not cover wsx. The more specific
  // directive wins over the crate one, off silences even ERROR, an unknown level drops only its
  // own entry, and spaces, upper case and a trailing comma are tolerated.
  for (const auto& c : std::vector<FilterCase>{
           {"", Level::Info, "corvane_adapter", true},
           {"", Level::Debug, "corvane_adapter::ws", false},
           {"", Level::Warn, "other", true},
           {"debug", Level::Debug, "corvane_adapter", false},  // a global level never lowers INFO
           {"trace", Level::Debug, "anything", false},
           {"corvane_adapter::ws=debug", Level::Debug, "corvane_adapter::ws", true},
           {"corvane_adapter::ws=debug", Level::Debug, "corvane_adapter::wsx", false},
           {"corvane_adapter::ws=debug", Level::Debug, "corvane_adapter::relay_session", false},
           {"corvane_adapter=debug", Level::Debug, "corvane_adapter::ws", true},
           {"corvane_adapter=debug,corvane_adapter::ws=warn", Level::Info, "corvane_adapter::ws", false},
           {"corvane_adapter=debug,corvane_adapter::ws=warn", Level::Debug, "corvane_adapter::sftp", true},
           {"corvane_adapter=off", Level::Error, "corvane_adapter", false},
           {"error", Level::Info, "x", true},
           {"corvane_adapter=loud,corvane_adapter::ws=debug", Level::Debug, "corvane_adapter::ws", true},
           {" corvane_adapter = DEBUG ,", Level::Debug, "corvane_adapter", true},
       }) {
    auto d = startup_directives(c.env);
    EXPECT_EQ(directives_allow(d, c.level, c.target), c.allowed) << "'" << c.env << "' " << c.target;
  }
}

TEST(LogFilter, RejectedEntriesAreReported) {
  std::vector<std::string> rejected;
  // An unknown level, an empty target and a target containing a space are each rejected and
  // reported verbatim, in input order. The parse still yields two directives.
  auto d = startup_directives("corvane_adapter=loud,=debug,ok=info,a b=info", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"corvane_adapter=loud", "=debug", "a b=info"}));
  EXPECT_EQ(d.size(), 2u);
}

TEST(LogFilter, ReloadThroughTheHandleReplacesTheWholeFilter) {
  testing::TempDir home;
  testing::EnvGuard env;
  // HOME points at the temporary directory, and XDG_DATA_HOME and CORVANE_LOG are cleared. This
  // makes setup start from its default filter and place its logs under the test directory.
  env.set("HOME", home.path().string());
  env.unset("XDG_DATA_HOME");
  env.unset("CORVANE_LOG");
  auto s = setup();
  auto handle = s.handle;
  // Each reload replaces the whole filter. After the verbose filter, debug is on for the adapter's
  // ws target but still off for an unrelated crate. After the quiet filter, debug is off again
  // while INFO remains.
  EXPECT_FALSE(enabled(Level::Debug, "corvane_adapter::ws"));
  ASSERT_TRUE(handle.reload(kVerboseFilter));
  EXPECT_TRUE(enabled(Level::Debug, "corvane_adapter::ws"));
  EXPECT_FALSE(enabled(Level::Debug, "other_crate"));
  ASSERT_TRUE(handle.reload(kQuietFilter));
  EXPECT_FALSE(enabled(Level::Debug, "corvane_adapter::ws"));
  EXPECT_TRUE(enabled(Level::Info, "corvane_adapter::ws"));

  // The daily file gets the plain line.
  ASSERT_TRUE(s.logs_dir);
  LOG_INFO("corvane_adapter::test", "to the file", field("k", "v"));
  // Assigning a fresh WriterGuard releases the one setup returned before the file is read, so the
  // line written above is expected to be on disk.
  s.guard = WriterGuard();
  // The file is named for today's UTC date, by the same rule that FileNameIsTheUtcDay pins.
  std::ifstream in(*s.logs_dir / log_file_name_for(std::chrono::system_clock::now()));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(" INFO corvane_adapter::test: to the file k=v\n"), std::string::npos) << text;
  // No ESC byte appears, so the file gets the line without colour codes.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogFilter, HandleWithoutFilterFails) {
  // A default-constructed handle is bound to no filter, so reload reports failure instead of
  // changing anything.
  LogFilterHandle empty;
  EXPECT_FALSE(empty.reload("info"));
}

TEST(LogFormat, FileNameIsTheUtcDay) {
  auto day = sys_days{year{2026} / 12 / 13};
  // The last millisecond of a UTC day still names that day, the following midnight starts the next
  // file, and the millisecond before a new year stays in December.
  EXPECT_EQ(log_file_name_for(day + hours{23} + minutes{59} + seconds{59} + milliseconds{999}),
            "adapter.log.2026-12-13");
  EXPECT_EQ(log_file_name_for(day + days{1}), "adapter.log.2026-12-14");
  EXPECT_EQ(log_file_name_for(sys_days{year{2027} / 1 / 1} - milliseconds{1}), "adapter.log.2026-12-31");
  EXPECT_TRUE(is_log_file_name("adapter.log.2026-12-13"));
  // Both the dated form and the bare adapter.log count as log file names; any other stem does not.
  EXPECT_TRUE(is_log_file_name("adapter.log"));
  EXPECT_FALSE(is_log_file_name("other.log"));
}

TEST(LogFormat, LineLayoutWithAndWithoutColour) {
  auto when = sys_days{year{2026} / 12 / 13} + hours{8} + microseconds{1500};
  auto plain = format_line(when, Level::Info, "corvane_adapter", "adapter starting",
                           {field("port", 7777), field("token_reused", true)}, false);
  // The time has six fractional digits and a Z. INFO is right-aligned to five characters after two
  // spaces. Fields follow the message as key=value, with a bool written as true.
  EXPECT_EQ(plain, "2026-12-13T08:00:00.001500Z  INFO corvane_adapter: adapter starting port=7777 token_reused=true");
  auto coloured = format_line(when, Level::Warn, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(LogFormat, FieldValuesCannotForgeLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c :
       std::vector<Case>{{"plain", "plain"},
                         {"", "\"\""},
                         {"two words", "\"two words\""},
                         {"a\nb", "\"a\\nb\""},
                         {"x\r\n2026-01-01T00:00:00Z ERROR fake", "\"x\\r\\n2026-01-01T00:00:00Z ERROR fake\""},
                         {"q\"uote", "\"q\\\"uote\""},
                         {"k=v", "\"k=v\""},
                         {"bell\x07", "\"bell\\x07\""},
                         {"bad\xff", "bad\xEF\xBF\xBD"}}) {
    // A value that is empty or holds a space, =, a quote or a control character is quoted.
    // Newlines, carriage returns, quotes and other control bytes are escaped, so a value cannot
    // start a forged line of its own. A byte that is not valid UTF-8 is replaced and left
    // unquoted.
    EXPECT_EQ(escape_value(c.in), c.out);
  }
  auto line = format_line(system_clock::now(), Level::Info, "t", "multi\nline", {field("method", "a\nb")}, false);
  // A newline in the message and one in a field value together still produce a single line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Past the day's cap, lines are counted: the file says once that it stopped, and how many it held back when the day or
// the run ends. The next day starts a file of its own with the full allowance.
TEST(LogFile, DailyCapCountsWhatItHoldsBack) {
  // Each line is 101 bytes against a 1000-byte cap. Nine lines fit (909 bytes) and the tenth would
  // pass the cap, so the notice is written once and the remaining 16 of the 25 are counted. That
  // count is written when the next day's line closes the day.
  testing::TempDir dir;
  const auto day = sys_days{year{2026} / 12 / 13} + 10h;
  const auto next = day + 24h;
  const std::string line(100, 'x');
  {
    DailyLogFile file(dir.path(), 1000);
    for (int i = 0; i < 25; ++i) file.write(day, line + "\n");
    file.write(next, "tomorrow\n");
    file.close();
  }
  auto first = slurp(dir.path() / "adapter.log.2026-12-13");
  EXPECT_EQ(first.substr(0, 909), [&] {
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += line + "\n";
    return nine;
  }());
  EXPECT_NE(first.find("(the log file reached its size limit of 1000 bytes: further lines of the day are counted, "
                       "not written)\n"),
            std::string::npos);
  EXPECT_TRUE(first.ends_with("(16 log lines not written: the day's log file had reached its size limit)\n")) << first;
  // The file goes past the cap only by the notice and the count line.
  EXPECT_LT(first.size(), 1200u);
  EXPECT_EQ(slurp(dir.path() / "adapter.log.2026-12-14"), "tomorrow\n");

  // A restart on the same day finds the file full already.
  DailyLogFile again(dir.path(), 1000);
  // A new writer opens the same day's file already over its cap. The line is therefore counted and
  // reported as 1 at close.
  again.write(day, "more\n");
  again.close();
  EXPECT_TRUE(slurp(dir.path() / "adapter.log.2026-12-13").ends_with("(1 log lines not written: the day's log file had reached its size limit)\n"));
}

// Security lines have an allowance of their own past the cap: a day whose file other lines have filled still
// records them, and that allowance is bounded too.
TEST(LogFile, SecurityLinesAreWrittenPastTheCapWithinTheirOwnAllowance) {
  testing::TempDir dir;
  const auto day = sys_days{year{2026} / 12 / 13} + 10h;
  const std::string line(99, 'x');
  // With a cap of 1000 and a security reserve of 500, the first ten 100-byte lines fill the cap
  // and the other forty are counted.
  DailyLogFile file(dir.path(), 1000, 500);
  for (int i = 0; i < 50; ++i) file.write(day, line + "\n");
  // The true flag marks a security line, which is written from the reserve even though the cap is
  // reached.
  file.write(day, "failed token check peer=10.0.0.9\n", true);
  file.write(day, "ordinary line after the cap\n");
  // Refused-ticket lines are written while the reserve lasts. The later ones, number 49 among
  // them, are held back.
  for (int i = 0; i < 50; ++i) file.write(day, "refused ticket " + std::to_string(i) + "\n", true);
  file.close();
  const auto text = slurp(dir.path() / "adapter.log.2026-12-13");
  EXPECT_NE(text.find("failed token check peer=10.0.0.9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("refused ticket 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ordinary line after the cap"), std::string::npos) << text;
  EXPECT_EQ(text.find("refused ticket 49\n"), std::string::npos) << "the reserve has its own limit";
  // The file is bounded by the cap plus the reserve plus room for the notices.
  EXPECT_LT(text.size(), 1500u + 200u);
}

}  // namespace logging_test
}  // namespace corvane::log
