#pragma once
// The one way the Adapter gives a local file a whole new content (the local provider's writer, the local tree copy,
// and through them the plan's write and the upload route). Blocking: call it from the blocking pool.
//
// The rule, for a destination path:
// - Nothing there: the content goes to a new file that has no name yet (O_TMPFILE) and is linked in under the
//   destination's name once complete; a failure, a cancel or a crash leaves nothing behind. It is not synced: there
//   is no old content to protect.
// - A regular file with one link, in a folder we may add names to: it is replaced beside itself. The new file takes
//   the old one's owner (where we may give it), extended attributes (ACLs among them) and mode, gets the content, is
//   synced, and only then renamed over the old one. Until that rename the old file is whole; a failure, a cancel or
//   a crash costs only the new file.
// - A regular file we may write but not replace: its folder refuses new names (EACCES, EPERM), or it has other hard
//   links, which a rename would cut off from the new content. It is written in place, truncated first, as a plain
//   open for writing does; a failure part-way can leave it partial, as the user's own permissions or links chose.
// - A file we may not write (its own permissions say so: a 0444 file, also in a writable folder) is refused with the
//   system's error, whatever its folder allows. So is anything that is not a regular file (a folder: EISDIR; a FIFO
//   or device: "not a regular file", or the error of a non-blocking open), before anything changes.
// - A symbolic link is followed: the file it leads to is written by the same rule and the link stays. A link that
//   leads nowhere is opened as a plain open for writing would (creating its target).
//
// A copy opens its destination with `open_for_copy`, which adds two rules:
// - The copy's own source (the same device and inode, e.g. a hard link of it) is refused with
//   kSameFile before anything changes: written in place it would be truncated before it is read.
// - With `replace_link`, a symbolic link at the path is never followed: the link itself is replaced by the new
//   file (a new file renamed over it); its target stays as it was. A tree copy gives every entry below its root this
//   rule, so nothing it writes can land outside its tree.
//
// Names: where the file system has no O_TMPFILE the new file gets a hidden name beside the destination,
// "." + name + ".corvane-tmp-" + 16 hex digits from getrandom, made with O_EXCL | O_NOFOLLOW (a planted file or link
// there is never opened; another name is tried). With O_TMPFILE such a name exists only between the link and the
// rename of a replacement. A temporary is locked (flock) from its creation until it is renamed or removed, so one
// left by a crash is told from one in use: writing the same destination again removes the unlocked ones.
// Modes are set on the descriptor (fchmod), never by path.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvane::file_replace {

// The part of a temporary's name after the destination's own name.
inline constexpr const char* kTemporaryMark = ".corvane-tmp-";
// The refusal of a destination that is the copy's source itself.
inline constexpr const char* kSameFile = "source and destination are the same file";

// A file by identity: its device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  static FileIdentity of(const struct ::stat& st) { return {st.st_dev, st.st_ino}; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class FileReplacement {
 public:
  enum class Way {
    none,      // holds nothing
    created,   // nothing was at the path: a new file, linked in by `commit`
    replaced,  // a new file beside the old one, renamed over it by `commit`
    in_place,  // the old file itself, truncated
  };

  FileReplacement() = default;
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Abandons what was not committed.
  ~FileReplacement();

  // Opens `path` for its whole new content by the rule above.
  static Result<FileReplacement> open(const std::string& path);
  // `open` for a copy whose source is `source` (see the copy rules above).
  static Result<FileReplacement> open_for_copy(const std::string& path, FileIdentity source, bool replace_link);
  // Only when nothing is at `path` (a link included): AlreadyExists otherwise. For copies that prepare destinations
  // ahead of writing them.
  static Result<FileReplacement> create(const std::string& path);
  // `create` for a path whose folder the caller holds open (`folder`, O_PATH is enough): the new file is made and
  // linked relative to it, without walking the path again. With `known_absent` (the caller made that folder and
  // only it adds names to it) nothing is looked up first; should a name appear there after all, `commit` goes over
  // it as it does when another writer made the file meanwhile.
  static Result<FileReplacement> create_in(std::shared_ptr<const UniqueFd> folder, const std::string& path,
                                           bool known_absent);

  int fd() const { return fd_.get(); }
  Way way() const { return way_; }
  explicit operator bool() const { return way_ != Way::none; }

  // Puts the content in place: synced first when it replaces a file. Afterwards it holds nothing; on a failure the
  // new content is abandoned and the old file (if any) is as it was.
  Result<void> commit();
  // Drops the new content: a new file or temporary goes; a file written in place keeps what was written.
  void abandon();

 private:
  FileReplacement(std::string path, std::string dir, std::string name)
      : path_(std::move(path)), dir_(std::move(dir)), name_(std::move(name)) {}
  static Result<FileReplacement> begin(const std::string& path, bool only_new, const FileIdentity* source = nullptr,
                                       bool replace_link = false);
  Result<void> make_new_file(mode_t mode);
  Result<void> link_under_temporary_name();
  void release();

  std::string path_;
  std::string dir_;   // the destination's folder, "." when the path has none
  std::string name_;  // its last component
  std::string temporary_;  // the path of a named temporary, empty while the new file has no name
  std::shared_ptr<const UniqueFd> folder_;  // `dir_` held open, when the caller gave it
  UniqueFd fd_;
  Way way_ = Way::none;
};

// Removes the temporaries a crash left beside `path` (unlocked ones named after it). Best effort.
void remove_stale_temporaries(const std::string& path);

namespace testing {
// Off, new files always get a hidden name (the path of file systems without O_TMPFILE). Process-wide.
void allow_anonymous_files(bool allowed);
}  // namespace testing

}  // namespace corvane::file_replace
