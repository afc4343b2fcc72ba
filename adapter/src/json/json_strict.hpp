#pragma once
// Strict reading and exact writing of JSON texts that cross the Adapter's boundaries.
//
// Reading builds a small tree (`Node`) that keeps every object member in input order, repeated keys
// included, and where each value's text ends; records are then decoded from that tree with the
// `read_into` family and `read_struct`, which report failures in one fixed wording ("missing field `x`",
// "invalid type: integer `5`, expected a string", ...). Nothing here resolves ambiguity silently: repeated
// keys, nesting deeper than the limit and anything but white space after the value are errors.
//
// Positions: line is 1-based; column is the number of bytes consumed on that line when the error is
// detected. An unexpected byte counts as consumed, so it gets its own 1-based column; an error at the end
// of the input gets the length of the last line (an empty text fails at line 1 column 0). Errors found while
// decoding a record point just past the offending value, past the key for a repeated key, and past the
// closing bracket for a missing field or a wrong element count.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::json {

inline constexpr std::size_t kMaxDepth = 128;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  Position position;

  // The message followed by " at line {} column {}".
  std::string text() const;
};

using ParseError = Error;

// Positive integers are unsigned, negative ones signed; a number with a fraction or an exponent, and an
// integer outside both 64-bit ranges, is floating.
enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

struct Member;

struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> items;      // array elements
  std::vector<Member> members;  // object members in input order, repeated keys kept
  Position end;                 // just past the value's last byte

  bool is_null() const { return kind == Kind::null; }
  // The first member with this key, or null.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;
  Node value;
};

// One JSON value with optional white space around it. Strings must be valid UTF-8, escapes may not encode
// lone surrogates; repeated keys are kept (records reject them when they decode).
std::expected<Node, Error> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Outside input may not cost much more memory than its own length: each value read becomes a `Node` of some 140
// bytes, so a text dense with tiny values (`[[],[],…]`, three bytes a value) would multiply its size forty-fold.
// Past an allowance that any ordinary request stays within, a text may hold one value (an element, or an object
// member) per `kBytesPerNode` bytes, which bounds its tree to about nine times its length: the values a large
// request sensibly carries (paths, records of a plan) take more text than that.
inline constexpr std::size_t kNoNodeLimit = static_cast<std::size_t>(-1);
inline constexpr std::size_t kMaxDepthKept = static_cast<std::size_t>(-1);
inline constexpr std::size_t kBytesPerNode = 16;
inline constexpr std::size_t kNodeAllowance = 64 * 1024;
constexpr std::size_t node_budget(std::size_t text_size) {
  return text_size / kBytesPerNode + kNodeAllowance;
}

struct ParseLimits {
  std::size_t max_depth = kMaxDepth;
  // Containers nested deeper than this are checked in full but come back empty: 0 keeps the outermost value's
  // own members and elements only (a nested array or object among them is kept without its contents).
  std::size_t keep_depth = kMaxDepthKept;
};

// As `parse`, refusing a text with more values than `node_budget` of its length allows ("too many values for the
// length of the text") before anything of it is built: the text is checked and counted in a first pass that
// keeps nothing. Whether a text parses, and with which error, does not depend on `keep_depth`.
std::expected<Node, Error> parse_bounded(std::string_view text, const ParseLimits& limits = {});

// As `parse`, then a repeated key in any object fails with "duplicate field `{}`"; gives a Boost value.
std::expected<boost::json::value, Error> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

boost::json::value to_boost(const Node& node);  // a repeated key keeps its last value
Node from_boost(const boost::json::value& value);

// Compact writing. Strings: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00xx (lowercase
// hex), everything else raw UTF-8 (invalid sequences become U+FFFD). Numbers in their shortest form; a
// floating value keeps a fraction or exponent ("1.0"); NaN and infinities are written as null.
// Objects keep their insertion order.
void write(const boost::json::value& value, std::string& out);
std::string write(const boost::json::value& value);
void write(const Node& node, std::string& out);
std::string write(const Node& node);
void write_string(std::string_view text, std::string& out);

// Keys in ascending byte order, for objects that a method builds (records keep their own order). Only
// this level is reordered: nested records keep theirs.
boost::json::object sorted(boost::json::object object);
// Compact text with object keys sorted at every level.
std::string serialize_sorted(const boost::json::value& value);

