// A portal file's bytes to its target. Kept apart from the rest of the portal code, which needs providers and the
// application state, so that a build of the readers alone (the fuzz targets) links it without them.
#include <cctype>

#include "json/json_strict.hpp"
#include "volumes/portal.hpp"

namespace corvane {

namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<std::string> parse_portal_target(std::string_view bytes) {
  auto node = json::parse(bytes);
  if (!node) return std::nullopt;
  std::uint64_t marker = 0;
  std::string target;
  std::optional<std::string> label;
  if (json::read_struct(*node, "PortalSchema", "struct PortalSchema with 3 elements",
                        json::req("corvaneVolume", marker), json::req("target", target), json::opt("label", label)))
    return std::nullopt;
  if (marker > 0xFFFFFFFFull) return std::nullopt;
  if (is_blank(target)) return std::nullopt;
  return target;
}

}  // namespace corvane
