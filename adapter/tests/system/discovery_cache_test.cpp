// The browser's caches and table against what a LAN can send: announcements in bulk, huge TTLs, two machines with
// the same name, and changes faster than sessions should be told of them.

#include <gtest/gtest.h>

#include <limits>

#include "system/discovery.hpp"
#include "system/mdns_wire.hpp"

namespace discovery_cache_test {

using namespace corvane;
using namespace corvane::discovery;
using namespace std::chrono_literals;

const mdns::Name kService = *mdns::parse_dotted(kServiceType);
constexpr const char* kOwn = "sha256:own";

// One machine's whole announcement of one instance: PTR, SRV, TXT and A.
mdns::Message announcement(const std::string& instance, const std::string& host, const std::string& address,
                           std::uint16_t port, const std::string& fingerprint, std::uint32_t ttl = 4500) {
  mdns::Name full = kService;
  full.insert(full.begin(), instance);
  const mdns::Name host_name{host, "local"};
  std::array<std::uint8_t, 4> a{};
  unsigned b0, b1, b2, b3;
  std::sscanf(address.c_str(), "%u.%u.%u.%u", &b0, &b1, &b2, &b3);
  a = {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2),
       static_cast<std::uint8_t>(b3)};
  mdns::Message m;
  m.flags = mdns::kFlagResponse;
  m.answers = {mdns::make_ptr(kService, full, ttl), mdns::make_srv(full, port, host_name, ttl),
               mdns::make_txt(full, {"fingerprint=" + fingerprint, "label=" + instance}, ttl),
               mdns::make_a(host_name, a, ttl)};
  return m;
}

std::string fake_fingerprint(int i) {
  return "sha256:fake" + std::to_string(i);
}

// The table after the caches changed, as the engine keeps it.
PeerList table_of(const PeerCache& cache, PeerTable& table) {
  table.assign_resolved(cache.resolved());
  return table.list();
}

bool lists(const PeerList& peers, const std::string& fingerprint) {
  return std::any_of(peers.begin(), peers.end(), [&](const PeerRecord& p) { return p.fingerprint == fingerprint; });
}

TEST(DiscoveryCache, OneSourceAnnouncingInBulkNeverKeepsARealAdapterOut) {
  PeerCache cache(kOwn, kService);
  PeerTable table;
  const auto t0 = Clock::now();
  // 300 fake peers with the largest TTL, all from one address (each claiming an address of its own).
  for (int i = 0; i < 300; ++i)
    cache.on_response(announcement("Fake " + std::to_string(i), "fake" + std::to_string(i),
                                   "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1000,
                                   fake_fingerprint(i), std::numeric_limits<std::uint32_t>::max()),
                      "10.0.0.66", t0);
  EXPECT_LE(cache.instances(), kMaxPerSource);
  EXPECT_LE(cache.hosts(), kMaxPerSource);
  EXPECT_LE(table_of(cache, table).size(), kMaxPerSource);
  // A real Adapter afterwards appears.
  cache.on_response(announcement("Corvane on real", "corvane-real", "10.0.0.7", 4443, "sha256:real"), "10.0.0.7",
                    t0 + 1s);
  EXPECT_TRUE(lists(table_of(cache, table), "sha256:real"));
}

TEST(DiscoveryCache, AFullCacheGivesUpItsOldestUnverifiedNames) {
  PeerCache cache(kOwn, kService);
  PeerTable table;
  const auto t0 = Clock::now();
  // Many sources, each within its share, each claiming an address that is not its own: unverified.
  int n = 0;
  for (int source = 0; source < 80; ++source)
    for (int i = 0; i < static_cast<int>(kMaxPerSource); ++i, ++n)
      cache.on_response(announcement("Fake " + std::to_string(n), "fake" + std::to_string(n), "192.168.9.9", 1000,
                                     fake_fingerprint(n)),
                        "10.2." + std::to_string(source) + ".1", t0 + std::chrono::milliseconds(n));
  EXPECT_LE(cache.instances(), kMaxCachedNames);
  EXPECT_LE(table_of(cache, table).size(), kMaxPeers);
  cache.on_response(announcement("Corvane on real", "corvane-real", "10.0.0.7", 4443, "sha256:real"), "10.0.0.7",
                    t0 + 10s);
  auto peers = table_of(cache, table);
  EXPECT_TRUE(lists(peers, "sha256:real"));
  EXPECT_LE(peers.size(), kMaxPeers);
  // The oldest went first: the first fake is gone, the latest is kept.
  EXPECT_FALSE(lists(peers, fake_fingerprint(0)));
  EXPECT_TRUE(lists(peers, fake_fingerprint(n - 1)));
}

