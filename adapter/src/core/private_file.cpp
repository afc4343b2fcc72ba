/*
 * Writes the service's private files and, at start-up, narrows the permissions of its folders and
 * files. `tighten` does the check for one entry: it must be a real directory or regular file owned
 * by the effective user, and it must be opened without following links. `tighten_private_files`
 * walks a fixed set of folders, named data files and the direct contents of three folders. It
 * collects what changed. `write_private_file` makes the folder at 0700 and then writes the file
 * atomically at 0600, logging any failure.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "core/env_profile.hpp"

#include "base/file_io.hpp"
#include "base/result.hpp"
#include "core/logging.hpp"

namespace corvane::env {

namespace {

constexpr const char* kPrivateFileLog = "corvane_adapter::env_profile";

void warn_write(const fs::path& path, std::string_view step, const IoError& error) {
  LOG_WARN(kPrivateFileLog, "couldn't write private file", log::field("path", path.string()), log::field("step", step),
           log::field("error", error.message));
}

// Narrows one entry to `mode` when it is ours and open to others. The descriptor is opened without following a
// link and checked to be the entry that was looked at, so a name swapped in between is never changed.
bool tighten(const fs::path& path, bool dir, mode_t mode) {
  struct stat seen {};
  // `lstat` does not follow links, so a symlink is neither a directory nor a regular file and is
  // skipped below.
  if (::lstat(path.c_str(), &seen) != 0) return false;
  if ((dir ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) || seen.st_uid != ::geteuid()) return false;
  // The test is for an exact mode, so any other mode is changed. For example, a file at 0400
  // becomes 0600. An entry already at `mode` is not reported.
  if ((seen.st_mode & 07777) == mode) return false;
  // O_NOFOLLOW makes the open fail if a link was swapped in. O_NONBLOCK keeps the open from
  // hanging on a swapped-in fifo.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return false;
  struct stat opened {};
  // The same device and inode prove the opened descriptor is the entry checked by `lstat`.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return false;
  return ::fchmod(fd.get(), mode) == 0;
}

void tighten_folder_files(const fs::path& dir, std::vector<fs::path>& changed) {
  std::error_code ec;
  // An iteration error ends the walk quietly. Subdirectories fail the regular-file test and are
  // left alone.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (tighten(it->path(), false, 0600)) changed.push_back(it->path());
}

}  // namespace

std::vector<fs::path> tighten_private_files() {
  std::vector<fs::path> changed;
  auto folder = [&](const std::optional<fs::path>& dir) {
    if (dir && tighten(*dir, true, 0700)) changed.push_back(*dir);
  };
  const auto root = data_root();
  const auto cache = data_dir(cache_base());
  folder(root);
  folder(logs_dir());
  folder(plans_dir());
  folder(cache);
  folder(index_cache_dir());
  // Only these named files of the data folder are narrowed. Missing ones fail `lstat` and are
  // skipped.
  if (root)
    for (const char* name : {"pairing_token", "identity_key.pem", "identity_cert.pem", "provenance.json"})
      if (tighten(*root / name, false, 0600)) changed.push_back(*root / name);
  // Contents are walked only in these three folders, not in the cache folder or the data root.
  for (const auto& dir : {logs_dir(), plans_dir(), index_cache_dir()})
    if (dir) tighten_folder_files(*dir, changed);
  return changed;
}

void write_private_file(const fs::path& dir, const fs::path& path, std::string_view contents) {
  // If the directory cannot be made, nothing is written.
  if (auto made = file_io::create_dirs(dir, 0700); !made) return warn_write(path, "create directory", made.error());
  if (auto written = file_io::write_file_atomic(path, contents, 0600); !written)
    warn_write(path, written.error().step, written.error().error);
}

}  // namespace corvane::env
