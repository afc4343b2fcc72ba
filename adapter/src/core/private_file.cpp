#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>

#include "base/result.hpp"
#include "core/logging.hpp"

namespace corvane::env {

namespace {

constexpr const char* kTarget = "corvane_adapter::env_profile";

}  // namespace

namespace {

void warn_write(const fs::path& path, std::string_view step, int err) {
  LOG_WARN(kTarget, "couldn't write private file", log::field("path", path.string()), log::field("step", step),
           log::field("error", errno_text(err)));
}

bool make_dirs_private(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!make_dirs_private(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

}  // namespace

void write_private_file(const fs::path& dir, const fs::path& path, std::string_view contents) {
  if (!make_dirs_private(dir)) {
    warn_write(path, "create directory", errno);
    return;
  }
  // A random suffix and O_EXCL keep two writers (or a planted file or link) from sharing the temporary.
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::ostringstream name;
    name << "." << path.filename().string() << ".tmp-" << std::hex << rd() << rd();
    tmp = path.parent_path() / name.str();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    warn_write(path, "create temporary file", errno);
    return;
  }
  auto fail = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    warn_write(path, step, err);
  };
  // The umask may have narrowed the mode further; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("set permissions", errno);
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return warn_write(path, "close", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return warn_write(path, "rename", err);
  }
  // The rename is durable only once the directory entry is.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace corvane::env
