#include "tree/tree_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "async/blocking.hpp"
#include "async/folder_queue.hpp"
#include "json/json_strict.hpp"
#include "tree/local_copy.hpp"
#include "tree/self_copy.hpp"
#include "volumes/local/local_provider.hpp"
#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "base/file_replace.hpp"
#include "base/path_text.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kCopyIntoItself = kCopyIntoItselfText;
constexpr const char* kCopyOntoItself = kCopyOntoItselfText;
constexpr const char* kTreeOpsLog = "corvane_adapter::tree_ops";

using Filter = PathFilter;
using FilterPtr = std::shared_ptr<const Filter>;

bool cancel_requested(const std::optional<CancelToken>& cancel) {
  return cancel && cancel->is_cancelled();
}

bool is_cancelled(const CopyContext& context) {
  return cancel_requested(context.cancel);
}

// `local_fs::create_dir_all` with a look at `cancel` before each folder it makes, in one pool job.
Result<void> create_local_dirs(const std::string& path, const std::optional<CancelToken>& cancel) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  if (local_fs::stat(path)) return {};
  auto parent = parent_path(path);
  if (!parent.empty() && parent != path)
    if (auto made = create_local_dirs(parent, cancel); !made) return made;
  if (cancel_requested(cancel)) return std::unexpected(copy_cancelled());
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  auto error = IoError::from_errno(errno);
  // Another writer may have made it between our stat and mkdir.
  if (local_fs::stat(path)) return {};
  return std::unexpected(std::move(error));
}

// ---- Removal on the machine's own disk ----
//
// The generic removal takes two hops to the pool for every entry (its status, its removal); on a busy machine a hop
// can take a millisecond, so a tree of 60,000 files took minutes. Here one pool job removes a whole run of a
// folder's plain entries, looking at the cancellation before each, and only folders cost hops of their own.

// One folder being removed: its entries in name order, and the next one to remove.
struct LocalRemoval {
  std::string path;
  std::vector<local_fs::TypedName> entries;
  std::size_t next = 0;
};

// Removes the folder's entries from `next` on until a subfolder (left at `next` for the caller to go into) or the
// end. Links, to folders too, are removed as links.
// How many entries a removal has removed so far: what its report names when it stops part-way. Shared with the
// pool jobs that remove them.
using RemovedCount = std::shared_ptr<std::atomic<std::uint64_t>>;

