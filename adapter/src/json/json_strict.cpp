/*
 * Strict JSON reading: a recursive-descent `Parser` walks the text byte by byte, building a `Node`
 * tree and tracking line and line start so that every failure carries the position rules of the
 * header. `parse` runs it once; `parse_bounded` runs it twice, first only checking and counting
 * values against a budget, then building with every container reserved at its final size.
 * `parse_strict` adds a depth-first scan for repeated keys before converting the tree to Boost
 * values. `to_boost` and `from_boost` map between the two tree forms.
 */
#include "json/json_strict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/utf8.hpp"

namespace corvane::json {

std::string Error::text() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// A linear scan that returns the first match, so with a repeated key this sees the first value
// while `to_boost` keeps the last.
const Node* Node::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {

// Cursor, line, depth, budget and the last error all live in members that the recursive `parse_*`
// methods share; each returns false after setting `error_`, and the caller passes the false
// straight up.
class Parser {
 public:
  Parser(std::string_view in, std::size_t max_depth, std::size_t max_nodes = kNoNodeLimit,
         std::size_t keep_depth = kMaxDepthKept)
      : in_(in), max_depth_(max_depth), nodes_left_(max_nodes), keep_depth_(keep_depth) {}

  // Two passes over the text: the first checks it and counts its values (against the budget) and each container's
  // elements, building nothing; the second builds the tree with every array and object allocated at its final
  // size, so that a text over the budget costs no memory and one within it no more than its values need.
  std::expected<Node, Error> run_counted() {
    counting_ = true;
    {
      Node scratch;
      // The counting pass finds every failure the building pass would, with the same message and
      // position, so the second pass cannot fail.
      if (!parse_value(scratch)) return std::unexpected(std::move(error_));
    }
    skip_ws();
    if (pos_ < in_.size()) {
      fail_here("trailing characters");
      return std::unexpected(std::move(error_));
    }
    // Rewinds to the start for the building pass; `sizes_` is kept and read back through
    // `next_size_`, and the budget is lifted because the first pass already enforced it.
    counting_ = false;
    sized_ = true;
    pos_ = 0;
    line_ = 1;
    line_start_ = 0;
    depth_ = 0;
    nodes_left_ = kNoNodeLimit;
    return run();
  }

  std::expected<Node, Error> run() {
    Node root;
    if (!parse_value(root)) return std::unexpected(std::move(error_));
    skip_ws();
    if (pos_ < in_.size()) {
      fail_here("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  std::string_view in_;
  std::size_t max_depth_;
  // Values (array elements and object members count as one each) still allowed; every one costs a `Node`.
  std::size_t nodes_left_;
  // Containers deeper than this are read through and checked like the rest, but their contents are not kept.
  std::size_t keep_depth_;
  // The first pass of `run_counted`; then `sizes_` holds each container's element count in the order they open.
  bool counting_ = false;
  bool sized_ = false;
  std::vector<std::size_t> sizes_;
  std::size_t next_size_ = 0;
  std::size_t depth_ = 0;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Error error_;

  bool at_end() const { return pos_ >= in_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }
  Position consumed() const { return {line_, pos_ - line_start_}; }

  // The byte at the cursor is the culprit and counts as read; at the end there is no byte to count.
  bool fail_here(const char* message) {
    // Example: in "[x" the cursor is on `x` at offset 1, giving column 2; for "[" the cursor is at
    // the end, giving column 1; an empty text gives column 0.
    error_ = Error{message, {line_, (at_end() ? in_.size() : pos_ + 1) - line_start_}};
    return false;
  }

  // Raw line breaks can only occur here: inside strings they are control characters and refused.
  void skip_ws() {
    while (!at_end()) {
      char c = in_[pos_];
      // Only a raw newline starts a new line; `\r` counts as ordinary white space, so CRLF texts
      // advance the line once.
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  bool parse_value(Node& out) {
    skip_ws();
    if (at_end()) return fail_here("EOF while parsing a value");
    // Every value, the root included, takes one unit before it is read; with a budget of 1, "[1]"
    // fails on the element `1`.
    if (nodes_left_ == 0) return fail_here("too many values for the length of the text");
    --nodes_left_;
    bool ok = false;
    switch (peek()) {
      // A null leaves `out` as it came; callers always pass a fresh or reset node, so its kind is
      // already null.
      case 'n': ok = parse_literal("null"); break;
      case 't':
        ok = parse_literal("true");
        out.kind = Kind::boolean;
        out.boolean = true;
        break;
      case 'f':
        ok = parse_literal("false");
        out.kind = Kind::boolean;
        break;
      case '"':
        out.kind = Kind::string;
        ok = parse_string(out.string);
        break;
      case '[': ok = parse_array(out); break;
      case '{': ok = parse_object(out); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
          ok = parse_number(out);
        else
          return fail_here("expected value");
    }
    // Set on failure as well, which is harmless since the tree is dropped.
    out.end = consumed();
    return ok;
  }

  bool parse_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (in_[pos_] != c) return fail_here("expected ident");
      ++pos_;
    }
    return true;
  }

  bool enter() {
    // Depth rises before the check and the cursor does not move, so the bracket that exceeds the
    // limit is the culprit: with a limit of 128, the 129th nested opener fails.
    if (++depth_ > max_depth_) return fail_here("recursion limit exceeded");
    ++pos_;
    return true;
  }

  // The index of the container just opened in `sizes_`.
  std::size_t open_container() {
    // Both passes open containers in the same order, so the index pushed here in the counting pass
    // is the one `next_size_` yields for the same container in the building pass; a plain `run`
    // never reads it.
    if (counting_) {
      sizes_.push_back(0);
      return sizes_.size() - 1;
    }
    return sized_ ? next_size_++ : 0;
  }

  // Whether the elements of the container just opened become part of the tree.
  bool keep_elements() const { return !counting_ && depth_ - 1 <= keep_depth_; }

  bool parse_array(Node& out) {
    out.kind = Kind::array;
    if (!enter()) return false;
    const std::size_t index = open_container();
    const bool keep = keep_elements();
    // Reserving the exact count means the vector never reallocates while elements are appended.
    if (keep && sized_) out.items.reserve(sizes_[index]);
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    // Past the kept depth each element goes into one scratch node, dropped as soon as it has been checked.
    Node scratch;
    for (;;) {
      if (counting_) ++sizes_[index];
      // The comma operator resets `scratch` before binding the reference, so values checked
      // earlier leave no residue.
      Node& item = keep ? out.items.emplace_back() : (scratch = Node{}, scratch);
      if (!parse_value(item)) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // A `]` right after a comma is refused here, at the `]`, instead of as "expected value".
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
      } else if (peek() == ']') {
        ++pos_;
        --depth_;
        return true;
      } else {
        return fail_here("expected `,` or `]`");
      }
    }
  }

  bool parse_object(Node& out) {
    out.kind = Kind::object;
    if (!enter()) return false;
    const std::size_t index = open_container();
    const bool keep = keep_elements();
    if (keep && sized_) out.members.reserve(sizes_[index]);
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    Member scratch;
    for (;;) {
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      // Counted before the key is read, so a member that later fails still counted; this only
      // matters on the failing path, which discards `sizes_`.
      if (counting_) ++sizes_[index];
      Member& m = keep ? out.members.emplace_back() : (scratch = Member{}, scratch);
      if (!parse_string(m.key)) return false;
      // Kept so that a repeated key can be reported just past the key rather than past its value.
      m.key_end = consumed();
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      if (!parse_value(m.value)) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail_here("trailing comma");
      } else if (peek() == '}') {
        ++pos_;
        --depth_;
        return true;
      } else {
        return fail_here("expected `,` or `}`");
      }
    }
  }

  bool digits() {
    if (at_end()) return fail_here("EOF while parsing a value");
    // At least one digit is required: "1." and "1e" fail here, on the byte after the dot or the
    // `e`.
    if (peek() < '0' || peek() > '9') return fail_here("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return true;
  }

  bool parse_number(Node& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A leading zero may not be followed by digits: in "01" the column points at the `1`.
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
    } else if (!digits()) {
      return false;
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    // Integral texts try an exact 64-bit integer first; `from_chars` fails on magnitudes beyond
    // 2^64-1, which then fall through to the floating reading.
    if (integral) {
      std::uint64_t magnitude = 0;
      const std::size_t first = start + (negative ? 1 : 0);
      auto [p, ec] = std::from_chars(in_.data() + first, in_.data() + int_end, magnitude);
      (void)p;
      if (ec == std::errc{}) {
        constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          out.kind = Kind::unsigned_int;
          out.unsigned_int = magnitude;
          return true;
        }
        // "-0" has no signed integer form apart from 0 itself, so it stays floating, like beyond i64.
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          out.kind = Kind::signed_int;
          out.signed_int = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
    }
    double value = 0;
    // The whole literal, sign included, is read as a double here, including integers too large for
    // either integer kind.
    auto [p, ec] = std::from_chars(in_.data() + start, in_.data() + pos_, value);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
      // Example: "1e400" counts 1 + 400 = 401 and is an error; "1e-400" counts 1 - 400 and is read
      // as 0.0, keeping the sign.
      if (overflows(in_.substr(start, pos_ - start))) {
        --pos_;  // the culprit is the number as a whole; point at its last byte
        return fail_here("number out of range");
      }
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
      return fail_here("invalid number");
    }
    out.kind = Kind::floating;
    out.floating = value;
    return true;
  }

  // Out of range either way: too large, or so small that it rounds to zero. Decided by the decimal
  // exponent of the first significant digit.
  static bool overflows(std::string_view literal) {
    // The count is the position of the first significant digit relative to the decimal point, plus
    // the exponent; positive means too large, otherwise too small. Example: "0.001e-320" gives -2
    // from the fraction's zeros, then -322.
    std::size_t i = literal[0] == '-' ? 1 : 0;
    std::int64_t magnitude = 0;
    bool seen_significant = false;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') {
      if (literal[i] != '0') seen_significant = true;
      if (seen_significant) ++magnitude;
      ++i;
    }
    if (i < literal.size() && literal[i] == '.') {
      ++i;
      while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') {
        if (!seen_significant) {
          if (literal[i] != '0')
            seen_significant = true;
          else
            --magnitude;
        }
        ++i;
      }
    }
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
      ++i;
      bool negative_exp = false;
      // `parse_number` has already required a digit after `e` and its sign, so this index is in
      // range.
      if (literal[i] == '+' || literal[i] == '-') negative_exp = literal[i++] == '-';
      std::int64_t exp = 0;
      // Capping the exponent keeps `exp * 10` from overflowing on absurdly long exponents without
      // changing the sign of the result.
      for (; i < literal.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (literal[i] - '0'), 1'000'000'000);
      magnitude += negative_exp ? -exp : exp;
    }
    return magnitude > 0;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = peek();
      std::uint32_t d;
      // Hex digits are accepted in either case; the fourth digit leaves the cursor past the
      // escape.
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail_here("invalid escape");
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // Encodes by range; example U+00E9 becomes C3 A9. Callers pass at most U+10FFFF, the largest a
  // surrogate pair yields.
  static void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool parse_escape(std::string& out) {
    ++pos_;  // the backslash
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = in_[pos_];
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++pos_;
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // Steps back so the reported column falls on the last hex digit of the offending escape.
          --pos_;
          return fail_here("lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (at_end()) return fail_here("EOF while parsing a string");
            if (in_[pos_] != want) return fail_here("lone leading surrogate in hex escape");
            ++pos_;
          }
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            --pos_;
            return fail_here("lone leading surrogate in hex escape");
          }
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        // Returns here because `hex4` already advanced past the escape; the shared `++pos_` below
        // is only for one-letter escapes.
        return true;
      }
      default: return fail_here("invalid escape");
    }
    ++pos_;
    return true;
  }

  // Length of the well-formed UTF-8 sequence at the cursor (no overlong forms, surrogates or values above
  // U+10FFFF), 0 when it is not one.
  std::size_t utf8_sequence() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in_[pos_ + k]); };
    const std::size_t left = in_.size() - pos_;
    const unsigned char c = b(0);
    std::size_t want;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they only begin overlong forms; bytes above F4 would exceed
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      want = 3;
      // These bounds on the second byte rule out overlong three- and four-byte forms (E0, F0),
      // encoded surrogates (ED) and values above U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      want = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // Checked before any continuation byte is read, so a truncated sequence at the end never reads
    // past the text.
    if (left < want) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < want; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    return want;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      const std::size_t run = pos_;
      // Plain ASCII bytes are copied as one run per append instead of one by one.
      while (!at_end()) {
        unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(in_.data() + run, pos_ - run);
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        std::size_t n = utf8_sequence();
        // The lead byte of the bad sequence is the culprit, so the column points at it.
        if (n == 0) return fail_here("invalid unicode code point");
        out.append(in_.data() + pos_, n);
        pos_ += n;
      }
    }
  }
};

