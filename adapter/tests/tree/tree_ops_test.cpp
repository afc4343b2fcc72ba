/*
 * Tests the tree operations (create_dir_all, remove_all, exclusions, copy_path and copy_file) on
 * the local disk by two routes: TestLocal, a LocalProvider subclass that takes the generic path
 * and can cut reads short, inject failures, refuse removals and hold a stat, and the plain
 * LocalProvider with its own pool jobs and kernel copy, which must end the same way. The program
 * supplies its own linkat and copy_file_range, each consulting a singleton (LinkFailure,
 * KernelCopyHold) before making the real system call, so a test can fail one new file's link or
 * stop a kernel copy at a chosen offset. run_copy and run_copy_file drain the progress channel
 * once the copy returns, so a CopyRun holds the result and every report in order.
 */
#include "tree/tree_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "volumes/archive/archive_provider.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "transfers/plan_executor.hpp"
#include "temp_dir.hpp"
#include "async/cancel_token.hpp"
#include "async/channel.hpp"

namespace corvane::testing {

// Stops a kernel copy at the start of its second step (its read position at or past one step) until the test
// lets it go, so that a cancel lands between two steps of a file by construction rather than by outrunning the
// kernel. Armed for one copy at a time; unarmed, the kernel copy goes straight through.
class KernelCopyHold {
 public:
  // One hold for the whole program: the replacement copy_file_range is a free function and reaches
  // test state only through this.
  static KernelCopyHold& instance() {
    static KernelCopyHold hold;
    return hold;
  }

  // Clears any earlier release along with setting the step, so a release left over from a previous
  // run can't let this copy straight through.
  void arm(std::uint64_t step) {
    std::lock_guard lock(mutex_);
    step_ = step;
    armed_ = true;
    released_ = false;
  }
  // released_ is set under the lock before the notify, so a waiter that checks its predicate
  // either sees it set or is woken afterwards.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Called after each run, so a hold that never triggered can't stop a later test's copy.
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

  // Called by the kernel copy before each call.
  void at(int in, off64_t* in_offset) {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    const off64_t position = in_offset ? *in_offset : ::lseek64(in, 0, SEEK_CUR);
    if (position < static_cast<off64_t>(step_)) return;
    armed_ = false;
    // Bounded only so that a broken test cannot hang the program.
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool released_ = false;
  std::uint64_t step_ = 0;
};

// Makes the link that gives a new file the name `name` (its last component) fail with `error`, once armed: a new
// file's last step, which the local tree copy takes on a pool thread after the file's copy is complete.
class LinkFailure {
 public:
  static LinkFailure& instance() {
    static LinkFailure failure;
    return failure;
  }
  // name is compared against the last component of each link's target path; error is the errno to
  // give.
  void arm(std::string name, int error) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    error_ = error;
  }
  // An empty name is the unarmed state: at() then returns 0 for every target.
  void disarm() { arm("", 0); }
  // The error for a link to `target`, 0 for none.
  int at(const char* target) {
    std::lock_guard lock(mutex_);
    if (name_.empty()) return 0;
    const std::string_view path(target);
    const auto slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == name_ ? error_ : 0;
  }

 private:
  std::mutex mutex_;
  std::string name_;
  int error_ = 0;
};

}  // namespace corvane::testing

// The test program's own linkat, with C linkage: an armed name makes it set errno and return -1 as
// the system call would, and every other call goes to the kernel through syscall, which doesn't
// call this function again.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (const int error = corvane::testing::LinkFailure::instance().at(to)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

// The whole test program's copy_file_range: the library's kernel copy calls this one, which is the system call
// itself (as glibc's own wrapper is) with the hold above in front of it.
extern "C" ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length,
                                   unsigned int flags) {
  // The hold runs before each call, so a waiting copy stops with its data not yet moved for that
  // step.
  corvane::testing::KernelCopyHold::instance().at(in, in_offset);
  return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

namespace corvane {
namespace tree_ops_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::run_coro;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// 1024 × 1024 bytes, the step in which copies report progress below.
constexpr std::uint64_t kMiB = 1048576;

// Every entry below `root` as relative text, folders marked with a trailing "/", links with "@".
std::set<std::string> tree_of(const fs::path& root) {
  // A set, so entries compare regardless of the order the file system listed them in.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory follows links. The iterator doesn't enter
    // linked folders, so a link to a folder shows once, as "name@", and its contents don't appear.
    if (it->is_symlink())
      out.insert(rel + "@");
    else if (it->is_directory())
      out.insert(rel + "/");
    else
      out.insert(rel);
  }
  return out;
}

// The hooks below keep a pointer to TestLocal and read its knobs, so their methods are defined
// after TestLocal is complete.
class TestLocal;

// Passes reads through, optionally in smaller chunks, reporting each chunk and failing on request.
class HookReader final : public ByteReader {
 public:
  // owner_ is a plain pointer to the provider whose knobs this reader consults at each call.
  HookReader(std::unique_ptr<ByteReader> inner, TestLocal* owner) : inner_(std::move(inner)), owner_(owner) {}
  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  TestLocal* owner_;
  // Counts calls to read_chunk from 0, failed ones included, and is what read_error's index is
  // matched against.
  std::size_t index_ = 0;
};

class HookWriter final : public ByteWriter {
 public:
  HookWriter(std::unique_ptr<ByteWriter> inner, TestLocal* owner) : inner_(std::move(inner)), owner_(owner) {}
  asio::awaitable<Result<void>> write(std::string data) override;
  asio::awaitable<Result<void>> shutdown() override;

 private:
  std::unique_ptr<ByteWriter> inner_;
  TestLocal* owner_;
  // Counts calls to write from 0, matched against write_error's index.
  std::size_t index_ = 0;
};

// The local file system with knobs: no link concept (as S3 or the read-only views), short reads, injected
// failures, a record of create_dir calls and a gate that holds the first stat of one path until two callers met it.
class TestLocal : public LocalProvider {
 public:
  // When false, read_link and symlink fail as Unsupported with kNoSymlinkConcept, as a store with
  // no links would.
  bool real_links = true;
  std::size_t max_chunk = 0;  // 0: as much as asked for
  std::function<void(std::size_t)> after_chunk;
  // The read call with this index fails with this error before anything is read.
  std::optional<std::pair<std::size_t, IoError>> read_error;   // at this chunk index
  std::optional<std::pair<std::size_t, IoError>> write_error;  // at this write index
  std::optional<IoError> shutdown_error;
  // Exact path texts; removing any of them fails with PermissionDenied "refused" and leaves it in
  // place.
  std::set<std::string> refuse_remove;
  // Runs only after a file was really removed, so it counts successful removals.
  std::function<void()> after_remove;  // after each file removed
  // Empty turns the gate off; otherwise stats of exactly this path wait for one another.
  std::string gate_path;

  std::mutex mutex;
  // Each create_dir call's path and whether it succeeded, in call order.
  std::vector<std::pair<std::string, bool>> created;  // guarded by mutex

  // The real stat runs first, then each caller for gate_path waits on gate_ until the second
  // caller arrives and cancels it. Both therefore see the folder missing before either goes on to
  // create it, which makes the race in the concurrent test certain rather than likely. The result
  // returned is the one from before the wait.
  asio::awaitable<Result<Metadata>> stat(std::string path) override {
    auto r = co_await LocalProvider::stat(path);
    if (!gate_path.empty() && path == gate_path) {
      if (++gate_seen_ == 2) gate_.cancel();
      co_await gate_.cancelled();
    }
    co_return r;
  }
  // The record is made after the real call, so it holds the outcome; the lock keeps the two
  // concurrent creators' entries whole.
  asio::awaitable<Result<void>> create_dir(std::string path) override {
    auto r = co_await LocalProvider::create_dir(path);
    std::lock_guard lock(mutex);
    created.emplace_back(path, r.has_value());
    co_return r;
  }
  asio::awaitable<Result<void>> remove_dir(std::string path) override {
    if (refuse_remove.count(path)) co_return std::unexpected(IoError{ErrorKind::PermissionDenied, "refused"});
    co_return co_await LocalProvider::remove_dir(std::move(path));
  }
  asio::awaitable<Result<void>> remove_file(std::string path) override {
    if (refuse_remove.count(path)) co_return std::unexpected(IoError{ErrorKind::PermissionDenied, "refused"});
    auto r = co_await LocalProvider::remove_file(std::move(path));
    if (r && after_remove) after_remove();
    co_return r;
  }
  // Every successful open is wrapped, so chunk caps, read errors and after_chunk apply to each
  // file this provider reads.
  asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path, std::uint64_t offset) override {
    auto r = co_await LocalProvider::open_read(std::move(path), offset);
    if (!r) co_return r;
    co_return std::make_unique<HookReader>(std::move(*r), this);
  }
  asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) override {
    auto r = co_await LocalProvider::open_write(std::move(path));
    if (!r) co_return r;
    co_return std::make_unique<HookWriter>(std::move(*r), this);
  }
  asio::awaitable<Result<std::string>> read_link(std::string path) override {
    if (!real_links) co_return std::unexpected(IoError{ErrorKind::Unsupported, kNoSymlinkConcept});
    co_return co_await LocalProvider::read_link(std::move(path));
  }
  asio::awaitable<Result<void>> symlink(std::string target, std::string link) override {
    if (!real_links) co_return std::unexpected(IoError{ErrorKind::Unsupported, kNoSymlinkConcept});
    co_return co_await LocalProvider::symlink(std::move(target), std::move(link));
  }

 private:
  // Counts stats of gate_path; the second one opens the gate.
  int gate_seen_ = 0;
  CancelToken gate_;
};

