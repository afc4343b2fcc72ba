// The mDNS message reader and writer: packets written out byte by byte here (with and without compression), what
// the reader makes of them, the writer's bytes for the same messages, and a table of malformed packets each refused
// with its reason.

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "system/mdns_wire.hpp"

namespace mdns_wire_test {

using namespace corvane;
using namespace corvane::mdns;

// A bad hex string records a failure and gives back an empty string, so the test goes on to a read
// error instead of crashing.
std::string bytes_of(std::string_view hex_text) {
  auto decoded = hex::decode(hex_text);
  EXPECT_TRUE(decoded.has_value()) << hex_text;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

// The writer's bytes are turned back into hex, so that a mismatch shows up as readable text.
std::string hex_of(const std::string& bytes) {
  return hex::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// This builds a 12-byte response header with an id of 0, the given question and answer counts, and
// zero authority and additional counts. For example, header_hex(0, 1) gives
// "000084000000000100000000".
std::string header_hex(int questions, int answers) {
  char text[32];
  std::snprintf(text, sizeof text, "00008400%04x%04x00000000", questions, answers);
  return text;
}

const Name kService = {"_corvane", "_tcp", "local"};

// A query for the service type's PTR records, asking for a unicast answer.
constexpr std::string_view kQueryHex =
    "000000000001000000000000"
    "085f636f7276616e65045f746370056c6f63616c00"
    "000c8001";

// An answer with compression everywhere it can be: the PTR's target and every later owner name point back.
constexpr std::string_view kAnswerHex =
    "000084000000000100000003"
    "085f636f7276616e65045f746370056c6f63616c00000c00010000119400070450656572c00c"
    "c02b0021800100000078000d000000001e620470656572c01a"
    "c02b001080010000119400211566696e6765727072696e743d7368613235363a61620a6c6162656c3d50656572"
    "c044000180010000007800040a4d0002";

// The query uses no compression, so the writer must reproduce its bytes exactly.
TEST(MdnsWire, ReadsAQuery) {
  auto m = read_message(bytes_of(kQueryHex));
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->is_response());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, kService);
  EXPECT_EQ(m->questions[0].type, kTypePtr);
  EXPECT_EQ(m->questions[0].klass, kClassIn);
  // In a question, the top bit of the class is read as the unicast-response request, leaving klass
  // as kClassIn.
  EXPECT_TRUE(m->questions[0].unicast_response);
  // The writer gives the same bytes back.
  auto written = write_message(*m);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, bytes_of(kQueryHex));
}

// Names here point back to earlier bytes, so the reader must follow pointers into earlier records.
TEST(MdnsWire, ReadsACompressedAnswer) {
  auto m = read_message(bytes_of(kAnswerHex));
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  const Name instance = {"Peer", "_corvane", "_tcp", "local"};
  const Name host = {"peer", "local"};

  const Record& ptr = m->answers[0];
  EXPECT_EQ(ptr.name, kService);
  EXPECT_EQ(ptr.type, kTypePtr);
  EXPECT_EQ(ptr.ttl, 4500u);
  // In a record, the top bit of the class becomes cache_flush: it is clear on the PTR and set on
  // the SRV.
  EXPECT_FALSE(ptr.cache_flush);
  EXPECT_EQ(ptr.ptr, instance);

  const Record& srv = m->additionals[0];
  EXPECT_EQ(srv.name, instance);
  EXPECT_EQ(srv.type, kTypeSrv);
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.klass, kClassIn);
  EXPECT_EQ(srv.ttl, 120u);
  EXPECT_EQ(srv.srv.port, 7778);
  EXPECT_EQ(srv.srv.target, host);

  const Record& txt = m->additionals[1];
  EXPECT_EQ(txt.name, instance);
  EXPECT_EQ(txt.txt, (std::vector<std::string>{"fingerprint=sha256:ab", "label=Peer"}));
  EXPECT_EQ(txt_value(txt.txt, "fingerprint"), "sha256:ab");
  // Key lookup ignores ASCII case, so "LABEL" finds "label=Peer".
  EXPECT_EQ(txt_value(txt.txt, "LABEL"), "Peer");
  EXPECT_EQ(txt_value(txt.txt, "missing"), std::nullopt);

  const Record& a = m->additionals[2];
  EXPECT_EQ(a.name, host);
  EXPECT_EQ(a.type, kTypeA);
  EXPECT_EQ(a.a, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));

  // Written back without compression, then read again: the same message.
  auto written = write_message(*m);
  ASSERT_TRUE(written) << written.error();
  // The writer doesn't compress, so its output is longer, and the re-read equality shows that
  // compression changes only the bytes, not the message.
  EXPECT_GT(written->size(), bytes_of(kAnswerHex).size());
  auto again = read_message(*written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *m);
}

