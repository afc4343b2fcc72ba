/*
 * Converts Provenance records between two JSON shapes and reads them back from disk.
 * provenance_to_wire builds a camelCase object and passes it through json::sorted.
 * provenance_to_file_json builds a snake_case object in the struct's field order.
 * provenance_from_file_json parses only the snake_case form, and read_provenance chains an
 * optional path, a file read and that parser, turning every failed step into an empty result.
 */
#include "core/provenance.hpp"

#include <boost/json.hpp>

#include "core/env_profile.hpp"
#include "json/json_strict.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace {

// Absent optionals become JSON null rather than a missing key, so both output forms always carry
// all five keys.
boost::json::value opt_text(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

boost::json::value opt_int(const std::optional<std::int64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object provenance_to_wire(const Provenance& p) {
  boost::json::object o;
  o["installedAt"] = p.installed_at;
  o["installedBy"] = opt_text(p.installed_by);
  o["installedVia"] = p.installed_via;
  o["teamId"] = opt_int(p.team_id);
  o["teamLabel"] = opt_text(p.team_label);
  // Sorting gives the wire form a fixed key order whatever the insertion order above.
  return json::sorted(std::move(o));
}

std::string provenance_to_file_json(const Provenance& p) {
  boost::json::object o;
  o["installed_via"] = p.installed_via;
  o["installed_by"] = opt_text(p.installed_by);
  o["team_id"] = opt_int(p.team_id);
  o["team_label"] = opt_text(p.team_label);
  o["installed_at"] = p.installed_at;
  return json::write(o);
}

std::string provenance_to_wire_json(const Provenance& p) {
  return json::write(provenance_to_wire(p));
}

std::optional<Provenance> provenance_from_file_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  // Succeeds for a missing or null optional key and leaves out untouched. Fails for a missing or
  // null required key, and for any non-string value, so "installed_by": 5 rejects the whole file.
  auto text_field = [&](const char* key, bool required, std::optional<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return !required;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
  };
  Provenance p;
  // The lambda writes into optionals, so the two required strings are staged here and moved into p
  // only after every check has passed.
  std::optional<std::string> via, at;
  if (!text_field("installed_via", true, via) || !text_field("installed_at", true, at) ||
      !text_field("installed_by", false, p.installed_by) || !text_field("team_label", false, p.team_label))
    return std::nullopt;
  // Only an int64 is accepted: 42 passes, while 42.0 or 9223372036854775808 rejects the record.
  // Null or a missing key leaves team_id empty.
  if (auto it = o.find("team_id"); it != o.end() && !it->value().is_null()) {
    if (it->value().is_int64())
      p.team_id = it->value().get_int64();
    else
      return std::nullopt;  // a float or a value beyond the signed 64-bit range
  }
  p.installed_via = std::move(*via);
  p.installed_at = std::move(*at);
  return p;
}

// Each failing step collapses to nullopt, so callers cannot tell an absent path from an unreadable
// or malformed file.
std::optional<Provenance> read_provenance(const std::optional<std::filesystem::path>& provenance_path) {
  if (!provenance_path) return std::nullopt;
  auto text = file_io::read_file(*provenance_path);
  if (!text) return std::nullopt;
  return provenance_from_file_json(*text);
}

}  // namespace corvane
