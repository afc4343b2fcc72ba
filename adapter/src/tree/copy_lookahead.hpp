#pragma once
// Opens the ends of a folder's next few files while the copy of the files before them is under way.
//
// A local tree copy of many small files spends more than half of each file's time opening it: creating the
// destination (a new inode) and opening the source. Two helper pool jobs do that, one for each end, for up to a
// window of files ahead of the copy, so the copying job mostly finds both ends open and only copies and closes.
// What the copy leaves is unchanged:
// - A helper only prepares destinations where nothing is yet (`FileReplacement::create`: a file without a name until
//   its copy is complete), and opens sources as the copy would.
//   Anything else (an existing file, a refusal, no free descriptor) it leaves to the copying job, which opens
//   that end itself exactly as without a helper, and so meets the same error or overwrites the same old file.
// - A source that then fails to open has its prepared destination abandoned before the error is reported: it never
//   had a name.
// - The copying job never waits for a helper to start; it takes what is ready, does the rest itself, and only
//   waits for an end a helper is opening at that moment.
// - Ends opened for files the copy never reaches (it failed, was cancelled or gave up) are closed and the prepared
//   destinations abandoned, by `stop` or at the latest when the last owner lets go.
//
// With `copy_content`, a third helper also copies the content of files whose two ends are open, so that the copying
// job and the helper copy two files at once (a folder of large files copies in about half the time) and the copying
// job finds many small files complete. Such a file still has no name: the copying job links it in, in order, as if
// it had copied it itself. A file the helper is copying when the copying job reaches it is handed over after the
// current step, part-way, and the copying job goes on from there. The helper looks at the stop and at the copy's
// cancellation before every step.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/cancel_token.hpp"
#include "base/fd.hpp"
#include "base/file_replace.hpp"
#include "base/result.hpp"

namespace corvane {

class CopyLookahead : public std::enable_shared_from_this<CopyLookahead> {
 public:
  // A file of the folder: where it is read and where it goes. Empty paths mark entries the copying job handles
  // in other ways (folders, links, excluded entries); the helper skips them.
  struct File {
    std::string from;
    std::string to;
  };
  // What the helpers opened, nothing for an end left to the caller: the source for reading, the destination a new
  // empty file not yet linked in.
  struct Ends {
    UniqueFd in;
    file_replace::FileReplacement out;
    // With content copying: how far the helper got. `complete`: the whole file is in `out`; `failed`: the copy
    // failed with `error` (both ends are still here, for the caller to close); otherwise the ends' positions are
    // where the copy goes on.
    enum class Content { none, partial, complete, failed };
    Content content = Content::none;
    IoError error;
  };

  // Files at most this far ahead of the copying job hold open ends.
  static constexpr std::size_t kWindow = 64;

  // `files` are the folder's entries from index `first` on: a stretch of it, since the copying job stops the
  // helper before it goes into a subfolder and starts a new one for the files after it.
  // `folder`, when given, is the destination folder held open, and `folder_is_new` says the copy made it (see
  // `FileReplacement::create_in`).
  explicit CopyLookahead(std::vector<File> files, std::size_t first = 0,
                         std::shared_ptr<const UniqueFd> folder = nullptr, bool folder_is_new = false);
  // Also copies content ahead (see above), in steps of `step` bytes; `cancel` stops it.
  void copy_content(std::uint64_t step, std::optional<CancelToken> cancel);
  CopyLookahead(const CopyLookahead&) = delete;
  CopyLookahead& operator=(const CopyLookahead&) = delete;
  ~CopyLookahead();

  // Starts the helpers ahead of the copying job.
  void start();

  // Called by the copying job when it reaches entry `index` of the folder (in order): the ends the helpers opened,
  // now the caller's, who opens the others itself. Also starts a helper on the blocking pool when its prepared
  // stretch ahead grows short.
  Ends take(std::size_t index);

  // The copying job leaves the folder for good (done, failed, cancelled): no helper touches another file, and
  // every prepared file is closed and its destination abandoned.
  void stop();

  // Bytes the content helper copied since the last call, for the copy's progress.
  std::uint64_t take_copied() { return copied_.exchange(0); }

 private:
  enum State : int { idle, preparing, ready, taken };
  // The two ends, each opened by its own helper.
  enum End : int { destination = 0, source = 1 };
  // The content helper counts as a third.
  static constexpr int kContent = 2;
  enum Content : int { untouched, copying, handed_back, complete, failed, claimed };
  struct Slot {
    std::atomic<int> state[2] = {idle, idle};
    // Written by the helper before `ready`, taken by whoever moves it out of `ready`.
    file_replace::FileReplacement out;
    UniqueFd in;
    // While `copying`, the content helper owns both ends (they stay `ready`); whoever moves it from `untouched` to
    // `claimed`, or waits for it to leave `copying`, decides what becomes of the file.
    std::atomic<int> content{untouched};
    std::atomic<bool> give_back{false};
    IoError error;  // of a `failed` copy, written before the state
  };
  struct Helper {
    std::atomic<std::size_t> scanned{0};  // the next file it looks at
    std::atomic<bool> running{false};     // queued or running; at most one per end at a time
    std::atomic<bool> parked{false};      // sleeping on `moves_`
  };

  void moved();
  void start_helper(int helper);
  void help(End end);
  void help_content();
  // Copies file `index` whose ends are open; false when the stop or the caller took it back part-way.
  void copy_one(std::size_t index);
  bool should_halt(const Slot& slot) const;
  // Takes the content of a file from the content helper: waits while it is being copied and says how far it got.
  Ends::Content claim_content(std::size_t index);
  // Opens one end into its slot; whether it could.
  bool open_end(End end, std::size_t index);
  // Takes one end of a file from its helper: true when it was opened (the slot's end is the caller's now), false
  // when it was not and stays unopened.
  bool claim(std::size_t index, End end);
  // Closes an end opened for a file the copy never reaches; a destination prepared for it goes too.
  void discard(std::size_t index, End end);

  const std::vector<File> files_;
  const std::size_t first_;  // the folder's index of files_[0]; the members below count from it
  const std::shared_ptr<const UniqueFd> folder_;
  const bool folder_is_new_;
  std::unique_ptr<Slot[]> slots_;
  Helper helpers_[3];
  bool copy_content_ = false;
  std::uint64_t step_ = 0;
  std::optional<CancelToken> cancel_;
  std::atomic<std::uint64_t> copied_{0};
  std::atomic<std::size_t> position_{0};  // the next file the copying job will take
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> moves_{0};  // changes with every take and at the stop, for parked helpers to see
};

}  // namespace corvane
