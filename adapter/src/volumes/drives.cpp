/*
 * Builds the drive list as JSON: local disks from the mount table, then registered remote volumes.
 * The mount table and the USB links under /dev/disk/by-id are read together on the blocking pool,
 * parsed into MountLine values and filtered by two type lists. Each distinct mount point that
 * passes is probed in parallel, each probe raced against a time limit, and entries are built only
 * for mounts that answered. A process-wide set of probes still in flight is shared across
 * listings, so a mount that is still hung is not probed again.
 */
#include "volumes/drives.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include "volumes/volume_state.hpp"
#include "async/blocking.hpp"
#include "json/json_strict.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "base/query_match.hpp"
#include "async/runtime.hpp"
#include "base/utf8.hpp"
#include "base/file_io.hpp"
#include "base/fd.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kMountTable = "/proc/mounts";
constexpr const char* kDiskById = "/dev/disk/by-id/";

constexpr std::array<std::string_view, 14> kSkippedTypes = {"rootfs",  "sysfs",  "proc",     "devtmpfs",   "cgroup",
                                                            "cgroup2", "pstore", "squashfs", "rpc_pipefs", "iso9660",
                                                            "tmpfs",   "cifs",   "nfs",      "nfs4"};

// Checked together with kSkippedTypes in worth_probing; a type in either list is never probed or
// listed, so the overlap between the two lists changes nothing.
constexpr std::array<std::string_view, 23> kExcludedTypes = {
    "proc",    "sysfs",       "devtmpfs", "tmpfs",     "cgroup",  "cgroup2",  "pstore",    "bpf",
    "tracefs", "debugfs",     "mqueue",   "hugetlbfs", "overlay", "squashfs", "devpts",    "securityfs",
    "autofs",  "binfmt_misc", "configfs", "fusectl",   "ramfs",   "efivarfs", "rpc_pipefs"};

// The kernel's field separators; it writes these characters inside a field as octal escapes.
bool is_field_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only these four escapes are decoded; any other backslash sequence is copied unchanged. Example:
// "/mnt/my\040disk" becomes "/mnt/my disk", while "\041" stays as its four characters.
std::string decode_mount_escapes(std::string_view field) {
  static constexpr std::array<std::pair<std::string_view, char>, 4> kEscapes = {
      {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}}};
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    bool decoded = false;
    if (field[i] == '\\') {
      for (const auto& [escape, c] : kEscapes) {
        if (field.substr(i).starts_with(escape)) {
          out.push_back(c);
          i += escape.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(field[i++]);
  }
  return out;
}

// Caps at the maximum instead of wrapping. A wrapped product could come out small or 0, and 0
// would drop the disk at the total == 0 check.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The last component of a path, or "" when it has none ("/", "..", "").
std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // `<=` lets the text after the last slash count as a part. Example: "/media/usb/" yields parts
  // "", "media", "usb", "", and the result is "usb". Only the chosen last part is tested against
  // "..", so "/a/.." gives "".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last == ".." ? std::string_view{} : last;
}

std::string read_mount_table() {
  // Half a table would list half the disks as if that were all: a failed read gives none.
  auto text = file_io::read_file(kMountTable);
  return text ? std::move(*text) : std::string();
}

// Canonical device paths that a "usb-..." link in /dev/disk/by-id points at.
std::set<std::string> removable_devices() {
  std::set<std::string> devices;
  UniqueDir dir(::opendir(kDiskById));
  if (!dir) return devices;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with("usb-")) continue;
    std::string link = std::string(kDiskById) + entry->d_name;
    if (char* resolved = ::realpath(link.c_str(), nullptr)) {
      devices.emplace(resolved);
      std::free(resolved);
    }
  }
  return devices;
}

struct SystemMounts {
  std::vector<MountLine> lines;
  std::set<std::string> removable;
};

// Blocking file-system reads; list_drives runs this on the blocking pool.
SystemMounts read_system_mounts() {
  return SystemMounts{parse_proc_mounts(read_mount_table()), removable_devices()};
}

// Used both to pick probe targets and in build_local_drives, so a line is listed only if it could
// have been probed.
bool worth_probing(const MountLine& line) {
  return !skip_mount_line(line) && !excluded_fs_type(line.fs_type);
}

// Mount points whose status call is still out on the pool. A hung network mount holds one pool thread; asking it
// again on every drive listing would take one more each time, until the pool had none left for anything else.
struct ProbesInFlight {
  std::mutex mutex;
  std::set<std::string> mount_points;
};

ProbesInFlight& probes_in_flight() {
  static ProbesInFlight* in_flight = new ProbesInFlight;  // never destroyed: pool jobs may outlive main
  return *in_flight;
}