// The index is taken first, so a failed read still uses up its number: with read_error at index 1,
// chunk 0 arrives and the next call fails. max_chunk caps each request to force short reads, and
// after_chunk sees only non-empty chunks, so the read that finds the end of the file never
// triggers it.
asio::awaitable<Result<std::string>> HookReader::read_chunk(std::size_t max) {
  const std::size_t index = index_++;
  if (owner_->read_error && owner_->read_error->first == index) co_return std::unexpected(owner_->read_error->second);
  if (owner_->max_chunk) max = std::min(max, owner_->max_chunk);
  auto r = co_await inner_->read_chunk(max);
  if (r && !r->empty() && owner_->after_chunk) owner_->after_chunk(index);
  co_return r;
}

// The injected error replaces the write, so none of that call's data reaches the file.
asio::awaitable<Result<void>> HookWriter::write(std::string data) {
  const std::size_t index = index_++;
  if (owner_->write_error && owner_->write_error->first == index)
    co_return std::unexpected(owner_->write_error->second);
  co_return co_await inner_->write(std::move(data));
}

// An injected failure is one of the shutdown itself (a sync or close that fails): the content is not stored.
asio::awaitable<Result<void>> HookWriter::shutdown() {
  if (owner_->shutdown_error) co_return std::unexpected(*owner_->shutdown_error);
  co_return co_await inner_->shutdown();
}

// A copy's result with every progress report it sent, in the order received.
struct CopyRun {
  Result<std::uint64_t> total;
  std::vector<TransferProgress> reports;
};

// The sender is moved into copy_path; the reports are collected only after the copy returns, so
// the loop reads what is already queued until recv gives nothing.
asio::awaitable<CopyRun> run_copy(ProviderPtr source, std::string from, ProviderPtr destination, std::string to,
                                  std::vector<std::string> exclude, std::optional<CancelToken> cancel) {
  auto channel = make_channel<TransferProgress>();
  auto total = co_await copy_path(source, from, destination, to, exclude, "op-1", std::move(channel.first), cancel);
  std::vector<TransferProgress> reports;
  while (auto r = co_await channel.second.recv()) reports.push_back(std::move(*r));
  co_return CopyRun{std::move(total), std::move(reports)};
}

// Blocking wrapper for the tests: runs the copy to its end on run_coro with paths as text.
CopyRun copy(ProviderPtr source, const fs::path& from, ProviderPtr destination, const fs::path& to,
             std::vector<std::string> exclude = {}, std::optional<CancelToken> cancel = std::nullopt) {
  return run_coro(run_copy(source, from.string(), destination, to.string(), exclude, cancel));
}

asio::awaitable<CopyRun> run_copy_file(ProviderPtr source, std::string from, ProviderPtr destination, std::string to,
                                       std::optional<CancelToken> cancel) {
  auto channel = make_channel<TransferProgress>();
  // copy_file takes its progress sender, total and cancel token in a shared context, not as
  // arguments.
  auto context = std::make_shared<CopyContext>();
  context->op_id = "op-2";
  context->progress = std::move(channel.first);
  // A fixed total that each report carries as total_bytes; the small-file test expects 42 in its
  // one report.
  context->total = 42;
  context->cancel = cancel;
  auto copied = co_await copy_file(source, from, destination, to, context);
  // The context holds the channel's sending side; it is released before draining so the loop isn't
  // left waiting on a sender this coroutine still keeps.
  context.reset();
  std::vector<TransferProgress> reports;
  while (auto r = co_await channel.second.recv()) reports.push_back(std::move(*r));
  // copy_file gives no byte count, so success is recorded as 0 and only a failure carries
  // information.
  Result<std::uint64_t> total = 0;
  if (!copied) total = std::unexpected(copied.error());
  co_return CopyRun{std::move(total), std::move(reports)};
}

// Reduces reports to their running byte counts, the form most expectations compare.
std::vector<std::uint64_t> bytes_of(const std::vector<TransferProgress>& reports) {
  std::vector<std::uint64_t> out;
  for (const auto& r : reports) out.push_back(r.bytes_transferred);
  return out;
}

class TreeOpsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A TestLocal with every knob at rest, taking the generic path; tests set knobs on it or build
  // their own.
  std::shared_ptr<TestLocal> local = std::make_shared<TestLocal>();
  std::string at(const std::string& name) { return (dir / name).string(); }
};

// ---- create_dir_all / remove_all ------------------------------------------------------------------------------

TEST_F(TreeOpsTest, CreateDirAllKeepsWhatExistsAndCreatesMissingParentsOutsideIn) {
  write_file(dir / "file", "x");
  fs::create_directory(dir / "a");
  // A path that exists, even as a file, is no work: it is left as it is and create_dir is never
  // called.
  EXPECT_TRUE(run_coro(create_dir_all(local, at("file"))));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  EXPECT_TRUE(local->created.empty());

  EXPECT_TRUE(run_coro(create_dir_all(local, at("a/b/c"))));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // a exists, so only a/b and then a/b/c are created, outside in, each succeeding once.
  EXPECT_EQ(local->created, (std::vector<std::pair<std::string, bool>>{{at("a/b"), true}, {at("a/b/c"), true}}));

  // A parent that is a file stops the creation with the system's message.
  auto under_file = run_coro(create_dir_all(local, at("file/x/y")));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory");
}

