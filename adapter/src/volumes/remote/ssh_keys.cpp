/*
 * Finds the user's home directory, lists the default private key paths under it, and reads one
 * private key file into memory. Read failures are reported as "reading private key {path}:
 * {reason}", with the error kind taken from errno or set to InvalidInput for a file that is not
 * regular or is too large.
 */
#include "volumes/remote/ssh_keys.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.hpp"
#include "volumes/remote/remote_text.hpp"

namespace corvane {

// A non-empty HOME wins; otherwise the account database entry for the real uid is used; nullopt
// when neither yields a non-empty path.
std::optional<std::string> user_home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no size hint, so 16384 bytes is used instead.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when no entry exists, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::vector<std::string> default_key_files(const std::optional<std::string>& home) {
  // With no home there are no default keys; otherwise the list is id_ed25519, id_rsa, id_ecdsa, in
  // that order.
  if (!home) return {};
  std::vector<std::string> files;
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) files.push_back(remote_text::format("{}/.ssh/{}", *home, name));
  return files;
}

Result<std::string> read_private_key_file(const std::string& path) {
  auto fail = [&path](ErrorKind kind, const std::string& reason) {
    return std::unexpected(IoError{kind, remote_text::format("reading private key {}: {}", path, reason)});
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    return fail(IoError::from_errno(err).kind, errno_text(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    return fail(IoError::from_errno(err).kind, errno_text(err));
  }
  // Directories, FIFOs and devices are refused before any read.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKeyFileBytes)
    return fail(ErrorKind::InvalidInput, remote_text::format("larger than {} bytes", kMaxPrivateKeyFileBytes));
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int err = errno;
      return fail(IoError::from_errno(err).kind, errno_text(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The file may grow after the size check.
    if (text.size() > kMaxPrivateKeyFileBytes)
      return fail(ErrorKind::InvalidInput, remote_text::format("larger than {} bytes", kMaxPrivateKeyFileBytes));
  }
  return text;
}

}  // namespace corvane