// ---- Decoding records ----------------------------------------------------------------------------------

// How a value is named in "invalid type: {}, expected {}": null, boolean `true`, integer `5`,
// floating point `1.5`, string "a", sequence, map.
std::string describe(const Node& node);

Error invalid_type(const Node& node, std::string_view expected);
Error invalid_length(std::size_t found, std::string_view expected, Position at);
Error missing_field(std::string_view name, Position at);
Error duplicate_field(std::string_view name, Position at);
// "unknown variant `{}`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Error unknown_variant(const Node& node, std::span<const std::string_view> variants);

using ReadResult = std::optional<Error>;  // empty on success

ReadResult read_into(const Node& node, std::string& out);
ReadResult read_into(const Node& node, bool& out);
ReadResult read_into(const Node& node, std::uint64_t& out);
ReadResult read_into(const Node& node, std::int64_t& out);
ReadResult read_into(const Node& node, std::uint16_t& out);
ReadResult read_into(const Node& node, Node& out);  // any value, copied
// The index of the variant that the string names.
std::expected<std::size_t, Error> read_variant(const Node& node, std::span<const std::string_view> variants);

// Null is absent.
template <class T>
ReadResult read_into(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto e = read_into(node, value)) return e;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
ReadResult read_into(const Node& node, std::vector<T>& out) {
  if (node.kind != Kind::array) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    T value{};
    if (auto e = read_into(item, value)) return e;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// One key of a record. A required field's absence is an error; an optional one keeps what the record was
// initialised with (its default, or none).
template <class T>
struct FieldRef {
  std::string_view name;
  T* target;
  bool required;
};

template <class T>
FieldRef<T> req(std::string_view name, T& target) {
  return {name, &target, true};
}
template <class T>
FieldRef<T> opt(std::string_view name, T& target) {
  return {name, &target, false};
}

struct FieldDecl {
  std::string_view name;
  bool required;
};

// Reads a record from an object (keys matched by name, unknown keys ignored, a repeated known key an
// error, missing required keys reported in declared order) or from an array (values by position; fewer
// than the required keys need gives "invalid length {}, expected {array_text}", more than the record has
// "invalid length {}, expected fewer elements in array"). Anything else is "invalid type: {}, expected
// struct {name}". `read_field` gets the field's index and value and reports the first failure.
template <class F>
ReadResult read_struct_fields(const Node& node, std::string_view name, std::string_view array_text,
                              std::span<const FieldDecl> fields, F&& read_field);

namespace detail {
struct FieldVisitor {
  void* context;
  ReadResult (*visit)(void* context, std::size_t index, const Node& value);
};
ReadResult read_struct(const Node& node, std::string_view name, std::string_view array_text,
                       std::span<const FieldDecl> fields, FieldVisitor visitor);
}  // namespace detail

template <class F>
ReadResult read_struct_fields(const Node& node, std::string_view name, std::string_view array_text,
                              std::span<const FieldDecl> fields, F&& read_field) {
  using Fn = std::remove_reference_t<F>;
  detail::FieldVisitor visitor{const_cast<void*>(static_cast<const void*>(&read_field)),
                               [](void* ctx, std::size_t index, const Node& value) -> ReadResult {
                                 return (*static_cast<Fn*>(ctx))(index, value);
                               }};
  return detail::read_struct(node, name, array_text, fields, visitor);
}

// The usual case: every field is read with `read_into` into the referenced member.
template <class... Ts>
ReadResult read_struct(const Node& node, std::string_view name, std::string_view array_text, FieldRef<Ts>... fields) {
  const FieldDecl specs[] = {FieldDecl{fields.name, fields.required}...};
  auto read_field = [&](std::size_t index, const Node& value) -> ReadResult {
    ReadResult result;
    std::size_t k = 0;
    // Lookup by ADL, so that records declared after this header are found.
    (void)((k++ == index ? (result = read_into(value, *fields.target), true) : false) || ...);
    return result;
  };
  return read_struct_fields(node, name, array_text, specs, read_field);
}

// Parses a text and decodes one record from it; every failure carries its position.
template <class T>
std::expected<T, std::string> decode_text(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  T value{};
  if (auto e = read_into(*tree, value)) return std::unexpected(e->text());
  return value;
}

}  // namespace corvane::json
