/*
 * Small helpers shared by the tree copy. They build the cancellation error and prefix errors with
 * the entry's path, write the note on skipped special files, and send running progress when a
 * channel is set. They also name transfer statuses and test a path against exclude entries given
 * relative to the copy's root.
 */
#include "tree/copy_progress.hpp"

namespace corvane {

IoError copy_cancelled() {
  return {ErrorKind::Interrupted, "cancelled"};
}

IoError entry_error(std::string_view path, IoError error) {
  // Cancellation errors and empty paths pass through unchanged. A message that already begins with
  // "path: " is not prefixed again, so "/a: denied" stays as it is, while "denied" becomes "/a:
  // denied".
  if (error.kind == ErrorKind::Interrupted || path.empty()) return error;
  if (error.message.size() > path.size() + 1 && error.message.starts_with(path) &&
      std::string_view(error.message).substr(path.size(), 2) == ": ")
    return error;
  error.message = std::string(path) + ": " + error.message;
  return error;
}

std::string skipped_note(const std::vector<std::string>& skipped) {
  std::string out = "skipped " + std::to_string(skipped.size()) +
                    (skipped.size() == 1 ? " special file" : " special files") + " (FIFO, socket or device): ";
  for (std::size_t i = 0; i < skipped.size() && i < kSkippedNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += skipped[i];
  }
  // Names past the first kSkippedNamesShown are summed up as ", …".
  if (skipped.size() > kSkippedNamesShown) out += ", …";
  return out;
}

void report_progress(const CopyContext& context, std::optional<std::string> message) {
  if (!context.progress) return;
  // A receiver that went away only stops the reports, never the copy.
  context.progress->send(
      TransferProgress{context.op_id, context.counter, context.total, TransferStatus::Running, std::move(message)});
}

std::string_view transfer_status_name(TransferStatus status) {
  switch (status) {
    case TransferStatus::Running: return "running";
    case TransferStatus::Done: return "done";
    case TransferStatus::Failed: return "failed";
  }
  // Reached only for a value outside the enum's named cases.
  return "failed";
}

bool is_excluded_path(std::string_view path, std::string_view root, const std::vector<std::string>& exclude) {
  // Entries that start with '/' are never matched. A match is the whole relative path or a prefix
  // ending at '/': with root "/src", the path "/src/build/x" is excluded by "build" but not by
  // "buil".
  if (exclude.empty() || !path.starts_with(root)) return false;
  std::string_view rel = path.substr(root.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  for (const auto& entry : exclude) {
    if (entry.starts_with('/')) continue;
    if (rel == entry) return true;
    if (rel.size() > entry.size() && rel.starts_with(entry) && rel[entry.size()] == '/') return true;
  }
  return false;
}

}  // namespace corvane
