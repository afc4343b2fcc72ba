/*
 * Exercises the terminal input helpers: parsing a resize control message, the bracketed in-band
 * notice, the fixed exit message, and turning a remote folder into a quoted cd line along with the
 * check that it can be typed at all.
 */
#include "terminal/terminal_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace terminal_input_test {

TEST(TerminalInput, ResizeMessages) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> size;  // cols, rows
  };
  // Accepted sizes are integers from 0 to 65535, with both cols and rows present, and extra fields
  // are ignored. Duplicate keys at either level, non-integers, strings, arrays and text after the
  // object all reject the message.
  for (const auto& c : std::vector<Case>{
           {R"({"resize":{"cols":120,"rows":40}})", std::pair{120, 40}},
           {R"({"resize":{"rows":40,"cols":120,"px":3},"other":1})", std::pair{120, 40}},
           {R"({"resize":{"cols":65535,"rows":0}})", std::pair{65535, 0}},
           {R"({"resize":{"cols":65536,"rows":40}})", std::nullopt},
           {R"({"resize":{"cols":-1,"rows":40}})", std::nullopt},
           {R"({"resize":{"cols":80.5,"rows":40}})", std::nullopt},
           {R"({"resize":{"cols":"80","rows":40}})", std::nullopt},
           {R"({"resize":{"cols":80}})", std::nullopt},
           {R"({"resize":{"cols":80,"rows":24,"cols":10}})", std::nullopt},
           {R"({"resize":{"cols":80,"rows":24},"resize":{"cols":1,"rows":1}})", std::nullopt},
           {R"({"resize":[80,24]})", std::nullopt},
           {R"({"cols":80,"rows":24})", std::nullopt},
           {"ls -la\n", std::nullopt},
           {"", std::nullopt},
           {R"({"resize":{"cols":80,"rows":24}} x)", std::nullopt},
       }) {
    auto got = parse_resize(c.text);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->cols, c.size->first) << c.text;
      EXPECT_EQ(got->rows, c.size->second) << c.text;
    }
  }
}

TEST(TerminalInput, NoticesAndTheEndMessage) {
  EXPECT_EQ(in_band_notice("invalid remote path"), "\r\n[invalid remote path]\r\n");
  EXPECT_EQ(kTerminalExited, R"({"exited":true})");
}

TEST(TerminalInput, RemoteFoldersAreTypedQuotedAndControlBytesRefused) {
  // Folders go in single quotes, so $, backticks and double quotes stay literal; an embedded '
  // becomes '\'' (close, escaped quote, reopen).
  EXPECT_EQ(remote_cd_line("/srv/a b"), "cd '/srv/a b'\n");
  EXPECT_EQ(remote_cd_line("/it's"), "cd '/it'\\''s'\n");
  EXPECT_EQ(remote_cd_line("/$(x) `y` \"z\""), "cd '/$(x) `y` \"z\"'\n");
  EXPECT_TRUE(remote_folder_typable("/srv/ünïcode & 'quotes' ~"));
  // Bytes below 0x20 and 0x7f are refused, while bytes of 0x80 and above, as in UTF-8 text, are
  // allowed.
  for (int c = 0; c < 0x20; ++c)
    EXPECT_FALSE(remote_folder_typable(std::string("/a") + static_cast<char>(c) + "b")) << c;
  EXPECT_FALSE(remote_folder_typable("/a\x7f"));
  EXPECT_TRUE(remote_folder_typable("/a\x80"));
}

}  // namespace terminal_input_test
}  // namespace corvane
