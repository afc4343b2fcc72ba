/*
 * Turns a boost::json value or a Node tree into JSON text, appending to a string the caller owns.
 * write_value walks boost values recursively and, when asked, sorts object keys at every level
 * (serialize_sorted); the Node writer always keeps members in their stored order. Every string and
 * key goes through write_string, which first repairs invalid UTF-8 and then escapes only the
 * quote, the backslash and bytes below 0x20. Doubles go through write_double, which writes
 * non-finite values as null and drops the "+" and leading zeros from exponents. sorted reorders
 * only one object's top-level members.
 */
#include "json/json_strict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.hpp"

// The exact writer: the texts this process sends, byte for byte the same for the same value.

namespace corvane::json {

namespace {

// Uses the shortest text that reads back as the same double, so equal values always give equal
// bytes.
void write_double(double d, std::string& out) {
  // NaN and infinities have no JSON form, so they become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // The buffer is far longer than any shortest-form double, so the error code is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // A whole-valued double such as 3.0 comes out of to_chars as "3" and is written as "3.0".
    if (text.find('.') == std::string_view::npos) out += ".0";  // stays recognisably floating
    return;
  }
  // "1e+16" and "1e-07" become "1e16" and "1e-7".
  out += text.substr(0, e + 1);
  std::size_t i = e + 1;
  // The "+" after 'e' is dropped and a "-" is kept.
  if (text[i] == '+')
    ++i;
  else if (text[i] == '-')
    out.push_back(text[i++]);
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out += text.substr(i);
}

template <class Int>
void write_int(Int v, std::string& out) {
  // Twenty characters hold any 64-bit integer, with its sign, so 24 bytes always suffice.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// With sort_all false, object members keep the order the boost object holds them in.
void write_value(const boost::json::value& v, std::string& out, bool sort_all) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: write_int(v.get_int64(), out); break;
    case boost::json::kind::uint64: write_int(v.get_uint64(), out); break;
    case boost::json::kind::double_: write_double(v.get_double(), out); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(std::string_view(s.data(), s.size()), out);
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(item, out, sort_all);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers to the pairs avoids copying keys and values just to order them.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      if (sort_all)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
          // string_view comparison orders keys byte by byte, so "B" comes before "a" and non-ASCII
          // keys come last.
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(std::string_view(kv->key().data(), kv->key().size()), out);
        out.push_back(':');
        write_value(kv->value(), out, sort_all);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Bytes of 0x20 and above other than quote and backslash pass through unchanged, so multi-byte
// UTF-8 and 0x7f are written raw.
void write_string(std::string_view text, std::string& out) {
  // Names from providers are raw bytes; the text that leaves the process is always valid UTF-8.
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the span of bytes that need no escape; each span is appended in one call. For a"b the
  // span "a" is appended, then \", and the next span starts at "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Keeps object members in the boost object's own order.
void write(const boost::json::value& value, std::string& out) {
  write_value(value, out, false);
}

std::string write(const boost::json::value& value) {
  std::string out;
  write(value, out);
  return out;
}

// Members are written in vector order and never sorted.
void write(const Node& node, std::string& out) {
  switch (node.kind) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += node.boolean ? "true" : "false"; break;
    case Kind::unsigned_int: write_int(node.unsigned_int, out); break;
    case Kind::signed_int: write_int(node.signed_int, out); break;
    case Kind::floating: write_double(node.floating, out); break;
    case Kind::string: write_string(node.string, out); break;
    case Kind::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i) out.push_back(',');
        write(node.items[i], out);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i) out.push_back(',');
        write_string(node.members[i].key, out);
        out.push_back(':');
        write(node.members[i].value, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const Node& node) {
  std::string out;
  write(node, out);
  return out;
}

// Only the top level is reordered; nested objects keep their order. Values are moved out of the
// parameter, which is taken by value.
boost::json::object sorted(boost::json::object object) {
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (auto& kv : object) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  // Built on the parameter's storage, so values move between objects on the same memory resource.
  boost::json::object out(object.storage());
  out.reserve(members.size());
  for (auto* kv : members) out.emplace(kv->key(), std::move(kv->value()));
  return out;
}

// Sorts the keys of every object at every depth.
std::string serialize_sorted(const boost::json::value& value) {
  std::string out;
  write_value(value, out, true);
  return out;
}
}  // namespace corvane::json
