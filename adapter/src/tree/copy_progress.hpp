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
};

// The error of a copy, or any other step of an operation, that stopped because it was cancelled.
IoError copy_cancelled();

// Sends the copy's running total to its progress channel, if it has one.
void report_progress(const CopyContext& context, std::optional<std::string> message);

// Whether `path` lies at or below one of the entries of `exclude`, each relative to `root` and compared byte for
// byte; entries that begin with "/" never match.
bool is_excluded_path(std::string_view path, std::string_view root, const std::vector<std::string>& exclude);

}  // namespace corvane