// Depth-first in input order, so the first repeated key met, at any depth, is reported at the
// second occurrence's key end; the set holds views into `node`, which outlives it.
std::optional<Error> find_duplicate_key(const Node& node) {
  if (node.kind == Kind::array) {
    for (const auto& item : node.items)
      if (auto e = find_duplicate_key(item)) return e;
  } else if (node.kind == Kind::object) {
    std::unordered_set<std::string_view> keys;
    for (const auto& m : node.members) {
      if (!keys.insert(m.key).second) return duplicate_field(m.key, m.key_end);
      if (auto e = find_duplicate_key(m.value)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Node, Error> parse(std::string_view text, std::size_t max_depth) {
  // A single pass with no value budget, so the tree may be many times the size of the text.
  return Parser(text, max_depth).run();
}

std::expected<Node, Error> parse_bounded(std::string_view text, const ParseLimits& limits) {
  // Example: a 32 000-byte text may hold 32 000 / 16 + 65 536 = 67 536 values.
  return Parser(text, limits.max_depth, node_budget(text.size()), limits.keep_depth).run_counted();
}

std::expected<boost::json::value, Error> parse_strict(std::string_view text, std::size_t max_depth) {
  auto tree = parse(text, max_depth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Checked on the tree because the Boost object below would silently keep only the last of the
  // repeated values.
  if (auto e = find_duplicate_key(*tree)) return std::unexpected(std::move(*e));
  return to_boost(*tree);
}

boost::json::value to_boost(const Node& node) {
  switch (node.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return node.boolean;
    case Kind::unsigned_int:
      // Boost keeps small non-negative integers as int64; do the same so its getters behave as usual.
      if (node.unsigned_int <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(node.unsigned_int);
      return node.unsigned_int;
    case Kind::signed_int: return node.signed_int;
    case Kind::floating: return node.floating;
    case Kind::string: return boost::json::string(node.string);
    case Kind::array: {
      boost::json::array a;
      a.reserve(node.items.size());
      for (const auto& item : node.items) a.push_back(to_boost(item));
      return a;
    }
    case Kind::object: {
      boost::json::object o;
      o.reserve(node.members.size());
      // Assigning by key overwrites, so a repeated key keeps its last value.
      for (const auto& m : node.members) o[m.key] = to_boost(m.value);
      return o;
    }
  }
  // Reached only for a kind value outside the enumerators.
  return nullptr;
}

Node from_boost(const boost::json::value& value) {
  Node n;
  switch (value.kind()) {
    case boost::json::kind::null: break;
    case boost::json::kind::bool_:
      n.kind = Kind::boolean;
      n.boolean = value.get_bool();
      break;
    case boost::json::kind::int64:
      // A non-negative int64 becomes `unsigned_int`, matching the kind the parser gives the same
      // number.
      if (value.get_int64() >= 0) {
        n.kind = Kind::unsigned_int;
        n.unsigned_int = static_cast<std::uint64_t>(value.get_int64());
      } else {
        n.kind = Kind::signed_int;
        n.signed_int = value.get_int64();
      }
      break;
    case boost::json::kind::uint64:
      n.kind = Kind::unsigned_int;
      n.unsigned_int = value.get_uint64();
      break;
    case boost::json::kind::double_:
      n.kind = Kind::floating;
      n.floating = value.get_double();
      break;
    case boost::json::kind::string:
      n.kind = Kind::string;
      n.string.assign(value.get_string().data(), value.get_string().size());
      break;
    case boost::json::kind::array:
      n.kind = Kind::array;
      n.items.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) n.items.push_back(from_boost(item));
      break;
    case boost::json::kind::object:
      n.kind = Kind::object;
      n.members.reserve(value.get_object().size());
      for (const auto& kv : value.get_object())
        n.members.push_back(Member{std::string(kv.key().data(), kv.key().size()), {}, from_boost(kv.value())});
      break;
  }
  return n;
}

}  // namespace corvane::json
