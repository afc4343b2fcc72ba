/*
 * Checks query_match and CompiledQuery on one table, and both must agree on every case. A query
 * that holds * or ? is matched as a wildcard against the whole name. Any other query is trimmed,
 * and its characters must appear in the name in order. Both sides are folded through unicode_lower
 * and compared one code point at a time, with invalid UTF-8 read as U+FFFD. Further tests fix the
 * lower-case mapping, linear cost on long inputs, and survival of malformed bytes.
 */
#include <gtest/gtest.h>

#include "base/query_match.hpp"

#include <string>
#include <vector>

namespace corvane {
namespace query_match_test {

// `what` labels the case in failure output, and `want` is the expected answer.
struct MatchCase {
  const char* what;
  std::string name;
  std::string query;
  bool want;
};

TEST(QueryMatch, Table) {
  const std::vector<MatchCase> cases = {
      // wildcards: whole name, case folded
      {"star suffix", "Notes.TXT", "*.txt", true},
      {"star is anchored at the end", "notes.txt.bak", "*.txt", false},
      {"question mark takes one", "abc", "a?c", true},
      {"question mark needs one", "ac", "a?c", false},
      {"question mark takes only one", "abbc", "a?c", false},
      {"star takes none", "ac", "a*c", true},
      {"anchored at the start", "xabc", "a*", false},
      {"backtracking star", "abcbcd", "a*bcd", true},
      {"several stars", "report-2024-final.pdf", "*2024*.PDF", true},
      {"star alone", "anything", "*", true},
      {"star against empty name", "", "*", true},
      {"question mark against empty name", "", "?", false},
      {"literal star in the name", "a*b", "a*b", true},
      {"wildcard has no substring search", "notes.txt", "note?", false},
      {"wildcard query is trimmed", "abc", "  a?c\t", true},
      // in-order and substring
      {"substring", "My Notes.txt", "notes", true},
      {"substring ignores case", "README.md", "readme", true},
      {"in order with gaps", "notes", "nts", true},
      {"out of order", "notes", "ston", false},
      {"longer than the name", "abc", "abcd", false},
      {"repeated letters need repeats", "ab", "aa", false},
      {"query trimmed", "notes", "  not ", true},
      {"inner space kept", "notes", "no tes", false},
      {"empty query", "anything", "", true},
      {"blank query", "anything", "   ", true},
      {"blank query and empty name", "", " \t\n ", true},
      {"no-break space trimmed", "abc",
       "\xC2\xA0"
       "b\xE3\x80\x80",
       true},
      // Unicode
      {"umlaut folded", "ÄRGER.txt", "ärg", true},
      {"umlaut query upper", "ärger", "ÄRG", true},
      {"umlaut is not a", "ärger", "arg", false},
      {"Greek", "ΑΘΗΝΑ.jpg", "αθήνα", false},
      {"Greek folded", "ΑΘΗΝΑ.jpg", "αθηνα", true},
      {"Greek final sigma at word end", "ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},
      {"Greek sigma inside a word is not final", "ΟΔΥΣΣΕΥΣ", "οδυς*", false},
      {"Greek sigma inside a word", "ΟΔΥΣΣΕΥΣ", "οδυσ*", true},
      {"Cyrillic", "ПРИВЕТ мир.doc", "привет", true},
      {"Cyrillic wildcard", "Документ.DOCX", "документ.*", true},
      {"Armenian", "ԱԲԳ", "աբգ", true},
      {"Kelvin sign lowers to k",
       "\xE2\x84\xAA"
       "ey",
       "key", true},
      {"dotted capital I lowers to two characters", "\xC4\xB0stanbul", "i\xCC\x87stanbul", true},
      {"dotted capital I needs two question marks", "\xC4\xB0x", "??x", true},
      {"dotted capital I not one question mark", "\xC4\xB0x", "?x", false},
      {"question mark takes one two-byte character", "añb", "a?b", true},
      {"question mark takes one four-byte character",
       "a\xF0\x9F\x98\x80"
       "b",
       "a?b", true},
      {"question mark does not take a half",
       "a\xF0\x9F\x98\x80"
       "b",
       "a??b", false},
      {"query character not a byte of a name character", "\xC3\xA4", "\xC3", false},
      // invalid UTF-8 is U+FFFD on both sides
      {"invalid name, plain query",
       "ab\xFF"
       "cd",
       "acd", true},
      {"invalid byte is one character",
       "a\xFF"
       "b",
       "a?b", true},
      {"truncated sequence is one character",
       "a\xE2\x82"
       "b",
       "a?b", true},
      {"invalid bytes match each other", "x\xFEy", "\xFF", true},
      {"invalid name, replacement character query", "x\xFEy", "\xEF\xBF\xBD", true},
      {"invalid query only", "abc", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_match(c.name, c.query), c.want)
        << c.what << ": name \"" << c.name << "\" query \"" << c.query << "\"";
    // A compiled query must give the same answer as the one-shot call.
    EXPECT_EQ(CompiledQuery(c.query).matches(c.name), c.want) << c.what;
  }
}

TEST(QueryMatch, LowerCaseMapping) {
  struct Case {
    const char* what;
    std::string in;
    std::u32string want;
  };
  // Σ becomes ς only after a letter, even with a case-ignorable such as ' between them, and when
  // no letter follows. In "ΑΣ.Τ" a letter comes after the '.', and in "1Σ" a digit comes before
  // it, so both keep σ. Invalid input gives one U+FFFD for the lone lead byte before '(' and two
  // for the final pair.
  const std::vector<Case> cases = {
      {"ASCII", "AbC-1", U"abc-1"},
      {"Latin-1", "ÀÖØÞß", U"àöøþß"},
      {"Latin Extended-A alternating", "\xC4\x80\xC4\x81\xC5\xB8", U"\u0101\u0101\u00FF"},
      {"capital sharp s", "\xE1\xBA\x9E", U"\u00DF"},
      {"Kelvin and Ohm signs", "\xE2\x84\xAA\xE2\x84\xA6", U"k\u03C9"},
      {"Roman numeral and circled letter", "\xE2\x85\xAB\xE2\x92\xB6", U"\u217B\u24D0"},
      {"Georgian and Cherokee", "\xE1\x82\xA0\xE1\x8E\xA0", U"\u2D00\uAB70"},
      {"Deseret, outside the BMP", "\xF0\x90\x90\x80", U"\U00010428"},
      {"Greek with iota subscript", "\xE1\xBE\x88", U"\u1F80"},
      {"sigma alone", "Σ", U"σ"},
      {"sigma inside a word", "ΑΣΑ", U"ασα"},
      {"sigma ending a word before a space", "ΑΣ Β", U"ας β"},
      {"sigma before a case-ignorable and a letter", "ΑΣ.Τ", U"ασ.τ"},
      {"sigma after a case-ignorable at the end", "Α'Σ", U"α'ς"},
      {"sigma after a digit", "1Σ", U"1σ"},
      {"invalid sequences", "a\xC3(\xF4\x90", U"a\uFFFD(\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.what;
}

// The pattern is matched with memory linear in the name; a long name with a long, star-heavy pattern must stay
// quick (a name x pattern table here would hold 400 million cells).
TEST(QueryMatch, LongNameAndLongPattern) {
  // The name is 20001 characters: 20000 'a' and then one 'b'.
  std::string name(20000, 'a');
  name += 'b';
  std::string pattern;
  for (int i = 0; i < 10000; ++i) pattern += "a*";
  EXPECT_FALSE(query_match(name, pattern + "c"));
  EXPECT_TRUE(query_match(name, pattern + "b"));
  // 19999 ? marks take that many 'a's, * takes the last 'a', and then 'b' matches. 20001 ? marks
  // with an empty * fit exactly, and 20002 need one character more than the name has.
  EXPECT_TRUE(query_match(name, std::string(19999, '?') + "*b"));
  EXPECT_TRUE(query_match(name, std::string(20001, '?') + "*"));
  EXPECT_FALSE(query_match(name, std::string(20002, '?') + "*"));

  std::string wide_name;
  // There are 5000 characters but twice as many bytes, so the 5000 in the pattern (4999 ? plus
  // 'ä') only fit if ? counts characters.
  for (int i = 0; i < 5000; ++i) wide_name += "Ä";
  EXPECT_TRUE(query_match(wide_name, "*" + std::string(4999, '?') + "ä"));
  EXPECT_TRUE(query_match(wide_name, "ää"));
}

TEST(QueryMatch, InvalidUtf8DoesNotCrash) {
  const std::vector<std::string> names = {"\xFF\xFE", "\xC0\x80", "\xED\xA0\x80",        "\xF4\x90\x80\x80",
                                          "\xE2",     "",         std::string("a\0b", 3)};
  const std::vector<std::string> queries = {"*", "?", "\xFF*", "*\xE2", "a", "\xF0\x9F", "??", "Σ*"};
  // Only a crash would fail here, because the results are discarded.
  for (const auto& name : names)
    for (const auto& query : queries) (void)query_match(name, query);
  // An embedded NUL counts as one character for ?.
  EXPECT_TRUE(query_match(std::string("a\0b", 3), "a?b"));
  EXPECT_TRUE(query_match("\xED\xA0\x80", "???"));  // an encoded surrogate is three invalid bytes
}

}  // namespace query_match_test
}  // namespace corvane
