#include "core/log_tally.hpp"

#include <gtest/gtest.h>

namespace corvane::log {
namespace log_tally_test {

using namespace std::chrono_literals;
using Clock = Tally::Clock;

TallyLine event(std::string peer, std::optional<std::uint64_t> delay = std::nullopt) {
  TallyLine e;
  e.level = Level::Warn;
  e.target = "corvane_adapter::server";
  e.message = "failed token check";
  e.key = {{"peer", std::move(peer)}};
  if (delay) e.peak = std::pair<std::string, std::uint64_t>("delay_ms", *delay);
  return e;
}

TEST(LogTally, FirstEventAtOnceThenOneCountedLinePerInterval) {
  Tally tally(Tally::Options{.interval = 5s, .max_lines = 10});
  const auto t0 = Clock::time_point{} + 1h;
  auto first = tally.count(event("10.0.0.5", 0), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 1u);
  EXPECT_EQ(first->key, (std::vector<std::pair<std::string, std::string>>{{"peer", "10.0.0.5"}}));
  for (std::uint64_t d : {250u, 1000u, 500u}) EXPECT_FALSE(tally.count(event("10.0.0.5", d), t0 + 1s));
  EXPECT_EQ(tally.due(), t0 + 5s);
  EXPECT_TRUE(tally.flush(t0 + 4s).empty()) << "before the interval ends";

  auto lines = tally.flush(t0 + 5s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].count, 3u);
  ASSERT_TRUE(lines[0].peak);
  EXPECT_EQ(lines[0].peak->second, 1000u) << "the largest delay of the interval";

  // Still going: counted, not written at once, into the next interval.
  EXPECT_FALSE(tally.count(event("10.0.0.5"), t0 + 6s));
  lines = tally.flush(t0 + 10s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].count, 1u);
  EXPECT_FALSE(lines[0].peak);

  // A whole quiet interval: the key goes cold, the tally idles, and the next event is written at once again.
  EXPECT_TRUE(tally.flush(t0 + 15s).empty());
  EXPECT_FALSE(tally.due());
  EXPECT_TRUE(tally.count(event("10.0.0.5"), t0 + 60s));
}

TEST(LogTally, KeysAreCountedApart) {
  Tally tally;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(tally.count(event("10.0.0.5"), t0));
  EXPECT_TRUE(tally.count(event("10.0.0.6"), t0));
  auto other = event("10.0.0.5");
  other.message = "refused malformed request";
  EXPECT_TRUE(tally.count(other, t0));
  EXPECT_FALSE(tally.count(event("10.0.0.6"), t0));
  auto lines = tally.flush(t0 + 1h);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].key[0].second, "10.0.0.6");
}

// However many addresses a flood comes from, an interval writes at most `max_lines` lines and one summary.
TEST(LogTally, LinesPerIntervalAreBoundedAndTheRestSummed) {
  Tally tally(Tally::Options{.interval = 5s, .max_lines = 4, .max_keys = 100});
  const auto t0 = Clock::time_point{} + 1h;
  int written_at_once = 0;
  for (int round = 0; round < 3; ++round)
    for (int a = 0; a < 150; ++a)
      if (tally.count(event("10.0.1." + std::to_string(a)), t0 + std::chrono::milliseconds(round))) ++written_at_once;
  EXPECT_EQ(written_at_once, 4);
  auto lines = tally.flush(t0 + 5s);
  ASSERT_EQ(lines.size(), 5u);
  std::uint64_t total = 0;
  for (const auto& l : lines) total += l.count;
  // Every event is accounted for: 4 written at once, the rest in the lines.
  EXPECT_EQ(total + 4, 450u);
  EXPECT_EQ(lines.back().message, "more refused or failed requests than the log shows one by one");

  // A forced flush (the stop) writes what is counted even mid-interval.
  for (int a = 0; a < 3; ++a) tally.count(event("10.0.2.1"), t0 + 6s);
  auto forced = tally.flush(t0 + 6s, true);
  EXPECT_FALSE(forced.empty());
  EXPECT_FALSE(tally.due());
}

}  // namespace log_tally_test
}  // namespace corvane::log
