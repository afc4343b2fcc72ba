/*
 * Unit tests for the JSON reader and writer and the JSON-RPC request, response and notification
 * layer built on them. Reader tests pin exact error texts with line and column, the 128-level
 * nesting limit, the kind each number takes, string decoding, repeated keys and the value budget
 * of bounded reading. A seeded mutation test feeds mangled texts to parse, write,
 * parse_rpc_request and peek_rpc_request. peek_rpc_request must fail in the same words as the full
 * reader and leave params null. Writer tests fix escaping, shortest number forms, one-level or
 * full key sorting and the key order of response and notification envelopes.
 */
#include "json/json_rpc.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <random>

#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"

namespace corvane {
namespace json_rpc_test {

using json::Kind;

// Collapses a parse result to one string, the reader's error text or "<parsed>", so an input that
// unexpectedly parses shows up as a readable mismatch.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("<parsed>") : r.error().text();
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndWhereItWasSeen) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {std::string(400, '7'), "number out of range at line 1 column 400"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00x")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"ab\xe2\x82", "invalid unicode code point at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
  };
  // Streaming the input names the failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly 128 open brackets still parse; the 129th is refused at its own column.
  EXPECT_TRUE(json::parse(nested(128, '[', ']')));
  EXPECT_EQ(parse_error(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  // Each `{"a":` is five bytes, so the 129th object opens at byte 128 × 5 + 1 = 641.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // An unsigned integer stays unsigned_int up to 2^64−1, and a negative one stays signed_int down
  // to −2^63. One step past either end falls back to floating, as do -0 and any text with a
  // fraction or exponent.
  for (const auto& c : std::vector<Case>{{"0", Kind::unsigned_int},
                                         {"18446744073709551615", Kind::unsigned_int},
                                         {"18446744073709551616", Kind::floating},
                                         {"-1", Kind::signed_int},
                                         {"-9223372036854775808", Kind::signed_int},
                                         {"-9223372036854775809", Kind::floating},
                                         {"-0", Kind::floating},
                                         {"1.0", Kind::floating},
                                         {"1E2", Kind::floating},
                                         {"1e-400", Kind::floating}}) {
    auto n = json::parse(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->unsigned_int, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808")->signed_int, std::numeric_limits<std::int64_t>::min());
  // 1e-400 underflows to 0.0 and is accepted, while 1e400 is refused as out of range.
  EXPECT_EQ(json::parse("1e-400")->floating, 0.0);
  // -0 keeps its sign, which is why it is read as floating rather than as an integer.
  EXPECT_TRUE(std::signbit(json::parse("-0")->floating));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  auto n = json::parse(R"(["\ud83d\ude00", "\u00e9\/\"\\\b\f\n\r\t", "\u0000", "é€"])");
  ASSERT_TRUE(n);
  // The surrogate pair joins into one four-byte UTF-8 sequence, not two three-byte ones.
  EXPECT_EQ(n->items[0].string, "\xf0\x9f\x98\x80");
  EXPECT_EQ(n->items[1].string, "\xc3\xa9/\"\\\b\f\n\r\t");
  EXPECT_EQ(n->items[2].string, std::string("\0", 1));
  EXPECT_EQ(n->items[3].string, "é€");
}

TEST(JsonReader, KeepsRepeatedKeysInOrderAndParseStrictRefusesThem) {
  auto n = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[2].key, "b");
  // find returns the first of the repeated keys (value 1), while members keeps all three in text
  // order and write reproduces them.
  EXPECT_EQ(n->find("b")->unsigned_int, 1u);
  EXPECT_EQ(json::write(*n), R"({"b":1,"a":2,"b":3})");
  auto strict = json::parse_strict("{\"x\":[{\"k\":1,\n\"k\":2}]}");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "duplicate field `k` at line 2 column 3");
}

// Every prefix and many byte-level mutations of valid texts must give a value or an error, nothing else
// (the sanitizers watch for the rest).
TEST(JsonReader, SurvivesMangledInput) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"fs.list","params":{"path":"/h\u00e9\ud83d\ude00"}})",
      R"([1,-2,3.5e-3,true,false,null,{"a":[{}],"b":"\n"}])",
  };
  // A fixed seed makes the same mutations on every run, so a failure reproduces.
  std::mt19937 rng(1234);
  static const char kAlphabet[] = "{}[]\",:\\u0123456789.eE+-tfn \n\x00\xff\xc3\xa9\xed\xa0";
  // Subtracting one drops only the literal's terminating NUL; the embedded \x00 stays because the
  // string is built from pointer and length.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  std::size_t parsed = 0;
  for (const auto& seed : seeds) {
    // Each prefix, from empty to the whole seed, goes through the reader.
    for (std::size_t len = 0; len <= seed.size(); ++len) parsed += json::parse(seed.substr(0, len)).has_value();
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // Each round applies one to four edits.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // The position may be one past the end, so an insert can append; erase and replace do
        // nothing there.
        std::size_t at = rng() % (text.size() + 1);
        char c = alphabet[rng() % alphabet.size()];
        // 0 inserts, 1 erases and anything else replaces a byte.
        switch (rng() % 3) {
          case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = c;
        }
      }
      auto r = json::parse(text);
      parsed += r.has_value();
      if (r) {
        // Whatever parses writes out as text that parses again.
        EXPECT_TRUE(json::parse(json::write(*r))) << text;
      }
      // The reading without params agrees with the full one, fault for fault.
      auto full = rpc::parse_rpc_request(text);
      auto head = rpc::peek_rpc_request(text);
      EXPECT_EQ(full.has_value(), head.has_value()) << text;
      if (!full && !head) {
        EXPECT_EQ(full.error(), head.error()) << text;
      }
      if (full && head) {
        EXPECT_EQ(full->method, head->method) << text;
      }
    }
  }
  // Guards against a reader that refuses everything and so passes every check vacuously.
  EXPECT_GT(parsed, 0u);
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"q\"b\\s/", R"("q\"b\\s/")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"\x1b[0m", R"("\u001b[0m")"},
           {"é€😀", "\"é€😀\""},
           {"a\xff"
            "b",
            "\"a\xef\xbf\xbd"
            "b\""},  // a stray byte becomes U+FFFD
       }) {
    std::string out;
    json::write_string(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, NumbersInShortestForm) {
  struct Case {
    boost::json::value v;
    const char* out;
  };
  // Doubles always keep a fraction or exponent, so they read back as floating: 1.0 not 1, 1e16 in
  // exponent form. NaN and infinity, which JSON cannot hold, become null.
  const std::vector<Case> cases = {
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {0, "0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e16, "1e16"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.v), c.out);
}

TEST(JsonWriter, SortedReordersOneLevelOnly) {
  boost::json::object record;  // a record nested in a built object keeps its own order
  record["z"] = 1;
  record["a"] = 2;
  boost::json::object built;
  built["token"] = "t";
  built["expiresAt"] = 5;
  built["Zeta"] = record;
  // sorted reorders only the outer keys, by byte, so uppercase "Zeta" comes first; the nested
  // record keeps z before a.
  EXPECT_EQ(json::write(json::sorted(built)), R"({"Zeta":{"z":1,"a":2},"expiresAt":5,"token":"t"})");
  // serialize_sorted sorts every level, nested record included.
  EXPECT_EQ(json::serialize_sorted(built), R"({"Zeta":{"a":2,"z":1},"expiresAt":5,"token":"t"})");
}

// Same collapse as parse_error, for the request reader, whose error is already a string.
std::string request_error(std::string_view text) {
  auto r = rpc::parse_rpc_request(text);
  return r ? std::string("<parsed>") : r.error();
}

TEST(RpcRequest, ParsesObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::string jsonrpc;
    std::uint64_t id;
    const char* method;
    const char* params;
  };
  // Any jsonrpc string is accepted, even "1.0" or empty, and absent params read as null. Unknown
  // members are ignored even when repeated. The array form is [jsonrpc, id, method, params] with
  // params optional, and repeated keys inside params are kept.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", "1.0", 7, "ping", "null"},
      {R"( {"method":"fs.list","params":{"path":"/"},"id":1,"jsonrpc":""} )", "", 1, "fs.list", R"({"path":"/"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"x","params":null,"extra":{"a":1},"extra":2})", "2.0", 2, "x", "null"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", "2.0",
       std::numeric_limits<std::uint64_t>::max(), "ping", "null"},
      {R"(["2.0",3,"ping"])", "2.0", 3, "ping", "null"},
      {R"(["2.0",4,"fs.list",["/a"]])", "2.0", 4, "fs.list", R"(["/a"])"},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":5,\"method\":\"M\",\"params\":{\"p\":1,\"p\":2}}\n", "2.0", 5, "M",
       R"({"p":1,"p":2})"},
  };
  for (const auto& c : cases) {
    auto r = rpc::parse_rpc_request(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->jsonrpc, c.jsonrpc);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(json::write(r->params), c.params);
  }
}

