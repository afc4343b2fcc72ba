/*
 * Maps error kinds to fixed English names and turns errno values into IoError values. errno_text
 * supplies the system's text, kind_of_errno folds related codes into one ErrorKind, and from_errno
 * joins the two, optionally after a context prefix given by the caller.
 */
#include "base/result.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::Other: return "other";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "other";
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

// Several codes share a kind: ENOTDIR counts as NotFound beside ENOENT, and ENAMETOOLONG counts as
// InvalidInput beside EINVAL. Any code not listed becomes Other.
static ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EINVAL:
    case ENAMETOOLONG: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case EINTR: return ErrorKind::Interrupted;
    case EEXIST: return ErrorKind::AlreadyExists;
    default: return ErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return {kind_of_errno(err), errno_text(err)};
}

IoError IoError::from_errno(int err, std::string_view context) {
  // The message reads "context: system text", for example "open /x: No such file or directory" for
  // ENOENT.
  std::string msg(context);
  msg += ": ";
  msg += errno_text(err);
  return {kind_of_errno(err), std::move(msg)};
}

}  // namespace corvane