// The plain local provider takes its own single-job path; the outcomes are the generic ones above.
TEST_F(TreeOpsTest, CreateDirAllOnThePlainLocalDiskKeepsCreatesAndFailsAlike) {
  auto plain = std::make_shared<LocalProvider>();
  write_file(dir / "file", "x");
  EXPECT_TRUE(run_coro(create_dir_all(plain, at("file"))));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  EXPECT_TRUE(run_coro(create_dir_all(plain, at("a/b/c"))));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // A second call over a folder that now exists succeeds again.
  EXPECT_TRUE(run_coro(create_dir_all(plain, at("a/b/c"))));
  auto under_file = run_coro(create_dir_all(plain, at("file/x/y")));
  ASSERT_FALSE(under_file);
  // The plain path gives this case the kind NotFound, with the same message as the generic path.
  EXPECT_EQ(under_file.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(under_file.error().message, "Not a directory");
}

// The && operator runs both creations at once and waits for both, giving both results as a tuple.
asio::awaitable<std::tuple<Result<void>, Result<void>>> create_twice(ProviderPtr provider, std::string path) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (create_dir_all(provider, path) && create_dir_all(provider, path));
}

TEST_F(TreeOpsTest, ConcurrentCreateDirAllOfOneNewFolderBothSucceed) {
  fs::create_directory(dir / "p");
  // Both creators stat the new folder, and the gate holds each until the other has also seen it
  // missing.
  local->gate_path = at("p/new");
  auto [first, second] = run_coro(create_twice(local, at("p/new")));
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "p/new"));
  // Both saw the folder missing and tried: one created it, the other lost the race and still succeeded.
  std::lock_guard lock(local->mutex);
  EXPECT_EQ(local->created.size(), 2u);
  // Two create_dir calls, exactly one of which made the folder; the loser still reports success
  // because the folder exists.
  EXPECT_EQ(std::count_if(local->created.begin(), local->created.end(), [](auto& c) { return c.second; }), 1);
}