Result<void> remove_local_run(LocalRemoval& folder, const std::optional<CancelToken>& cancel,
                              const RemovedCount& removed) {
  for (; folder.next < folder.entries.size(); ++folder.next) {
    const auto& entry = folder.entries[folder.next];
    if (entry.type == DT_DIR) return {};
    if (cancel_requested(cancel)) return std::unexpected(copy_cancelled());
    const auto child = join_path(folder.path, entry.name);
    if (::unlink(child.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    ++*removed;
  }
  return {};
}

// The path's status without following a link; a file or link is removed at once (nothing is left to do), a folder
// is listed for its removal.
Result<std::shared_ptr<LocalRemoval>> open_local_removal(const std::string& path, const RemovedCount& removed) {
  auto meta = local_fs::stat(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->is_symlink || !meta->is_dir) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    ++*removed;
    return nullptr;
  }
  auto entries = local_fs::list_types(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return std::make_shared<LocalRemoval>(LocalRemoval{path, std::move(*entries), 0});
}

asio::awaitable<Result<void>> remove_local_tree(std::string path, std::optional<CancelToken> cancel,
                                                RemovedCount removed) {
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto open = [path, removed] { return open_local_removal(path, removed); };
  auto opened = co_await run_blocking(blocking_pool(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<LocalRemoval> folder = std::move(*opened);
  if (!folder) co_return Result<void>{};
  for (;;) {
    auto run = [folder, cancel, removed] { return remove_local_run(*folder, cancel, removed); };
    auto ran = co_await run_blocking(blocking_pool(), std::move(run));
    if (!ran) co_return ran;
    if (folder->next == folder->entries.size()) break;
    auto below =
        co_await remove_local_tree(join_path(folder->path, folder->entries[folder->next].name), cancel, removed);
    if (!below) co_return below;
    ++folder->next;
  }
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto remove_folder = [path = std::move(path), removed]() -> Result<void> {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    ++*removed;
    return {};
  };
  co_return co_await run_blocking(blocking_pool(), std::move(remove_folder));
}

asio::awaitable<Result<void>> remove_tree(ProviderPtr provider, std::string path, std::optional<CancelToken> cancel,
                                          RemovedCount removed) {
  if (is_plain_local(*provider))
    co_return co_await remove_local_tree(std::move(path), std::move(cancel), std::move(removed));
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto meta = co_await provider->stat(path);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (meta->is_symlink || !meta->is_dir) {
    auto gone = co_await provider->remove_file(std::move(path));
    if (gone) ++*removed;
    co_return gone;
  }
  auto names = co_await provider->list(path);
  if (!names) co_return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    auto below = co_await remove_tree(provider, join_path(path, name), cancel, removed);
    if (!below) co_return below;
  }
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto gone = co_await provider->remove_dir(std::move(path));
  if (gone) ++*removed;
  co_return gone;
}

// `walk` over the machine's own disk as pool jobs sharing its folders: the same sum without a hop to the pool
// for each folder, and its folders listed on several threads. A copy measures its whole tree before it starts,
// and one thread taking the status of every entry of a large tree was a noticeable part of a local copy.
Result<std::uint64_t> walk_local(const std::string& path, FilterPtr filter, std::optional<Metadata> metadata,
                                 const std::optional<CancelToken>& cancel) {
  if (is_excluded_path(path, filter->root, filter->exclude)) return 0;
  if (!metadata) {
    auto stat = local_fs::stat(path);
    if (!stat) return std::unexpected(std::move(stat.error()));
    metadata = std::move(*stat);
  }
  if (!metadata->is_dir || metadata->is_symlink) return metadata->size;
  struct Folder {
    std::string path;
    std::uint64_t bytes = 0;  // of the entries in it that are not folders
  };
  // A copy measures before it copies; on a large tree that is a step of its own, and a cancel reaches it too.
  auto visit = [filter, cancel](std::size_t, Folder& folder,
                                std::vector<std::unique_ptr<Folder>>& below) -> Result<void> {
    if (cancel_requested(cancel)) return std::unexpected(copy_cancelled());
    auto entries = local_fs::list_with_metadata(folder.path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
      auto child = join_path(folder.path, entry.name);
      if (is_excluded_path(child, filter->root, filter->exclude)) continue;
      if (entry.is_dir && !entry.is_symlink)
        below.push_back(std::make_unique<Folder>(Folder{std::move(child), 0}));
      else
        folder.bytes += entry.size;
    }
    return {};
  };
  auto folders = walk_folders<Folder>(Folder{path, 0}, std::move(visit), folder_walk_workers());
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::uint64_t total = 0;
  for (const auto& folder : *folders) total += folder.bytes;
  return total;
}

asio::awaitable<Result<std::uint64_t>> walk(ProviderPtr provider, std::string path, FilterPtr filter,
                                            std::optional<Metadata> metadata,
                                            std::optional<CancelToken> cancel = std::nullopt) {
  if (is_plain_local(*provider)) {
    auto work = [path = std::move(path), filter, metadata = std::move(metadata), cancel = std::move(cancel)] {
      return walk_local(path, filter, metadata, cancel);
    };
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  }
  if (is_excluded_path(path, filter->root, filter->exclude)) co_return 0;
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  if (!metadata) {
    auto stat = co_await provider->stat(path);
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    metadata = std::move(*stat);
  }
  if (!metadata->is_dir || metadata->is_symlink) co_return metadata->size;
  auto entries = co_await provider->list_with_metadata(path);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::uint64_t total = 0;
  for (auto& entry : *entries) {
    auto child = join_path(path, entry.name);
    std::optional<Metadata> child_metadata = entry.metadata();
    auto size = co_await walk(provider, std::move(child), filter, std::move(child_metadata), cancel);
    if (!size) co_return size;
    total += *size;
  }
  co_return total;
}

// ---- Copies from the machine's disk to itself ----------------------------------------------------------------

bool local_to_local(const Provider& source, const Provider& destination) {
  return is_plain_local(source) && is_plain_local(destination);
}

// `in_tree`: the entry lies below the copy's root. Then its errors name it, a special file is left out (and named
// in the context), and on a local destination a link in the way is replaced rather than followed.
asio::awaitable<Result<void>> copy_step(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, FilterPtr filter,
                                        std::optional<Metadata> metadata, std::shared_ptr<CopyContext> context,
                                        bool in_tree);

// Runs a local copy's pool jobs one after the other; the entries they hand out (links, files whose folder is
// gone) take the generic step.
asio::awaitable<Result<void>> run_local_copy(std::shared_ptr<local_copy::Copy> copy, ProviderPtr source,
                                             ProviderPtr destination, FilterPtr filter,
                                             std::shared_ptr<CopyContext> context) {
  for (;;) {
    auto work = [copy, context] { return local_copy::advance(*copy, *context); };
    local_copy::Job job = co_await run_blocking(blocking_pool(), std::move(work));
    switch (job.stop) {
      case local_copy::Job::Stop::done: co_return Result<void>{};
      case local_copy::Job::Stop::more: break;
      case local_copy::Job::Stop::failed: co_return std::unexpected(std::move(job.error));
      case local_copy::Job::Stop::generic: {
        // Its status is taken again there: the listing only knew its type.
        std::optional<Metadata> entry_metadata;
        auto copied = co_await copy_step(source, std::move(job.from), destination, std::move(job.to), filter,
                                         std::move(entry_metadata), context, true);
        if (copied) break;
        // Before the failure is reported, so that nothing the copy opened ahead is found after it.
        auto stop = [copy] { local_copy::stop(*copy); };
        co_await run_blocking(blocking_pool(), std::move(stop));
        co_return copied;
      }
    }
  }
}

// What a file copy inside a tree adds to the plain one: its errors name the end that failed, and a source that is
// not a regular file (a FIFO, socket or device) is flagged for the caller to leave out.
struct EntryCopy {
  bool in_tree = false;
  bool source_special = false;
};

IoError named(const EntryCopy* entry, std::string_view path, IoError error) {
  return entry && entry->in_tree ? entry_error(path, std::move(error)) : std::move(error);
}

// A FIFO, socket or device on the local disk.
bool is_local_special(const std::string& path) {
  struct ::stat st {};
  if (has_nul_byte(path) || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// Below a tree's root on the local disk, before a file is written there: a link in its way is removed (the new
// file takes its place; whatever the link leads to is never written), and a destination that is the source itself
// (a hard link of it, when the source is on the local disk too) is refused before it could be emptied.
Result<void> prepare_local_file(const std::string& source, bool source_local, const std::string& destination) {
  if (has_nul_byte(destination)) return std::unexpected(nul_in_path());
  struct ::stat dst {};
  if (::lstat(destination.c_str(), &dst) != 0) return {};
  if (S_ISLNK(dst.st_mode)) {
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  struct ::stat src {};
  if (source_local && ::stat(source.c_str(), &src) == 0 &&
      file_replace::FileIdentity::of(src) == file_replace::FileIdentity::of(dst))
    return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyOntoItself});
  return {};
}

// The same for a folder: a link in its way is replaced by a real folder, and the folder, made or found, must not be
// the source's root folder (then the copy would go on inside its own source; see local_copy's `open_folder`).
Result<void> prepare_local_folder(const std::string& destination,
                                  const std::optional<file_replace::FileIdentity>& source_root) {
  if (has_nul_byte(destination)) return std::unexpected(nul_in_path());
  struct ::stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  if (auto made = local_fs::create_dir_all(destination); !made) return made;
  if (source_root && ::lstat(destination.c_str(), &st) == 0 && file_replace::FileIdentity::of(st) == *source_root)
    return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyIntoItself});
  return {};
}

asio::awaitable<Result<void>> copy_file_entry(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                              std::string destination_path, std::shared_ptr<CopyContext> context,
                                              std::optional<std::uint64_t> size, EntryCopy* entry) {
  if (is_cancelled(*context)) co_return std::unexpected(copy_cancelled());
  const bool in_tree = entry && entry->in_tree;
  if (local_to_local(*source, *destination)) {
    auto copy =
        local_copy::file_copy(std::move(source_path), std::move(destination_path), context->cancel, in_tree);
    auto filter = std::make_shared<const Filter>();
    co_return co_await run_local_copy(std::move(copy), std::move(source), std::move(destination), std::move(filter),
                                      std::move(context));
  }
  auto reader = co_await source->open_read(source_path, 0);
  if (!reader) {
    if (entry && in_tree) {
      // A socket refuses the open itself (ENXIO): on the local disk the entry's type decides.
      entry->source_special = reader.error().message == kNotRegularFile;
      if (!entry->source_special && source->is_local()) {
        auto special = [source_path] { return is_local_special(source_path); };
        entry->source_special = co_await run_blocking(blocking_pool(), std::move(special));
      }
    }
    co_return std::unexpected(named(entry, source_path, std::move(reader.error())));
  }
  if (in_tree && destination->is_local()) {
    auto prepare = [source_path, source_local = source->is_local(), destination_path] {
      return prepare_local_file(source_path, source_local, destination_path);
    };
    if (auto prepared = co_await run_blocking(blocking_pool(), std::move(prepare)); !prepared)
      co_return std::unexpected(named(entry, destination_path, std::move(prepared.error())));
  }
  auto writer = co_await destination->open_write(destination_path);
  if (!writer) co_return std::unexpected(named(entry, destination_path, std::move(writer.error())));
  if (size) (*writer)->expect_size(*size);

  // From here on a failure drops the writer without its shutdown.
  Result<void> outcome{};
  std::string buffer;
  bool at_end = false;
  while (outcome && !at_end) {
    // Fill the buffer before writing: a provider may deliver fewer bytes per chunk than asked for.
    while (buffer.size() < kCopyBufferSize) {
      if (is_cancelled(*context)) {
        outcome = std::unexpected(copy_cancelled());
        break;
      }
      auto chunk = co_await (*reader)->read_chunk(kCopyBufferSize - buffer.size());
      if (!chunk) {
        outcome = std::unexpected(named(entry, source_path, std::move(chunk.error())));
        break;
      }
      if (chunk->empty()) {
        at_end = true;
        break;
      }
      if (buffer.empty() && chunk->size() == kCopyBufferSize) {
        buffer = std::move(*chunk);
      } else {
        // Room for the whole buffer at once: grown chunk by chunk it would be copied again at every doubling.
        buffer.reserve(kCopyBufferSize);
        buffer += *chunk;
      }
    }
    if (!outcome || buffer.empty()) break;
    const std::uint64_t written = buffer.size();
    outcome = co_await (*writer)->write(std::exchange(buffer, std::string{}));
    if (!outcome) {
      outcome = std::unexpected(named(entry, destination_path, std::move(outcome.error())));
      break;
    }
    context->counter += written;
    report_progress(*context, std::nullopt);
  }
  if (outcome && is_cancelled(*context)) outcome = std::unexpected(copy_cancelled());
  // Only a completed shutdown stores the content (S3 sends it here, a local close may report a late error).
  if (outcome) {
    outcome = co_await (*writer)->shutdown();
    if (!outcome) outcome = std::unexpected(named(entry, destination_path, std::move(outcome.error())));
  }
  if (outcome) co_return outcome;
  // Dropped without its shutdown, the writer abandons the new content; removing the destination here would take an
  // old file with it.
  writer->reset();
  reader->reset();
  co_return outcome;
}

asio::awaitable<Result<void>> copy_link(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, std::uint64_t link_size,
                                        std::shared_ptr<CopyContext> context, bool in_tree) {
  EntryCopy entry{in_tree};
  if (auto made = co_await create_dir_all(destination, parent_path(destination_path), context->cancel); !made)
    co_return std::unexpected(named(&entry, parent_path(destination_path), std::move(made.error())));
  auto target = co_await source->read_link(source_path);
  if (!target) {
    if (target.error().kind != ErrorKind::Unsupported)
      co_return std::unexpected(named(&entry, source_path, std::move(target.error())));
    co_return co_await copy_file_entry(std::move(source), std::move(source_path), std::move(destination),
                                       std::move(destination_path), std::move(context), std::nullopt, &entry);
  }
  auto linked = co_await destination->symlink(*target, destination_path);
  if (linked) {
    context->counter += link_size;
    report_progress(*context, std::nullopt);
    co_return Result<void>{};
  }
  if (linked.error().kind != ErrorKind::Unsupported)
    co_return std::unexpected(named(&entry, destination_path, std::move(linked.error())));
  report_progress(*context, link_fallback_note(destination_path, *target));
  // Reading the source path follows the link, so the destination gets the target's content.
  co_return co_await copy_file_entry(std::move(source), std::move(source_path), std::move(destination),
                                     std::move(destination_path), std::move(context), std::nullopt, &entry);
}

asio::awaitable<Result<void>> copy_step(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, FilterPtr filter,
                                        std::optional<Metadata> metadata, std::shared_ptr<CopyContext> context,
                                        bool in_tree) {
  if (is_excluded_path(source_path, filter->root, filter->exclude)) co_return Result<void>{};
  if (is_cancelled(*context)) co_return std::unexpected(copy_cancelled());
  EntryCopy entry{in_tree};
  if (!metadata) {
    auto stat = co_await source->stat(source_path);
    if (!stat) co_return std::unexpected(named(&entry, source_path, std::move(stat.error())));
    metadata = std::move(*stat);
  }
  if (metadata->is_symlink)
    co_return co_await copy_link(std::move(source), std::move(source_path), std::move(destination),
                                 std::move(destination_path), metadata->size, std::move(context), in_tree);
  if (!metadata->is_dir) {
    if (auto made = co_await create_dir_all(destination, parent_path(destination_path), context->cancel); !made)
      co_return std::unexpected(named(&entry, parent_path(destination_path), std::move(made.error())));
    auto from = source_path;
    auto copied = co_await copy_file_entry(std::move(source), std::move(source_path), std::move(destination),
                                           std::move(destination_path), context, metadata->size, &entry);
    if (!copied && entry.source_special && in_tree) {
      // A FIFO, socket or device has no content to copy: left out, named when the copy ends.
      context->skipped.push_back(std::move(from));
      co_return Result<void>{};
    }
    co_return copied;
  }
  if (local_to_local(*source, *destination)) {
    auto copy = local_copy::tree_copy(std::move(source_path), std::move(destination_path), filter, context->cancel);
    co_return co_await run_local_copy(std::move(copy), std::move(source), std::move(destination), std::move(filter),
                                      std::move(context));
  }
  if (in_tree && destination->is_local()) {
    auto prepare = [destination_path, root = context->source_root] {
      return prepare_local_folder(destination_path, root);
    };
    if (auto made = co_await run_blocking(blocking_pool(), std::move(prepare)); !made)
      co_return std::unexpected(named(&entry, destination_path, std::move(made.error())));
  } else if (auto made = co_await create_dir_all(destination, destination_path, context->cancel); !made) {
    co_return std::unexpected(named(&entry, destination_path, std::move(made.error())));
  }
  auto entries = co_await source->list_with_metadata(source_path);
  if (!entries) co_return std::unexpected(named(&entry, source_path, std::move(entries.error())));
  // A listing that names an entry twice (a hostile or broken server can) has it copied once, as first listed: a
  // second copy could go through what the first made (a link).
  std::set<std::string> seen;
  for (auto& child : *entries) {
    if (!seen.insert(child.name).second) continue;
    auto from = join_path(source_path, child.name);
    auto to = join_path(destination_path, child.name);
    std::optional<Metadata> child_metadata = child.metadata();
    auto copied = co_await copy_step(source, std::move(from), destination, std::move(to), filter,
                                     std::move(child_metadata), context, true);
    if (!copied) co_return copied;
  }
  co_return Result<void>{};
}

// ---- Refusing a copy onto itself ----------------------------------------------------------------------------

// The path as text with "//", "." and ".." applied, no trailing "/"; for providers whose paths are plain names.
std::string normalise_text(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && absolute) continue;
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `path` is `dir` or lies below it; both normalised.
bool is_within(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir.empty() || dir == "/") return dir == "/" ? path.starts_with('/') : !path.starts_with('/');
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where a local destination lands once its missing folders are created: the longest existing prefix with every
// link resolved, then the missing components with "." and ".." applied (they will be plain new folders, so the
// text alone decides where ".." leads).
std::optional<std::string> resolve_local_destination(const std::string& path) {
  std::string existing = path;
  std::vector<std::string> missing;  // innermost first
  std::string real;
  for (;;) {
    const std::string probe = existing.empty() ? std::string(".") : existing;
    if (char* resolved = ::realpath(probe.c_str(), nullptr)) {
      real = resolved;
      std::free(resolved);
      break;
    }
    if (existing.empty() || existing == "/") return std::nullopt;
    missing.push_back(last_component(existing));
    const std::string parent = parent_path(existing);
    // A path of only slashes has no component to peel; stop rather than loop.
    if (parent == existing) return std::nullopt;
    existing = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      auto parent = parent_path(real);
      if (!parent.empty()) real = parent;
      continue;
    }
    real = join_path(real, *it);
  }
  return real;
}

bool same_inode(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Both ends on the machine's own file system: identity is device and inode, so any spelling of the destination
// (through a linked parent, "a/./b", "a//b", "x/../b", a hard link) is recognised.
Result<void> check_local_self_copy(const std::string& source, const std::string& destination) {
  struct ::stat link {};
  if (::lstat(source.c_str(), &link) != 0) return {};  // the copy itself reports a missing source
  struct ::stat src {};
  if (::stat(source.c_str(), &src) != 0) return {};
  auto landing = resolve_local_destination(destination);
  if (!landing) return {};
  if (S_ISDIR(link.st_mode)) {
    for (std::string at = *landing; !at.empty();) {
      struct ::stat st {};
      if (::stat(at.c_str(), &st) == 0 && same_inode(st, src))
        return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyIntoItself});
      auto parent = parent_path(at);
      if (parent == at) break;
      at = std::move(parent);
    }
    return {};
  }
  // A link to a folder is copied as a link (or fails to open as a file), never walked: nothing to refuse.
  if (S_ISDIR(src.st_mode)) return {};
  struct ::stat dst {};
  if (::stat(landing->c_str(), &dst) == 0 && same_inode(dst, src))
    return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyOntoItself});
  return {};
}

