#pragma once
// Results and I/O errors shared by every module.

#include <expected>
#include <optional>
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

// A portal target that lies on another Adapter. It rides on an I/O error of kind Other so that every layer that
// passes I/O errors along passes it too; callers that care look for it with `as_cross_adapter_portal`.
struct CrossAdapterPortal {
  std::string fingerprint;
  std::string path;  // always begins with "/"
  friend bool operator==(const CrossAdapterPortal&, const CrossAdapterPortal&) = default;
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  std::optional<CrossAdapterPortal> portal;

  static IoError from_errno(int err);
  static IoError from_errno(int err, std::string_view context);
  static IoError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
};

inline const CrossAdapterPortal* as_cross_adapter_portal(const IoError& error) {
  return error.portal ? &*error.portal : nullptr;
}

template <class T>
using Result = std::expected<T, IoError>;

// The system's error text for an errno value, without Rust-style decorations.
std::string errno_text(int err);

}  // namespace corvane