TEST_F(TreeOpsTest, RemoveAllRemovesTreeButOnlyLinksToFolders) {
  // The generic path (a subclass of the local provider) and the local disk's own pool jobs.
  for (ProviderPtr provider : {ProviderPtr(local), ProviderPtr(std::make_shared<LocalProvider>())}) {
    SCOPED_TRACE(provider == local ? "generic" : "local");
    write_file(dir / "keep/k", "kept");
    write_file(dir / "t/f", "1");
    write_file(dir / "t/sub/deeper/g", "2");
    write_file(dir / "t/z", "3");
    fs::create_directory(dir / "t/empty");
    fs::create_directory_symlink(dir / "keep", dir / "t/into_keep");
    fs::create_directory_symlink(dir / "keep", dir / "top_link");

    // A link to a folder is removed as a link: its target's file is still there.
    EXPECT_TRUE(run_coro(remove_all(provider, at("top_link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top_link")));
    EXPECT_EQ(read_file(dir / "keep/k"), "kept");

    // The link inside t goes with t, while keep, the folder it points to, survives.
    EXPECT_TRUE(run_coro(remove_all(provider, at("t"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t")));
    EXPECT_EQ(tree_of(dir.path()), (std::set<std::string>{"keep/", "keep/k"}));

    // A second removal finds nothing and fails NotFound rather than succeeding quietly.
    auto missing = run_coro(remove_all(provider, at("t")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "No such file or directory");
  }
}

TEST_F(TreeOpsTest, RemoveAllStopsAtTheFirstFailureAndReturnsIt) {
  write_file(dir / "t/a/stuck", "1");
  // Only the file deep inside is refused; the removal returns that error unchanged and goes no
  // further.
  local->refuse_remove = {at("t/a/stuck")};
  auto r = run_coro(remove_all(local, at("t")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_TRUE(fs::exists(dir / "t/a/stuck"));
}

// A removal that stops after taking part of the tree says what it took, with the failure's own kind and reason.
TEST_F(TreeOpsTest, RemoveAllThatFailsPartWaySaysHowMuchItRemoved) {
  write_file(dir / "t/a", "1");
  write_file(dir / "t/b", "2");
  write_file(dir / "t/sub/c", "3");
  // Only the root is refused, so everything below goes first: t/a, t/b, t/sub/c and t/sub make 4
  // entries, then removing t fails. The message counts those 4 ahead of the failure's reason.
  local->refuse_remove = {at("t")};
  auto r = run_coro(remove_all(local, at("t")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message, "4 entries were removed before the removal stopped: refused");
  EXPECT_EQ(tree_of(dir / "t"), std::set<std::string>{});
  // One entry takes the singular wording.
  EXPECT_EQ(removed_before_failure_text(1, "x"), "1 entry was removed before the removal stopped: x");
}

TEST_F(TreeOpsTest, RemoveAllOfALinkWrittenWithTrailingSeparatorsRemovesOnlyTheLink) {
  write_file(dir / "precious/a", "1");
  write_file(dir / "precious/sub/b", "2");
  const auto before = tree_of(dir / "precious");
  for (ProviderPtr provider : {ProviderPtr(local), ProviderPtr(std::make_shared<LocalProvider>())}) {
    // Each spelling ends in separators, which would make a path resolve through the link into the
    // folder; every one must remove only the link.
    for (const char* spelling : {"lnk/", "lnk//", "lnk///"}) {
      SCOPED_TRACE(std::string(provider == local ? "generic " : "local ") + spelling);
      // The link is made again for each spelling, since the spelling before it removed it.
      fs::create_directory_symlink(dir / "precious", dir / "lnk");
      auto removed = run_coro(remove_all(provider, at(spelling)));
      ASSERT_TRUE(removed) << removed.error().message;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "lnk")));
      EXPECT_EQ(tree_of(dir / "precious"), before);
    }
    // A real folder written so goes as a whole, as without the separators.
    write_file(dir / "plain/f", "x");
    ASSERT_TRUE(run_coro(remove_all(provider, at("plain//"))));
    EXPECT_FALSE(fs::exists(dir / "plain"));
  }
  // Trailing separators are stripped, but a path of separators only keeps one, so the root stays
  // the root; an empty path stays empty.
  EXPECT_EQ(without_trailing_separators("/"), "/");
  EXPECT_EQ(without_trailing_separators("//"), "/");
  EXPECT_EQ(without_trailing_separators("a//"), "a");
  EXPECT_EQ(without_trailing_separators(""), "");
}

TEST_F(TreeOpsTest, CancelledRemoveAllStopsBetweenEntriesAndKeepsTheRest) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) write_file(dir / "t" / ("f" + std::to_string(i)), "x");
  CancelToken token;
  int removed = 0;
  // Counts real removals; the hundredth cancels the token.
  local->after_remove = [&] {
    if (++removed == 100) token.cancel();
  };
  auto r = run_coro(remove_all(local, at("t"), token));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  // Exactly 100: the removal checks the token between entries, so no file goes after the one whose
  // removal cancelled it.
  EXPECT_EQ(removed, 100);
  // 300 − 100 = 200 files are left in place.
  EXPECT_EQ(tree_of(dir / "t").size(), static_cast<std::size_t>(kFiles - 100));

  // Cancelled before it starts, nothing goes, on either path.
  for (ProviderPtr provider : {ProviderPtr(local), ProviderPtr(std::make_shared<LocalProvider>())}) {
    // The token is already cancelled, so neither path removes anything more.
    auto again = run_coro(remove_all(provider, at("t"), token));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(tree_of(dir / "t").size(), static_cast<std::size_t>(kFiles - 100));
  }
}

TEST_F(TreeOpsTest, CancelledCreateDirAllMakesNothing) {
  CancelToken token;
  token.cancel();
  for (ProviderPtr provider : {ProviderPtr(local), ProviderPtr(std::make_shared<LocalProvider>())}) {
    auto made = run_coro(create_dir_all(provider, at("a/b/c"), token));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ErrorKind::Interrupted);
    EXPECT_FALSE(fs::exists(dir / "a"));
    // What exists already is no work: no refusal.
    EXPECT_TRUE(run_coro(create_dir_all(provider, dir.path().string(), token)));
  }
}

// ---- exclusions -----------------------------------------------------------------------------------------------

TEST(TreeOpsExclusion, EntriesAreRelativeToTheRootAndComparedByteForByte) {
  // Entries are relative to the root passed below. "/abs" begins with a separator and matches
  // nothing, and "trail/" keeps its slash, so it matches only a path with that exact text.
  const std::vector<std::string> list = {"node_modules", "build/cache", "/abs", "trail/"};
  struct Case {
    const char* path;
    bool excluded;
  };
  // Expectations: an excluded folder covers its contents, a doubled separator before a listed name
  // still matches, a name that merely starts with a listed one doesn't, a listed name deeper down
  // or under another root doesn't, and "trail/" matches only "/src/app/trail/" itself.
  const Case cases[] = {
      {"/src/app/node_modules", true},
      {"/src/app/node_modules/pkg/x.js", true},
      {"/src/app//node_modules", true},
      {"/src/app/node_modules2", false},
      {"/src/app/lib/node_modules", false},
      {"/src/app/build/cache", true},
      {"/src/app/build/cache/x", true},
      {"/src/app/build", false},
      {"/src/app/build/cache2", false},
      {"/src/app", false},
      {"/src/app/abs", false},
      {"/abs", false},
      {"/src/app/trail", false},
      {"/src/app/trail/", true},
      {"/src/app/trail/x", false},
      {"/other/node_modules", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_path(c.path, "/src/app", list), c.excluded) << c.path;
  // An empty list excludes nothing.
  EXPECT_FALSE(is_excluded_path("/src/app/node_modules", "/src/app", {}));
}

TEST_F(TreeOpsTest, ExcludedPathsAreNeitherCountedNorCopied) {
  write_file(dir / "src/app/node_modules/pkg/index.js", "0123456789");
  write_file(dir / "src/app/node_modules2/m", "12345");
  write_file(dir / "src/app/build/out", "1234567");
  write_file(dir / "src/app/lib/build/x", "123");
  write_file(dir / "src/app/main", "1234");
  // "build" excludes only src/app/build: lib/build lies one level deeper, so it is kept.
  const std::vector<std::string> exclude = {"node_modules", "build"};

  auto walked = run_coro(walk_tree_filtered(local, at("src/app"), at("src/app"), exclude, std::nullopt));
  ASSERT_TRUE(walked);
  // 12 = main (4) + node_modules2/m (5) + lib/build/x (3); node_modules (10) and build/out (7) are
  // left out of the count.
  EXPECT_EQ(*walked, 12u);

  auto run = copy(local, dir / "src/app", local, dir / "out", exclude);
  ASSERT_TRUE(run.total) << run.total.error().message;
  EXPECT_EQ(*run.total, 12u);
  // Excluded folders aren't even created at the destination.
  EXPECT_EQ(tree_of(dir / "out"),
            (std::set<std::string>{"lib/", "lib/build/", "lib/build/x", "main", "node_modules2/", "node_modules2/m"}));
  ASSERT_FALSE(run.reports.empty());
  // The last report reaches the same 12, so progress counts only what was copied.
  EXPECT_EQ(run.reports.back().bytes_transferred, 12u);
}

// ---- links ----------------------------------------------------------------------------------------------------

TEST_F(TreeOpsTest, LinkToStoreWithoutLinksBecomesItsTargetsContentWithOneNote) {
  write_file(dir / "src/target.txt", "hello");
  fs::create_symlink("target.txt", dir / "src/link");
  auto store = std::make_shared<TestLocal>();
  // The destination has no link concept, so the link must arrive as its target's content.
  store->real_links = false;

  auto run = copy(local, dir / "src", store, dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  // The total is 15: the 5 bytes of target.txt plus 10 for the link, counted by its target text's
  // length.
  EXPECT_EQ(*run.total, 5u + std::string("target.txt").size());
  EXPECT_FALSE(fs::is_symlink(dir / "out/link"));
  EXPECT_EQ(read_file(dir / "out/link"), "hello");

  std::vector<std::string> notes;
  for (const auto& r : run.reports)
    if (r.message) notes.push_back(*r.message);
  // One note for the one link, naming the destination and the target text.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "\"" + at("out/link") +
                          "\": destination doesn't support real symlinks — copied \"target.txt\"'s actual content as "
                          "a plain file instead of a link to it");
}

TEST_F(TreeOpsTest, SourceWithoutLinkConceptCopiesContentWithoutNote) {
  write_file(dir / "src/target.txt", "hello");
  fs::create_symlink("target.txt", dir / "src/link");
  local->real_links = false;
  auto run = copy(local, dir / "src", std::make_shared<LocalProvider>(), dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  EXPECT_FALSE(fs::is_symlink(dir / "out/link"));
  EXPECT_EQ(read_file(dir / "out/link"), "hello");
  // No report carries a message: the source has no links to lose.
  for (const auto& r : run.reports) EXPECT_FALSE(r.message);
}

TEST_F(TreeOpsTest, LinksStayLinksBetweenLocalFoldersAndCountTheirSize) {
  write_file(dir / "src/a/file", "abc");
  fs::create_directory_symlink("a", dir / "src/dirlink");
  auto run = copy(local, dir / "src", local, dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  // 4 = the 3 bytes of a/file plus 1 for dirlink, whose target text is "a".
  EXPECT_EQ(*run.total, 4u);
  ASSERT_TRUE(fs::is_symlink(dir / "out/dirlink"));
  EXPECT_EQ(fs::read_symlink(dir / "out/dirlink"), "a");
  // One report after the file (3) and one after the link (4).
  EXPECT_EQ(bytes_of(run.reports), (std::vector<std::uint64_t>{3, 4}));
  for (const auto& r : run.reports) {
    EXPECT_EQ(r.total_bytes, 4u);
    EXPECT_FALSE(r.message);
  }
}

// ---- streaming and progress -----------------------------------------------------------------------------------

TEST_F(TreeOpsTest, LargeFileStreamsInMebibyteWritesWithOneReportEach) {
  // Bytes vary with their offset, so a chunk written out of place or twice would compare unequal.
  std::string content(3 * kMiB, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir / "src/big", content);
  // A provider that delivers short chunks still gets full buffers written.
  for (std::size_t max_chunk : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE(max_chunk);
    local->max_chunk = max_chunk;
    auto run = copy(local, dir / "src", local, dir / "out");
    ASSERT_TRUE(run.total) << run.total.error().message;
    EXPECT_EQ(*run.total, 3 * kMiB);
    EXPECT_EQ(bytes_of(run.reports), (std::vector<std::uint64_t>{kMiB, 2 * kMiB, 3 * kMiB}));
    for (const auto& r : run.reports) {
      EXPECT_EQ(r.op_id, "op-1");
      EXPECT_EQ(r.total_bytes, 3 * kMiB);
      EXPECT_EQ(r.status, TransferStatus::Running);
    }
    // Compared with == so that a mismatch doesn't print two 3 MiB strings.
    EXPECT_TRUE(read_file(dir / "out/big") == content);
    // The next pass copies into a fresh destination.
    fs::remove_all(dir / "out");
  }
}

TEST_F(TreeOpsTest, EmptyFolderAndEmptyFileAreRecreatedWithoutReports) {
  fs::create_directories(dir / "src/empty_dir");
  write_file(dir / "src/empty_file", "");
  auto run = copy(local, dir / "src", local, dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  EXPECT_EQ(*run.total, 0u);
  EXPECT_EQ(tree_of(dir / "out"), (std::set<std::string>{"empty_dir/", "empty_file"}));
  EXPECT_EQ(fs::file_size(dir / "out/empty_file"), 0u);
  // Nothing was copied, so nothing is reported, yet both the empty folder and the empty file are
  // made.
  EXPECT_TRUE(run.reports.empty());
}

TEST_F(TreeOpsTest, CopyErrorsPassUnchanged) {
  auto run = copy(local, dir / "missing", local, dir / "out");
  ASSERT_FALSE(run.total);
  EXPECT_EQ(run.total.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(run.total.error().message, "No such file or directory");
  // A missing source fails before anything is made at the destination.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(TreeOpsProgress, JsonHasSortedKeysAndMessageOnlyWhenPresent) {
  TransferProgress p{"op", 5, 9, TransferStatus::Running, std::nullopt};
  // Keys come in sorted order, and a missing message leaves the key out entirely.
  EXPECT_EQ(boost::json::serialize(transfer_progress_to_value(p)),
            R"({"bytesTransferred":5,"opId":"op","status":"running","totalBytes":9})");
  p.status = TransferStatus::Failed;
  p.message = "boom";
  EXPECT_EQ(boost::json::serialize(transfer_progress_to_value(p)),
            R"({"bytesTransferred":5,"message":"boom","opId":"op","status":"failed","totalBytes":9})");
  EXPECT_EQ(transfer_status_name(TransferStatus::Done), "done");
}

// ---- refusing to copy onto itself -----------------------------------------------------------------------------

TEST_F(TreeOpsTest, RefusesToCopyAFolderIntoItselfHoweverSpelled) {
  write_file(dir / "a/f", "data");
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "a", dir / "la");
  const auto before = tree_of(dir / "a");
  // Each spelling reaches a itself or a place inside it: through the link la, through ".", a
  // doubled separator or "..", and through "a/new/..", whose new doesn't exist.
  for (const char* to : {"a", "a/", "a/copy", "a/sub/copy", "la/copy", "a/./copy", "a//sub/copy", "other/../a/copy",
                         "a/new/../copy", "la"}) {
    SCOPED_TRACE(to);
    auto run = copy(local, dir / "a", local, at(to));
    ASSERT_FALSE(run.total);
    EXPECT_EQ(run.total.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(run.total.error().message, "cannot copy a folder into itself");
    // The refusal comes before any byte moves, so no report is sent and a is untouched.
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(tree_of(dir / "a"), before);
    EXPECT_EQ(read_file(dir / "a/f"), "data");
  }
  // A sibling whose name merely begins with the source's is elsewhere.
  auto sibling = copy(local, dir / "a", local, dir / "a2");
  ASSERT_TRUE(sibling.total) << sibling.total.error().message;
  EXPECT_EQ(read_file(dir / "a2/f"), "data");
}

TEST_F(TreeOpsTest, RefusesToCopyAFileOntoItselfHoweverSpelled) {
  write_file(dir / "d/f", "precious");
  fs::create_directory_symlink(dir / "d", dir / "ld");
  // hard is a second name for the same file and flink a link to it; both must count as the same
  // file.
  fs::create_hard_link(dir / "d/f", dir / "hard");
  fs::create_symlink(dir / "d/f", dir / "flink");
  struct Case {
    const char* from;
    const char* to;
  };
  for (const auto& c :
       {Case{"d/f", "d/f"}, Case{"d/f", "ld/f"}, Case{"d/f", "d/./f"}, Case{"d/f", "d//f"},
        Case{"d/f", "d/missing/../f"}, Case{"d/f", "hard"}, Case{"d/f", "flink"}, Case{"ld/f", "d/f"}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto run = copy(local, at(c.from), local, at(c.to));
    ASSERT_FALSE(run.total);
    EXPECT_EQ(run.total.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(run.total.error().message, "source and destination are the same file");
    EXPECT_EQ(read_file(dir / "d/f"), "precious");
  }
  // The spelling through missing/.. created nothing along the way.
  EXPECT_FALSE(fs::exists(dir / "d/missing"));
  auto other = copy(local, dir / "d/f", local, dir / "d/g");
  ASSERT_TRUE(other.total) << other.total.error().message;
  EXPECT_EQ(read_file(dir / "d/g"), "precious");
}

TEST_F(TreeOpsTest, RefusesSelfCopyOnOtherVolumesByVolumeAndPathText) {
  write_file(dir / "z/d/x.txt", "zipped");
  // Uses the zip tool through the shell to make two archives, each holding d/x.txt.
  const std::string command = "cd '" + at("z") + "' && zip -qr ../a.zip d && zip -qr ../b.zip d";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto archive = std::make_shared<ArchiveProvider>(at("a.zip"));
  auto other_archive = std::make_shared<ArchiveProvider>(at("b.zip"));
  struct Case {
    ProviderPtr destination;
    const char* from;
    const char* to;
    ErrorKind kind;
    const char* message;
  };
  // Within one archive, paths are compared by their text after folding "//", "." and "..":
  // "//d/./sub/../x" comes to /d/x, inside /d. /dd and /e lie elsewhere, and another archive is
  // another volume, so those copies go ahead and meet the read-only view.
  const Case cases[] = {
      {archive, "/d", "/d", ErrorKind::InvalidInput, "cannot copy a folder into itself"},
      {archive, "/d", "/d/sub", ErrorKind::InvalidInput, "cannot copy a folder into itself"},
      {archive, "/d", "//d/./sub/../x", ErrorKind::InvalidInput, "cannot copy a folder into itself"},
      {archive, "/d/x.txt", "/d/./x.txt", ErrorKind::InvalidInput, "source and destination are the same file"},
      // Not the same place: the copy goes ahead and meets the read-only view.
      {archive, "/d", "/e", ErrorKind::PermissionDenied, kArchiveReadOnly},
      {archive, "/d", "/dd", ErrorKind::PermissionDenied, kArchiveReadOnly},
      {other_archive, "/d", "/d/sub", ErrorKind::PermissionDenied, kArchiveReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // The source is always the first archive; only the destination varies.
    auto run = run_coro(run_copy(archive, c.from, c.destination, c.to, {}, std::nullopt));
    ASSERT_FALSE(run.total);
    EXPECT_EQ(run.total.error().kind, c.kind);
    EXPECT_EQ(run.total.error().message, c.message);
  }
  // Across kinds: the archive's folder lands on the local disk.
  auto out = run_coro(run_copy(archive, "/d", local, at("out"), {}, std::nullopt));
  ASSERT_TRUE(out.total) << out.total.error().message;
  // The 6 bytes of "zipped", copied from the archive to the local disk.
  EXPECT_EQ(*out.total, 6u);
  EXPECT_EQ(read_file(dir / "out/x.txt"), "zipped");
}

// ---- failures part-way through a file -------------------------------------------------------------------------

TEST_F(TreeOpsTest, FailedOrCancelledFileCopyLeavesNoDestination) {
  // Three MiB, so the copy reads, writes and reports three 1 MiB chunks; each case's report count
  // follows from where it stops.
  write_file(dir / "big", std::string(3 * kMiB, 'b'));
  struct Case {
    const char* name;
    std::function<void(TestLocal& source, TestLocal& destination, CancelToken token)> arrange;
    ErrorKind kind;
    const char* message;
    std::size_t reports;
  };
  const Case cases[] = {
      {"cancel after the first chunk",
       [](TestLocal& source, TestLocal&, CancelToken token) {
         // Cancels as soon as chunk 0 arrives; its write still lands and is reported once before
         // the copy sees the token.
         source.after_chunk = [token](std::size_t) { token.cancel(); };
       },
       ErrorKind::Interrupted, "cancelled", 1},
      {"cancel after the last chunk",
       [](TestLocal& source, TestLocal&, CancelToken token) {
         source.after_chunk = [token](std::size_t index) {
           // Index 2 is the third and last chunk, so all three are reported before the cancel is
           // seen.
           if (index == 2) token.cancel();
         };
       },
       ErrorKind::Interrupted, "cancelled", 3},
      {"read fails",
       [](TestLocal& source, TestLocal&, CancelToken) {
         // Chunk 0 is written and reported, then the read at index 1 fails.
         source.read_error = {{1, IoError{ErrorKind::Other, "disk fell off"}}};
       },
       ErrorKind::Other, "disk fell off", 1},
      {"write fails",
       [](TestLocal&, TestLocal& destination, CancelToken) {
         // Writes 0 and 1 go through and are reported; the third write fails.
         destination.write_error = {{2, IoError{ErrorKind::Other, "No space left on device"}}};
       },
       ErrorKind::Other, "No space left on device", 2},
      {"shutdown fails",
       [](TestLocal&, TestLocal& destination, CancelToken) {
         // All three chunks are written and reported, but the final shutdown fails, so the content
         // counts as not stored.
         destination.shutdown_error = IoError{ErrorKind::Other, "Input/output error"};
       },
       ErrorKind::Other, "Input/output error", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<TestLocal>();
    auto destination = std::make_shared<TestLocal>();
    CancelToken token;
    c.arrange(*source, *destination, token);
    auto run = run_coro(run_copy_file(source, at("big"), destination, at("copy"), token));
    ASSERT_FALSE(run.total);
    EXPECT_EQ(run.total.error().kind, c.kind);
    EXPECT_EQ(run.total.error().message, c.message);
    EXPECT_EQ(run.reports.size(), c.reports);
    // In every case the partly written destination is removed, while the source stays whole.
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_EQ(fs::file_size(dir / "big"), 3 * kMiB);
  }
}

TEST_F(TreeOpsTest, CopyFileShutsTheWriterDownAndReportsEachWrite) {
  write_file(dir / "small", "hello");
  auto run = run_coro(run_copy_file(local, at("small"), local, at("copy"), CancelToken()));
  ASSERT_TRUE(run.total) << run.total.error().message;
  ASSERT_EQ(run.reports.size(), 1u);
  // One write, one report: 5 bytes, and the fixed total of 42 from the context.
  EXPECT_EQ(run.reports[0], (TransferProgress{"op-2", 5, 42, TransferStatus::Running, std::nullopt}));
  EXPECT_EQ(read_file(dir / "copy"), "hello");
}

TEST_F(TreeOpsTest, CancelledCopyPathStopsBeforeCreatingAnything) {
  write_file(dir / "src/f", "x");
  CancelToken token;
  token.cancel();
  auto run = copy(local, dir / "src", local, dir / "out", {}, token);
  ASSERT_FALSE(run.total);
  EXPECT_EQ(run.total.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(run.total.error().message, "cancelled");
  // A token cancelled beforehand stops the copy before even the destination folder is made.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// ---- local to local: in the kernel, many small files to a pool job ---------------------------------------------

// Bytes that differ from one offset to the next and from one KiB to the next, so a shifted or repeated block
// can't compare equal; made quickly even in a sanitizer build.
std::string patterned(std::size_t size, unsigned seed) {
  // One 1 KiB block, filled once by a shift-and-xor generator and shared by every call.
  static const std::string block = [] {
    std::string b(1024, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  std::string out;
  out.reserve(size);
  for (std::uint32_t k = 0; out.size() < size; ++k) {
    std::string piece = block;
    // The seed and the block number overwrite the first 8 bytes of each KiB, so no two blocks of a
    // file are alike and files with different seeds differ.
    const std::uint32_t stamp[2] = {seed, k};
    std::memcpy(piece.data(), stamp, sizeof stamp);
    // The last piece is cut to fit: a size of 2500 takes pieces of 1024, 1024 and 452.
    out.append(piece, 0, std::min(piece.size(), size - out.size()));
  }
  return out;
}

TEST_F(TreeOpsTest, LocalToLocalCopyGoesThroughTheKernelInStepsWithTheSameContent) {
  auto plain = std::make_shared<LocalProvider>();
  std::uint64_t small = 0;
  for (int i = 0; i < 40; ++i) {
    // Sizes 1, 212, … 8230, 211 bytes apart: 40 + 211 × 780 = 164620 bytes, and with deep.txt's 4
    // small is 164624.
    auto content = patterned(1 + static_cast<std::size_t>(i) * 211, static_cast<unsigned>(i));
    small += content.size();
    write_file(dir / ("src/a/f" + std::to_string(100 + i)), content);
  }
  write_file(dir / "src/a/empty", "");
  write_file(dir / "src/a/sub/deep.txt", "deep");
  small += 4;
  // 20 MiB and 5 bytes, so the file ends in a short step after its twenty full ones.
  const std::string big = patterned(20 * kMiB + 5, 99);
  write_file(dir / "src/big", big);
  fs::create_symlink("a/f100", dir / "src/link");
  fs::create_symlink("nowhere", dir / "src/loose");

  auto run = copy(plain, dir / "src", plain, dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  // 6 + 7 = 13, the target texts' lengths of link and loose.
  const std::uint64_t links = std::string("a/f100").size() + std::string("nowhere").size();
  EXPECT_EQ(*run.total, small + big.size() + links);
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "src"));
  for (const auto& entry : fs::recursive_directory_iterator(dir / "src")) {
    auto rel = entry.path().lexically_relative(dir / "src");
    if (entry.is_symlink()) {
      EXPECT_EQ(fs::read_symlink(dir / "out" / rel), fs::read_symlink(entry.path())) << rel;
    } else if (entry.is_regular_file()) {
      EXPECT_TRUE(read_file(dir / "out" / rel) == read_file(entry.path())) << rel;
    }
  }
  // The small files together with the large file's first 1 MiB step, then its other steps, then each link. The
  // generic path would have sent one report per file and per MiB. A pool job whose time ran out among the small
  // files reports what it copied as it hands over, so on a busy machine such reports may come first, each short of
  // the small files' sum.
  const auto reported = bytes_of(run.reports);
  // The first report past the small files' sum marks where the large file's steps begin.
  const auto steps = std::find_if(reported.begin(), reported.end(), [small](std::uint64_t b) { return b > small; });
  // Reports before that point, from pool jobs, must strictly increase.
  EXPECT_TRUE(std::adjacent_find(reported.begin(), steps, std::greater_equal<>()) == steps) << "not increasing";
  std::vector<std::uint64_t> expected_steps;
  for (std::uint64_t mib = 1; mib <= 20; ++mib) expected_steps.push_back(small + mib * kMiB);
  // After the twenty MiB steps: the file's last 5 bytes, then link (6 more), then loose (7 more,
  // 13 in all), in name order.
  for (std::uint64_t after : {big.size(), big.size() + 6, big.size() + links}) expected_steps.push_back(small + after);
  EXPECT_EQ(std::vector<std::uint64_t>(steps, reported.end()), expected_steps);
  for (const auto& r : run.reports) {
    EXPECT_EQ(r.total_bytes, *run.total);
    EXPECT_EQ(r.status, TransferStatus::Running);
    EXPECT_FALSE(r.message);
  }

  // One file on its own: a step per report, the last at the file's size.
  auto one = run_coro(run_copy_file(plain, at("src/big"), plain, at("one"), std::nullopt));
  ASSERT_TRUE(one.total) << one.total.error().message;
  std::vector<std::uint64_t> one_steps;
  for (std::uint64_t mib = 1; mib <= 20; ++mib) one_steps.push_back(mib * kMiB);
  one_steps.push_back(big.size());
  EXPECT_EQ(bytes_of(one.reports), one_steps);
  EXPECT_TRUE(read_file(dir / "one") == big);
}

TEST_F(TreeOpsTest, LocalToLocalCopyReportsEachMiB) {
  write_file(dir / "src/only.bin", patterned(3 * kMiB, 7));
  auto run = copy(std::make_shared<LocalProvider>(), dir / "src", std::make_shared<LocalProvider>(), dir / "out");
  ASSERT_TRUE(run.total) << run.total.error().message;
  // Three whole MiBs, three reports, one per step.
  EXPECT_EQ(bytes_of(run.reports), (std::vector<std::uint64_t>{kMiB, 2 * kMiB, 3 * kMiB}));
}

// Everything but the bytes' route is the generic path's: the same case run with a provider that takes the
// generic path (a subclass of the local provider) ends with the same error and leaves the same tree.
TEST_F(TreeOpsTest, LocalToLocalFailuresMatchTheGenericPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    const char* from;
    const char* to;
    bool cancelled;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"a folder where the file goes",
       [](const fs::path& root) {
         write_file(root / "src/x.txt", "x");
         fs::create_directories(root / "out/x.txt/kept");
       },
       "src", "out", false, ErrorKind::Other, "out/x.txt: Is a directory"},
      {"a FIFO where the file goes",
       [](const fs::path& root) {
         write_file(root / "src/x.txt", "x");
         fs::create_directories(root / "out");
         ASSERT_EQ(::mkfifo((root / "out/x.txt").c_str(), 0600), 0);
       },
       // Opened without blocking, a FIFO that nobody reads refuses the writer.
       "src", "out", false, ErrorKind::Other, "out/x.txt: No such device or address"},
      {"a file where a folder goes",
       [](const fs::path& root) {
         write_file(root / "src/d/f.txt", "f");
         write_file(root / "out/d", "a file");
       },
       "src", "out", false, ErrorKind::NotFound, "out/d/f.txt: Not a directory"},
      // Folders of many files, where the copy creates destinations ahead of the file it copies.
      {"many files, some already there, then a folder where one goes",
       [](const fs::path& root) {
         for (int i = 0; i < 80; ++i) write_file(root / "src" / ("f" + std::to_string(100 + i)), std::to_string(i));
         for (int i = 0; i < 80; i += 9) write_file(root / "out" / ("f" + std::to_string(100 + i)), "old");
         fs::create_directories(root / "out/f150/kept");
       },
       "src", "out", false, ErrorKind::Other, "out/f150: Is a directory"},
      {"a missing source", [](const fs::path& root) { fs::create_directories(root / "src"); }, "src/missing", "out",
       false, ErrorKind::NotFound, "No such file or directory"},
      {"cancelled before the start", [](const fs::path& root) { write_file(root / "src/x.txt", "x"); }, "src", "out",
       true, ErrorKind::Interrupted, "cancelled"},
  };
  // Numbers each case's folders so that no case sees another's leftovers.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++index;
    std::vector<std::tuple<ErrorKind, std::string, std::set<std::string>, std::map<std::string, std::string>>> outcomes;
    for (ProviderPtr provider :
         {ProviderPtr(std::make_shared<TestLocal>()), ProviderPtr(std::make_shared<LocalProvider>())}) {
      // The generic run and the kernel run get separate roots, so each starts from the same
      // arranged tree.
      const fs::path root = dir / (std::to_string(index) + (outcomes.empty() ? "-generic" : "-kernel"));
      c.arrange(root);
      std::optional<CancelToken> token;
      if (c.cancelled) {
        token.emplace();
        token->cancel();
      }
      // The same provider on both sides, so the plain one takes its local-to-local route.
      auto run = copy(provider, root / c.from, provider, root / c.to, {}, token);
      ASSERT_FALSE(run.total);
      std::map<std::string, std::string> contents;
      // Only regular files' contents are kept; tree_of already records folders and links.
      for (const auto& name : tree_of(root))
        if (fs::is_regular_file(fs::symlink_status(root / name))) contents[name] = read_file(root / name);
      // Errors inside the tree name their path: compared relative to the case's root.
      std::string message = run.total.error().message;
      if (message.starts_with(root.string() + "/")) message.erase(0, root.string().size() + 1);
      outcomes.emplace_back(run.total.error().kind, std::move(message), tree_of(root), std::move(contents));
    }
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(std::get<0>(outcomes[0]), c.kind);
    EXPECT_EQ(std::get<1>(outcomes[0]), c.message);
    // Kind, message, names and contents must all match between the two routes.
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// The last step of a new file, its link under its name, fails (a full disk can refuse the folder entry): the kernel
// copy, which links new files on a pool thread while it goes on, ends as the generic copy does, with that error,
// the files before it in place and nothing after it, neither files completed meanwhile nor folders.
TEST_F(TreeOpsTest, LocalToLocalLinkFailuresMatchTheGenericPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    const char* failing;  // the name whose link fails
  };
  // Writes count files named f100 onward, so name order and creation order agree.
  const auto many = [](const fs::path& at, int count) {
    for (int i = 0; i < count; ++i) write_file(at / ("f" + std::to_string(100 + i)), "content " + std::to_string(i));
  };
  const Case cases[] = {
      {"in the middle of a folder of many files", [&](const fs::path& root) { many(root / "src", 80); }, "f150"},
      {"the last file before a subfolder",
       [&](const fs::path& root) {
         many(root / "src", 40);
         many(root / "src/sub", 10);
       },
       "f139"},
      {"the last file of the copy", [&](const fs::path& root) { many(root / "src", 30); }, "f129"},
      {"the first of a few files", [&](const fs::path& root) { many(root / "src", 3); }, "f100"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++index;
    std::vector<std::tuple<ErrorKind, std::string, std::set<std::string>, std::map<std::string, std::string>>> outcomes;
    for (ProviderPtr provider :
         {ProviderPtr(std::make_shared<TestLocal>()), ProviderPtr(std::make_shared<LocalProvider>())}) {
      const fs::path root = dir / (std::to_string(index) + (outcomes.empty() ? "-generic" : "-kernel"));
      c.arrange(root);
      // Armed just around this copy and disarmed right after, so the failure can't reach the next
      // run's links.
      testing::LinkFailure::instance().arm(c.failing, ENOSPC);
      auto run = copy(provider, root / "src", provider, root / "out", {}, std::nullopt);
      testing::LinkFailure::instance().disarm();
      ASSERT_FALSE(run.total);
      std::map<std::string, std::string> contents;
      for (const auto& name : tree_of(root / "out"))
        if (fs::is_regular_file(fs::symlink_status(root / "out" / name)))
          contents[name] = read_file(root / "out" / name);
      // Errors inside the tree name their path: compared relative to the case's root.
      std::string message = run.total.error().message;
      if (message.starts_with(root.string() + "/")) message.erase(0, root.string().size() + 1);
      outcomes.emplace_back(run.total.error().kind, std::move(message), tree_of(root / "out"),
                            std::move(contents));
    }
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(std::get<1>(outcomes[0]), "out/" + std::string(c.failing) + ": No space left on device");
    const auto& names = std::get<2>(outcomes[0]);
    // The failing file itself is absent, not left half made.
    EXPECT_FALSE(names.count(c.failing));
    // Name order is the copy's order: everything before the failing file, nothing after it.
    for (const auto& name : names) EXPECT_LT(name, std::string(c.failing)) << name;
    // The name's digits less 100 count the files before it: f150 leaves f100 to f149, 50 files.
    EXPECT_EQ(std::get<2>(outcomes[0]).size(), static_cast<std::size_t>(std::stoi(c.failing + 1) - 100));
    for (const auto& [name, content] : std::get<3>(outcomes[0]))
      EXPECT_EQ(content, read_file(dir / (std::to_string(index) + "-generic") / "src" / name)) << name;
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// Each report cancels the token and releases the hold. The copy waits at its second step for that
// release, so the cancel is in place before it moves on.
asio::awaitable<std::vector<TransferProgress>> cancel_at_first_report(Receiver<TransferProgress> rx,
                                                                      CancelToken token) {
  std::vector<TransferProgress> reports;
  while (auto r = co_await rx.recv()) {
    token.cancel();
    // The copy waits at its second step for this: the cancel is there before it goes on.
    testing::KernelCopyHold::instance().release();
    reports.push_back(std::move(*r));
  }
  co_return reports;
}

// The copy and the report reader run at once: the copy waits in the hold until the reader's
// release, so draining after the copy, as run_copy does, would leave it waiting out the hold's 60
// seconds.
asio::awaitable<CopyRun> copy_cancelled_at_first_report(ProviderPtr provider, std::string from, std::string to) {
  using namespace asio::experimental::awaitable_operators;
  CancelToken token;
  auto channel = make_channel<TransferProgress>();
  auto [total, reports] =
      co_await (copy_path(provider, from, provider, to, {}, "op-1", std::move(channel.first), token) &&
                cancel_at_first_report(std::move(channel.second), token));
  co_return CopyRun{std::move(total), std::move(reports)};
}

TEST_F(TreeOpsTest, LocalToLocalCopyCancelledBetweenStepsRemovesThePartialFile) {
  // 64 MiB, so the cancel lands far before the end of the file.
  write_file(dir / "big", std::string(64 * kMiB, 'b'));
  // The first 1 MiB step is reported, and the second waits until that report has cancelled the copy.
  testing::KernelCopyHold::instance().arm(kMiB);
  auto run = run_coro(copy_cancelled_at_first_report(std::make_shared<LocalProvider>(), at("big"), at("copy")));
  testing::KernelCopyHold::instance().disarm();
  ASSERT_FALSE(run.total);
  EXPECT_EQ(run.total.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(run.total.error().message, "cancelled");
  ASSERT_FALSE(run.reports.empty());
  // Fewer bytes were reported than the file holds, so the cancel came part way through.
  EXPECT_LT(run.reports.back().bytes_transferred, 64 * kMiB);
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_EQ(fs::file_size(dir / "big"), 64 * kMiB);
}

// Closes whichever descriptors are non-negative at scope end, so a failed open's −1 is left alone.
class FdPair {
 public:
  FdPair(int in, int out) : in_(in), out_(out) {}
  ~FdPair() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  int in_, out_;
};

TEST_F(TreeOpsTest, CopyRangeStopsAtTheLimitOrTheEndAndFallsBackWhereTheKernelCannot) {
  const std::string content = patterned(3000, 7);
  write_file(dir / "src", content);
  {
    FdPair fds(::open(at("src").c_str(), O_RDONLY | O_CLOEXEC),
               ::open(at("dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Each call moves at most the limit and returns the count: 1000, then 1000, then the 1000 left
    // though 5000 were asked.
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 1000), std::uint64_t{1000});
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 1000), std::uint64_t{1000});
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 5000), std::uint64_t{1000});
    // At the end of the source a call moves nothing and returns 0.
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 5000), std::uint64_t{0});
  }
  EXPECT_TRUE(read_file(dir / "dst") == content);

  // A pipe offers neither kernel path: the bytes go through a buffer.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipe_fds[1], "through a pipe", 14), 14);
  ::close(pipe_fds[1]);
  {
    FdPair fds(pipe_fds[0], ::open(at("piped").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // 14 bytes: the whole of what was written before the pipe's write end closed.
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 1 << 20), std::uint64_t{14});
  }
  EXPECT_EQ(read_file(dir / "piped"), "through a pipe");

  // A pseudo file states no size: its content still arrives whole.
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  {
    FdPair fds(::open("/proc/version", O_RDONLY | O_CLOEXEC),
               ::open(at("version").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The count is the content's actual length, not the size the file states.
    EXPECT_EQ(local_fs::copy_range(fds.in(), fds.out(), 1 << 20), std::uint64_t{version.size()});
  }
  EXPECT_EQ(read_file(dir / "version"), version);

  // A destination that can't take the bytes fails with the system's error.
  {
    // The destination is opened read-only, so writing to it fails with EBADF.
    FdPair fds(::open(at("src").c_str(), O_RDONLY | O_CLOEXEC), ::open(at("src").c_str(), O_RDONLY | O_CLOEXEC));
    auto r = local_fs::copy_range(fds.in(), fds.out(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bad file descriptor");
  }
}

}  // namespace tree_ops_test
}  // namespace corvane
