/*
 * Tests the drive listing code. It parses mount-table text into device, mount point and type,
 * drops pseudo, network and run-time mounts, picks a label, and turns the kept lines plus
 * per-mount space answers into JSON drive entries. The pure functions are checked with case
 * tables. build_local_drives is fed a fake space callback that records which mount points it was
 * asked about. collect_local_drives runs on an io_context through co_spawn and run_until_ready,
 * with probes that block on a shared ProbeGate; these show that probes run at the same time and
 * that a hung mount is dropped when its time limit passes. The last test lists the drives of the
 * machine running it and checks only the shape of each entry.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "volumes/drives.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "json/json_strict.hpp"
#include "test_state.hpp"

namespace corvane {
namespace drives_test {

namespace asio = boost::asio;

// The saturation ceiling for byte counts: Sizes expects totals and used bytes that overflow 64
// bits to stop at this value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Only the mount point has its escapes decoded, and only the four sequences the cases show: space,
// tab, newline and backslash. A decoded backslash is final, so \134040 yields a literal backslash
// followed by 040. Fields split on any run of spaces or tabs, leading blanks included, and blank
// lines yield no entry.
TEST(DrivesParse, ProcMountsLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::vector<std::string>> want;  // device, mount point, type
  };
  const std::vector<Case> cases = {
      {"space escape", "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n", {{"/dev/sdb1", "/media/u/My Disk", "vfat"}}},
      {"tab, newline and backslash escapes",
       "/dev/sdc1 /mnt/a\\011b\\012c\\134d ext4 rw 0 0",
       {{"/dev/sdc1", "/mnt/a\tb\nc\\d", "ext4"}}},
      {"a decoded backslash starts no new escape", "d /mnt/x\\134040 ext4", {{"d", "/mnt/x\\040", "ext4"}}},
      {"other escapes kept", "d /mnt/\\101\\04 ext4", {{"d", "/mnt/\\101\\04", "ext4"}}},
      {"escapes only in the mount point", "/dev/a\\040b /m ext4", {{"/dev/a\\040b", "/m", "ext4"}}},
      {"missing fields empty", "none\nonly two\n", {{"none", "", ""}, {"only", "two", ""}}},
      {"blank lines and runs of white space", "\n  /dev/sda1 \t /  ext4 rw 0 0\r\n\n", {{"/dev/sda1", "/", "ext4"}}},
      {"table order kept",
       "/dev/sda2 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sda3 /home ext4 rw 0 0",
       {{"/dev/sda2", "/", "ext4"}, {"proc", "/proc", "proc"}, {"/dev/sda3", "/home", "ext4"}}},
      {"empty text", "", {}},
  };
  // Each parsed MountLine is flattened to its three fields, so a whole table compares in one
  // assertion, with the case name as the failure message.
  for (const auto& c : cases) {
    auto lines = parse_proc_mounts(c.text);
    std::vector<std::vector<std::string>> got;
    for (const auto& l : lines) got.push_back({l.device, l.mount_point, l.fs_type});
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Mount-point rules match byte prefixes, so /system and /processing are skipped along with /sys
// and /proc, and /running along with /run. /run/media/ stays listed. Type names match exactly and
// case-sensitively, so EXT4 and tmpfs2 are kept, and an all-empty line is not skipped. rootfs and
// iso9660 lines are skipped by a rule of skip_mount_line's own, since excluded_fs_type rejects
// neither type. A device starting with sunrpc is skipped even on an ordinary type and mount point.
TEST(DrivesFilter, SkippedLines) {
  struct Case {
    MountLine line;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {{"/dev/sda1", "/", "ext4"}, false},
      {{"/dev/sda3", "/home", "ext4"}, false},
      {{"rootfs", "/", "rootfs"}, true},
      {{"server:/x", "/mnt/nfs", "nfs"}, true},
      {{"server:/x", "/mnt/nfs4", "nfs4"}, true},
      {{"//srv/share", "/mnt/smb", "cifs"}, true},
      {{"/dev/sr0", "/media/cd", "iso9660"}, true},
      {{"tmpfs", "/tmp", "tmpfs"}, true},
      {{"/dev/loop0", "/snap/core/1", "squashfs"}, true},
      {{"/dev/sda9", "/sys/fs/x", "ext4"}, true},
      {{"/dev/sda9", "/system", "ext4"}, true},  // byte prefix, not path prefix
      {{"/dev/sda9", "/processing", "ext4"}, true},
      {{"/dev/sdb1", "/run/user/1000/gvfs", "fuse.gvfsd-fuse"}, true},
      {{"/dev/sdb1", "/run/media/u/STICK", "vfat"}, false},
      {{"/dev/sdb1", "/running", "ext4"}, true},
      {{"sunrpc", "/var/lib/nfs/rpc_pipefs", "rpc_pipefs"}, true},
      {{"sunrpc2", "/mnt/x", "ext4"}, true},
      {{"/dev/sda1", "/mnt/data", "EXT4"}, false},
      {{"/dev/sda1", "/mnt/tmp", "tmpfs2"}, false},
      {{"", "", ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skip_mount_line(c.line), c.skipped)
        << c.line.device << " " << c.line.mount_point << " " << c.line.fs_type;
}

// excluded_fs_type is an exact, case-sensitive lookup in a set of 23 pseudo and virtual types. A
// near match such as Tmpfs, a name with a trailing space, or overlayfs is not excluded.
TEST(DrivesFilter, ExcludedTypes) {
  const std::vector<std::string> excluded = {
      "proc",    "sysfs",       "devtmpfs", "tmpfs",     "cgroup",  "cgroup2",  "pstore",    "bpf",
      "tracefs", "debugfs",     "mqueue",   "hugetlbfs", "overlay", "squashfs", "devpts",    "securityfs",
      "autofs",  "binfmt_misc", "configfs", "fusectl",   "ramfs",   "efivarfs", "rpc_pipefs"};
  // Guards the list itself: a duplicate name would shrink the set below 23 and let a missing type
  // go unnoticed.
  EXPECT_EQ(std::set<std::string>(excluded.begin(), excluded.end()).size(), 23u);
  for (const auto& type : excluded) EXPECT_TRUE(excluded_fs_type(type)) << type;
  for (const char* type : {"ext4", "btrfs", "xfs", "vfat", "exfat", "ntfs3", "fuse.sshfs", "Tmpfs", "tmpfs ",
                           "overlayfs", "", "rootfs", "iso9660"})
    EXPECT_FALSE(excluded_fs_type(type)) << type;
}

// drive_label gives Root for mount point /. When the device begins with the bytes /dev, it gives
// the last mount-point component, ignoring a trailing slash; otherwise it gives the device text
// unchanged. An empty device, or one that is only white space after trimming, also falls back to
// the last component. Mount points with no usable last component, such as relative, empty, /mnt/..
// or //, come back unchanged.
TEST(DrivesLabel, Table) {
  struct Case {
    std::string device, mount_point, want;
  };
  const std::vector<Case> cases = {
      {"/dev/sda2", "/", "Root"},
      {"rootfs", "/", "Root"},
      {"/dev/sda3", "/home", "home"},
      {"/dev/sdb1", "/media/u/My Disk", "My Disk"},
      {"/dev/sdb1", "/run/media/u/STICK", "STICK"},
      {"/dev/sdb1", "/media/u/STICK/", "STICK"},
      {"/devices/x", "/mnt/x", "x"},  // begins with "/dev"
      {"//nas/share", "/mnt/share", "//nas/share"},
      {"zpool/data", "/data", "zpool/data"},
      {"UUID=1234", "/mnt/u", "UUID=1234"},
      {"", "/mnt/empty", "empty"},
      {"\xE3\x80\x80", "/mnt/ideographic", "ideographic"},  // white space only, after trimming
      {"/dev/sdc1", "relative", "relative"},
      {"/dev/sdc1", "", ""},
      {"/dev/sdc1", "/mnt/..", "/mnt/.."},
      {"/dev/sdc1", "//", "//"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drive_label(c.device, c.mount_point), c.want) << c.device << " at " << c.mount_point;
}

// A fake machine: the status answers per mount point, and which mount points were asked about.
struct FakeMounts {
  std::map<std::string, FsSpace> spaces;
  std::vector<std::string> asked;

  // The returned callback captures this, so the FakeMounts must stay alive and in place for as
  // long as the callback is used. It records every query before the lookup, so asked also lists
  // mount points that got no answer.
  SpaceOf space() {
    return [this](const std::string& mount_point) -> std::optional<FsSpace> {
      asked.push_back(mount_point);
      auto it = spaces.find(mount_point);
      if (it == spaces.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Volume ids are built from the mount point, so tests can see both that the callback was used and
// that its result went through the same text repair as the other fields.
VolumeIdOf fake_volume_id() {
  return [](const std::string& mount_point) { return "vol:" + mount_point; };
}

// Collects mountPoint values in array order, so comparisons also check the order in which entries
// are listed.
std::vector<std::string> mount_points(const boost::json::array& drives) {
  std::vector<std::string> out;
  for (const auto& d : drives) out.emplace_back(d.as_object().at("mountPoint").as_string());
  return out;
}

// Returns the first entry with this mount point, so tests with duplicate mount points see only the
// earliest one.
const boost::json::object& drive_at(const boost::json::array& drives, std::string_view mount_point) {
  for (const auto& d : drives)
    if (d.as_object().at("mountPoint").as_string() == mount_point) return d.as_object();
  // On a miss the test is marked failed, but the caller still gets a reference that stays valid.
  ADD_FAILURE() << "no drive at " << mount_point;
  static const boost::json::object empty;
  return empty;
}

// Block size 4096, 1000 blocks, 250 available: 4096 * 1000 = 4096000 bytes in total and 4096 * 750
// = 3072000 used, as the JSON below expects.
constexpr FsSpace kDisk{4096, 1000, 250};

TEST(DrivesBuild, ListsDisksOfATypicalMachine) {
  const std::string table =
      "sysfs /sys sysfs rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/nvme0n1p2 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/nvme0n1p3 /home ext4 rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdb1 /media/u/My\\040Disk exfat rw 0 0\n"
      "/dev/sdc1 /run/media/u/STICK vfat rw 0 0\n"
      "gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw 0 0\n"
      "/dev/sdd1 /system ext4 rw 0 0\n"
      "nas:/export /mnt/nfs nfs4 rw 0 0\n"
      "//nas/share /mnt/smb cifs rw 0 0\n"
      "/dev/sde1 /mnt/empty ext4 rw 0 0\n"
      "/dev/sdf1 /mnt/gone ext4 rw 0 0\n"
      "mqueue /mnt/mq mqueue rw 0 0\n"
      "/dev/sdg1 /mnt/ram ramfs rw 0 0\n"
      "zpool/data /data zfs rw 0 0\n";
  FakeMounts fake;
  // Every mount point in the table except /mnt/empty and /mnt/gone gets a normal answer. Excluded
  // lines therefore drop out only because of the line filter, not for lack of space data.
  for (const char* mp : {"/", "/home", "/media/u/My Disk", "/run/media/u/STICK", "/data", "/mnt/mq", "/mnt/ram",
                         "/var/lib/docker/overlay2/x/merged", "/run", "/system", "/mnt/nfs", "/mnt/smb", "/sys",
                         "/proc", "/dev/shm", "/snap/core/1", "/run/user/1000/gvfs"})
    fake.spaces[mp] = kDisk;
  fake.spaces["/mnt/empty"] = FsSpace{4096, 0, 0};  // 0 blocks; "/mnt/gone" has no answer at all
  // /dev/sdx9 matches no table line and has no effect. Kind is chosen by device, so only the sdb1
  // and sdc1 mounts become removable.
  const std::set<std::string> removable = {"/dev/sdb1", "/dev/sdc1", "/dev/sdx9"};

  // Filtering, space queries, labelling and kind all happen in this one call, in table order.
  auto drives = build_local_drives(parse_proc_mounts(table), fake.space(), removable, fake_volume_id());

  // Entries keep table order, so /data comes last. /mnt/empty, with zero blocks, and /mnt/gone,
  // with no answer, are queried but left out.
  EXPECT_EQ(mount_points(drives),
            (std::vector<std::string>{"/", "/home", "/media/u/My Disk", "/run/media/u/STICK", "/data"}));
  // Network, pseudo and run-time mounts are never asked about; the 0-block and unanswered disks are.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"/", "/home", "/media/u/My Disk", "/run/media/u/STICK", "/mnt/empty",
                                                  "/mnt/gone", "/data"}));

  struct Want {
    const char* mount_point;
    const char* label;
    const char* kind;
  };
  for (const Want& w : std::vector<Want>{{"/", "Root", "local"},
                                         {"/home", "home", "local"},
                                         {"/media/u/My Disk", "My Disk", "removable"},
                                         {"/run/media/u/STICK", "STICK", "removable"},
                                         {"/data", "zpool/data", "local"}}) {
    const auto& d = drive_at(drives, w.mount_point);
    EXPECT_EQ(d.at("label").as_string(), w.label) << w.mount_point;
    EXPECT_EQ(d.at("kind").as_string(), w.kind) << w.mount_point;
  }

  // The whole entry, keys in sorted order when written.
  EXPECT_EQ(json::write(drive_at(drives, "/home")),
            R"({"kind":"local","label":"home","mountPoint":"/home","status":"ready","totalBytes":4096000,)"
            R"("usedBytes":3072000,"volumeId":"vol:/home"})");
}

// FsSpace holds block size, total blocks and available blocks. Total and available bytes each
// saturate at kMax, and used is total minus available, floored at zero. Trace: {512, 100, 40}
// gives 512 * 100 = 51200 total and 51200 - 512 * 40 = 30720 used. {2^32, 2^33, 1} overflows to
// kMax total and leaves kMax - 2^32 used. A zero block size or zero block count drops the drive.
TEST(DrivesBuild, Sizes) {
  struct Case {
    const char* what;
    FsSpace space;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;  // total, used; none = not listed
  };
  const std::vector<Case> cases = {
      {"plain", {512, 100, 40}, std::pair<std::uint64_t, std::uint64_t>{51200, 30720}},
      {"full", {4096, 10, 0}, std::pair<std::uint64_t, std::uint64_t>{40960, 40960}},
      {"more available than total", {4096, 10, 20}, std::pair<std::uint64_t, std::uint64_t>{40960, 0}},
      {"total saturates",
       {1ull << 32, 1ull << 33, 1},
       std::pair<std::uint64_t, std::uint64_t>{kMax, kMax - (1ull << 32)}},
      {"both saturate", {1ull << 40, 1ull << 40, 1ull << 40}, std::pair<std::uint64_t, std::uint64_t>{kMax, 0}},
      {"zero blocks", {4096, 0, 0}, std::nullopt},
      {"zero block size", {0, 100, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMounts fake;
    fake.spaces["/mnt/d"] = c.space;
    // With an empty removable set the drive is local; only its sizes vary from case to case.
    auto drives = build_local_drives({{"/dev/sda1", "/mnt/d", "ext4"}}, fake.space(), {}, fake_volume_id());
    if (!c.want) {
      EXPECT_TRUE(drives.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(drives.size(), 1u) << c.what;
    const auto& d = drives[0].as_object();
    EXPECT_EQ(d.at("totalBytes").as_uint64(), c.want->first) << c.what;
    EXPECT_EQ(d.at("usedBytes").as_uint64(), c.want->second) << c.what;
  }
}

// A byte that is not valid UTF-8 in the mount point or the device is replaced by the same
// three-byte sequence, and the volume id shows that replacement too.
TEST(DrivesBuild, TextIsValidUtf8) {
  FakeMounts fake;
  // The space answer is keyed by the raw bytes. The drive being listed shows that the callback
  // received the mount point before repair.
  fake.spaces["/mnt/caf\xE9"] = kDisk;
  auto drives = build_local_drives({{"label\xFF", "/mnt/caf\xE9", "ext4"}}, fake.space(), {}, fake_volume_id());
  ASSERT_EQ(drives.size(), 1u);
  const auto& d = drives[0].as_object();
  EXPECT_EQ(d.at("mountPoint").as_string(), "/mnt/caf\xEF\xBF\xBD");
  EXPECT_EQ(d.at("label").as_string(), "label\xEF\xBF\xBD");
  EXPECT_EQ(d.at("volumeId").as_string(), "vol:/mnt/caf\xEF\xBF\xBD");
}

// Polls between short run_for slices instead of calling run(), so the test ends once its own
// result is ready even while abandoned probes still hold work.
template <class T>
T run_until_ready(asio::io_context& io, std::future<T>& fut) {
  // An upper bound only: a probe that is still running keeps the context busy, so run() would wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return fut.get();
}

// Shared by the test and the probes it starts, which may outlive the call under test.
struct ProbeGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // The number of probes that have entered; every waiting probe reads it under mutex.
  int started = 0;
  std::vector<std::string> asked;
};

// The sshfs mount passes the filter, so it is probed, and that probe blocks until released. With a
// 200 ms limit, the call must return the other two drives in table order without the hung one.
TEST(DrivesCollect, HungMountIsLeftOutWithoutHoldingTheOthers) {
  auto gate = std::make_shared<ProbeGate>();
  MountProbe probe = [gate](const std::string& mount_point) -> std::optional<MountStatus> {
    std::unique_lock lock(gate->mutex);
    gate->asked.push_back(mount_point);
    if (mount_point == "/mnt/hung") gate->changed.wait(lock, [&] { return gate->released; });
    return MountStatus{kDisk, "id:" + mount_point};
  };
  auto lines = parse_proc_mounts(
      "/dev/sda1 / ext4 rw 0 0\n"
      "server:/x /mnt/hung fuse.sshfs rw 0 0\n"
      "/dev/sdb1 /media/u/STICK vfat rw 0 0\n");

  asio::io_context io;
  // The arguments are the parsed lines, the removable devices, the per-mount probe and the time
  // limit for each probe.
  auto fut = asio::co_spawn(io, collect_local_drives(lines, {"/dev/sdb1"}, probe, std::chrono::milliseconds(200)),
                            asio::use_future);
  auto drives = run_until_ready(io, fut);

  EXPECT_EQ(mount_points(drives), (std::vector<std::string>{"/", "/media/u/STICK"}));
  EXPECT_EQ(drive_at(drives, "/").at("volumeId").as_string(), "id:/");
  EXPECT_EQ(drive_at(drives, "/media/u/STICK").at("kind").as_string(), "removable");

  // Listing again while the hung call is still out asks the others again but doesn't spend another pool thread
  // on the hung mount.
  io.restart();
  // A second listing on the same context, after restart has cleared any stopped state the earlier
  // runs left.
  auto again_fut = asio::co_spawn(
      io, collect_local_drives(lines, {"/dev/sdb1"}, probe, std::chrono::milliseconds(200)), asio::use_future);
  auto again = run_until_ready(io, again_fut);
  EXPECT_EQ(mount_points(again), (std::vector<std::string>{"/", "/media/u/STICK"}));
  {
    std::lock_guard lock(gate->mutex);
    // Across both listings /mnt/hung gets one call, because the second listing does not probe a
    // mount whose earlier call has not returned. / is probed again.
    EXPECT_EQ(std::count(gate->asked.begin(), gate->asked.end(), "/mnt/hung"), 1);
    EXPECT_EQ(std::count(gate->asked.begin(), gate->asked.end(), "/"), 2);
  }

  {
    // Release only after the checks, then drain the context so the late result completes while the
    // gate and the context are still alive.
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  io.restart();
  io.run();  // the late answer arrives and is dropped
}

// Each probe waits until all of them have started, which only happens when they run at the same time.
TEST(DrivesCollect, ProbesRunTogetherAndEachMountPointOnce) {
  auto gate = std::make_shared<ProbeGate>();
  // /a, /b and /c are distinct; the bind line reuses /b and proc is filtered, so exactly three
  // probes are expected.
  constexpr int kMounts = 3;
  MountProbe probe = [gate](const std::string& mount_point) -> std::optional<MountStatus> {
    std::unique_lock lock(gate->mutex);
    gate->asked.push_back(mount_point);
    ++gate->started;
    gate->changed.notify_all();
    // If the probes ran one at a time, the first would wait here 20 seconds and return nothing,
    // which would drop its drive and fail the list check.
    if (!gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->started >= kMounts; }))
      return std::nullopt;
    return MountStatus{kDisk, "id:" + mount_point};
  };
  auto lines = parse_proc_mounts(
      "/dev/sda1 /a ext4 rw 0 0\n"
      "/dev/sda2 /b ext4 rw 0 0\n"
      "/a /b none rw,bind 0 0\n"
      "/dev/sda3 /c ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n");

  asio::io_context io;
  auto fut = asio::co_spawn(io, collect_local_drives(lines, {}, probe, std::chrono::seconds(60)), asio::use_future);
  auto drives = run_until_ready(io, fut);

  // The bind mount gives a second /b entry from the same single probe answer: entries with one
  // mount point are not merged, but the probe is asked only once per mount point.
  EXPECT_EQ(mount_points(drives), (std::vector<std::string>{"/a", "/b", "/b", "/c"}));
  EXPECT_EQ(drive_at(drives, "/b").at("label").as_string(), "b");
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(std::multiset<std::string>(gate->asked.begin(), gate->asked.end()),
            (std::multiset<std::string>{"/a", "/b", "/c"}));
}

// With only filtered lines, no probe runs and the result is an empty array; the probe fails the
// test if it is called.
TEST(DrivesCollect, NothingToAsk) {
  asio::io_context io;
  MountProbe probe = [](const std::string&) -> std::optional<MountStatus> {
    ADD_FAILURE() << "no mount needs a status call";
    return std::nullopt;
  };
  auto fut = asio::co_spawn(
      io, collect_local_drives(parse_proc_mounts("proc /proc proc rw 0 0\n"), {}, probe, std::chrono::seconds(1)),
      asio::use_future);
  EXPECT_TRUE(run_until_ready(io, fut).empty());
}

// Runs against the host's real mount table, so it checks only invariants on each entry. A machine
// with no qualifying drive passes with nothing checked.
TEST(DrivesList, RealMachine) {
  auto state = testing::make_test_state();
  asio::io_context io;
  auto fut = asio::co_spawn(io, list_drives(state), asio::use_future);
  auto value = run_until_ready(io, fut);
  ASSERT_TRUE(value.is_array());
  // Each entry must have exactly these seven keys and nothing more, so remote-only fields such as
  // remoteProtocol are absent.
  const std::set<std::string> keys = {"volumeId", "label", "mountPoint", "kind", "totalBytes", "usedBytes", "status"};
  for (const auto& entry : value.as_array()) {
    ASSERT_TRUE(entry.is_object());
    const auto& d = entry.as_object();
    std::set<std::string> got;
    for (const auto& member : d) got.emplace(member.key());
    EXPECT_EQ(got, keys);
    EXPECT_FALSE(d.contains("remoteProtocol"));
    EXPECT_GT(d.at("totalBytes").as_uint64(), 0u);
    EXPECT_LE(d.at("usedBytes").as_uint64(), d.at("totalBytes").as_uint64());
    EXPECT_EQ(d.at("status").as_string(), "ready");
    std::string kind(d.at("kind").as_string());
    EXPECT_TRUE(kind == "local" || kind == "removable") << kind;
    std::string id(d.at("volumeId").as_string());
    // A volume id either carries the local-dev- prefix or falls back to the mount point itself.
    EXPECT_TRUE(id.starts_with("local-dev-") || id == std::string(d.at("mountPoint").as_string())) << id;
  }
}

}  // namespace drives_test
}  // namespace corvane
