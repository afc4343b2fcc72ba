/*
 * Checks minting and look-up of scoped tokens. mint_scoped_token stores a method set under a fresh
 * UUID v4 string. The expiry is the injected clock's time plus the TTL: 3600 when none is given,
 * capped at 86400, and saturating at the largest u64. lookup_scoped_token returns a copy of the
 * set only while the given time is below the expiry. Minting also purges entries that have already
 * expired.
 */
#include "rpc/scoped_tokens.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvane {
namespace scoped_tokens_test {

TEST(ScopedTokens, LifetimeDefaultsAndCap) {
  struct Case {
    std::optional<std::uint64_t> ttl;
    std::uint64_t want;
  };
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 1000 + 3600}, {60, 1060}, {86400, 87400}, {999999, 87400}, {0, 1000}}) {
    ScopedTokenRegistry registry("scoped token registry lock poisoned");
    auto minted = mint_scoped_token(registry, {"ping"}, c.ttl, [] { return std::uint64_t{1000}; });
    EXPECT_EQ(minted.expires_at, c.want);
  }
}

TEST(ScopedTokens, ExpirySaturates) {
  ScopedTokenRegistry registry("scoped token registry lock poisoned");
  auto max = std::numeric_limits<std::uint64_t>::max();
  // max - 10 + 100 would wrap around, so the expiry is clamped to max instead.
  auto minted = mint_scoped_token(registry, {}, 100, [max] { return max - 10; });
  EXPECT_EQ(minted.expires_at, max);
}

TEST(ScopedTokens, LookupHonoursExpiryAndCopiesTheSet) {
  ScopedTokenRegistry registry("scoped token registry lock poisoned");
  // The duplicate "ping" collapses because the method set holds distinct names; the expiry is 100
  // + 10 = 110, so 109 is still live.
  auto minted = mint_scoped_token(registry, {"fs.list", "ping", "ping"}, 10, [] { return std::uint64_t{100}; });
  auto live = lookup_scoped_token(registry, minted.token, 109);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::set<std::string>{"fs.list", "ping"}));
  EXPECT_FALSE(lookup_scoped_token(registry, minted.token, 110)) << "expiry equal to now counts as expired";
  EXPECT_FALSE(lookup_scoped_token(registry, "not-a-token", 100));
  std::string upper = minted.token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(lookup_scoped_token(registry, upper, 100)) << "tokens compare case-sensitively";
  EXPECT_TRUE(lookup_scoped_token(registry, minted.token, 100)) << "a look-up doesn't remove anything";
}

TEST(ScopedTokens, ZeroTtlIsBornExpired) {
  ScopedTokenRegistry registry("scoped token registry lock poisoned");
  auto minted = mint_scoped_token(registry, {"ping"}, 0, [] { return std::uint64_t{500}; });
  EXPECT_FALSE(lookup_scoped_token(registry, minted.token, 500));
}

TEST(ScopedTokens, MintPurgesExpiredEntries) {
  ScopedTokenRegistry registry("scoped token registry lock poisoned");
  std::uint64_t t = 1000;
  // The first token expires at 4600; the second mint at 5000 finds it expired and removes it from
  // the map.
  auto old = mint_scoped_token(registry, {"ping"}, std::nullopt, [&] { return t; });
  t = 1000 + 4000;
  auto fresh = mint_scoped_token(registry, {"ping"}, std::nullopt, [&] { return t; });
  auto map = registry.read();
  EXPECT_FALSE(map->count(old.token));
  EXPECT_TRUE(map->count(fresh.token));
  EXPECT_NE(old.token, fresh.token);
}

TEST(ScopedTokens, UuidForm) {
  // Lower-case hex with version digit 4 and a variant digit of 8, 9, a or b.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::regex_match(uuid_v4(), form));
}

}  // namespace scoped_tokens_test
}  // namespace corvane
