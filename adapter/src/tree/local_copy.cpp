#include "tree/local_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "tree/copy_lookahead.hpp"
#include "tree/hole_copy.hpp"
#include "volumes/local/local_provider.hpp"
#include "base/fd.hpp"
#include "base/file_replace.hpp"
#include "base/path_text.hpp"
#include "base/result.hpp"

namespace corvane::local_copy {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of one kernel copy step, between two looks at cancellation and two progress reports. A client's progress
// bar moves at least once per MiB, as with the generic copy's 1 MiB writes; one more copy_file_range per MiB costs
// nothing beside the MiB it moves.
constexpr std::uint64_t kStep = 1048576;
// How long one pool job goes on before it hands the copy back to its task.
constexpr auto kJobTime = std::chrono::milliseconds(50);
// Small files are reported together, at the latest after this many entries (files and folders), kStep bytes or
// kReportInterval, whichever comes first, so that a long run of small files never leaves the client without news.
constexpr std::size_t kEntriesPerReport = 1000;
constexpr auto kReportInterval = std::chrono::milliseconds(100);
// A folder with fewer files than this gets no helper opening them ahead.
constexpr std::size_t kMinFilesAhead = 4;
// Complete new files waiting for their names: a pool job starts linking them once this many wait (fewer are linked
// by the copying job when it next has to), and the copying job links them itself beyond the second figure, which
// bounds the descriptors they hold.
constexpr std::size_t kLinkBatch = 8;
constexpr std::size_t kMaxWaitingLinks = 64;

bool is_cancelled(const std::optional<CancelToken>& cancel) {
  return cancel && cancel->is_cancelled();
}

// Gives complete new files their names (`FileReplacement::commit`, a linkat) on a pool thread, in the order they were
// completed, while the copying job goes on with the next files: the link is the one step of a new file that needs
// neither of its ends open for copying, and on the copying job it costs about as much as the copy of a small file.
// Until its link a file has no name, so a crash meanwhile leaves nothing of it.
// The copying job calls `finish` before anything else it does becomes visible (a folder made, an existing file
// opened or replaced, a step handed to the generic copy, the end of its job): so the first link that fails ends
// the copy as the failing close of that file would have, before any later entry shows, and the files completed
// after it are abandoned without ever having had a name.
// Deadlock-free on any pool: the copying job waits only for a link that a pool thread is making at that moment,
// never for a job still queued; what is still queued it links itself.
class NewFileLinks {
 public:
  // Takes a new file whose content is complete, and its source, closed here too.
  void add(UniqueFd source, file_replace::FileReplacement file, std::string path) {
    std::unique_lock lock(state_->mutex);
    if (state_->error) {
      // The copy fails at its next `finish`: a later file is never linked.
      lock.unlock();
      file.abandon();
      return;
    }
    state_->waiting.push_back(Waiting{std::move(source), std::move(file), std::move(path)});
    if (state_->waiting.size() >= kMaxWaitingLinks) {
      lock.unlock();
      link_here();
      return;
    }
    if (!state_->job && state_->waiting.size() >= kLinkBatch) {
      state_->job = true;
      boost::asio::post(blocking_pool(), [state = state_] { link_in_job(*state); });
    }
  }

  // Every file handed over has its name, or the error of the first that could not get it (those after it were
  // abandoned). Then empty again.
  Result<void> finish() {
    link_here();
    std::lock_guard lock(state_->mutex);
    if (!state_->error) return {};
    IoError error = std::move(*state_->error);
    state_->error.reset();
    return std::unexpected(std::move(error));
  }

 private:
  struct Waiting {
    UniqueFd source;
    file_replace::FileReplacement file;
    std::string path;  // its destination, to name in an error
  };
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Waiting> waiting;
    bool job = false;      // a pool job is queued or running
    bool linking = false;  // someone (the job or the copying job) is committing a file taken from `waiting`
    std::optional<IoError> error;
  };

