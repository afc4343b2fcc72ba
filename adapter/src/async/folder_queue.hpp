#pragma once
// A walk over the folders of the machine's own disk as jobs of the blocking pool: the calling pool job and up to
// `workers - 1` helpers take folders from one shared queue, each listing a folder and queueing the folders it
// finds below. A walk of tens of thousands of folders then costs no task and no pool round trip per folder, and
// its listing runs on several threads, where one job at a time would list them one after the other.
//
// `Folder` is the walk's own record of a folder; `visit(index, folder, below)` fills the record (the job holds it
// alone meanwhile) and appends the folders found below, whose records the walk keeps after their parent's. An
// error from `visit` ends the walk with it. Each helper co-owns the walk, so one its caller gave up on still
// ends cleanly.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "async/runtime.hpp"

namespace corvane {

template <class Folder>
class FolderQueue : public std::enable_shared_from_this<FolderQueue<Folder>> {
 public:
  using Below = std::vector<std::unique_ptr<Folder>>;
  using Visit = std::function<Result<void>(std::size_t index, Folder& folder, Below& below)>;

  // Folders a helper job lists before it goes back to the end of the pool's queue, so a walk of a huge tree
  // never keeps other requests' blocking work waiting for long.
  static constexpr std::size_t kFoldersPerHelperJob = 64;

  // `cancelled` is asked before each folder; once it says yes the walk ends with `cancel_error`.
  FolderQueue(Folder root, Visit visit, std::size_t workers, std::function<bool()> cancelled = {},
              IoError cancel_error = {ErrorKind::Interrupted, "cancelled"})
      : visit_(std::move(visit)),
        workers_(workers == 0 ? 1 : workers),
        cancelled_(std::move(cancelled)),
        cancel_error_(std::move(cancel_error)) {
    folders_.push_back(std::make_unique<Folder>(std::move(root)));
    queue_.push_back(0);
  }

  // Blocking, on a pool thread: the calling job works on the queue too, and waits for the helpers' folders
  // once it is empty. Every folder's record, the root's first and each after its parent.
  Result<std::vector<Folder>> run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) break;
      take_and_visit(lock);
    }
    finished_ = true;
    if (failure_) return std::unexpected(std::move(*failure_));
    std::vector<Folder> out;
    out.reserve(folders_.size());
    for (auto& folder : folders_) out.push_back(std::move(*folder));
    return out;
  }

 private:
  void helper() {
    std::unique_lock lock(mutex_);
    for (std::size_t done = 0; done < kFoldersPerHelperJob && !queue_.empty() && !finished_; ++done)
      take_and_visit(lock);
    --helpers_;
    if (!finished_) post_helpers(lock);
  }

  // Called and returns with the lock held; visits without it.
  void take_and_visit(std::unique_lock<std::mutex>& lock) {
    const std::size_t index = queue_.back();  // from the back: depth first, so the queue stays short
    queue_.pop_back();
    Folder* folder = folders_[index].get();  // stable: records are held by pointer
    ++busy_;
    lock.unlock();

    Below below;
    Result<void> visited;
    if (cancelled_ && cancelled_())
      visited = std::unexpected(cancel_error_);
    else
      visited = visit_(index, *folder, below);

    lock.lock();
    --busy_;
    if (!visited) {
      if (!failure_) failure_ = std::move(visited.error());
      queue_.clear();
    } else if (!failure_) {
      for (auto& sub : below) {
        queue_.push_back(folders_.size());
        folders_.push_back(std::move(sub));
      }
    }
    post_helpers(lock);
    changed_.notify_all();
  }

  // More helpers while there is more queued than the jobs at work can take at once.
  void post_helpers(std::unique_lock<std::mutex>& lock) {
    std::size_t posts = 0;
    while (helpers_ + 1 < workers_ && queue_.size() > busy_ + helpers_) {
      ++helpers_;
      ++posts;
    }
    if (posts == 0) return;
    lock.unlock();
    for (std::size_t i = 0; i < posts; ++i)
      boost::asio::post(blocking_pool(), [self = this->shared_from_this()] { self->helper(); });
    lock.lock();
  }

  const Visit visit_;
  const std::size_t workers_;
  const std::function<bool()> cancelled_;
  const IoError cancel_error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Folder>> folders_;
  std::vector<std::size_t> queue_;
  std::optional<IoError> failure_;
  std::size_t busy_ = 0;     // folders being visited
  std::size_t helpers_ = 0;  // helper jobs posted and not yet ended
  bool finished_ = false;
};

// Runs a walk to its end on the calling pool thread.
template <class Folder>
Result<std::vector<Folder>> walk_folders(Folder root, typename FolderQueue<Folder>::Visit visit, std::size_t workers,
                                         std::function<bool()> cancelled = {},
                                         IoError cancel_error = {ErrorKind::Interrupted, "cancelled"}) {
  auto queue = std::make_shared<FolderQueue<Folder>>(std::move(root), std::move(visit), workers, std::move(cancelled),
                                                     std::move(cancel_error));
  return queue->run();
}

}  // namespace corvane
