#pragma once
// What every copy shares, whichever way it runs (step by step through providers, or through the kernel on the
// local disk): its progress record, its exclusions and its running count, and the error of a cancelled copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "base/file_replace.hpp"
#include "base/result.hpp"

namespace corvane {

enum class TransferStatus { Running, Done, Failed };

// "running", "done" or "failed".
std::string_view transfer_status_name(TransferStatus status);

// One progress report of a plan operation (the params of `execution.progress`).
struct TransferProgress {
  std::string op_id;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
  TransferStatus status = TransferStatus::Running;
  std::optional<std::string> message;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// Root and exclusions of one walk or copy, shared by all its recursive steps instead of copied into each.
struct PathFilter {
  std::string root;
  std::vector<std::string> exclude;
};

// Shared by every step of one copy.
struct CopyContext {
  std::string op_id;
  std::optional<Sender<TransferProgress>> progress;
  std::uint64_t total = 0;    // walked before the copy starts
  std::uint64_t counter = 0;  // bytes of files and links copied so far
  std::optional<CancelToken> cancel;
  // Special files (FIFOs, sockets, devices) of the tree that were left out, by source path, in the order met.
  std::vector<std::string> skipped;
  // The source's root folder when it is on the local disk: no destination folder may be it.
  std::optional<file_replace::FileIdentity> source_root;
};

// The error of one entry of a tree copy, naming it: "{path}: Permission denied". A cancel stays as it is, and an
// error that names the path already is not named twice.
IoError entry_error(std::string_view path, IoError error);

// How many skipped names a report or log line shows.
inline constexpr std::size_t kSkippedNamesShown = 10;
// The sentence that names the special files a copy left out.
std::string skipped_note(const std::vector<std::string>& skipped);

// The refusal of a folder copied into itself (or its own subtree).
inline constexpr const char* kCopyIntoItself = "cannot copy a folder into itself";

// The error of a copy, or any other step of an operation, that stopped because it was cancelled.
IoError copy_cancelled();

// Sends the copy's running total to its progress channel, if it has one.
void report_progress(const CopyContext& context, std::optional<std::string> message);

// Whether `path` lies at or below one of the entries of `exclude`, each relative to `root` and compared byte for
// byte; entries that begin with "/" never match.
bool is_excluded_path(std::string_view path, std::string_view root, const std::vector<std::string>& exclude);

}  // namespace corvane
