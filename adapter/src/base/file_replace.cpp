#include "base/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "base/file_io.hpp"
#include "base/path_text.hpp"

namespace corvane::file_replace {

namespace {

std::atomic<bool> anonymous_allowed{true};
// Whether linkat(AT_EMPTY_PATH) was refused for want of a capability: then the descriptor's /proc name is linked.
std::atomic<bool> link_through_proc{false};

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kRandomDigits = 16;
// Names tried before a folder full of planted names is given up on.
constexpr int kNameAttempts = 16;

std::unexpected<IoError> fail(int error) {
  return std::unexpected(IoError::from_errno(error));
}

struct Split {
  std::string dir;
  std::string name;
};

Split split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string in_dir(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// "." + name + the mark, the name cut short where the whole would pass the file system's limit on a name.
std::string temporary_prefix(const std::string& name) {
  const std::size_t mark = std::strlen(kTemporaryMark);
  const std::size_t room = kNameMax - 1 - mark - kRandomDigits;
  return "." + name.substr(0, std::min(name.size(), room)) + kTemporaryMark;
}

bool is_hex_digits(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> random_digits() {
  unsigned char bytes[kRandomDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Kernels before 6.0 did not apply the umask to O_TMPFILE files on every file system.
bool tmpfile_honours_umask() {
  static const bool honours = [] {
    ::utsname u{};
    int major = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d", &major) == 1 && major >= 6;
  }();
  return honours;
}

mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// Gives the open, nameless file `fd` the name `target` (relative to the folder `at`, or AT_FDCWD); fails (EEXIST)
// when anything is there.
int link_descriptor(int fd, int at, const std::string& target) {
  if (!link_through_proc.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", at, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
  }
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, at, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
  link_through_proc.store(true, std::memory_order_relaxed);
  return 0;
}

int link_descriptor(int fd, const std::string& target) {
  return link_descriptor(fd, AT_FDCWD, target);
}

// Extended attributes (POSIX ACLs are among them) of the file a replacement stands in for. Best effort: one the
// new file can't take (a security label we may not set) is left out, as `cp -a` leaves it.
void copy_attributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<std::size_t>(length));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0);
  }
}

IoError not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  return IoError{ErrorKind::InvalidInput, file_io::kNotRegular};
}

}  // namespace

namespace testing {
void allow_anonymous_files(bool allowed) {
  anonymous_allowed.store(allowed);
}
}  // namespace testing

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      way_(std::exchange(other.way_, Way::none)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    temporary_ = std::move(other.temporary_);
    folder_ = std::move(other.folder_);
    fd_ = std::move(other.fd_);
    way_ = std::exchange(other.way_, Way::none);
  }
  return *this;
}

FileReplacement::~FileReplacement() {
  abandon();
}

Result<FileReplacement> FileReplacement::open(const std::string& path) {
  return begin(path, false);
}

Result<FileReplacement> FileReplacement::open_for_copy(const std::string& path, FileIdentity source,
                                                       bool replace_link) {
  return begin(path, false, &source, replace_link);
}

Result<FileReplacement> FileReplacement::create(const std::string& path) {
  return begin(path, true);
}

