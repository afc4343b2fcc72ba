/*
 * Tests converting Provenance to and from its two JSON forms, and the strict JSON parser beneath
 * them. The file form uses snake_case keys in field order and parses back through
 * provenance_from_file_json, which returns nothing for malformed input. The wire form uses
 * camelCase keys in sorted order and writes every key, with null where a value is absent. The
 * JsonStrict cases pin the nesting limit, rejection of duplicate keys at any depth, and sorted
 * serialisation.
 */
#include "core/provenance.hpp"

#include <gtest/gtest.h>

#include "json/json_strict.hpp"

namespace corvane {
namespace provenance_test {

TEST(Provenance, FileFormRoundTrip) {
  // The fields are, in order, via, by, team id, team label, and installed_at as a string. The
  // label's quotes must be escaped on the way out and restored on the way back.
  Provenance p{"remote-install", std::nullopt, std::int64_t{42}, "Team \"Q\"", "1765700000"};
  auto text = provenance_to_file_json(p);
  EXPECT_EQ(text,
            "{\"installed_via\":\"remote-install\",\"installed_by\":null,\"team_id\":42,\"team_label\":\"Team "
            "\\\"Q\\\"\",\"installed_at\":\"1765700000\"}");
  auto back = provenance_from_file_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->installed_via, "remote-install");
  EXPECT_EQ(back->team_id, 42);
  EXPECT_EQ(back->team_label, "Team \"Q\"");
  EXPECT_FALSE(back->installed_by);
}

TEST(Provenance, WireFormHasAllFiveKeys) {
  // Absent optionals still appear as null, so the wire object always has its five keys, sorted
  // alphabetically.
  Provenance p{"manual", std::nullopt, std::nullopt, std::nullopt, "10"};
  EXPECT_EQ(
      provenance_to_wire_json(p),
      "{\"installedAt\":\"10\",\"installedBy\":null,\"installedVia\":\"manual\",\"teamId\":null,\"teamLabel\":null}");
}

TEST(Provenance, MalformedFilesGiveNone) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Only installed_via and installed_at are required, and both must be strings. Optional fields
  // may be null, unknown keys are skipped, and trailing whitespace is allowed. team_id must be an
  // integer that fits in a signed 64-bit value; 9223372036854775808 is one past the maximum.
  // Repeated keys, trailing content, a non-object, and empty or cut-off input all fail.
  for (const auto& c : std::vector<Case>{
           {"minimal", R"({"installed_via":"x","installed_at":"1"})", true},
           {"unknown key ignored", R"({"installed_via":"x","installed_at":"1","extra":[1,2]})", true},
           {"trailing white space", "{\"installed_via\":\"x\",\"installed_at\":\"1\"} \n", true},
           {"nulls for optionals", R"({"installed_via":"x","installed_by":null,"team_id":null,"installed_at":"1"})",
            true},
           {"missing installed_at", R"({"installed_via":"x"})", false},
           {"missing installed_via", R"({"installed_at":"1"})", false},
           {"number for installed_at", R"({"installed_via":"x","installed_at":1})", false},
           {"null installed_via", R"({"installed_via":null,"installed_at":"1"})", false},
           {"float team id", R"({"installed_via":"x","installed_at":"1","team_id":1.5})", false},
           {"team id beyond i64", R"({"installed_via":"x","installed_at":"1","team_id":9223372036854775808})", false},
           {"string team id", R"({"installed_via":"x","installed_at":"1","team_id":"7"})", false},
           {"repeated key", R"({"installed_via":"x","installed_via":"y","installed_at":"1"})", false},
           {"trailing content", R"({"installed_via":"x","installed_at":"1"} {})", false},
           {"not an object", R"(["installed_via"])", false},
           {"empty", "", false},
           {"truncated", R"({"installed_via":"x",)", false}}) {
    EXPECT_EQ(provenance_from_file_json(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(JsonStrict, DepthLimitAndDuplicatesInNestedObjects) {
  // Two hundred nested arrays exceed the parser's depth limit, while one hundred stay within it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(json::parse_strict(deep));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(json::parse_strict(ok));
  auto dup = json::parse_strict(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `b`");
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(json::parse_strict(R"([{"b":1},{"b":2}])"));
}

TEST(JsonStrict, SerializeSortedOrdersKeysAtEveryLevel) {
  auto v = json::parse_strict(R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}]})");
  ASSERT_TRUE(v);
  // Keys are sorted inside nested objects and inside objects within arrays, while the order of
  // array elements stays as parsed.
  EXPECT_EQ(json::serialize_sorted(*v), R"({"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})");
}

}  // namespace provenance_test
}  // namespace corvane