TEST(RpcRequest, MalformedTextsAreRefusedWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A type fault is reported where its value ends: "a" ends at column 25. A missing field is
  // reported at the closing brace, column 33 for the second case. A too-long array is reported at
  // its closing bracket.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", "invalid type: string \"a\", expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "missing field `id` at line 1 column 33"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", "invalid type: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 42"},
      {"{}", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc` at line 1 column 21"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
      {R"({"jsonrpc":2,"id":1,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":1,"method":["m"]})", "invalid type: sequence, expected a string at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 28"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":1,"params":2})",
       "duplicate field `params` at line 1 column 56"},
      {R"(["2.0",3])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {R"(["2.0",3,"m",null,5])", "invalid length 5, expected fewer elements in array at line 1 column 20"},
      {R"(["2.0","3","m"])", "invalid type: string \"3\", expected u64 at line 1 column 10"},
      {"7", "invalid type: integer `7`, expected struct JsonRpcRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"}{})", "trailing characters at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m")", "EOF while parsing an object at line 1 column 36"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_error(c.text), c.error) << c.text;
    // Read without its params, a text fails in the same words.
    auto head = rpc::peek_rpc_request(c.text);
    EXPECT_EQ(head ? std::string("<parsed>") : head.error(), c.error) << c.text;
  }
}

// Reading a request without its params finds what the gate needs and fails exactly where the full reading does,
// including on faults deep inside params.
TEST(RpcRequest, PeekFindsTheNameAndIdAndFailsAsTheFullReading) {
  // The last four texts fault only inside params or after them: a trailing comma, a lone
  // surrogate, 200 levels of nesting (past the 128 limit) and trailing text. peek must still find
  // each fault.
  const std::vector<std::string> texts = {
      R"({"jsonrpc":"2.0","id":7,"method":"fs.list","params":{"path":"/a","x":[1,{"y":[]}]}})",
      R"(["2.0",8,"fs.statBatch",{"paths":["/a","/b"]}])",
      R"({"params":[[[]]],"method":"ping","id":9,"jsonrpc":"1.0"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":"\ud800"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}} x)",
  };
  for (const auto& text : texts) {
    auto full = rpc::parse_rpc_request(text);
    auto head = rpc::peek_rpc_request(text);
    ASSERT_EQ(full.has_value(), head.has_value()) << text;
    if (!full) {
      EXPECT_EQ(head.error(), full.error()) << text;
      continue;
    }
    EXPECT_EQ(head->id, full->id);
    EXPECT_EQ(head->method, full->method);
    EXPECT_EQ(head->jsonrpc, full->jsonrpc);
    // peek never fills params, even when the request carries them.
    EXPECT_TRUE(head->params.is_null()) << text;
  }
}

// A text dense with tiny values is refused before its tree is built; the budget grows with the text's length.
TEST(RpcRequest, TextsDenseWithValuesAreRefusedByLength) {
  // Builds a request whose params array holds n zeros.
  auto zeros = [](std::size_t n) {
    std::string text = R"({"jsonrpc":"2.0","id":1,"method":"m","params":[)";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  // Values of `zeros(n)`: the envelope object, its four members and the n elements.
  auto values = [](std::size_t n) { return n + 5; };
  // Each element after the first adds two bytes.
  const std::size_t empty_size = zeros(0).size();
  // For n = 3 the text grows by the five bytes of "0,0,0", giving empty_size + 5.
  auto size = [&](std::size_t n) { return n == 0 ? empty_size : empty_size + 2 * n - 1; };
  ASSERT_EQ(zeros(3).size(), size(3));
  std::size_t most = 0;
  while (values(most + 1) <= json::node_budget(size(most + 1))) ++most;
  EXPECT_TRUE(rpc::parse_rpc_request(zeros(most)));
  auto over = rpc::parse_rpc_request(zeros(most + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("too many values for the length of the text at line 1 column ")) << over.error();
  // peek refuses the over-budget text with the same message.
  EXPECT_EQ(rpc::peek_rpc_request(zeros(most + 1)).error(), over.error());

  std::string empties = "[";
  for (int i = 0; i < 150000; ++i) empties += i ? ",[]" : "[]";
  empties += "]";
  EXPECT_FALSE(json::parse_bounded(empties)) << "three bytes a value";
  EXPECT_TRUE(json::parse(empties)) << "the unbounded reader is for the Adapter's own files";

  // A large list of ordinary paths passes.
  std::string batch = R"({"jsonrpc":"2.0","id":2,"method":"fs.statBatch","params":{"paths":[)";
  // Each path spends more than a dozen bytes on one value, so even 100000 of them stay inside the
  // length-scaled budget.
  for (int i = 0; i < 100000; ++i) batch += (i ? "," : "") + std::string("\"/home/user/f") + std::to_string(i) + "\"";
  batch += "]}}";
  auto read = rpc::parse_rpc_request(batch);
  ASSERT_TRUE(read);
  // The params object's first member is the paths array, which keeps every element.
  EXPECT_EQ(read->params.members.at(0).value.items.size(), 100000u);
}

TEST(JsonReader, BoundedReadingCanLeaveNestedContentsOut) {
  // keep_depth 0 keeps the outer members and the kind of each nested array or object, but leaves
  // their contents empty; scalars such as "x" are kept.
  auto tree = json::parse_bounded(R"({"a":[1,2],"b":{"c":1},"d":"x"})", {.keep_depth = 0});
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->members.size(), 3u);
  EXPECT_EQ(tree->members[0].value.kind, Kind::array);
  EXPECT_TRUE(tree->members[0].value.items.empty());
  EXPECT_EQ(tree->members[1].value.kind, Kind::object);
  EXPECT_TRUE(tree->members[1].value.members.empty());
  EXPECT_EQ(tree->members[2].value.string, "x");
  // Without options the whole tree is kept and writes back byte for byte.
  auto whole = json::parse_bounded(R"({"a":[1,2],"b":{"c":1},"d":"x"})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::write(*whole), R"({"a":[1,2],"b":{"c":1},"d":"x"})");
}

// The dispatcher's path for params: decode a copy of the request's params, answer -32602 around the text.
TEST(RpcRequest, ParamsFailuresBecomeInvalidParamsAnswers) {
  struct Case {
    const char* request;
    const char* response;
  };
  // Mimics the dispatcher: fs.list decodes ListDirParams, and every other method decodes
  // LogsTailParams. A decode failure becomes an invalid-params answer carrying the decoder's text.
  auto answer = [](const rpc::JsonRpcRequest& request) -> rpc::JsonRpcResponse {
    auto reply = [&](const auto& decoded, auto&& result) {
      return decoded ? rpc::rpc_result_response(request.id, result(*decoded))
                     : rpc::rpc_invalid_params(request.id, decoded.error());
    };
    if (request.method == "fs.list")
      return reply(rpc::ListDirParams::decode(request.params),
                   [](const auto& p) { return boost::json::value(p.path); });
    return reply(rpc::LogsTailParams::decode(request.params),
                 [](const auto& p) { return boost::json::value(p.max_lines); });
  };
  // An empty object takes the default max_lines of 500. Absent params decode exactly as null and
  // are refused.
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":1,"method":"fs.list","params":{"path":5}})",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)"
            R"("message":"invalid params: invalid type: integer `5`, expected a string"}})"},
           {R"({"jsonrpc":"2.0","id":2,"method":"fs.list"})",
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,)"
            R"("message":"invalid params: invalid type: null, expected struct ListDirParams"}})"},
           {R"({"jsonrpc":"2.0","id":3,"method":"fs.list","params":{"path":"/a","path":"/b"}})",
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: duplicate field `path`"}})"},
           {R"({"jsonrpc":"2.0","id":4,"method":"logs.tail","params":{}})", R"({"jsonrpc":"2.0","id":4,"result":500})"},
           {R"({"jsonrpc":"2.0","id":5,"method":"logs.tail","params":null})",
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"
            R"("message":"invalid params: invalid type: null, expected struct LogsTailParams"}})"},
           {R"({"jsonrpc":"2.0","id":6,"method":"logs.tail"})",
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,)"
            R"("message":"invalid params: invalid type: null, expected struct LogsTailParams"}})"},
       }) {
    auto request = rpc::parse_rpc_request(c.request);
    ASSERT_TRUE(request) << c.request;
    EXPECT_EQ(rpc::write_rpc_response(answer(*request)), c.response);
  }
}

TEST(RpcResponse, WritesEnvelopeKeysInOrder) {
  boost::json::object result;  // built by a method: keys come out sorted
  result["token"] = "abc";
  result["expiresAt"] = 99;
  struct Case {
    rpc::JsonRpcResponse response;
    const char* text;
  };
  // The envelope is always jsonrpc, id, then result or error, with code before message. The result
  // keeps the order given to it, and the message's quote and newline are escaped.
  const std::vector<Case> cases = {
      {rpc::rpc_result_response(7, boost::json::object{}), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {rpc::rpc_result_response(1, json::sorted(result)),
       R"({"jsonrpc":"2.0","id":1,"result":{"expiresAt":99,"token":"abc"}})"},
      {rpc::rpc_result_response(2, nullptr), R"({"jsonrpc":"2.0","id":2,"result":null})"},
      {rpc::rpc_error_response(std::numeric_limits<std::uint64_t>::max(), rpc::kMethodNotFound, "Method not found"),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"error":{"code":-32601,"message":"Method not found"}})"},
      {rpc::rpc_invalid_params(3, "missing field `path`"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: missing field `path`"}})"},
      {rpc::rpc_error_response(4, rpc::kOperationFailed, "list failed: \"x\"\n"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"list failed: \"x\"\n"}})"},
  };
  for (const auto& c : cases) {
    auto text = rpc::write_rpc_response(c.response);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
  auto error = rpc::rpc_error_response(5, rpc::kInvalidParams, "m");
  // An error response carries no result alongside it.
  EXPECT_FALSE(error.result);
  ASSERT_TRUE(error.error);
  EXPECT_EQ(error.error->code, -32602);
}

TEST(RpcResponse, AnswersARequestWithItsOwnIdDigitForDigit) {
  struct Case {
    const char* request;
    const char* response;
  };
  // Whatever version the request named, the answer says "2.0"; the id comes back unchanged, up to
  // the u64 maximum.
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
           {R"(["2.0",3,"ping"])", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
           {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
       }) {
    auto request = rpc::parse_rpc_request(c.request);
    ASSERT_TRUE(request) << c.request;
    EXPECT_EQ(rpc::write_rpc_response(rpc::rpc_result_response(request->id, boost::json::object{})), c.response);
  }
}

TEST(RpcResponse, ErrorCodesAreTheApiSet) {
  // These numeric codes are pinned so a changed constant fails here.
  EXPECT_EQ(rpc::kRelayedPermissionDenied, -32000);
  EXPECT_EQ(rpc::kOperationFailed, -32001);
  EXPECT_EQ(rpc::kNotAvailableHere, -32002);
  EXPECT_EQ(rpc::kNoManifestUrl, -32003);
  EXPECT_EQ(rpc::kNoPendingUpdate, -32004);
  EXPECT_EQ(rpc::kAlreadyUpToDate, -32005);
  EXPECT_EQ(rpc::kMethodNotFound, -32601);
  EXPECT_EQ(rpc::kInvalidParams, -32602);
}

TEST(RpcResponse, RefusesValuesNestedBeyondReason) {
  boost::json::value deep = boost::json::array{};
  // Wraps an empty array 5000 levels deep. Both writers refuse it and return no text.
  for (int i = 0; i < 5000; ++i) deep = boost::json::array{std::move(deep)};
  EXPECT_FALSE(rpc::write_rpc_response(rpc::rpc_result_response(1, deep)));
  EXPECT_FALSE(rpc::write_rpc_notification({"x", deep}));
}

TEST(RpcNotification, WritesMethodThenParamsAlways) {
  boost::json::object progress;  // a record: its own key order stays
  progress["opId"] = "a";
  progress["bytesTransferred"] = 10;
  // The record's own key order survives, and method always comes before params.
  EXPECT_EQ(*rpc::write_rpc_notification({"execution.progress", progress}),
            R"({"jsonrpc":"2.0","method":"execution.progress","params":{"opId":"a","bytesTransferred":10}})");
  EXPECT_EQ(*rpc::write_rpc_notification({"drives.update", boost::json::array{}}),
            R"({"jsonrpc":"2.0","method":"drives.update","params":[]})");
  // Null params are written out as null, not left out.
  EXPECT_EQ(*rpc::write_rpc_notification({"x", nullptr}), R"({"jsonrpc":"2.0","method":"x","params":null})");
}

}  // namespace json_rpc_test
}  // namespace corvane

namespace corvane::rpc {
namespace json_rpc_test {
TEST(JsonRpcResponseWire, RawResultIsWrittenInPlaceOfAValue) {
  // The raw text is placed in the envelope as JSON, not as a quoted string.
  EXPECT_EQ(*write_rpc_response(rpc_raw_result_response(7, R"([{"a":1}])")),
            R"({"jsonrpc":"2.0","id":7,"result":[{"a":1}]})");
  EXPECT_EQ(*write_rpc_response(rpc_result_response(7, boost::json::array{})), R"({"jsonrpc":"2.0","id":7,"result":[]})");
}
}  // namespace json_rpc_test
}  // namespace corvane::rpc