  // Under the lock, with `linking` held: commits the first waiting file; on a failure the rest are abandoned.
  static void link_first(State& state, std::unique_lock<std::mutex>& lock) {
    Waiting next = std::move(state.waiting.front());
    state.waiting.pop_front();
    lock.unlock();
    next.source.reset();
    auto linked = next.file.commit();
    lock.lock();
    if (linked) return;
    if (!state.error) state.error = entry_error(next.path, std::move(linked.error()));
    std::deque<Waiting> rest = std::exchange(state.waiting, {});
    lock.unlock();
    rest.clear();  // each abandons its file
    lock.lock();
  }

  static void link_in_job(State& state) {
    std::unique_lock lock(state.mutex);
    // The copying job took over (or nothing is left): it links the rest itself.
    while (!state.waiting.empty() && !state.linking) {
      state.linking = true;
      link_first(state, lock);
      state.linking = false;
      state.idle.notify_all();
    }
    state.job = false;
  }

  void link_here() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return !state_->linking; });
    state_->linking = true;
    while (!state_->waiting.empty()) link_first(*state_, lock);
    state_->linking = false;
    state_->idle.notify_all();
  }

  // Shared with a pool job that may still be about to look at it after the copy is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Both ends of one file being copied. The destination is a replacement (base/file_replace.hpp): until `close` puts