TEST(DiscoveryCache, TwoMachinesWithTheSameNameAreTwoPeers) {
  PeerCache cache(kOwn, kService);
  PeerTable table;
  const auto t0 = Clock::now();
  cache.on_response(announcement("Corvane on box", "corvane-aaaa", "10.0.0.1", 4443, "sha256:aaaa"), "10.0.0.1", t0);
  // The second machine's records come one by one, as answers to questions would: none of them lands on the first's.
  auto second = announcement("Corvane on box", "corvane-bbbb", "10.0.0.2", 5443, "sha256:bbbb");
  for (const auto& r : second.answers) {
    mdns::Message one;
    one.flags = mdns::kFlagResponse;
    one.answers = {r};
    cache.on_response(one, "10.0.0.2", t0 + 1s);
  }
  auto peers = table_of(cache, table);
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) {
    if (p.fingerprint == "sha256:aaaa") {
      EXPECT_EQ(p.host, "10.0.0.1");
      EXPECT_EQ(p.port, 4443);
    } else {
      EXPECT_EQ(p.fingerprint, "sha256:bbbb");
      EXPECT_EQ(p.host, "10.0.0.2");
      EXPECT_EQ(p.port, 5443);
    }
  }
  // One's goodbye takes only its own record; a goodbye sent from elsewhere takes nothing.
  auto bye = announcement("Corvane on box", "corvane-aaaa", "10.0.0.1", 4443, "sha256:aaaa", 0);
  cache.on_response(bye, "10.0.0.9", t0 + 2s);
  EXPECT_EQ(table_of(cache, table).size(), 2u);
  cache.on_response(bye, "10.0.0.1", t0 + 2s);
  peers = table_of(cache, table);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].fingerprint, "sha256:bbbb");
}

TEST(DiscoveryCache, HugeTtlsAreCappedAndRefreshWithoutOverflow) {
  struct Case {
    std::uint32_t ttl;
    std::uint32_t kept;
    std::int64_t refresh_ms;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 0},
                                         {120, 120, 96000},
                                         {4500, 4500, 3600000},
                                         {4501, 4500, 3600000},
                                         {5368710, 4500, 3600000},  // ttl * 1000 passes 32 bits
                                         {std::numeric_limits<std::uint32_t>::max(), 4500, 3600000}}) {
    EXPECT_EQ(capped_ttl(c.ttl), c.kept) << c.ttl;
    EXPECT_EQ(refresh_after(capped_ttl(c.ttl)).count(), c.refresh_ms) << c.ttl;
  }
  EXPECT_EQ(refresh_after(std::numeric_limits<std::uint32_t>::max()).count(), 4294967295LL * 800);

  // A peer announced with the largest TTL is asked for again at 80% of the cap, and gone when the cap has passed.
  PeerCache cache(kOwn, kService);
  PeerTable table;
  const auto t0 = Clock::now();
  cache.on_response(announcement("Corvane on big", "corvane-big", "10.0.0.5", 4443, "sha256:big",
                                 std::numeric_limits<std::uint32_t>::max()),
                    "10.0.0.5", t0);
  EXPECT_TRUE(cache.sweep(t0 + 3000s).empty());
  EXPECT_FALSE(cache.sweep(t0 + 3601s).empty()) << "no refresh asked at 80% of the capped TTL";
  EXPECT_TRUE(lists(table_of(cache, table), "sha256:big"));
  cache.sweep(t0 + 4501s);
  EXPECT_TRUE(table_of(cache, table).empty());
}

TEST(DiscoveryCache, PublicationsArePacedAndNothingIsLost) {
  PublishPacer pacer(250ms);
  const auto t0 = Clock::now();
  EXPECT_TRUE(pacer.change(t0));
  EXPECT_FALSE(pacer.held_until());
  // Seventy changes within a second: held, and released together at most once per interval.
  int published = 1;
  auto now = t0;
  for (int i = 1; i <= 70; ++i) {
    now = t0 + std::chrono::milliseconds(i * 14);
    if (auto due = pacer.held_until(); due && now >= *due && pacer.release(now)) ++published;
    if (pacer.change(now)) ++published;
  }
  EXPECT_LE(published, 5);
  // What is still held goes out when its time comes, not before.
  auto due = pacer.held_until();
  ASSERT_TRUE(due);
  EXPECT_FALSE(pacer.release(*due - 1ms));
  EXPECT_TRUE(pacer.release(*due));
  EXPECT_FALSE(pacer.held_until());
  EXPECT_FALSE(pacer.release(*due + 1s));
  // After a quiet interval, a change goes out at once.
  EXPECT_TRUE(pacer.change(*due + 1s));
}

}  // namespace discovery_cache_test
