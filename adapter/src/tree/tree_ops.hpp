#pragma once
// Tree operations that work on any volume through the Provider interface alone: making a folder with its missing
// parents, removing a tree, measuring a tree and copying a file or a tree between providers (of the same kind or
// not) with progress reports and path exclusions. Moves are built from these by the plan executor.
//
// Every step of one operation runs after the previous one, depth first in the provider's listing order; the copy
// context belongs to the task running the copy (and to a local copy's pool job while the task waits for it), only
// the progress channel crosses to another task.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "tree/copy_progress.hpp"
#include "volumes/provider.hpp"

namespace corvane {

inline constexpr std::size_t kCopyBufferSize = 1048576;

// The message sent with a link whose destination could not hold a real link: destination path, link target.
std::string link_fallback_note(std::string_view destination, std::string_view target);

// Succeeds when the path exists afterwards, also when it is a file or another writer created it meanwhile.
// `cancel` is looked at before each folder is made; a cancelled call fails as interrupted (`copy_cancelled`).
boost::asio::awaitable<Result<void>> create_dir_all(ProviderPtr provider, std::string path,
                                                    std::optional<CancelToken> cancel = std::nullopt);

// The path without the separators at its end ("/" stays "/"). A trailing "/" makes the system follow a link to a
// folder, so operations that must act on the link itself (removal, move) drop them first.
std::string without_trailing_separators(std::string_view path);

// Removes the path and everything below it; a link is removed as a link, also when the path ends in "/". The first
// failure stops the removal, and so does `cancel`, looked at before each entry: what was removed stays removed,
// the rest stays, and the result is the interrupted error of `copy_cancelled`. A failure after some entries were
// removed keeps its kind and says so (`removed_before_failure_text`).
boost::asio::awaitable<Result<void>> remove_all(ProviderPtr provider, std::string path,
                                                std::optional<CancelToken> cancel = std::nullopt);

// "{n} entries were removed before the removal stopped: {reason}".
std::string removed_before_failure_text(std::uint64_t removed, std::string_view reason);

// The bytes a copy of `path` would transfer: file sizes, link sizes as the provider states them, folders 0.
boost::asio::awaitable<Result<std::uint64_t>> walk_tree_filtered(ProviderPtr provider, std::string path,
                                                                 std::string root, std::vector<std::string> exclude,
                                                                 std::optional<Metadata> metadata);

// Streams one file through a 1 MiB buffer with a progress report per write; between two plain local providers the
// kernel copies it instead, with a report per 1 MiB step. A copy that fails or is cancelled part-way drops its writer
// without the shutdown, which abandons the new content: an existing destination is left as it was (on the local
// disk see base/file_replace.hpp for the one case, a file written in place, where it can be left partial).
// `size`, when the caller knows the source's, is announced to the writer (`ByteWriter::expect_size`).
boost::asio::awaitable<Result<void>> copy_file(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                               std::string destination_path, std::shared_ptr<CopyContext> context,
                                               std::optional<std::uint64_t> size = std::nullopt);

boost::asio::awaitable<Result<void>> copy_tree(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                               std::string destination_path, std::string root,
                                               std::vector<std::string> exclude, std::optional<Metadata> metadata,
                                               std::shared_ptr<CopyContext> context);

// Walks the source for its total, then copies it; answers the total. A copy onto itself or into its own subtree
// is refused before anything is written; inside a tree, so is every entry that is its own source (a hard link of it:
// "{path}: source and destination are the same file") and every destination folder that is the source folder
// itself, however reached. Special files (FIFOs, sockets, devices) below the root are left out and named in one
// progress report and one WARN line; every other error below the root names the path that failed.
boost::asio::awaitable<Result<std::uint64_t>> copy_path(ProviderPtr source, std::string source_path,
                                                        ProviderPtr destination, std::string destination_path,
                                                        std::vector<std::string> exclude, std::string op_id,
                                                        std::optional<Sender<TransferProgress>> progress,
                                                        std::optional<CancelToken> cancel = std::nullopt);

// A move between volumes where no rename can do it: the copy of `copy_path`, a sync of the destination's file system
// when it is local, then the removal of the source, entry by entry, each file only once its copy is found whole
// (a file of the source's size, a link for a link); a copy found short stops the removal with
// "{path}: its copy is not complete; the source is kept". The special files the copy left out stay at the source,
// with the folders that hold them.
boost::asio::awaitable<Result<std::uint64_t>> move_by_copy(ProviderPtr source, std::string source_path,
                                                           ProviderPtr destination, std::string destination_path,
                                                           std::string op_id,
                                                           std::optional<Sender<TransferProgress>> progress,
                                                           CancelToken cancel);

// A syncfs of the file system holding `path` (a folder; "" is the current one). Blocking.
Result<void> sync_local_filesystem(const std::string& path);

}  // namespace corvane
