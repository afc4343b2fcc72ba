#pragma once
// Multicast DNS messages (the DNS message format as mDNS and DNS-SD use it): a reader that takes any bytes a
// network neighbour sends and either decodes them or refuses them with a sentence, and a writer for what this
// Adapter sends. No I/O here.
//
// Reader contract: every length is checked against the bytes that are there; a name is at most 255 bytes on the
// wire with labels of at most 63 bytes; a compression pointer must point strictly before the place the current
// stretch of labels started, so a chain of pointers always moves backwards and ends; the extended label types
// (0x40, 0x80) are refused. Record data is decoded for A, PTR, SRV and TXT (a TXT record's strings must fill its
// data exactly); other types keep their data as bytes. Writer contract: refuses an empty label, a label over 63
// bytes, a name over 255 bytes, a TXT string over 255 bytes and a message over `kMaxMessage`; names are written
// without compression (our messages are small, and uncompressed names are what every reader handles).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mdns {

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;
inline constexpr std::size_t kMaxTxtString = 255;
// The largest message either side handles: RFC 6762 allows up to 9000 bytes on a jumbo-frame network.
inline constexpr std::size_t kMaxMessage = 9000;
inline constexpr std::uint16_t kPort = 5353;
inline constexpr const char* kGroup = "224.0.0.251";

enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeNsec = 47,
  kTypeAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, it flushes older copies.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA

// A domain name as its labels, raw bytes each (an instance label may hold dots and spaces). Compared without
// regard to ASCII case, as DNS names are.
using Name = std::vector<std::string>;

bool names_equal(const Name& a, const Name& b);
// Dotted form for logs and labels: the labels joined by "." with a final "." (a dot inside a label stays as it is).
std::string name_text(const Name& name);
// A key for maps: ASCII lower case, each label length-prefixed, so that no two distinct names share a key.
std::string name_key(const Name& name);
// "a.b.c." (or without the final dot) as labels; no escapes. Empty labels are refused.
std::optional<Name> parse_dotted(std::string_view text);
// `name` ends with `suffix` (case-insensitively, label by label).
bool name_ends_with(const Name& name, const Name& suffix);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;
  friend bool operator==(const Question&, const Question&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // Decoded data, by type: A → `a`; PTR → `ptr`; SRV → `srv`; TXT → `txt`; other types → `raw`.
  std::array<std::uint8_t, 4> a{};
  Name ptr;
  SrvData srv;
  std::vector<std::string> txt;
  std::string raw;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

std::expected<Message, std::string> read_message(std::string_view bytes);
std::expected<std::string, std::string> write_message(const Message& message);

// TXT "key=value" strings: the value of the first string whose key (before "=", ASCII case-insensitive) is `key`;
// a string with no "=" is a key with no value (empty). None when no string carries the key.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);

// Record builders for the writer.
Record make_ptr(Name name, Name target, std::uint32_t ttl);
Record make_srv(Name name, std::uint16_t port, Name target, std::uint32_t ttl);
Record make_txt(Name name, std::vector<std::string> strings, std::uint32_t ttl);
Record make_a(Name name, std::array<std::uint8_t, 4> address, std::uint32_t ttl);

}  // namespace corvane::mdns
