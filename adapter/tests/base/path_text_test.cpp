/*
 * Checks the path text helpers. path_text_refusal returns a named refusal or nothing, and tests
 * NUL first, then a relative path, then a ".." component. normalise_path_text folds separators and
 * "." by the text alone. path_for_text wraps a non-UTF-8 path in a percent-encoded bytes-path
 * form, which decode_bytes_path and plain_path_text turn back into the same bytes.
 */
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.hpp"

namespace corvane {
namespace path_text_test {

using namespace std::string_literals;

TEST(PathTextRefusal, NulThenRelativeThenDotDot) {
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"/", nullptr},
      {"/a/b", nullptr},
      {"/a/./b//c/", nullptr},
      {"/a/..b/b..", nullptr},
      {"sftp://me@h:22/x", nullptr},
      {"s3://k@h:9000/bucket/key", nullptr},
      {"git-ref://main@/repo", nullptr},
      {"archive-ref://%2Fa.zip@/in", nullptr},
      {"webdav://u@h:80/", nullptr},
      {"/keep\0.bak"s, kNulInPath},
      {"rel\0x"s, kNulInPath},
      {"", kRelativePath},
      {"docs", kRelativePath},
      {"relvictim", kRelativePath},
      {"./x", kRelativePath},
      {"../x", kRelativePath},
      {"~/x", kRelativePath},
      {"-rf", kRelativePath},
      {"SFTP://me@h:22/x", kRelativePath},
      {"file:///etc", kRelativePath},
      {"/a/..", kDotDotInPath},
      {"/a/../b", kDotDotInPath},
      {"/dir/sub/../", kDotDotInPath},
      {"sftp://me@h:22/home/../etc", kDotDotInPath},
      {"s3://k@h:9000/bucket/..", kDotDotInPath},
  };
  for (const auto& c : cases) {
    auto r = path_text_refusal(c.text);
    if (!c.refusal) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_STREQ(*r, c.refusal) << c.text;
    }
  }
}

// Only repeated "/", "." components and a trailing "/" go. ".." stays, "a/./b/" stays relative,
// and empty stays empty.
TEST(NormalisePathText, FoldsSeparatorsAndDotsByTheTextAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"", ""},
      {"/a", "/a"},
      {"/a/", "/a"},
      {"/a//", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a"},
      {"/a/.//.", "/a"},
      {"//a//b//", "/a/b"},
      {"/a/./b/./c", "/a/b/c"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/a/../b", "/a/../b"},
      {"a/./b/", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_path_text(in), out) << in;
}

// A path that is not UTF-8 goes out as a bytes-path that decodes to its very bytes; a valid one goes out unchanged.
TEST(BytesPath, RoundTripsExactBytesAndLeavesValidPathsAlone) {
  // The list mixes valid and invalid UTF-8, and utf8::is_valid picks what each path expects. The
  // last one is built with length 5 so that its inner NUL and the byte after it are kept.
  const std::string paths[] = {"/d/a\xFE",
                               "/d/a\xFF",
                               "/d/a\xEF\xBF\xBD",
                               "/caf\xE9/x y%25\xC3",
                               "sftp://root@127.0.0.1:22/f/\x80",
                               std::string("/a\0b\xff", 5)};
  std::set<std::string> texts;
  for (const auto& path : paths) {
    const auto text = path_for_text(path);
    texts.insert(text);
    if (utf8::is_valid(path)) {
      EXPECT_EQ(text, path);
      continue;
    }
    EXPECT_TRUE(text.starts_with("bytes-path://")) << text;
    EXPECT_TRUE(utf8::is_valid(text)) << text;
    EXPECT_EQ(decode_bytes_path(text), path) << text;
    EXPECT_EQ(*plain_path_text(text), path) << text;
  }
  // Distinct texts show that an encoded path can never match a valid path that is passed through
  // unchanged.
  EXPECT_EQ(texts.size(), std::size(paths));  // never two paths with one text
  EXPECT_EQ(path_for_text("/d/a\xFE"), "bytes-path:///d/a%FE");
  // Inside the wrapped remote path, ':' becomes %3A and '@' becomes %40, while '/' stays as it is.
  EXPECT_EQ(path_for_text("sftp://u@h:22/\xFF"), "bytes-path://sftp%3A//u%40h%3A22/%FF");
  EXPECT_EQ(*plain_path_text("/plain/%FF"), "/plain/%FF");  // only a bytes-path is decoded
}

TEST(BytesPath, MalformedOrNestedFormsAndTheRulesOfThePathNamed) {
  // These are an escape cut short, a bad hex digit, and a bytes-path nested in another, whether
  // literal or with its colon escaped. Each is refused as malformed and yields nothing to decode.
  for (const char* text : {"bytes-path:///a%", "bytes-path:///a%F", "bytes-path:///a%GG",
                           "bytes-path://bytes-path:///a", "bytes-path://bytes-path%3A///a"}) {
    EXPECT_FALSE(decode_bytes_path(text)) << text;
    EXPECT_EQ(path_text_refusal(text), kMalformedBytesPath) << text;
    EXPECT_FALSE(plain_path_text(text)) << text;
  }
  // The refusal rules apply to the decoded path. %00 gives a NUL, "a%FF" has no leading slash, and
  // "..%2F" and "%2E%2E" both decode to a ".." component.
  EXPECT_EQ(path_text_refusal("bytes-path:///a%00b"), kNulInPath);
  EXPECT_EQ(path_text_refusal("bytes-path://a%FF"), kRelativePath);
  EXPECT_EQ(path_text_refusal("bytes-path:///a/..%2F%FF"), kDotDotInPath);
  EXPECT_EQ(path_text_refusal("bytes-path:///a/%2E%2E/%FF"), kDotDotInPath);
  EXPECT_EQ(path_text_refusal("bytes-path:///a/%FF"), std::nullopt);
}

}  // namespace path_text_test
}  // namespace corvane
