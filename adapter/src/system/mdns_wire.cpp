/*
 * Decodes mDNS datagrams from the network into Message values and encodes this side's messages
 * back to bytes, with helpers to compare, key and parse names. A WireReader walks a borrowed byte
 * view with a moving position. read_message reads the header, checks the section counts against
 * the bytes left, then reads the questions and the three record sections, each record through
 * read_record, which holds its data to the declared length. A WireWriter appends big-endian fields
 * to a string; write_record writes a zero length and patches it once the data is written. Every
 * failure comes back as a sentence in std::expected.
 */
#include "system/mdns_wire.hpp"

#include "base/ascii.hpp"

namespace corvane::mdns {

namespace {

// Each record needs at least a root name (1 byte) and its fixed part (10 bytes); each question 1 + 4.
constexpr std::size_t kMinRecord = 11;
constexpr std::size_t kMinQuestion = 5;
// Far more than any honest name needs (a 255-byte name has at most 127 labels); the backwards rule already ends
// every chain, this only bounds the work one name can cost.
constexpr int kMaxPointerHops = 128;

// u8, u16 and bytes leave the position alone when too few bytes remain; u32 may already have taken
// its first half when it fails, which does no harm because every caller gives up on false. The
// viewed bytes must outlive the reader.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (left() < 1) return false;
    out = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (left() < 2) return false;
    // Network order, high byte first: bytes 0x12 0x34 give 0x1234.
    out = static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes_[pos_]) << 8) |
                                     static_cast<std::uint8_t>(bytes_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    out = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // A name at the current position whose own bytes (before any pointer) lie below `end`; pointers may lead
  // anywhere earlier in the message.
  std::expected<Name, std::string> name(std::size_t end) {
    // A separate cursor `at` does the walking; pos_ moves once, past the first pointer's two bytes
    // or past the final zero when no pointer came, so the caller resumes right after the name as
    // it lies in place.
    Name out;
    std::size_t at = pos_;
    std::size_t stretch_start = pos_;  // a pointer must lead strictly before this
    std::size_t wire_length = 1;       // the root label
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (at >= end) return std::unexpected(std::string("name runs past its data"));
      const auto length = static_cast<std::uint8_t>(bytes_[at]);
      // Top bits 11 make a 14-bit offset into the message: 0xC0 0x0C points to byte 12, just past
      // the header.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= end) return std::unexpected(std::string("name runs past its data"));
        const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) |
                                   static_cast<std::uint8_t>(bytes_[at + 1]);
        // Each jump must land before where the current run of labels began, so stretch_start
        // strictly falls; a pointer to itself, or two pointing at each other, is refused on the
        // spot.
        if (target >= stretch_start) return std::unexpected(std::string("compression pointer does not point back"));
        if (++hops > kMaxPointerHops) return std::unexpected(std::string("too many compression pointers"));
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        stretch_start = target;
        // Past a pointer the labels belong to an earlier part of the message: bounded by the message only.
        end = bytes_.size();
        continue;
      }
      // The 0x40 and 0x80 prefixes are refused, as the header's reader contract states.
      if ((length & 0xC0) != 0) return std::unexpected(std::string("unsupported label type"));
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      // Counts the uncompressed size, labels reached through pointers included; four 63-byte
      // labels give 1 + 4 × 64 = 257, over 255, and are refused. A label is at most 63 bytes here
      // because its top two bits are 00.
      wire_length += 1 + length;
      if (wire_length > kMaxName) return std::unexpected(std::string("name longer than 255 bytes"));
      if (at + 1 + length > end) return std::unexpected(std::string("label runs past its data"));
      out.emplace_back(bytes_.substr(at + 1, length));
      at += 1 + length;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> truncated(const char* what) {
  return std::unexpected(std::string(what) + " is cut short");
}

