// The portal-file reader: the input is the file's bytes. A usable portal names a target that is not blank, the
// bytes are a JSON object or array that says so, and the target written back into a portal reads the same.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json_strict.hpp"
#include "volumes/portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto target = parse_portal_target(bytes);
  if (!target) return 0;

  bool blank = true;
  for (char c : *target) blank = blank && std::isspace(static_cast<unsigned char>(c));
  FUZZ_CHECK(!blank);
  auto tree = json::parse(bytes);
  FUZZ_CHECK(tree.has_value());
  FUZZ_CHECK(tree->kind == json::Kind::object || tree->kind == json::Kind::array);

  std::string rewritten = "{\"corvaneVolume\":1,\"target\":";
  json::write_string(*target, rewritten);
  rewritten += "}";
  FUZZ_CHECK(parse_portal_target(rewritten) == target);
  return 0;
}