Result<FileReplacement> FileReplacement::create_in(std::shared_ptr<const UniqueFd> folder, const std::string& path,
                                                   bool known_absent) {
  if (!folder || folder->get() < 0) return create(path);
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  auto [dir, name] = split(path);
  if (name.empty()) return fail(EISDIR);
  FileReplacement r(path, std::move(dir), std::move(name));
  r.folder_ = std::move(folder);
  if (!known_absent) {
    struct ::stat st {};
    if (::fstatat(r.folder_->get(), r.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
    if (errno != ENOENT) return fail(errno);
  }
  if (auto made = r.make_new_file(0666); !made) return std::unexpected(std::move(made.error()));
  r.way_ = Way::created;
  if (!r.temporary_.empty()) remove_stale_temporaries(path);
  return r;
}

Result<void> FileReplacement::make_new_file(mode_t mode) {
  if (anonymous_allowed.load(std::memory_order_relaxed)) {
    UniqueFd fd(folder_ ? ::openat(folder_->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                        : ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      if (!tmpfile_honours_umask() && (mode & process_umask()) != 0 && ::fchmod(fd.get(), mode & ~process_umask()) != 0)
        return fail(errno);
      fd_ = std::move(fd);
      return {};
    }
    // Only a file system (or a kernel) without O_TMPFILE takes the named way; any other refusal is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno);
  }
  const std::string prefix = temporary_prefix(name_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = random_digits();
    if (!digits) return std::unexpected(std::move(digits.error()));
    std::string candidate = in_dir(dir_, prefix + *digits);
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail(errno);
    }
    // Locked before it is used. A sweep that found it in the instant before took it for a crash's leftover and
    // removed (or is removing) it: then another name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (st.st_nlink == 0) continue;
    fd_ = std::move(fd);
    temporary_ = std::move(candidate);
    return {};
  }
  return fail(EEXIST);
}

Result<void> FileReplacement::link_under_temporary_name() {
  // Locked before it has a name, so no sweep ever takes it for a leftover.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno);
  const std::string prefix = temporary_prefix(name_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = random_digits();
    if (!digits) return std::unexpected(std::move(digits.error()));
    std::string candidate = in_dir(dir_, prefix + *digits);
    if (link_descriptor(fd_.get(), candidate) == 0) {
      temporary_ = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, bool only_new, const FileIdentity* source,
                                               bool replace_link) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  auto [dir, name] = split(path);
  if (name.empty()) return fail(EISDIR);
  FileReplacement r(path, std::move(dir), std::move(name));
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
    if (auto made = r.make_new_file(0666); !made) return std::unexpected(std::move(made.error()));
    r.way_ = Way::created;
    // Without O_TMPFILE a crash leaves a named temporary; this is where it is met again.
    if (!r.temporary_.empty()) remove_stale_temporaries(path);
    return r;
  }
  if (only_new) return fail(EEXIST);

  if (S_ISLNK(st.st_mode) && replace_link) {
    // The link itself goes when the new file is renamed over it; whatever it leads to is never opened.
    if (auto made = r.make_new_file(0666); !made) return std::unexpected(std::move(made.error()));
    r.way_ = Way::replaced;
    remove_stale_temporaries(path);
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    // The file the link leads to is the one written; the link stays as it is.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string target(real);
      std::free(real);
      return begin(target, false, source, replace_link);
    }
    if (errno != ENOENT) return fail(errno);
    // Leads nowhere: what a plain open for writing does, creating the target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (fd.get() < 0) return fail(errno);
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
    if (source && FileIdentity::of(st) == *source) return std::unexpected(IoError{ErrorKind::InvalidInput, kSameFile});
    ::fcntl(fd.get(), F_SETFL, 0);
    r.fd_ = std::move(fd);
    r.way_ = Way::in_place;
    return r;
  }
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // Its own source: written in place (a hard link) it would be emptied before it is read.
  if (source && FileIdentity::of(st) == *source) return std::unexpected(IoError{ErrorKind::InvalidInput, kSameFile});

  // Opened for writing (not truncated) first: the file's own permissions decide whether it may be written, before
  // its folder's do. Non-blocking, so that a FIFO without a reader is refused rather than waited on.
  UniqueFd old(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // A running program can't be written in place but may be replaced.
  const bool running = old.get() < 0 && errno == ETXTBSY;
  if (old.get() < 0 && !running) return fail(errno);
  if (!running && ::fstat(old.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  if (source && FileIdentity::of(st) == *source) return std::unexpected(IoError{ErrorKind::InvalidInput, kSameFile});

  auto in_place = [&]() -> Result<FileReplacement> {
    if (::ftruncate(old.get(), 0) != 0) return fail(errno);
    ::fcntl(old.get(), F_SETFL, 0);
    r.fd_ = std::move(old);
    r.way_ = Way::in_place;
    return std::move(r);
  };
  // Other names of this file keep seeing its content only if it is written where it is.
  if (!running && st.st_nlink > 1) return in_place();
  if (auto made = r.make_new_file(0600); !made) {
    // The folder takes no new name, the file may be written: in place.
    if (!running && made.error().kind == ErrorKind::PermissionDenied) return in_place();
    return std::unexpected(std::move(made.error()));
  }
  // The new file stands in for the old one: its owner where we may give it (changing it first, since that clears
  // set-id bits), its extended attributes, then its mode.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(r.fd_.get(), st.st_uid, st.st_gid);
  if (!running) copy_attributes(old.get(), r.fd_.get());
  if (::fchmod(r.fd_.get(), st.st_mode & 07777) != 0) return fail(errno);
  r.way_ = Way::replaced;
  old.reset();
  remove_stale_temporaries(path);
  return r;
}

Result<void> FileReplacement::commit() {
  switch (way_) {
    case Way::none: return {};
    case Way::in_place: {
      // A close can report a write the file system deferred.
      const int closed = fd_.close();
      way_ = Way::none;
      if (closed != 0) return fail(errno);
      return {};
    }
    case Way::created:
      if (temporary_.empty()) {
        if ((folder_ ? link_descriptor(fd_.get(), folder_->get(), name_) : link_descriptor(fd_.get(), path_)) == 0) {
          way_ = Way::none;
          if (fd_.close() != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            return fail(error);
          }
          return {};
        }
        const int error = errno;
        // Another writer made the file meanwhile: this one goes over it, as a later plain open would have.
        if (error != EEXIST) {
          abandon();
          return fail(error);
        }
        if (auto linked = link_under_temporary_name(); !linked) {
          abandon();
          return linked;
        }
      }
      break;
    case Way::replaced:
      // On the disk before the old content can go.
      if (::fdatasync(fd_.get()) != 0) {
        const int error = errno;
        abandon();
        return fail(error);
      }
      if (temporary_.empty())
        if (auto linked = link_under_temporary_name(); !linked) {
          abandon();
          return linked;
        }
      break;
  }
  // Renamed while still locked, so no sweep can take it for a leftover before.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    abandon();
    return fail(error);
  }
  temporary_.clear();
  const Way was = std::exchange(way_, Way::none);
  if (fd_.close() != 0) {
    const int error = errno;
    // Not synced, so possibly incomplete; a new file can go again, a replaced one is synced already.
    if (was == Way::created) ::unlink(path_.c_str());
    return fail(error);
  }
  return {};
}

void FileReplacement::abandon() {
  if (way_ == Way::none) return;
  // Removed while still locked: the name is ours until then.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  fd_.reset();
  way_ = Way::none;
}

void remove_stale_temporaries(const std::string& path) {
  auto [dir, name] = split(path);
  if (name.empty()) return;
  const std::string prefix = temporary_prefix(name);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return;
  UniqueDir stream(::fdopendir(dfd.get()));
  if (!stream) return;
  const int at = dfd.release();
  while (struct dirent* ent = ::readdir(stream.get())) {
    const std::string_view entry = ent->d_name;
    if (entry.size() != prefix.size() + kRandomDigits || !entry.starts_with(prefix) ||
        !is_hex_digits(entry.substr(prefix.size())))
      continue;
    // Never through a link, never blocking on a FIFO: only our own kind of file is looked at.
    UniqueFd fd(::openat(at, ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) continue;
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Locked: a writer is using it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct ::stat named {};
    if (::fstatat(at, ent->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino)
      ::unlinkat(at, ent->d_name, 0);
  }
}

}  // namespace corvane::file_replace