// `end` is where the record's data must finish; whatever the type, the data must be consumed
// exactly, which the check at the end enforces.
std::expected<Record, std::string> read_record(WireReader& r, std::string_view bytes) {
  Record rec;
  auto name = r.name(bytes.size());
  if (!name) return std::unexpected(name.error());
  rec.name = std::move(*name);
  std::uint16_t klass = 0, rdlength = 0;
  if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) return truncated("record");
  // Class 0x8001 becomes klass 1 with cache_flush set.
  rec.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
  rec.cache_flush = (klass & kClassTopBit) != 0;
  // With rdlength known to fit, the unchecked reads below cannot fail: A has exactly 4 bytes, and
  // SRV's 6 fixed bytes fit because rdlength is at least 7, room for a root name too.
  if (r.left() < rdlength) return truncated("record data");
  const std::size_t end = r.pos() + rdlength;
  switch (rec.type) {
    case kTypeA: {
      if (rdlength != 4) return std::unexpected(std::string("A record data is not 4 bytes"));
      for (auto& octet : rec.a) r.u8(octet);
      break;
    }
    case kTypePtr: {
      // Bounding by `end` keeps the target's own bytes inside the record data; pointers may still
      // reach earlier in the message.
      auto target = r.name(end);
      if (!target) return std::unexpected(target.error());
      rec.ptr = std::move(*target);
      break;
    }
    case kTypeSrv: {
      if (rdlength < 7) return truncated("SRV record data");
      r.u16(rec.srv.priority);
      r.u16(rec.srv.weight);
      r.u16(rec.srv.port);
      auto target = r.name(end);
      if (!target) return std::unexpected(target.error());
      rec.srv.target = std::move(*target);
      break;
    }
    case kTypeTxt: {
      // Empty data stands for one empty string (RFC 6763 §6.1), which is also how the writer puts it.
      if (rdlength == 0) rec.txt.emplace_back();
      // Each string is a length byte and that many bytes: data 03 'a' '=' '1' gives the one string
      // "a=1". The length read cannot fail because pos < end.
      while (r.pos() < end) {
        std::uint8_t length = 0;
        r.u8(length);
        std::string text;
        if (r.pos() + length > end || !r.bytes(length, text)) return truncated("TXT string");
        rec.txt.push_back(std::move(text));
      }
      break;
    }
    default:
      // AAAA, NSEC and any other type keep their data as bytes.
      r.bytes(rdlength, rec.raw);
      break;
  }
  // Refuses, for example, a PTR whose name ends before the declared data does.
  if (r.pos() != end) return std::unexpected(std::string("record data length does not match its content"));
  return rec;
}

class WireWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  // All labels are checked before any byte is written.
  std::expected<void, std::string> name(const Name& name) {
    std::size_t wire_length = 1;
    for (const auto& label : name) {
      // An empty label would read back as the name's terminating zero.
      if (label.empty()) return std::unexpected(std::string("empty label in a name"));
      if (label.size() > kMaxLabel) return std::unexpected(std::string("label longer than 63 bytes"));
      wire_length += 1 + label.size();
      if (wire_length > kMaxName) return std::unexpected(std::string("name longer than 255 bytes"));
    }
    for (const auto& label : name) {
      u8(static_cast<std::uint8_t>(label.size()));
      out_ += label;
    }
    u8(0);
    return {};
  }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<char>(v >> 8);
    out_[at + 1] = static_cast<char>(v & 0xFF);
  }
  void raw(std::string_view bytes) { out_ += bytes; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::expected<void, std::string> write_record(WireWriter& w, const Record& rec) {
  if (auto ok = w.name(rec.name); !ok) return ok;
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kClassTopBit : 0)));
  w.u32(rec.ttl);
  // A placeholder, patched once the data's size is known.
  const std::size_t length_at = w.size();
  w.u16(0);
  const std::size_t start = w.size();
  switch (rec.type) {
    case kTypeA:
      for (auto octet : rec.a) w.u8(octet);
      break;
    case kTypePtr:
      if (auto ok = w.name(rec.ptr); !ok) return ok;
      break;
    case kTypeSrv:
      w.u16(rec.srv.priority);
      w.u16(rec.srv.weight);
      w.u16(rec.srv.port);
      if (auto ok = w.name(rec.srv.target); !ok) return ok;
      break;
    case kTypeTxt:
      // An empty TXT record is one empty string (RFC 6763 §6.1).
      if (rec.txt.empty()) w.u8(0);
      for (const auto& text : rec.txt) {
        if (text.size() > kMaxTxtString) return std::unexpected(std::string("TXT string longer than 255 bytes"));
        w.u8(static_cast<std::uint8_t>(text.size()));
        w.raw(text);
      }
      break;
    default:
      w.raw(rec.raw);
      break;
  }
  // An SRV whose target is "h.local." writes 6 fixed bytes and 2 + 6 + 1 name bytes, so 15 goes
  // into the placeholder.
  const std::size_t length = w.size() - start;
  if (length > 0xFFFF) return std::unexpected(std::string("record data longer than 65535 bytes"));
  w.patch_u16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

}  // namespace