// Left out on time-out; the probe keeps running on the pool with its own copies and its answer is dropped.
asio::awaitable<std::optional<MountStatus>> probe_with_limit(MountProbe probe, std::string mount_point,
                                                             std::chrono::milliseconds limit) {
  {
    auto& in_flight = probes_in_flight();
    std::lock_guard lock(in_flight.mutex);
    if (!in_flight.mount_points.insert(mount_point).second) co_return std::nullopt;  // still hung from before
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The job owns its own copies of probe and mount_point, so it stays valid after a time-out has
  // ended this coroutine.
  auto work = [probe = std::move(probe), mount_point = std::move(mount_point)]() -> std::optional<MountStatus> {
    std::optional<MountStatus> answer;
    // An answer that fails must not leave the race to the timer.
    try {
      answer = probe(mount_point);
    } catch (const std::exception&) {
    }
    // Runs whether the probe answered, returned nothing, threw, or finished after losing the race.
    // Once it has finished, a later listing may probe this mount point again.
    auto& in_flight = probes_in_flight();
    std::lock_guard lock(in_flight.mutex);
    in_flight.mount_points.erase(mount_point);
    return answer;
  };
  // The awaitable `||` yields a variant whose index says which side finished first; the other side
  // is cancelled.
  auto outcome = co_await (run_blocking(blocking_pool(), std::move(work)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// One entry per registered remote volume, in registry order, copied under the read lock only. Never a secret: the
// password, the key and its pass phrase stay out; the key's path and the region are shown when set.
boost::json::array remote_drives(VolumeState& state) {
  // Copies the shared pointers so that the lock is held only while copying. "mountPoint" reuses
  // the id, and both sizes are reported as 0.
  std::vector<std::shared_ptr<const RemoteMount>> mounts = *state.remotes.read();
  boost::json::array drives;
  drives.reserve(mounts.size());
  for (const auto& m : mounts) {
    boost::json::object drive;
    drive.emplace("volumeId", m->id);
    drive.emplace("label", m->label);
    drive.emplace("mountPoint", m->id);
    drive.emplace("kind", "remote");
    drive.emplace("totalBytes", 0);
    drive.emplace("usedBytes", 0);
    drive.emplace("remoteProtocol", rpc::remote_protocol_name(m->protocol));
    drive.emplace("status", m->unreachable ? "unreachable" : "ready");
    if (m->region) drive.emplace("region", *m->region);
    if (m->private_key_path) drive.emplace("privateKeyPath", *m->private_key_path);
    drives.push_back(std::move(drive));
  }
  return drives;
}

}  // namespace

// Keeps the first three whitespace-separated fields of each line and drops blank lines. Only the
// mount point is unescaped. Example: "/dev/sda1 /mnt/a\040b ext4 rw 0 0" gives {"/dev/sda1",
// "/mnt/a b", "ext4"}.
std::vector<MountLine> parse_proc_mounts(std::string_view text) {
  std::vector<MountLine> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without a newline is consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    std::array<std::string_view, 3> fields;
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < fields.size()) {
      while (i < line.size() && is_field_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t start = i;
      while (i < line.size() && !is_field_space(line[i])) ++i;
      fields[count++] = line.substr(start, i - start);
    }
    if (count == 0) continue;
    lines.push_back(MountLine{std::string(fields[0]), decode_mount_escapes(fields[1]), std::string(fields[2])});
  }
  return lines;
}

// The path checks compare text prefixes, not components, so any mount point beginning with "/sys"
// or "/proc" is skipped. Mount points under /run are skipped, except those under /run/media.
bool skip_mount_line(const MountLine& line) {
  for (std::string_view type : kSkippedTypes)
    if (line.fs_type == type) return true;
  const std::string& mount = line.mount_point;
  if (mount.starts_with("/sys") || mount.starts_with("/proc")) return true;
  if (mount.starts_with("/run") && !mount.starts_with("/run/media")) return true;
  return line.device.starts_with("sunrpc");
}

bool excluded_fs_type(std::string_view fs_type) {
  for (std::string_view type : kExcludedTypes)
    if (fs_type == type) return true;
  return false;
}

// Example: device "/dev/sdb1" at "/media/usb" gives "usb". A non-blank device outside /dev, such
// as "server:/share", is used as the label. A mount point with no usable last component, such as
// "/a/..", is used whole.
std::string drive_label(std::string_view device, std::string_view mount_point) {
  if (mount_point == "/") return "Root";
  if (!trim_white_space(device).empty() && !device.starts_with("/dev")) return std::string(device);
  std::string_view last = last_component(mount_point);
  return std::string(last.empty() ? mount_point : last);
}

boost::json::array build_local_drives(const std::vector<MountLine>& lines, const SpaceOf& space,
                                      const std::set<std::string>& removable, const VolumeIdOf& volume_id) {
  boost::json::array drives;
  for (const MountLine& line : lines) {
    if (!worth_probing(line)) continue;
    std::optional<FsSpace> fs = space(line.mount_point);
    if (!fs) continue;
    std::uint64_t total = saturating_mul(fs->block_size, fs->blocks);
    if (total == 0) continue;
    std::uint64_t available = saturating_mul(fs->block_size, fs->blocks_available);

    boost::json::object drive;
    drive["volumeId"] = utf8::lossy(volume_id(line.mount_point));
    drive["label"] = utf8::lossy(drive_label(line.device, line.mount_point));
    drive["mountPoint"] = utf8::lossy(line.mount_point);
    // Exact text match against the realpath results from /dev/disk/by-id.
    drive["kind"] = removable.contains(line.device) ? "removable" : "local";
    drive["totalBytes"] = total;
    // Available space above total is reported as 0 used, never as a wrapped value.
    drive["usedBytes"] = total > available ? total - available : std::uint64_t{0};
    drive["status"] = "ready";
    // Keys are sorted, so the output does not depend on insertion order.
    drives.push_back(json::sorted(std::move(drive)));
  }
  return drives;
}

std::optional<MountStatus> probe_mount(const std::string& mount_point) {
  struct statvfs vfs {};
  int rc = 0;
  do {
    rc = ::statvfs(mount_point.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;

  MountStatus status;
  // f_blocks and f_bavail count fragments; f_bsize is only the preferred I/O size and differs on FUSE mounts.
  status.space = FsSpace{vfs.f_frsize, vfs.f_blocks, vfs.f_bavail};
  struct stat st {};
  // Mount points on the same device share the id "local-dev-<st_dev>". If stat fails, the mount
  // point text itself is used as the id.
  status.volume_id = ::stat(mount_point.c_str(), &st) == 0 ? "local-dev-" + std::to_string(st.st_dev) : mount_point;
  return status;
}

asio::awaitable<boost::json::array> collect_local_drives(std::vector<MountLine> lines, std::set<std::string> removable,
                                                         MountProbe probe, std::chrono::milliseconds limit) {
  // A mount point listed twice (bind mounts, stacked mounts) is asked about once.
  std::vector<std::string> targets;
  {
    std::set<std::string> seen;
    for (const MountLine& line : lines)
      if (worth_probing(line) && seen.insert(line.mount_point).second) targets.push_back(line.mount_point);
  }

  std::map<std::string, MountStatus> answers;
  if (!targets.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using ProbeOp = decltype(asio::co_spawn(executor, probe_with_limit(probe, std::string(), limit), asio::deferred));
    std::vector<ProbeOp> ops;
    ops.reserve(targets.size());
    for (const std::string& target : targets)
      ops.push_back(asio::co_spawn(executor, probe_with_limit(probe, target, limit), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    asio::experimental::wait_for_all all;
    // With wait_for_all, errors and results are indexed like ops, and therefore like targets;
    // `order` gives only the completion order and is not needed.
    auto [order, errors, results] = co_await group.async_wait(all, asio::use_awaitable);
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!errors[i] && results[i]) answers.emplace(targets[i], std::move(*results[i]));
  }

  SpaceOf space = [&answers](const std::string& mount_point) -> std::optional<FsSpace> {
    auto it = answers.find(mount_point);
    if (it == answers.end()) return std::nullopt;
    return it->second.space;
  };
  // at() cannot miss: build_local_drives asks for an id only after `space` has found the same
  // mount point in answers.
  VolumeIdOf volume_id = [&answers](const std::string& mount_point) { return answers.at(mount_point).volume_id; };
  co_return build_local_drives(lines, space, removable, volume_id);
}

asio::awaitable<boost::json::value> list_drives(std::shared_ptr<VolumeState> state) {
  auto read = [] { return read_system_mounts(); };
  // The mount table and the USB links are read off the coroutine's thread, because both reads
  // block.
  SystemMounts mounts = co_await run_blocking(blocking_pool(), std::move(read));
  MountProbe probe = &probe_mount;
  boost::json::array drives = co_await collect_local_drives(std::move(mounts.lines), std::move(mounts.removable),
                                                            std::move(probe), kMountStatusLimit);
  // Remote entries are appended after all local ones.
  for (auto& remote : remote_drives(*state)) drives.push_back(std::move(remote));
  co_return drives;
}

}  // namespace corvane