// it in place, an old file there is whole.
class OpenFile {
 public:
  OpenFile(UniqueFd in, file_replace::FileReplacement out, std::string to = {})
      : in_(std::move(in)), out_(std::move(out)), to_(std::move(to)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // A copy abandoned part-way (its task gone) leaves the destination as it found it (where it is written in place,
  // as its own permissions or links chose, with what was written).
  ~OpenFile() { discard(); }

  int in() const { return in_.get(); }
  int out() const { return out_.fd(); }
  // Whether the destination is a new file, to be linked in once complete.
  bool is_new() const { return out_.way() == file_replace::FileReplacement::Way::created; }

  // Both ends of a complete new file, handed over for its link.
  UniqueFd take_source() { return std::move(in_); }
  // The destination's path inside a tree, empty for a lone file: named in the errors of its steps.
  const std::string& to() const { return to_; }
  file_replace::FileReplacement take_new() { return std::move(out_); }

  // As the generic writer's shutdown: only a commit that succeeds stores the content.
  Result<void> close() {
    in_.reset();
    return out_.commit();
  }

  // Closes both ends and abandons the new content.
  void discard() {
    in_.reset();
    out_.abandon();
  }

 private:
  UniqueFd in_;
  file_replace::FileReplacement out_;
  std::string to_;
};

// What one step did to a file: the bytes it copied and whether the file is still open for more, complete, or
// failed and removed. A failure after the last bytes still has them reported first, as the generic copy reports
// its last write before a late cancel or its shutdown fails the file.
struct Step {
  enum class State { more, complete, failed };
  std::uint64_t bytes = 0;
  State state = State::failed;
  IoError error;
};

Step failed_step(IoError error) {
  return {0, Step::State::failed, std::move(error)};
}

// A complete new file goes to `links` when there is one, else it is committed here.
Step step(OpenFile& file, const std::optional<CancelToken>& cancel, NewFileLinks* links) {
  if (is_cancelled(cancel)) {
    file.discard();
    return failed_step(copy_cancelled());
  }
  auto copied = copy_range_keeping_holes(file.in(), file.out(), kStep);
  if (!copied) {
    file.discard();
    return failed_step(entry_error(file.to(), std::move(copied.error())));
  }
  if (*copied == kStep) return {*copied, Step::State::more, {}};
  if (is_cancelled(cancel)) {
    file.discard();
    return {*copied, Step::State::failed, copy_cancelled()};
  }
  if (links && file.is_new()) {
    std::string to = file.to();
    links->add(file.take_source(), file.take_new(), std::move(to));
    return {*copied, Step::State::complete, {}};
  }
  if (auto closed = file.close(); !closed) {
    file.discard();
    return {*copied, Step::State::failed, entry_error(file.to(), std::move(closed.error()))};
  }
  return {*copied, Step::State::complete, {}};
}

// The ends of a file about to be copied, or why there are none.
struct Opened {
  std::unique_ptr<OpenFile> file;
  IoError error;
  bool needs_folder = false;  // nothing was done: the destination's folder is missing
  bool special = false;       // the source is a FIFO, socket or device (it became one after it was listed)
};

// Opens what `ends` lacks, the source first, as the generic copy does. With `links`, a destination where something
// is already waits until the new files before it have their names: opening it may already change it (a file written
// in place is truncated), which must not happen when one of them fails.
// Where a tree copy made the destination's folder itself and holds it open, a new destination is made relative to it
// without a look first (`FileReplacement::create_in`).
struct Into {
  std::shared_ptr<const UniqueFd> folder;
  bool is_new = false;
};

// Inside a tree (`in_tree`) the errors name the end that failed, and a link at the destination is replaced, never
// followed. A destination that is the source itself (a hard link of it) is refused, never opened for writing.
Opened open_ends(const std::string& source, const std::string& destination, CopyLookahead::Ends ends,
                 bool check_folder, NewFileLinks* links, const Into& into = {}, bool in_tree = false) {
  const auto named = [in_tree](const std::string& path, IoError error) {
    return in_tree ? entry_error(path, std::move(error)) : std::move(error);
  };
  Opened opened;
  // The generic copy first makes the destination's folder when it is missing (one status call when it is
  // there). Here the folder is looked at only when an open fails, since a destination that opens has its folder;
  // a file whose folder is gone is left to the generic copy.
  const auto folder_missing = [&] { return check_folder && !local_fs::stat(parent_path(destination)); };
  if (ends.in.get() < 0) {
    auto in = local_fs::open_regular_for_read(source);
    if (!in) {
      if (ends.out) {
        // Prepared ahead, and never to be written: gone without ever having had a name.
        ends.out.abandon();
      } else {
        opened.needs_folder = folder_missing();
      }
      opened.special = in.error().message == kNotRegularFile;
      opened.error = named(source, std::move(in.error()));
      return opened;
    }
    ends.in = std::move(*in);
  }
  struct ::stat source_status {};
  if (::fstat(ends.in.get(), &source_status) != 0) {
    opened.error = named(source, IoError::from_errno(errno));
    ends.out.abandon();
    return opened;
  }
  const auto source_identity = file_replace::FileIdentity::of(source_status);
  const auto open_existing = [&] {
    return file_replace::FileReplacement::open_for_copy(destination, source_identity, in_tree);
  };
  if (!ends.out) {
    // A destination that can't be opened was never written: it stays as it is, as in the generic copy.
    auto out = links ? file_replace::FileReplacement::create_in(into.folder, destination, into.is_new)
                     : open_existing();
    // The folder held open may be gone (removed, or replaced under its name): by its name again, as without it, so
    // the answer is the one the path gives.
    if (links && into.folder && !out) out = file_replace::FileReplacement::create(destination);
    if (links && !out && out.error().kind == ErrorKind::AlreadyExists) {
      if (auto linked = links->finish(); !linked) {
        ends.in.reset();
        opened.error = std::move(linked.error());
        return opened;
      }
      out = open_existing();
    }
    if (!out) {
      ends.in.reset();
      opened.needs_folder = folder_missing();
      opened.error = named(destination, std::move(out.error()));
      return opened;
    }
    ends.out = std::move(*out);
  }
  opened.file = std::make_unique<OpenFile>(std::move(ends.in), std::move(ends.out), in_tree ? destination : "");
  return opened;
}

// Bytes copied and not yet reported.
class Reporter {
 public:
  explicit Reporter(CopyContext& context) : context_(context) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter() { flush(); }

  void add(std::uint64_t bytes) {
    unreported_ += bytes;
    if (unreported_ >= kStep) flush();
  }
  void entry() {
    if (++entries_ >= kEntriesPerReport || Clock::now() - last_report_ >= kReportInterval) flush();
  }
  void flush() {
    entries_ = 0;
    if (unreported_ == 0) return;
    context_.counter += std::exchange(unreported_, 0);
    report_progress(context_, std::nullopt);
    last_report_ = Clock::now();
  }

 private:
  CopyContext& context_;
  std::uint64_t unreported_ = 0;
  std::size_t entries_ = 0;
  Clock::time_point last_report_ = Clock::now();
};

}  // namespace

