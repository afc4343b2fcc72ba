/*
 * Turns the nodes of a strictly parsed JSON tree into C++ values, and builds the error messages
 * those reads report, each tied to a position in the text. The `read_into` overloads each accept
 * one node kind and leave `out` untouched on error. `read_variant` maps a string to its index in a
 * list of names. `detail::read_struct` matches an object's members or an array's items against
 * field declarations and hands each value to a visitor by field index. Every read gives an empty
 * result on success, or the first error it met.
 */
#include "json/json_strict.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>
#include <span>

// Decoding a strictly parsed tree into records, with errors worded as the callers expect them.

namespace corvane::json {

namespace {

// NaN and the infinities get fixed spellings; finite values are written the way the JSON writer
// writes them.
std::string unexpected_float(double d) {
  std::string out;
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  write(boost::json::value(d), out);
  return out;
}

// No variants gives "there are no variants"; one gives `a`; two give `a` or `b`; three or more
// give "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> variants) {
  auto quoted = [](std::string_view v) { return "`" + std::string(v) + "`"; };
  switch (variants.size()) {
    case 0: return "there are no variants";
    case 1: return quoted(variants[0]);
    case 2: return quoted(variants[0]) + " or " + quoted(variants[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) out += ", ";
        out += quoted(variants[i]);
      }
      return out;
    }
  }
}

}  // namespace

// The final fallback is reached only when `kind` holds a value outside the listed enumerators.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return "integer `" + std::to_string(node.unsigned_int) + "`";
    case Kind::signed_int: return "integer `" + std::to_string(node.signed_int) + "`";
    case Kind::floating: return "floating point `" + unexpected_float(node.floating) + "`";
    case Kind::string: {
      std::string out = "string ";
      write_string(node.string, out);
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// The error points at the end of the offending node: for example, `5` where a string is wanted
// gives "invalid type: integer `5`, expected a string".
Error invalid_type(const Node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected), node.end};
}

Error invalid_length(std::size_t found, std::string_view expected, Position at) {
  return {"invalid length " + std::to_string(found) + ", expected " + std::string(expected), at};
}

Error missing_field(std::string_view name, Position at) {
  return {"missing field `" + std::string(name) + "`", at};
}

Error duplicate_field(std::string_view name, Position at) {
  return {"duplicate field `" + std::string(name) + "`", at};
}

Error unknown_variant(const Node& node, std::span<const std::string_view> variants) {
  return {"unknown variant `" + node.string + "`, expected " + variant_list(variants), node.end};
}

ReadResult read_into(const Node& node, std::string& out) {
  if (node.kind != Kind::string) return invalid_type(node, "a string");
  out = node.string;
  return std::nullopt;
}

ReadResult read_into(const Node& node, bool& out) {
  if (node.kind != Kind::boolean) return invalid_type(node, "a boolean");
  out = node.boolean;
  return std::nullopt;
}

ReadResult read_into(const Node& node, std::uint64_t& out) {
  if (node.kind != Kind::unsigned_int) return invalid_type(node, "u64");
  out = node.unsigned_int;
  return std::nullopt;
}

// An unsigned node is also accepted if it fits: 9223372036854775807 is read, while
// 9223372036854775808 fails as an invalid type.
ReadResult read_into(const Node& node, std::int64_t& out) {
  if (node.kind == Kind::signed_int) {
    out = node.signed_int;
    return std::nullopt;
  }
  if (node.kind == Kind::unsigned_int &&
      node.unsigned_int <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(node.unsigned_int);
    return std::nullopt;
  }
  return invalid_type(node, "i64");
}

// A number above 65535 is reported as an invalid type, not as a separate out-of-range error.
ReadResult read_into(const Node& node, std::uint16_t& out) {
  if (node.kind != Kind::unsigned_int || node.unsigned_int > std::numeric_limits<std::uint16_t>::max())
    return invalid_type(node, "u16");
  out = static_cast<std::uint16_t>(node.unsigned_int);
  return std::nullopt;
}

ReadResult read_into(const Node& node, Node& out) {
  out = node;
  return std::nullopt;
}

// Matching is exact and case-sensitive, and the first equal name wins, so a name repeated later in
// the list is never chosen.
std::expected<std::size_t, Error> read_variant(const Node& node, std::span<const std::string_view> variants) {
  if (node.kind != Kind::string) return std::unexpected(invalid_type(node, "variant identifier"));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == node.string) return i;
  return std::unexpected(unknown_variant(node, variants));
}

namespace detail {

// For objects, members with undeclared keys are skipped, and a declared key seen twice fails at
// the second key's end. The visitor runs in member order, and its first error stops the read. Once
// all members are read, the first required field never seen fails at the object's end.
ReadResult read_struct(const Node& node, std::string_view name, std::string_view array_text,
                       std::span<const FieldDecl> fields, FieldVisitor visitor) {
  if (node.kind == Kind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : node.members) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDecl& f) { return f.name == m.key; });
      if (it == fields.end()) continue;
      auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) return duplicate_field(m.key, m.key_end);
      seen[index] = true;
      if (auto e = visitor.visit(visitor.context, index, m.value)) return e;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return missing_field(fields[i].name, node.end);
    return std::nullopt;
  }
  // For arrays, items fill fields by position. With four fields and two items, fields 0 and 1 are
  // visited; if field 2 or 3 is required, the read fails with `array_text`. With five items, all
  // four fields are visited before the read fails, so the visitor may already have stored values.
  if (node.kind == Kind::array) {
    const std::size_t found = node.items.size();
    const std::size_t read = std::min(found, fields.size());
    for (std::size_t i = 0; i < read; ++i)
      if (auto e = visitor.visit(visitor.context, i, node.items[i])) return e;
    for (std::size_t i = found; i < fields.size(); ++i)
      if (fields[i].required) return invalid_length(found, array_text, node.end);
    if (found > fields.size()) return invalid_length(found, "fewer elements in array", node.end);
    return std::nullopt;
  }
  return invalid_type(node, "struct " + std::string(name));
}

}  // namespace detail

}  // namespace corvane::json