// The writer doesn't compress, so the owner names are written out in full each time, and records
// go out in the order they were pushed.
TEST(MdnsWire, WritesAnAnnouncementByteForByte) {
  Message m;
  m.flags = kFlagResponse;
  m.answers.push_back(make_a({"h", "local"}, {192, 168, 1, 9}, 120));
  m.answers.push_back(make_txt({"x", "local"}, {"a=b", ""}, 0));
  auto written = write_message(m);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(hex_of(*written),
            "000084000000000200000000"
            "01680" "56c6f63616c00" "0001" "8001" "00000078" "0004" "c0a80109"
            "01780" "56c6f63616c00" "0010" "8001" "00000000" "0005" "03613d6200");
}

// A zero-length TXT data and one zero-length string must both read as one empty string, or a write
// and re-read would not compare equal.
TEST(MdnsWire, EmptyTxtDataIsOneEmptyString) {
  // Written back, empty data becomes one empty string, so both forms must read the same.
  for (const char* data : {"0000", "000100"}) {
    // This is one answer: the root owner name, type TXT, class IN, a TTL, then the data under
    // test.
    auto m = read_message(bytes_of(header_hex(0, 1) + "00" + "0010" + "0001" + "00000078" + data));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->answers[0].txt, std::vector<std::string>{""}) << data;
    auto written = write_message(*m);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_message(*written), *m);
  }
}

// A string without "=" is a key with an empty value. Matching is on the whole key, so "fla"
// doesn't match "flag".
TEST(MdnsWire, TxtValueRules) {
  const std::vector<std::string> txt = {"flag", "Key=first", "key=second", "empty="};
  EXPECT_EQ(txt_value(txt, "flag"), "");
  EXPECT_EQ(txt_value(txt, "key"), "first");  // the first string with the key wins
  EXPECT_EQ(txt_value(txt, "empty"), "");
  EXPECT_EQ(txt_value(txt, "fla"), std::nullopt);
}

// Names compare label by label, ignoring ASCII case. A dot inside a label is part of the label, so
// {"a.b"} and {"a", "b"} differ.
TEST(MdnsWire, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(names_equal({"_Corvane", "_TCP", "Local"}, kService));
  EXPECT_FALSE(names_equal({"_corvane", "_tcp"}, kService));
  EXPECT_EQ(name_key({"A.b"}), name_key({"a.B"}));
  EXPECT_NE(name_key({"a.b"}), name_key({"a", "b"}));  // a dot inside a label is not a separator
  EXPECT_EQ(name_text({"Corvane on x.y", "_corvane", "_tcp", "local"}), "Corvane on x.y._corvane._tcp.local.");
  EXPECT_EQ(parse_dotted("_corvane._tcp.local."), kService);
  EXPECT_EQ(parse_dotted("a..b"), std::nullopt);
  EXPECT_TRUE(name_ends_with({"Peer", "_corvane", "_tcp", "local"}, kService));
}

// Each case pairs bytes with the exact error text, so the reader must report the first problem it
// meets and word it the same way every time.
struct Malformed {
  const char* what;
  std::string hex;
  const char* error;
};

