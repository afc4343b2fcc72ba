/*
 * parse_strict reads the text twice. boost::json::parse builds the value and reports syntax and
 * depth errors; a basic_parser with DuplicateKeyHandler then reads the same text again only to
 * catch repeated keys, which the first pass resolves without telling. The handler keeps one key
 * set per open object, so only repeats within a single object count. serialize_sorted writes
 * compact text with object keys sorted at every depth, using boost's serializer for keys and
 * scalar values.
 */
#include "json_strict.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace corvane::json {

namespace {

// Only looks for repeated keys; the value itself is built by boost::json::parse afterwards, which keeps
// the last of two equal keys and so can't tell.
struct DuplicateKeyHandler {
  // Setting the limits to the largest size_t means this pass adds no size limits of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One set per open object, pushed and popped with it; {"a":{"a":1}} passes, but {"a":1,"a":2}
  // fails.
  std::vector<std::set<std::string>> objects;
  // Collects a key that arrives in pieces; it is cleared once the whole key has been checked.
  std::string key;
  // The first repeated key found; it stays empty while none has been found.
  std::string duplicate;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  // Returning false with an error set stops the parse at the repeated key.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s.data(), s.size());
    if (!objects.back().insert(key).second) {
      duplicate = key;
      ec = boost::json::error::syntax;
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

void write_sorted(const boost::json::value& v, std::string& out) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : obj) members.push_back(&kv);
    // Keys are compared as boost::json string views, that is, byte by byte.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    bool first = true;
    for (auto* kv : members) {
      if (!first) out.push_back(',');
      first = false;
      // Wrapping the key in a value makes boost quote and escape it like any string.
      out += boost::json::serialize(boost::json::value(kv->key()));
      out.push_back(':');
      write_sorted(kv->value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_sorted(item, out);
    }
    out.push_back(']');
  } else {
    // Scalars, such as numbers and strings, are written by boost's own serializer.
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::expected<boost::json::value, ParseError> parse_strict(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opts);
  // Errors from the first pass, including nesting deeper than max_depth, return boost's message
  // text.
  if (ec) return std::unexpected(ParseError{ec.message()});
  // Uses the same options as the first pass.
  boost::json::basic_parser<DuplicateKeyHandler> p(opts);
  // more is false, so the whole text is treated as the complete document.
  p.write_some(false, text.data(), text.size(), ec);
  // Checked before ec, because stopping at a repeated key also sets ec to a syntax error; this
  // check gives the more precise message.
  if (!p.handler().duplicate.empty())
    return std::unexpected(ParseError{"duplicate field `" + p.handler().duplicate + "`"});
  if (ec) return std::unexpected(ParseError{ec.message()});
  return v;
}

std::string serialize_sorted(const boost::json::value& v) {
  std::string out;
  write_sorted(v, out);
  return out;
}

}  // namespace corvane::json
