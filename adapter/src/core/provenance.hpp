#pragma once
// How the Adapter was installed, kept in provenance.json (snake_case keys) and shown on the wire
// (camelCase keys).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace corvane {

struct Provenance {
  std::string installed_via;
  std::optional<std::string> installed_by;
  std::optional<std::int64_t> team_id;
  std::optional<std::string> team_label;
  std::string installed_at;  // whole Unix seconds, decimal
};

// The compact file form, keys in declared order, absent values as null.
std::string provenance_to_file_json(const Provenance& p);
// The wire form: all five keys, sorted, absent values as null.
boost::json::object provenance_to_wire(const Provenance& p);
std::string provenance_to_wire_json(const Provenance& p);
// Strict reading of the file form: a missing required key, a wrong type, a repeated key or trailing
// content gives none. Unknown keys are ignored.
std::optional<Provenance> provenance_from_file_json(std::string_view text);
// Reads provenance.json under the data directory; none when absent, unreadable or malformed. Blocking.
std::optional<Provenance> read_provenance(const std::optional<std::filesystem::path>& provenance_path);

}  // namespace corvane