// Label counts first, then each label compared ignoring ASCII case.
bool names_equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!ascii_iequals(a[i], b[i])) return false;
  return true;
}

// Compares the trailing labels; an empty suffix always matches.
bool name_ends_with(const Name& name, const Name& suffix) {
  if (suffix.size() > name.size()) return false;
  const std::size_t skip = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (!ascii_iequals(name[skip + i], suffix[i])) return false;
  return true;
}

// The empty (root) name prints as "."; dots inside labels are not escaped, so the text cannot
// always be parsed back to the same name.
std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out += '.';
  }
  return out.empty() ? std::string(".") : out;
}

// Length prefixes keep {"a.b"} as "\x03a.b" apart from {"a","b"} as "\x01a\x01b", which joined
// text would merge.
std::string name_key(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) out.push_back(ascii_lower(c));
  }
  return out;
}

// "a.b." and "a.b" both give {a, b}; "" and "." give the empty root name; "a..b", ".a" and "a.."
// are refused.
std::optional<Name> parse_dotted(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  Name out;
  while (!text.empty()) {
    const auto dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty()) return std::nullopt;
    out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return std::nullopt;
  }
  return out;
}

std::expected<Message, std::string> read_message(std::string_view bytes) {
  // Checked before anything is read, so no oversized datagram costs parsing work.
  if (bytes.size() > kMaxMessage) return std::unexpected(std::string("message longer than 9000 bytes"));
  WireReader r(bytes);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return truncated("header");
  // Counts that could not fit are refused before anything is reserved for them.
  if (qd * kMinQuestion + (static_cast<std::size_t>(an) + ns + ar) * kMinRecord > r.left())
    return std::unexpected(std::string("section counts exceed the message"));
  // The check above bounds every count by the bytes left: with 50 bytes after the header, qd = 10
  // passes (50 ≤ 50) and qd = 11 is refused (55 > 50).
  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name(bytes.size());
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    std::uint16_t klass = 0;
    if (!r.u16(q.type) || !r.u16(klass)) return truncated("question");
    q.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
    q.unicast_response = (klass & kClassTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  // The three record sections are read in wire order with the same reader, so each starts where
  // the previous one ended.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r, bytes);
      if (!rec) return std::unexpected(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  // Bytes after the last record are ignored, as other readers do.
  return m;
}

// The counts must fit their 16-bit header fields before the header is written.
std::expected<std::string, std::string> write_message(const Message& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return std::unexpected(std::string("too many entries in one section"));
  WireWriter w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section)
      if (auto ok = write_record(w, rec); !ok) return std::unexpected(ok.error());
  // The size is checked only once the whole message is built.
  if (w.size() > kMaxMessage) return std::unexpected(std::string("message longer than 9000 bytes"));
  return w.take();
}

// With key "path", "Path=x" gives "x" and "path" alone gives ""; the first matching string wins,
// later ones are ignored.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    std::string_view text = entry;
    const auto eq = text.find('=');
    if (!ascii_iequals(text.substr(0, eq), key)) continue;
    return eq == std::string_view::npos ? std::string() : std::string(text.substr(eq + 1));
  }
  return std::nullopt;
}

// PTR leaves cache_flush unset, as mDNS does for shared records that several responders may
// announce; the SRV, TXT and A builders below set it for this host's unique records.
Record make_ptr(Name name, Name target, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypePtr;
  r.ttl = ttl;
  r.ptr = std::move(target);
  return r;
}

Record make_srv(Name name, std::uint16_t port, Name target, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeSrv;
  r.cache_flush = true;
  r.ttl = ttl;
  r.srv.port = port;
  r.srv.target = std::move(target);
  return r;
}

Record make_txt(Name name, std::vector<std::string> strings, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeTxt;
  r.cache_flush = true;
  r.ttl = ttl;
  r.txt = std::move(strings);
  return r;
}

Record make_a(Name name, std::array<std::uint8_t, 4> address, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeA;
  r.cache_flush = true;
  r.ttl = ttl;
  r.a = address;
  return r;
}

}  // namespace corvane::mdns
