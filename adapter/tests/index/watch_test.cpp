/*
 * Tests the watch layer: the event filter that decides which inotify masks count as changes, the
 * tree equality that tells whether a rescan changed anything, the debounce that keeps postponing
 * its deadline while signals arrive, and FsWatcher on real directories. The Changes helper turns
 * callbacks into a count that a test waits on with a time limit. Each take answers only for the
 * file operations done since the previous take.
 */
#include "index/watch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "kit/files.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Counts change callbacks from the watcher's thread.
class Changes {
 public:
  // The lambda captures this, so the Changes object must outlive every watcher that calls it; each
  // test declares Changes before its watcher, so the watcher is destroyed first.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits (bounded) for at least one change since the last take, and resets the count.
  bool take(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate form ignores spurious wakeups and returns true at once when a change arrived
    // before the call.
    bool seen = cv_.wait_for(lock, limit, [this] { return count_ > 0; });
    // Several events from one file operation (create, then modify) fold into one take, so the next
    // take waits for a new operation.
    count_ = 0;
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(WatchFilter, ChangesAndNonChanges) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {IN_CREATE, true},           {IN_DELETE, true},
      {IN_DELETE_SELF, true},      {IN_MODIFY, true},
      {IN_ATTRIB, true},           {IN_MOVED_FROM, true},
      {IN_MOVED_TO, true},         {IN_MOVE_SELF, true},
      {IN_Q_OVERFLOW, true},       {IN_CREATE | IN_ISDIR, true},
      {IN_ACCESS, false},          {IN_OPEN, false},
      {IN_CLOSE_WRITE, false},     {IN_CLOSE_NOWRITE, false},
      {IN_OPEN | IN_ISDIR, false}, {IN_IGNORED, false},
  };
  // The mask is printed in hex so a failing case can be matched to its inotify flags.
  for (const auto& [mask, change] : cases) EXPECT_EQ(watch_event_filter(mask), change) << std::hex << mask;
}

TEST(WatchEquality, EveryMemberCounts) {
  FileNode base;
  base.path = "/r";
  base.name = "r";
  base.kind = FileKind::directory;
  base.size = 3;
  base.modified = "1";
  FileNode child;
  child.path = "/r/a";
  child.name = "a";
  child.size = 3;
  base.children = std::vector<FileNode>{child};

  EXPECT_TRUE(file_node_equal(base, base));
  std::vector<std::function<void(FileNode&)>> changes = {
      [](FileNode& n) { n.path = "/s"; },
      [](FileNode& n) { n.name = "s"; },
      [](FileNode& n) { n.kind = FileKind::file; },
      [](FileNode& n) { n.size = 4; },
      [](FileNode& n) { n.modified.reset(); },
      [](FileNode& n) { n.volume_id = "v"; },
      [](FileNode& n) { n.children.reset(); },
      [](FileNode& n) { n.children->clear(); },
      [](FileNode& n) { n.children->push_back(n.children->front()); },
      [](FileNode& n) { (*n.children)[0].modified = "2"; },
      [](FileNode& n) { (*n.children)[0].children.emplace(); },
  };
  // Each change goes to a fresh copy and is checked in both argument orders, so an equality that
  // looks at only one side's children, or stops at the shorter list, fails here.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    FileNode other = base;
    changes[i](other);
    EXPECT_FALSE(file_node_equal(base, other)) << "change " << i;
    EXPECT_FALSE(file_node_equal(other, base)) << "change " << i;
  }
  // Order matters.
  FileNode two = base;
  FileNode b = child;
  b.name = "b";
  two.children->push_back(b);
  FileNode swapped = two;
  // Both children are kept and only their places are exchanged, so the two trees differ in order
  // alone.
  std::swap((*swapped.children)[0], (*swapped.children)[1]);
  EXPECT_FALSE(file_node_equal(two, swapped));
}

TEST(WatchDebounce, EachSignalMovesTheDeadline) {
  using Clock = Debounce::Clock;
  // An hour past the clock's epoch keeps every offset below a plain positive time point.
  const auto t0 = Clock::time_point{} + 1h;
  Debounce d(500ms);
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.fire(t0));
  d.signal(t0);
  EXPECT_EQ(d.deadline(), t0 + 500ms);
  // Changes every 300 ms keep postponing it.
  d.signal(t0 + 300ms);
  // The signal at +300 ms moved the deadline to +800 ms, so +600 ms is still early.
  EXPECT_FALSE(d.fire(t0 + 600ms));
  d.signal(t0 + 600ms);
  EXPECT_EQ(d.deadline(), t0 + 1100ms);
  EXPECT_FALSE(d.fire(t0 + 1099ms));
  EXPECT_TRUE(d.pending());
  // Firing is true from the deadline itself, then clears the pending state, so the fire at +2000
  // ms without a new signal is false.
  EXPECT_TRUE(d.fire(t0 + 1100ms));
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.fire(t0 + 2000ms));
}

TEST(WatchInotify, ChangesBelowTheRootAndInNewDirectories) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  Changes changes;
  auto watcher = FsWatcher::start((tmp / "a").string(), changes.callback());
  ASSERT_TRUE(watcher) << watcher.error().message;

  write_file(tmp / "a" / "b" / "deep.txt", "x");
  EXPECT_TRUE(changes.take());

  // A directory made after the watch started is watched too, and so is one moved in with contents.
  fs::create_directory(tmp / "a" / "new");
  EXPECT_TRUE(changes.take());
  write_file(tmp / "a" / "new" / "f", "x");
  EXPECT_TRUE(changes.take());

  fs::create_directories(tmp / "outside" / "inner");
  // A short take clears any count left over, so the next take answers for the rename alone.
  changes.take(10ms);
  fs::rename(tmp / "outside", tmp / "a" / "moved");
  EXPECT_TRUE(changes.take());
  write_file(tmp / "a" / "moved" / "inner" / "g", "x");
  EXPECT_TRUE(changes.take());

  fs::remove(tmp / "a" / "b" / "deep.txt");
  EXPECT_TRUE(changes.take());
}

TEST(WatchInotify, NestedRootsShareDirectoriesAndStopOnTheirOwn) {
  TempDir tmp;
  fs::create_directories(tmp / "outer" / "inner");
  Changes outer_changes, inner_changes;
  auto outer = FsWatcher::start((tmp / "outer").string(), outer_changes.callback());
  auto inner = FsWatcher::start((tmp / "outer" / "inner").string(), inner_changes.callback());
  ASSERT_TRUE(outer && inner);

  write_file(tmp / "outer" / "inner" / "f", "x");
  EXPECT_TRUE(outer_changes.take());
  EXPECT_TRUE(inner_changes.take());

  // The inner root goes; the directory it shared stays watched for the outer one.
  inner->reset();
  write_file(tmp / "outer" / "inner" / "g", "x");
  EXPECT_TRUE(outer_changes.take());
}

TEST(WatchInotify, MissingPathFails) {
  TempDir tmp;
  Changes changes;
  auto watcher = FsWatcher::start((tmp / "missing").string(), changes.callback());
  // A missing root fails at start with a NotFound error rather than giving a watcher that never
  // calls back.
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().kind, ErrorKind::NotFound);
}

}  // namespace watch_test
}  // namespace corvane
