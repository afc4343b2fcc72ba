#pragma once
// Copies from the machine's own disk to itself, a file or a folder tree, as blocking pool jobs.
//
// A file's bytes never pass through the Adapter: the kernel copies them (copy_file_range) in steps of 1 MiB. One
// job goes on from step to step and from file to file for up to about 50 ms, reporting and looking at
// cancellation between steps and entries itself, because every hand-off between the task and the pool costs a
// thread wake-up, and on a busy machine or a virtual one a wake-up can take milliseconds. The order, the
// cancellation points, errors, byte counts and what a failure leaves at the destination are those of the generic
// copy; the reports come per 1 MiB step, and small files are reported together (per 1 MiB, 1,000 entries or
// 100 ms, and at the end of each job). A tree's new files are linked in under their names on a pool thread once
// complete, all of them before the job ends.

#include <memory>
#include <optional>
#include <string>

#include "tree/copy_progress.hpp"
#include "async/cancel_token.hpp"

namespace corvane::local_copy {

class Copy;

// One file; its destination's folder must exist, as for the generic file copy. `in_tree`: the file lies below a
// tree copy's root, which names the path in its errors, leaves a special file out (adding it to the context's
// `skipped`) and replaces a link at the destination instead of following it.
std::shared_ptr<Copy> file_copy(std::string from, std::string to, std::optional<CancelToken> cancel,
                                bool in_tree = false);
// A folder and everything below it but what `filter` excludes, depth first in name order; links are left to
// the caller (see `Job::Stop::generic`). FIFOs, sockets and devices are left out and added to the context's
// `skipped`; errors name the path that failed; a destination that is its own source (a hard link) is refused, a link
// where an entry goes is replaced, never followed, and no destination folder may be the source's root folder.
std::shared_ptr<Copy> tree_copy(std::string from, std::string to, std::shared_ptr<const PathFilter> filter,
                                std::optional<CancelToken> cancel);

// Where one job left a copy.
struct Job {
  enum class Stop {
    done,     // everything is copied
    more,     // the job did its share; the next one goes on
    failed,   // `error` ends the copy; the file being copied was abandoned
    generic,  // the entry at `from` is for the generic copy step (a link, or a file whose folder is gone)
  };
  Stop stop = Stop::done;
  IoError error;
  std::string from;
  std::string to;
};

// One pool job's worth of the copy. Adds the bytes it copied to `context` and reports them itself: the task that
// owns the context waits for the job meanwhile.
Job advance(Copy& copy, CopyContext& context);

// The copy ends early (the generic step it handed out failed): what was opened ahead of it is closed and its
// empty destinations removed. Blocking; also done when the last owner lets go.
void stop(Copy& copy);

}  // namespace corvane::local_copy