class Copy {
 public:
  struct Folder {
    std::string from;
    std::string to;
    bool opened = false;  // made at the destination and listed at the source
    std::vector<local_fs::TypedName> entries;
    std::size_t next = 0;
    std::shared_ptr<CopyLookahead> ahead;  // for a stretch of several files, while the copy is in it
    // The destination folder held open (O_PATH), and whether this copy made it: then nothing else is in it.
    std::shared_ptr<const UniqueFd> into;
    bool made_here = false;
  };

  // The source folder the tree copy started from: no destination folder may be it (see `open_folder`).
  std::optional<file_replace::FileIdentity> source_root;

  std::shared_ptr<const PathFilter> filter;
  std::optional<CancelToken> cancel;
  std::optional<std::pair<std::string, std::string>> single;  // a lone file not yet started
  bool single_in_tree = false;                                 // that file lies below a tree copy's root
  std::unique_ptr<OpenFile> current;                          // a file part-way through
  std::vector<Folder> stack;
  // Links the tree's new files in while the copy goes on; none for a lone file, whose link is the copy's end.
  std::unique_ptr<NewFileLinks> links;

  ~Copy() { stop_lookaheads(); }

  void stop_lookaheads() {
    for (auto& folder : stack)
      if (folder.ahead) folder.ahead->stop();
  }
};

