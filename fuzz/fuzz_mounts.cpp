// The mount table: the input is /proc/mounts' text, read as the drive list reads it. Every line with a field
// becomes one entry whose device and type hold no field separator; an entry written back in the kernel's form
// (the mount point's space, tab, line break and backslash as octal escapes) reads back the same; and the drive
// list built from the entries holds only valid text and sizes that add up.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "base/utf8.hpp"
#include "volumes/drives.hpp"

namespace {

using namespace corvane;

constexpr std::string_view kFieldSpaces(" \t\n\v\f\r");

std::string kernel_escaped(std::string_view field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

bool text_member(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() && utf8::is_valid(std::string_view(v->get_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<MountLine> lines = parse_proc_mounts(text);

  std::size_t line_count = 1;
  for (char c : text) line_count += c == '\n';
  FUZZ_CHECK(lines.size() <= line_count);

  std::string written;
  for (const MountLine& line : lines) {
    FUZZ_CHECK(!line.device.empty());
    FUZZ_CHECK(line.device.find_first_of(kFieldSpaces) == std::string::npos);
    FUZZ_CHECK(line.fs_type.find_first_of(kFieldSpaces) == std::string::npos);
    // Fields fill in order: no type without a mount point.
    if (line.mount_point.empty()) FUZZ_CHECK(line.fs_type.empty());
    written += line.device;
    if (!line.mount_point.empty()) written += " " + kernel_escaped(line.mount_point);
    if (!line.fs_type.empty()) written += " " + line.fs_type + " rw,relatime 0 0";
    written += '\n';
    (void)skip_mount_line(line);
    (void)excluded_fs_type(line.fs_type);
    const std::string label = drive_label(line.device, line.mount_point);
    FUZZ_CHECK(label.size() <= line.device.size() + line.mount_point.size() + 4);
  }
  const std::vector<MountLine> again = parse_proc_mounts(written);
  FUZZ_CHECK(again.size() == lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(again[i].device == lines[i].device);
    FUZZ_CHECK(again[i].mount_point == lines[i].mount_point);
    FUZZ_CHECK(again[i].fs_type == lines[i].fs_type);
  }

  // Sizes from the mount point's length, so that some disks are empty, some huge and some overflow.
  SpaceOf space = [](const std::string& mount_point) -> std::optional<FsSpace> {
    if (mount_point.size() % 7 == 6) return std::nullopt;
    const std::uint64_t n = mount_point.size();
    return FsSpace{n % 3 == 0 ? 0 : 1ull << (n % 64), n * 1000003, n * 999983};
  };
  VolumeIdOf volume_id = [](const std::string& mount_point) { return "local-dev-" + mount_point; };
  std::set<std::string> removable;
  if (!lines.empty()) removable.insert(lines.front().device);
  const boost::json::array drives = build_local_drives(lines, space, removable, volume_id);
  FUZZ_CHECK(drives.size() <= lines.size());
  for (const auto& value : drives) {
    const auto& drive = value.as_object();
    for (const char* key : {"volumeId", "label", "mountPoint", "kind", "status"}) FUZZ_CHECK(text_member(drive, key));
    const std::uint64_t total = drive.at("totalBytes").to_number<std::uint64_t>();
    const std::uint64_t used = drive.at("usedBytes").to_number<std::uint64_t>();
    FUZZ_CHECK(total > 0 && used <= total);
  }
  return 0;
}