asio::awaitable<Result<void>> check_self_copy(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                              std::string destination_path) {
  // SFTP on either side: only the server (and this machine) can tell whether the paths meet.
  if (linked_self_copy_applies(*source, *destination))
    co_return co_await check_linked_self_copy(std::move(source), std::move(source_path), std::move(destination),
                                              std::move(destination_path));
  if (source->is_local() != destination->is_local()) co_return Result<void>{};
  if (source->is_local()) {
    auto work = [source_path, destination_path] { return check_local_self_copy(source_path, destination_path); };
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  }
  const Provider& s = *source;
  const Provider& d = *destination;
  if (typeid(s) != typeid(d)) co_return Result<void>{};
  auto source_volume = co_await source->volume_id(source_path);
  auto destination_volume = co_await destination->volume_id(destination_path);
  if (!source_volume || !destination_volume || *source_volume != *destination_volume) co_return Result<void>{};
  auto meta = co_await source->stat(source_path);
  if (!meta) co_return Result<void>{};
  const auto from = normalise_text(source_path);
  const auto to = normalise_text(destination_path);
  if (meta->is_dir && !meta->is_symlink) {
    if (is_within(to, from)) co_return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyIntoItself});
  } else if (to == from) {
    co_return std::unexpected(IoError{ErrorKind::InvalidInput, kCopyOntoItself});
  }
  co_return Result<void>{};
}

}  // namespace

