// provenance.json: the input is the file's bytes, read as the Adapter reads it at start-up. A record it accepts
// reads back the same from the text the installer writes for it, and its wire form is a strict JSON object with
// exactly the five keys.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "core/provenance.hpp"
#include "json/json_strict.hpp"

namespace {

using namespace corvane;

bool same(const Provenance& a, const Provenance& b) {
  return a.installed_via == b.installed_via && a.installed_by == b.installed_by && a.team_id == b.team_id &&
         a.team_label == b.team_label && a.installed_at == b.installed_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = provenance_from_file_json(bytes);
  if (!record) return 0;
  FUZZ_CHECK(json::parse_strict(bytes).has_value());

  auto again = provenance_from_file_json(provenance_to_file_json(*record));
  FUZZ_CHECK(again.has_value() && same(*again, *record));

  auto wire = json::parse_strict(provenance_to_wire_json(*record));
  FUZZ_CHECK(wire.has_value() && wire->is_object());
  const auto& o = wire->as_object();
  FUZZ_CHECK(o.size() == 5);
  for (const char* key : {"installedAt", "installedBy", "installedVia", "teamId", "teamLabel"})
    FUZZ_CHECK(o.contains(key));
  FUZZ_CHECK(o.at("installedVia").as_string() == record->installed_via);
  return 0;
}
