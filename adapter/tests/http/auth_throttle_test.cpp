#include "http/auth_throttle.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace auth_throttle_test {

using namespace std::chrono_literals;
using Clock = AuthThrottle::Clock;
namespace ip = boost::asio::ip;

AuthThrottle::Limits limits() {
  return AuthThrottle::Limits{.free_failures = 2,
                              .first_delay = 100ms,
                              .max_delay = 1s,
                              .forget_after = 10min,
                              .remote_spacing = 0ms};
}

std::vector<Clock::duration> delays(AuthThrottle& t, const char* source, int n, Clock::time_point now) {
  std::vector<Clock::duration> out;
  for (int i = 0; i < n; ++i) out.push_back(t.failed(ip::make_address(source), now) - now);
  return out;
}

TEST(AuthThrottle, DelaysGrowPerSourceUpToTheLimit) {
  AuthThrottle t(limits());
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(delays(t, "192.168.1.20", 8, t0),
            (std::vector<Clock::duration>{0ms, 0ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s}));
  // Another address has a record of its own.
  EXPECT_EQ(delays(t, "192.168.1.21", 3, t0), (std::vector<Clock::duration>{0ms, 0ms, 100ms}));
  // A source quiet for longer than `forget_after` starts afresh.
  EXPECT_EQ(delays(t, "192.168.1.20", 1, t0 + 11min), (std::vector<Clock::duration>{0ms}));
}

// What a listener that refuses instead of holding asks: whether the source's own delay still runs.
TEST(AuthThrottle, HoldingLastsForTheDelayTheSourceEarned) {
  AuthThrottle t(limits());
  const auto t0 = Clock::time_point{} + 1h;
  const auto a = ip::make_address("192.168.1.20");
  EXPECT_FALSE(t.holding(a, t0)) << "a source with no failure is held";
  delays(t, "192.168.1.20", 2, t0);
  EXPECT_FALSE(t.holding(a, t0)) << "free failures hold";
  delays(t, "192.168.1.20", 2, t0);  // the fourth earns 200 ms
  EXPECT_TRUE(t.holding(a, t0 + 199ms));
  EXPECT_FALSE(t.holding(a, t0 + 200ms));
  EXPECT_FALSE(t.holding(ip::make_address("192.168.1.21"), t0)) << "another source is held with it";
}

TEST(AuthThrottle, SourcesThatShareARecord) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", "loopback"},
                                         {"127.4.5.6", "loopback"},
                                         {"::1", "loopback"},
                                         {"::ffff:127.0.0.1", "loopback"},
                                         {"::ffff:10.1.2.3", "10.1.2.3"},
                                         {"10.1.2.3", "10.1.2.3"},
                                         {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
                                         {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"}})
    EXPECT_EQ(AuthThrottle::source_key(ip::make_address(c.address)), c.key) << c.address;

  // Every loopback address is one source: a local process can't get fresh free failures by changing its source.
  AuthThrottle t(limits());
  const auto t0 = Clock::time_point{} + 1h;
  delays(t, "127.0.0.1", 2, t0);
  EXPECT_EQ(delays(t, "127.0.0.2", 1, t0), (std::vector<Clock::duration>{100ms}));
}

// The LAN as a whole gets one failed check answered per spacing, however many addresses it uses; the loopback is
// not part of it, so a LAN flood never slows the local browser.
TEST(AuthThrottle, OverallLimitForTheLanOnly) {
  auto l = limits();
  l.remote_spacing = 500ms;
  AuthThrottle t(l);
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<Clock::duration> lan;
  for (int a = 1; a <= 4; ++a) lan.push_back(t.failed(ip::make_address("10.0.0." + std::to_string(a)), t0) - t0);
  EXPECT_EQ(lan, (std::vector<Clock::duration>{0ms, 500ms, 1000ms, 1500ms}));
  EXPECT_EQ(t.failed(ip::make_address("127.0.0.1"), t0), t0);
  // A source's own delay and the overall slot: the later of the two.
  EXPECT_EQ(t.failed(ip::make_address("10.0.0.9"), t0 + 10s), t0 + 10s);
}

TEST(AuthThrottle, SourcesPastTheLimitShareOneRecord) {
  auto l = limits();
  l.max_sources = 2;
  AuthThrottle t(l);
  const auto t0 = Clock::time_point{} + 1h;
  delays(t, "10.0.0.1", 1, t0);
  delays(t, "10.0.0.2", 1, t0);
  // No room: the newcomers share one record, so they can't each get their free failures.
  EXPECT_EQ(delays(t, "10.0.0.3", 2, t0), (std::vector<Clock::duration>{0ms, 0ms}));
  EXPECT_EQ(delays(t, "10.0.0.4", 1, t0), (std::vector<Clock::duration>{100ms}));
  // Once the earlier ones are forgotten, there is room again.
  EXPECT_EQ(delays(t, "10.0.0.5", 1, t0 + 11min), (std::vector<Clock::duration>{0ms}));
}

}  // namespace auth_throttle_test
}  // namespace corvane