// This is the full header with all four counts. response switches the flags between a response and
// a plain query.
std::string header(int qd, int an, int ns, int ar, bool response = true) {
  char text[32];
  std::snprintf(text, sizeof text, "0000%s%04x%04x%04x%04x", response ? "8400" : "0000", qd, an, ns, ar);
  return text;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(MdnsWire, RefusesMalformedPackets) {
  // This is one label of the largest length, 63, which takes 64 bytes on the wire. Four of them
  // plus the root byte make 257 bytes, over 255. Through a pointer, 64 bytes join the first name's
  // 193 to make 257. A pointer must lead before the start of the name it appears in, which also
  // rules out loops.
  const std::string label63 = "3f" + repeat("61", 63);
  const std::vector<Malformed> cases = {
      {"header cut short", "0000840000", "header is cut short"},
      {"counts that can't fit", header(0, 100, 0, 0), "section counts exceed the message"},
      {"pointer to itself", header(1, 0, 0, 0, false) + "c00c" + "000c0001", "compression pointer does not point back"},
      {"pointer forwards", header(1, 0, 0, 0, false) + "c010" + "000c0001" + "0000", "compression pointer does not point back"},
      {"label then pointer to its own start", header(1, 0, 0, 0, false) + "0161c00c" + "000c0001",
       "compression pointer does not point back"},
      {"two pointers in a loop", header(2, 0, 0, 0, false) + "0161c012" + "000c0001" + "c00c" + "000c0001",
       "compression pointer does not point back"},
      {"label length 64 (extended label type)", header(1, 0, 0, 0, false) + "40" + repeat("61", 64) + "00" + "000c0001",
       "unsupported label type"},
      {"label type 0x80", header(1, 0, 0, 0, false) + "8001" + "00" + "000c0001", "unsupported label type"},
      {"name over 255 bytes", header(1, 0, 0, 0, false) + repeat(label63, 4) + "00" + "000c0001",
       "name longer than 255 bytes"},
      {"name over 255 bytes through a pointer",
       header(2, 0, 0, 0, false) + repeat(label63, 3) + "00" + "000c0001" + label63 + "c00c" + "000c0001",
       "name longer than 255 bytes"},
      {"label past the end", header(1, 0, 0, 0, false) + "0a6162636465", "label runs past its data"},
      {"name without its end", header(1, 0, 0, 0, false) + "0161" + "0162" + "0163", "name runs past its data"},
      {"question cut short", header(1, 0, 0, 0, false) + "0161" + "00" + "000c", "question is cut short"},
      {"record data past the end", header(0, 1, 0, 0) + "00" + "0001" + "0001" + "00000078" + "0004" + "0a00",
       "record data is cut short"},
      {"A record of 5 bytes", header(0, 1, 0, 0) + "00" + "0001" + "0001" + "00000078" + "0005" + "0a00000101",
       "A record data is not 4 bytes"},
      {"TXT string past its record", header(0, 1, 0, 0) + "00" + "0010" + "0001" + "00000078" + "0003" + "056162",
       "TXT string is cut short"},
      {"PTR name shorter than its data", header(0, 1, 0, 0) + "00" + "000c" + "0001" + "00000078" + "0004" + "01610000",
       "record data length does not match its content"},
      {"PTR name longer than its data", header(0, 1, 0, 0) + "00" + "000c" + "0001" + "00000078" + "0002" + "016100",
       "name runs past its data"},
      {"SRV data too short", header(0, 1, 0, 0) + "00" + "0021" + "0001" + "00000078" + "0006" + "000000001e62",
       "SRV record data is cut short"},
      {"record fixed part cut short", header(0, 1, 0, 0) + "016101620163016400" + "0001" + "0001", "record is cut short"},
  };
  for (const auto& c : cases) {
    auto m = read_message(bytes_of(c.hex));
    // Every case must be refused, and with exactly its own message.
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
}

// A pointer may lead to a name that itself ends in a pointer, as long as each one points further
// back: both later names read as b.a.local.
TEST(MdnsWire, FollowsAChainOfPointersThatGoesBackwards) {
  // Second name: "b" then a pointer to the first name "a.local"; third: a pointer to the second.
  const std::string hex = header(3, 0, 0, 0, false) + "0161056c6f63616c00" + "000c0001" + "0162c00c" + "000c0001" +
                          "c019" + "000c0001";
  auto m = read_message(bytes_of(hex));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->questions[1].name, (Name{"b", "a", "local"}));
  EXPECT_EQ(m->questions[2].name, (Name{"b", "a", "local"}));
}

TEST(MdnsWire, WriterRefusesWhatCannotBeWritten) {
  struct Case {
    const char* what;
    Record record;
    const char* error;
  };
  // The limits are counted on the wire, as label lengths plus one byte each plus the root. Three
  // labels of 63 plus one of 62 make 3 × 64 + 63 + 1 = 256, which is refused. With 61 in the last
  // label, the total is exactly 255.
  const std::string l63(63, 'a');
  const std::vector<Case> cases = {
      {"label of 64 bytes", make_a({std::string(64, 'a'), "local"}, {}, 1), "label longer than 63 bytes"},
      {"empty label", make_a({"", "local"}, {}, 1), "empty label in a name"},
      {"name of 256 bytes", make_a({l63, l63, l63, std::string(62, 'a')}, {}, 1), "name longer than 255 bytes"},
      {"TXT string of 256 bytes", make_txt({"x"}, {std::string(256, 'a')}, 1), "TXT string longer than 255 bytes"},
      {"PTR target with a long label", make_ptr({"x"}, {std::string(64, 'b')}, 1), "label longer than 63 bytes"},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.record);
    auto written = write_message(m);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what;
  }
  // The limits themselves are fine: a 63-byte label, a 255-byte name, a 255-byte TXT string.
  Message ok;
  ok.answers.push_back(make_a({l63, l63, l63, std::string(61, 'a')}, {}, 1));
  ok.answers.push_back(make_txt({"x"}, {std::string(255, 'a')}, 1));
  auto written = write_message(ok);
  ASSERT_TRUE(written) << written.error();
  // Names and strings at exactly the limit survive a write and re-read unchanged.
  auto read = read_message(*written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ok);
}

}  // namespace mdns_wire_test