std::string link_fallback_note(std::string_view destination, std::string_view target) {
  std::string out = "\"";
  out += destination;
  out += "\": destination doesn't support real symlinks — copied \"";
  out += target;
  out += "\"'s actual content as a plain file instead of a link to it";
  return out;
}

asio::awaitable<Result<void>> create_dir_all(ProviderPtr provider, std::string path,
                                             std::optional<CancelToken> cancel) {
  if (is_plain_local(*provider)) {
    // The same steps in one pool job instead of a hop to the pool for each.
    auto work = [path = std::move(path), cancel = std::move(cancel)] { return create_local_dirs(path, cancel); };
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  }
  if (co_await provider->stat(path)) co_return Result<void>{};
  auto parent = parent_path(path);
  if (!parent.empty() && parent != path)
    if (auto made = co_await create_dir_all(provider, std::move(parent), cancel); !made) co_return made;
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto created = co_await provider->create_dir(path);
  if (created) co_return created;
  // Another writer may have made it between our stat and create_dir.
  if (co_await provider->stat(path)) co_return Result<void>{};
  co_return created;
}

std::string without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

asio::awaitable<Result<void>> remove_all(ProviderPtr provider, std::string path, std::optional<CancelToken> cancel) {
  // "lnk/" names the folder a link points to: its status would be the folder's and the removal would empty it.
  // Without the separators the status is the link's own, and the link is what goes.
  auto removed = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto outcome =
      co_await remove_tree(std::move(provider), without_trailing_separators(path), std::move(cancel), removed);
  if (outcome || *removed == 0) co_return outcome;
  // Part of the tree is gone already: the report says so rather than only that the removal failed.
  auto error = std::move(outcome.error());
  error.message = removed_before_failure_text(*removed, error.message);
  co_return std::unexpected(std::move(error));
}

