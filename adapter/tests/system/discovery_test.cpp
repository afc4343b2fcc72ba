// The parts of discovery that need no network: the advertised names, the peer table's change rule (which decides
// whether a session hears of a peer at all) and the wire form of the peer list.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "system/discovery.hpp"
#include "system/mdns_wire.hpp"

namespace discovery_test {

using namespace corvane;
using namespace corvane::discovery;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Discovery, InstanceNameIsCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short ASCII", "desk", "Corvane on desk"},
      {"ASCII exactly at the limit", std::string(52, 'h'), "Corvane on " + std::string(52, 'h')},
      {"ASCII over the limit", std::string(60, 'h'), "Corvane on " + std::string(52, 'h')},
      // 11 + 17 × 3 = 62: an 18th euro sign would end at byte 65, so it goes whole.
      {"three-byte characters", repeat("€", 30), "Corvane on " + repeat("€", 17)},
      // 11 + 13 × 4 = 63 exactly.
      {"four-byte characters", repeat("😀", 20), "Corvane on " + repeat("😀", 13)},
      {"two-byte characters", repeat("é", 40), "Corvane on " + repeat("é", 26)},
      {"invalid UTF-8 replaced", "a\xff" "b", "Corvane on a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    const std::string name = instance_name(c.host);
    EXPECT_EQ(name, c.expected) << c.what;
    EXPECT_LE(name.size(), mdns::kMaxLabel) << c.what;
    EXPECT_TRUE(utf8::is_valid(name)) << c.what;
  }
}

TEST(Discovery, HostLabelTakesTwelveLettersAndDigitsOfTheFingerprint) {
  EXPECT_EQ(host_label("sha256:0a1b2c3d4e5f" + std::string(52, '0')), "corvane-sha2560a1b2c");
  EXPECT_EQ(host_label("s-h.a"), "corvane-sha");
}

PeerRecord peer(std::string host, std::uint16_t port = 7778) {
  return PeerRecord{"Corvane on b", std::move(host), port, "sha256:bb"};
}

TEST(Discovery, PeerTableReportsOnlyChanges) {
  PeerTable table(2);
  EXPECT_TRUE(table.put("b", peer("10.0.0.2")));
  // The same peer announcing itself again changes nothing, so nothing is published.
  EXPECT_FALSE(table.put("b", peer("10.0.0.2")));
  EXPECT_TRUE(table.put("b", peer("10.0.0.2", 9000)));
  EXPECT_TRUE(table.put("c", peer("10.0.0.3")));
  // Full: a third name is not taken.
  EXPECT_FALSE(table.put("d", peer("10.0.0.4")));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.remove("d"));
  EXPECT_TRUE(table.remove("c"));
  EXPECT_EQ(table.list(), (PeerList{peer("10.0.0.2", 9000)}));

  EXPECT_FALSE(table.assign({{"b", peer("10.0.0.2", 9000)}}));
  EXPECT_TRUE(table.assign({{"e", peer("10.0.0.5")}}));
  EXPECT_EQ(table.list(), (PeerList{peer("10.0.0.5")}));
  EXPECT_TRUE(table.assign({}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(Discovery, PeerListWireFormHasSortedKeys) {
  PeerList peers = {PeerRecord{"Corvane on b", "10.77.0.2", 7778, "sha256:ab"}};
  EXPECT_EQ(boost::json::serialize(peers_to_json(peers)),
            R"([{"fingerprint":"sha256:ab","host":"10.77.0.2","label":"Corvane on b","port":7778}])");
  EXPECT_EQ(boost::json::serialize(peers_to_json({})), "[]");
}

}  // namespace discovery_test
