#pragma once
// The drive list: the machine's mounted disks (and, after them, the registered remote volumes) as `DriveInfo`
// objects. The steps that decide what is listed and how are plain functions over the mount table's text and
// injected probes, so they can be checked without the real mounts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct VolumeState;

// One line of /proc/mounts; a missing field is empty. The mount point has its octal escapes decoded.
struct MountLine {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};

// What statvfs reports, in units of `block_size`.
struct FsSpace {
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_available = 0;  // to unprivileged users
};

// What the listing needs to know of one mount point.
struct MountStatus {
  FsSpace space;
  std::string volume_id;
};

// A network mount that stopped answering must not hold the list up for longer than this.
inline constexpr std::chrono::milliseconds kMountStatusLimit{2000};

std::vector<MountLine> parse_proc_mounts(std::string_view text);
// Pseudo, network and run-time file systems that are never worth a status call.
bool skip_mount_line(const MountLine& line);
// File-system types that are never shown as a disk.
bool excluded_fs_type(std::string_view fs_type);
// As bytes; the caller makes it text.
std::string drive_label(std::string_view device, std::string_view mount_point);

using SpaceOf = std::function<std::optional<FsSpace>(const std::string& mount_point)>;
using VolumeIdOf = std::function<std::string(const std::string& mount_point)>;

// The local `DriveInfo` objects (keys sorted) for the lines that pass both filters, in table order. `space` is
// asked only about those lines; a disk it has no answer for, or whose size is 0, is left out. `volume_id` is
// asked only about listed disks. `removable` holds the canonical device paths of USB disks.
boost::json::array build_local_drives(const std::vector<MountLine>& lines, const SpaceOf& space,
                                      const std::set<std::string>& removable, const VolumeIdOf& volume_id);

// statvfs (retried when a signal interrupts it) and the local volume id of one mount point. Blocks; and may block
// for as long as a network server doesn't answer.
std::optional<MountStatus> probe_mount(const std::string& mount_point);

using MountProbe = std::function<std::optional<MountStatus>(const std::string& mount_point)>;

// Asks `probe` about every distinct mount point worth asking about, all at once on the blocking pool, each answer
// raced against `limit`: a mount whose answer is late is left out, and its probe (which owns a copy of `probe`)
// finishes on the pool in its own time. Then builds the local entries from the answers.
boost::asio::awaitable<boost::json::array> collect_local_drives(std::vector<MountLine> lines,
                                                                std::set<std::string> removable, MountProbe probe,
                                                                std::chrono::milliseconds limit);

// The JSON array of all drives: local disks in mount-table order, then the remote volumes in registry order.
// Never fails for want of a readable mount table or disk; a poisoned registry lock ends it with a Panic.
boost::asio::awaitable<boost::json::value> list_drives(std::shared_ptr<VolumeState> state);

}  // namespace corvane