std::string removed_before_failure_text(std::uint64_t removed, std::string_view reason) {
  return std::to_string(removed) + (removed == 1 ? " entry was" : " entries were") +
         " removed before the removal stopped: " + std::string(reason);
}

asio::awaitable<Result<std::uint64_t>> walk_tree_filtered(ProviderPtr provider, std::string path, std::string root,
                                                          std::vector<std::string> exclude,
                                                          std::optional<Metadata> metadata) {
  auto filter = std::make_shared<const Filter>(Filter{std::move(root), std::move(exclude)});
  co_return co_await walk(std::move(provider), std::move(path), std::move(filter), std::move(metadata));
}

asio::awaitable<Result<void>> copy_file(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, std::shared_ptr<CopyContext> context,
                                        std::optional<std::uint64_t> size) {
  co_return co_await copy_file_entry(std::move(source), std::move(source_path), std::move(destination),
                                     std::move(destination_path), std::move(context), size, nullptr);
}

asio::awaitable<Result<void>> copy_tree(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, std::string root,
                                        std::vector<std::string> exclude, std::optional<Metadata> metadata,
                                        std::shared_ptr<CopyContext> context) {
  auto filter = std::make_shared<const Filter>(Filter{std::move(root), std::move(exclude)});
  co_return co_await copy_step(std::move(source), std::move(source_path), std::move(destination),
                               std::move(destination_path), std::move(filter), std::move(metadata), std::move(context),
                               false);
}

