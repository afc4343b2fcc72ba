#pragma once
// Results and I/O errors shared by every module.

#include <expected>
#include <string>
#include <string_view>

namespace corvane {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  InvalidInput,
  TimedOut,
  Unsupported,
  Interrupted,
  AlreadyExists,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  static IoError from_errno(int err);
  static IoError from_errno(int err, std::string_view context);
  static IoError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
};

template <class T>
using Result = std::expected<T, IoError>;

// The system's error text for an errno value, without Rust-style decorations.
std::string errno_text(int err);

}  // namespace corvane
