#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/fd.hpp"

namespace corvane::file_io {

namespace fs = std::filesystem;

namespace {

IoError last_error() {
  return IoError::from_errno(errno);
}

IoError too_large() {
  return IoError{ErrorKind::InvalidInput, kFileTooLarge};
}

IoError not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  return IoError{ErrorKind::InvalidInput, kNotRegular};
}

}  // namespace

Result<std::string> read_all(int fd, std::size_t cap) {
  std::string out;
  struct stat st {};
  // A size known up front is one allocation; files of the pseudo file systems say 0 and grow as they are read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    const auto left = static_cast<std::uint64_t>(st.st_size - std::clamp<off_t>(position, 0, st.st_size));
    // Refused before reading: a huge file costs nothing.
    if (left > cap) return std::unexpected(too_large());
    out.reserve(static_cast<std::size_t>(left));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > cap - out.size()) return std::unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const fs::path& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  return read_all(fd.get(), cap);
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t cap) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  // Non-blocking: had a FIFO taken the file's place since the look above, it opens at once and is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  return read_all(fd.get(), cap);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Never seen for a file with room left; taken as a device that accepts nothing more.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto parent = create_dirs(dir.parent_path(), mode); !parent) return parent;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  while (::fsync(fd.get()) != 0 && errno == EINTR) {
  }
}

std::expected<void, WriteFailure> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::string_view whole[] = {bytes};
  return write_file_atomic(path, std::span<const std::string_view>(whole), mode);
}

std::expected<void, WriteFailure> write_file_atomic(const fs::path& path, std::span<const std::string_view> parts,
                                                    mode_t mode) {
  auto failure = [](std::string_view step, int err) {
    return std::unexpected(WriteFailure{step, IoError::from_errno(err)});
  };
  std::random_device rd;
  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", rd(), rd());
    tmp = path.parent_path() / ("." + path.filename().string() + suffix);
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return failure("create temporary file", errno);
  // From here on a failure takes the temporary with it.
  auto discard = [&](std::string_view step, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return failure(step, err);
  };
  // The umask may have narrowed the mode further.
  if (::fchmod(fd.get(), mode) != 0) return discard("set permissions", errno);
  for (const std::string_view bytes : parts) {
    if (auto written = write_all(fd.get(), bytes); !written) {
      fd.reset();
      ::unlink(tmp.c_str());
      return std::unexpected(WriteFailure{"write", std::move(written.error())});
    }
  }
  // Synced before the rename, so the name never points at blocks the disk does not hold yet.
  if (::fsync(fd.get()) != 0) return discard("sync", errno);
  // A close can report a write the file system deferred.
  if (fd.close() != 0) return discard("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard("rename", errno);
  // The rename is durable only once the folder's entry is.
  sync_dir(path.parent_path());
  return {};
}

}  // namespace corvane::file_io
