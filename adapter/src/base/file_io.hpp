#pragma once
// Whole-file reads and whole-or-nothing writes, the one way the Adapter reads a file in one go or replaces one.
// Everything here blocks on the disk: call it from the blocking pool or at start-up, never from an event loop.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvane::file_io {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The refusal of a file that holds more than a reader's cap.
inline constexpr const char* kFileTooLarge = "file too large";
// The refusal of a FIFO, socket or device where a regular file was expected.
inline constexpr const char* kNotRegular = "not a regular file";

// What is left of an open descriptor, from its position to its end. More than `cap` bytes fail (InvalidInput,
// kFileTooLarge) without reading much further, also when the file grew after a size check.
Result<std::string> read_all(int fd, std::size_t cap = kNoLimit);

// A whole file, opened as it is named (a FIFO there blocks until a writer comes, as a plain open does).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap = kNoLimit);

// A whole file of outside input: anything but a regular file is refused without being read and without blocking
// (a directory with EISDIR, the rest InvalidInput kNotRegular). Its type is looked at before the open, so that
// no device is opened, and again on the open descriptor, since the path may change in between.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap = kNoLimit);

// Writes all of `bytes` at the descriptor's position, going on after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Makes `dir` and every missing folder above it with `mode` (before the umask). Succeeds when something is
// already at `dir`, a file too: the caller meets that when it uses the folder.
Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode);

// Makes a rename or creation in `dir` durable. Best effort: a folder that can't be opened or synced is left as is,
// since what the caller renamed is in place either way.
void sync_dir(const std::filesystem::path& dir);

// The step of `write_file_atomic` that failed, in the words the private-file warning logs, and why.
struct WriteFailure {
  std::string_view step;  // "create temporary file", "set permissions", "write", "sync", "close" or "rename"
  IoError error;
};

// Replaces `path` whole or not at all. The bytes go to a fresh temporary in the same folder (".{name}.tmp-" and
// 16 random hex digits, created with O_EXCL and O_NOFOLLOW so that neither a second writer nor a planted file or
// link is shared), which gets exactly `mode` whatever the umask, is synced, closed and renamed over the target;
// then the folder is synced (best effort). A link at `path` is replaced, never followed. On a failure the
// temporary is removed and the target is left as it was. The folder must exist (see `create_dirs`).
std::expected<void, WriteFailure> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                    mode_t mode = 0600);
// The same with the file's bytes in pieces, one after the other: a text held in parts is never joined in memory.
std::expected<void, WriteFailure> write_file_atomic(const std::filesystem::path& path,
                                                    std::span<const std::string_view> parts, mode_t mode = 0600);

}  // namespace corvane::file_io