namespace {

// What a copy did: the bytes it walked and the special files it left out.
struct CopyOutcome {
  std::uint64_t total = 0;
  std::vector<std::string> skipped;
};

Result<std::optional<file_replace::FileIdentity>> local_identity(const std::string& path) {
  struct ::stat st {};
  if (has_nul_byte(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::optional<file_replace::FileIdentity>{};
  return std::optional<file_replace::FileIdentity>(file_replace::FileIdentity::of(st));
}

asio::awaitable<Result<CopyOutcome>> copy_with_outcome(ProviderPtr source, std::string source_path,
                                                       ProviderPtr destination, std::string destination_path,
                                                       std::vector<std::string> exclude, std::string op_id,
                                                       std::optional<Sender<TransferProgress>> progress,
                                                       std::optional<CancelToken> cancel) {
  if (auto refused = co_await check_self_copy(source, source_path, destination, destination_path); !refused)
    co_return std::unexpected(std::move(refused.error()));
  auto filter = std::make_shared<const Filter>(Filter{source_path, std::move(exclude)});
  auto total = co_await walk(source, source_path, filter, std::nullopt, cancel);
  if (!total) co_return std::unexpected(std::move(total.error()));
  auto context =
      std::make_shared<CopyContext>(CopyContext{std::move(op_id), std::move(progress), *total, 0, std::move(cancel)});
  if (source->is_local()) {
    auto identity = [source_path] { return local_identity(source_path); };
    if (auto root = co_await run_blocking(blocking_pool(), std::move(identity)); root) context->source_root = *root;
  }
  auto copied = co_await copy_step(std::move(source), source_path, std::move(destination),
                                   std::move(destination_path), std::move(filter), std::nullopt, context, false);
  if (!context->skipped.empty()) {
    // Named once, in a report and in the log, whatever became of the rest of the copy.
    std::string note = skipped_note(context->skipped);
    report_progress(*context, note);
    std::string names;
    for (std::size_t i = 0; i < context->skipped.size() && i < kSkippedNamesShown; ++i) {
      if (i > 0) names += ", ";
      names += context->skipped[i];
    }
    LOG_WARN(kTreeOpsLog, "copy: left out special files", log::field("count", context->skipped.size()),
             log::field("names", names), log::field("root", source_path));
  }
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return CopyOutcome{*total, std::move(context->skipped)};
}

// ---- Removing a moved source ----------------------------------------------------------------------------------

// What the removal of a source after its copy keeps: the special files the copy left out (and so the folders that
// hold them), and any file whose copy is not there whole.
struct MovedSource {
  std::string source_root;
  std::string destination_root;
  std::set<std::string> kept;  // source paths
};

std::string moved_destination(const MovedSource& moved, const std::string& source) {
  std::string_view rel = std::string_view(source).substr(std::min(source.size(), moved.source_root.size()));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel.empty() ? moved.destination_root : join_path(moved.destination_root, rel);
}

IoError incomplete_copy(const std::string& source) {
  return entry_error(source, IoError{ErrorKind::Other, "its copy is not complete; the source is kept"});
}

// Whether the copy of a source entry is there in full: a file of the same size, a link for a link.
bool copied_whole(const Metadata& source, const Result<Metadata>& copy) {
  if (!copy) return false;
  if (source.is_symlink) return true;  // a link may have become its target's content where links can't be
  return !copy->is_dir && copy->size == source.size;
}

// One folder of a local source: entries removed in runs, as `remove_local_run`, each file only after its copy was
// found whole.
struct LocalMovedFolder {
  std::string path;
  std::vector<local_fs::TypedName> entries;
  std::size_t next = 0;
  bool kept = false;  // something in it stays
};

Result<void> remove_moved_run(LocalMovedFolder& folder, const MovedSource& moved, bool destination_local,
                              const std::optional<CancelToken>& cancel) {
  for (; folder.next < folder.entries.size(); ++folder.next) {
    const auto& entry = folder.entries[folder.next];
    if (entry.type == DT_DIR) return {};
    if (cancel_requested(cancel)) return std::unexpected(copy_cancelled());
    const auto child = join_path(folder.path, entry.name);
    if (moved.kept.contains(child)) {
      folder.kept = true;
      continue;
    }
    if (destination_local) {
      auto meta = local_fs::stat(child);
      if (!meta) return std::unexpected(entry_error(child, std::move(meta.error())));
      if (!copied_whole(*meta, local_fs::stat(moved_destination(moved, child))))
        return std::unexpected(incomplete_copy(child));
    }
    if (::unlink(child.c_str()) != 0) return std::unexpected(entry_error(child, IoError::from_errno(errno)));
  }
  return {};
}

asio::awaitable<Result<bool>> remove_moved_local(std::string path, std::shared_ptr<const MovedSource> moved,
                                                 bool destination_local, std::optional<CancelToken> cancel) {
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  if (moved->kept.contains(path)) co_return false;
  auto open = [path, moved, destination_local]() -> Result<std::shared_ptr<LocalMovedFolder>> {
    auto meta = local_fs::stat(path);
    if (!meta) return std::unexpected(entry_error(path, std::move(meta.error())));
    if (meta->is_symlink || !meta->is_dir) {
      if (destination_local && !copied_whole(*meta, local_fs::stat(moved_destination(*moved, path))))
        return std::unexpected(incomplete_copy(path));
      if (::unlink(path.c_str()) != 0) return std::unexpected(entry_error(path, IoError::from_errno(errno)));
      return nullptr;
    }
    auto entries = local_fs::list_types(path);
    if (!entries) return std::unexpected(entry_error(path, std::move(entries.error())));
    return std::make_shared<LocalMovedFolder>(LocalMovedFolder{path, std::move(*entries), 0, false});
  };
  auto opened = co_await run_blocking(blocking_pool(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<LocalMovedFolder> folder = std::move(*opened);
  if (!folder) co_return true;
  for (;;) {
    auto run = [folder, moved, destination_local, cancel] {
      return remove_moved_run(*folder, *moved, destination_local, cancel);
    };
    auto removed = co_await run_blocking(blocking_pool(), std::move(run));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (folder->next == folder->entries.size()) break;
    auto below = co_await remove_moved_local(join_path(folder->path, folder->entries[folder->next].name), moved,
                                             destination_local, cancel);
    if (!below) co_return below;
    if (!*below) folder->kept = true;
    ++folder->next;
  }
  if (folder->kept) co_return false;
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto remove_folder = [path = std::move(path)]() -> Result<void> {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(entry_error(path, IoError::from_errno(errno)));
    return {};
  };
  if (auto removed = co_await run_blocking(blocking_pool(), std::move(remove_folder)); !removed)
    co_return std::unexpected(std::move(removed.error()));
  co_return true;
}

// The generic removal of a moved source; true when the path is gone, false when something in it stays.
asio::awaitable<Result<bool>> remove_moved(ProviderPtr source, std::string path, ProviderPtr destination,
                                           std::shared_ptr<const MovedSource> moved,
                                           std::optional<CancelToken> cancel) {
  // Both on the machine's own disk: folder runs in single pool jobs, each file checked against its copy there.
  if (local_to_local(*source, *destination))
    co_return co_await remove_moved_local(std::move(path), std::move(moved), true, std::move(cancel));
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  if (moved->kept.contains(path)) co_return false;
  auto meta = co_await source->stat(path);
  if (!meta) co_return std::unexpected(entry_error(path, std::move(meta.error())));
  if (meta->is_symlink || !meta->is_dir) {
    auto copy = co_await destination->stat(moved_destination(*moved, path));
    if (!copied_whole(*meta, copy)) co_return std::unexpected(incomplete_copy(path));
    auto removed = co_await source->remove_file(path);
    if (!removed) co_return std::unexpected(entry_error(path, std::move(removed.error())));
    co_return true;
  }
  auto names = co_await source->list(path);
  if (!names) co_return std::unexpected(entry_error(path, std::move(names.error())));
  bool kept = false;
  for (const auto& name : *names) {
    auto removed = co_await remove_moved(source, join_path(path, name), destination, moved, cancel);
    if (!removed) co_return removed;
    if (!*removed) kept = true;
  }
  if (kept) co_return false;
  if (cancel_requested(cancel)) co_return std::unexpected(copy_cancelled());
  auto removed = co_await source->remove_dir(path);
  if (!removed) co_return std::unexpected(entry_error(path, std::move(removed.error())));
  co_return true;
}

}  // namespace

Result<void> sync_local_filesystem(const std::string& path) {
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

asio::awaitable<Result<std::uint64_t>> copy_path(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                                 std::string destination_path, std::vector<std::string> exclude,
                                                 std::string op_id, std::optional<Sender<TransferProgress>> progress,
                                                 std::optional<CancelToken> cancel) {
  auto copied = co_await copy_with_outcome(std::move(source), std::move(source_path), std::move(destination),
                                           std::move(destination_path), std::move(exclude), std::move(op_id),
                                           std::move(progress), std::move(cancel));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return copied->total;
}

asio::awaitable<Result<std::uint64_t>> move_by_copy(ProviderPtr source, std::string source_path,
                                                    ProviderPtr destination, std::string destination_path,
                                                    std::string op_id, std::optional<Sender<TransferProgress>> progress,
                                                    CancelToken cancel) {
  auto copied = co_await copy_with_outcome(source, source_path, destination, destination_path, {}, std::move(op_id),
                                           std::move(progress), cancel);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(copy_cancelled());
  if (destination->is_local()) {
    // What the copy wrote is on the disk before its source goes: a crash right after the removal must not find
    // both copies gone.
    auto where = parent_path(destination_path);
    auto sync = [where = where.empty() ? std::string(".") : where] { return sync_local_filesystem(where); };
    auto synced = co_await run_blocking(blocking_pool(), std::move(sync));
    if (!synced) co_return std::unexpected(std::move(synced.error()));
  }
  auto moved = std::make_shared<MovedSource>();
  moved->source_root = source_path;
  moved->destination_root = destination_path;
  moved->kept = std::set<std::string>(copied->skipped.begin(), copied->skipped.end());
  auto removed = co_await remove_moved(std::move(source), std::move(source_path), std::move(destination),
                                       std::move(moved), std::move(cancel));
  if (!removed) {
    // The copy is complete at the destination: the report says so, not only that the move failed.
    auto error = std::move(removed.error());
    error.message = "copied to the destination, but removing the source failed: " + error.message;
    co_return std::unexpected(std::move(error));
  }
  co_return copied->total;
}

}  // namespace corvane
