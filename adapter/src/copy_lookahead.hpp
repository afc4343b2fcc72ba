#pragma once
// Creates the destinations of a folder's next few files while the copy of the files before them is under way.
//
// A local tree copy of many small files spends about a third of each file's time creating its destination (a
// new inode and a directory entry). A helper pool job does that for up to a window of files ahead of the copy, so
// the copying job finds the destination open and only opens the source. What the copy leaves is unchanged:
// - The helper only creates destinations that don't exist yet (O_EXCL). Anything else (an existing file, a
//   refusal, no free descriptor) it leaves to the copying job, which opens the file itself exactly as without a
//   helper, and so meets the same error or overwrites the same old file.
// - A source that then fails to open has its new, empty destination removed before the error is reported, as if
//   it had never been created.
// - The copying job never waits for the helper to start; it takes what is ready, does the rest itself, and only
//   waits for a file the helper is creating at that moment.
// - Destinations created for files the copy never reaches (it failed, was cancelled or gave up) are closed and
//   removed, by `stop` or at the latest when the last owner lets go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class CopyLookahead : public std::enable_shared_from_this<CopyLookahead> {
 public:
  // A file of the folder: where it is read and where it goes. Empty paths mark entries the copying job handles
  // in other ways (folders, links, excluded entries); the helper skips them.
  struct File {
    std::string from;
    std::string to;
  };
  // What the helper opened: the destination, newly created and empty; the source is left closed (-1).
  struct Ends {
    int in = -1;
    int out = -1;
  };

  // Files at most this far ahead of the copying job hold open ends.
  static constexpr std::size_t kWindow = 64;

  explicit CopyLookahead(std::vector<File> files);
  CopyLookahead(const CopyLookahead&) = delete;
  CopyLookahead& operator=(const CopyLookahead&) = delete;
  ~CopyLookahead();

  // Starts a helper ahead of the copying job.
  void start() { start_helper(); }

  // Called by the copying job when it reaches file `index` (in order): the prepared ends, now the caller's, or
  // nothing, and the caller opens the file itself. Also starts a helper on the blocking pool when the prepared
  // stretch ahead grows short.
  std::optional<Ends> take(std::size_t index);

  // The copying job leaves the folder for good (done, failed, cancelled): no helper touches another file, and
  // every prepared file is closed and its destination removed.
  void stop();

 private:
  enum State : int { idle, preparing, ready, taken };
  struct Slot {
    std::atomic<int> state{idle};
    Ends ends;  // written by the helper before `ready`, read by whoever moves it out of `ready`
  };

  void start_helper();
  void help();
  bool prepare(std::size_t index);
  void discard(std::size_t index);

  const std::vector<File> files_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> position_{0};  // the next file the copying job will take
  std::atomic<std::size_t> scanned_{0};   // the next file a helper looks at
  std::atomic<bool> helping_{false};      // a helper is queued or running; at most one at a time
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> moves_{0};  // changes with every take and at the stop, for a parked helper to see
  std::atomic<bool> parked_{false};      // a helper sleeps on `moves_`
};

}  // namespace corvane