namespace {

// A FIFO, socket or device: a tree copy leaves it out and names it.
bool is_special(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

// Makes (or finds) the destination folder of `folder` and holds it open. Below the tree's root a link where the
// folder goes is replaced by a real folder (the link itself goes, its target is never entered), so every folder the
// copy writes into is a real child of the one above it; the root's own path was checked before the copy (it is not
// in the source). Then no destination folder can be in the source unless one is the source's root folder itself:
// that one is refused, whichever way (a link, a bind mount) it was reached.
Result<void> open_folder(Copy& copy, Copy::Folder& folder, bool root) {
  if (has_nul_byte(folder.to)) return std::unexpected(nul_in_path());
  // One mkdir for a folder that is new, as the generic step's status look would cost.
  folder.made_here = ::mkdir(folder.to.c_str(), 0777) == 0;
  if (!folder.made_here) {
    struct ::stat st {};
    if (!root && ::lstat(folder.to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlink(folder.to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
      folder.made_here = ::mkdir(folder.to.c_str(), 0777) == 0;
      if (!folder.made_here) return std::unexpected(IoError::from_errno(errno));
    } else if (auto made = local_fs::create_dir_all(folder.to); !made) {
      return made;
    }
  }
  const int follow = root ? 0 : O_NOFOLLOW;
  UniqueFd into(::open(folder.to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
  if (into.get() < 0) {
    // Not a folder (a file where it goes): the error the first file below it meets, as in the generic copy.
    if (errno == ENOTDIR) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  struct ::stat st {};
  if (::fstat(into.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (copy.source_root && file_replace::FileIdentity::of(st) == *copy.source_root)
    return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyIntoItself});
  folder.into = std::make_shared<const UniqueFd>(std::move(into));
  return {};
}

// The helpers hold up to two descriptors for each file of their window. Under a small limit they could take the
// ones the copy itself, or other work, needs, and a copy must not fail where it would succeed without them.
bool descriptors_to_spare() {
  static const bool enough = [] {
    ::rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 4096;
  }();
  return enough;
}

// A helper for the folder's plain files from the next entry up to its next subfolder, which the copy goes into
// before the files after it; none when there are too few. One helper at most per copy, so its descriptors stay
// few however deep the tree.
std::shared_ptr<CopyLookahead> lookahead_for(const Copy::Folder& folder, const PathFilter& filter,
                                             const std::optional<CancelToken>& cancel) {
  if (!descriptors_to_spare()) return nullptr;
  std::vector<CopyLookahead::File> files;
  std::size_t count = 0;
  for (std::size_t i = folder.next; i < folder.entries.size(); ++i) {
    const auto& entry = folder.entries[i];
    if (entry.type == DT_DIR) break;
    files.emplace_back();
    if (entry.type == DT_LNK || is_special(entry.type)) continue;
    auto from = join_path(folder.from, entry.name);
    if (is_excluded_path(from, filter.root, filter.exclude)) continue;
    files.back() = CopyLookahead::File{std::move(from), join_path(folder.to, entry.name)};
    ++count;
  }
  if (count < kMinFilesAhead) return nullptr;
  auto ahead = std::make_shared<CopyLookahead>(std::move(files), folder.next, folder.into, folder.made_here);
  ahead->copy_content(kStep, cancel);
  ahead->start();
  return ahead;
}

void stop_lookahead(Copy::Folder& folder) {
  if (!folder.ahead) return;
  folder.ahead->stop();
  folder.ahead.reset();
}

Job stopped_at(Job::Stop stop) {
  Job job;
  job.stop = stop;
  return job;
}

Job failed(Copy& copy, Reporter& reporter, IoError error) {
  reporter.flush();
  copy.stop_lookaheads();
  // A file completed before this failure that can't get its name failed first: its error is the copy's.
  if (copy.links)
    if (auto linked = copy.links->finish(); !linked) error = std::move(linked.error());
  Job job = stopped_at(Job::Stop::failed);
  job.error = std::move(error);
  return job;
}

// The job ends (or hands an entry to the generic copy) once the files it completed have their names.
Job ended(Copy& copy, Reporter& reporter, Job job) {
  if (copy.links)
    if (auto linked = copy.links->finish(); !linked) return failed(copy, reporter, std::move(linked.error()));
  return job;
}

// Bytes the current folder's helper copied ahead, counted as they are written.
std::uint64_t copied_ahead(Copy& copy) {
  if (copy.stack.empty() || !copy.stack.back().ahead) return 0;
  return copy.stack.back().ahead->take_copied();
}

// Steps `copy.current` on until it is complete, fails or the job's time is up.
std::optional<Job> run_current(Copy& copy, Reporter& reporter, Clock::time_point deadline) {
  for (;;) {
    Step done = step(*copy.current, copy.cancel, copy.links.get());
    reporter.add(done.bytes + copied_ahead(copy));
    if (done.state == Step::State::failed) {
      copy.current.reset();
      return failed(copy, reporter, std::move(done.error));
    }
    if (done.state == Step::State::complete) {
      copy.current.reset();
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return ended(copy, reporter, stopped_at(Job::Stop::more));
  }
}

}  // namespace

std::shared_ptr<Copy> file_copy(std::string from, std::string to, std::optional<CancelToken> cancel, bool in_tree) {
  auto copy = std::make_shared<Copy>();
  copy->cancel = std::move(cancel);
  copy->single_in_tree = in_tree;
  copy->single.emplace(std::move(from), std::move(to));
  return copy;
}

std::shared_ptr<Copy> tree_copy(std::string from, std::string to, std::shared_ptr<const PathFilter> filter,
                                std::optional<CancelToken> cancel) {
  auto copy = std::make_shared<Copy>();
  copy->filter = std::move(filter);
  copy->cancel = std::move(cancel);
  copy->stack.push_back(Copy::Folder{std::move(from), std::move(to)});
  // The links hold descriptors too, as the helpers do.
  if (descriptors_to_spare()) copy->links = std::make_unique<NewFileLinks>();
  return copy;
}

void stop(Copy& copy) {
  copy.stop_lookaheads();
}

Job advance(Copy& copy, CopyContext& context) {
  const auto deadline = Clock::now() + kJobTime;
  Reporter reporter(context);

  if (copy.current)
    if (auto stopped = run_current(copy, reporter, deadline)) return std::move(*stopped);

  if (copy.single) {
    auto [from, to] = std::move(*copy.single);
    copy.single.reset();
    if (is_cancelled(copy.cancel)) return failed(copy, reporter, copy_cancelled());
    Opened opened = open_ends(from, to, {}, false, nullptr, {}, copy.single_in_tree);
    if (opened.special && copy.single_in_tree) {
      context.skipped.push_back(std::move(from));
      return ended(copy, reporter, stopped_at(Job::Stop::done));
    }
    if (!opened.file) return failed(copy, reporter, std::move(opened.error));
    copy.current = std::move(opened.file);
    if (auto stopped = run_current(copy, reporter, deadline)) return std::move(*stopped);
  }

  while (!copy.stack.empty()) {
    if (Clock::now() >= deadline) return ended(copy, reporter, stopped_at(Job::Stop::more));
    auto& folder = copy.stack.back();
    if (!folder.opened) {
      // The generic step for a folder: make it, then list the source.
      if (copy.links)
        if (auto linked = copy.links->finish(); !linked) return failed(copy, reporter, std::move(linked.error()));
      const bool root = copy.stack.size() == 1;
      if (root) {
        struct ::stat st {};
        if (::stat(folder.from.c_str(), &st) == 0) copy.source_root = file_replace::FileIdentity::of(st);
      }
      if (auto made = open_folder(copy, folder, root); !made)
        return failed(copy, reporter, entry_error(folder.to, std::move(made.error())));
      auto listed = local_fs::list_types(folder.from);
      if (!listed) return failed(copy, reporter, entry_error(folder.from, std::move(listed.error())));
      folder.entries = std::move(*listed);
      folder.opened = true;
      folder.ahead = lookahead_for(folder, *copy.filter, copy.cancel);
    }
    if (folder.next == folder.entries.size()) {
      stop_lookahead(folder);
      copy.stack.pop_back();
      if (!copy.stack.empty()) copy.stack.back().ahead = lookahead_for(copy.stack.back(), *copy.filter, copy.cancel);
      continue;
    }
    const std::size_t index = folder.next++;
    const auto& entry = folder.entries[index];
    auto from = join_path(folder.from, entry.name);
    if (is_excluded_path(from, copy.filter->root, copy.filter->exclude)) continue;
    reporter.entry();
    if (is_cancelled(copy.cancel)) return failed(copy, reporter, copy_cancelled());
    auto to = join_path(folder.to, entry.name);
    if (entry.type == DT_LNK) {
      Job job = stopped_at(Job::Stop::generic);
      job.from = std::move(from);
      job.to = std::move(to);
      return ended(copy, reporter, std::move(job));
    }
    if (is_special(entry.type)) {
      context.skipped.push_back(std::move(from));
      continue;
    }
    if (entry.type == DT_DIR) {
      stop_lookahead(folder);
      // `folder` and `entry` are not used past this point: the push may move them.
      copy.stack.push_back(Copy::Folder{std::move(from), std::move(to)});
      continue;
    }
    CopyLookahead::Ends ends;
    if (folder.ahead) {
      ends = folder.ahead->take(index);
      reporter.add(folder.ahead->take_copied());
    }
    if (ends.content == CopyLookahead::Ends::Content::failed) {
      ends.in.reset();
      ends.out.abandon();
      return failed(copy, reporter, entry_error(to, std::move(ends.error)));
    }
    if (ends.content == CopyLookahead::Ends::Content::complete) {
      // Copied whole by the helper: what the last step of the file would have done with it.
      if (is_cancelled(copy.cancel)) {
        ends.in.reset();
        ends.out.abandon();
        return failed(copy, reporter, copy_cancelled());
      }
      if (copy.links) {
        copy.links->add(std::move(ends.in), std::move(ends.out), std::move(to));
        continue;
      }
      ends.in.reset();
      if (auto closed = ends.out.commit(); !closed)
        return failed(copy, reporter, entry_error(to, std::move(closed.error())));
      continue;
    }
    Opened opened =
        open_ends(from, to, std::move(ends), true, copy.links.get(), Into{folder.into, folder.made_here}, true);
    if (opened.special) {
      context.skipped.push_back(std::move(from));
      continue;
    }
    if (opened.needs_folder) {
      Job job = stopped_at(Job::Stop::generic);
      job.from = std::move(from);
      job.to = std::move(to);
      return ended(copy, reporter, std::move(job));
    }
    if (!opened.file) return failed(copy, reporter, std::move(opened.error));
    copy.current = std::move(opened.file);
    if (auto stopped = run_current(copy, reporter, deadline)) return std::move(*stopped);
  }
  return ended(copy, reporter, stopped_at(Job::Stop::done));
}

}  // namespace corvane::local_copy
