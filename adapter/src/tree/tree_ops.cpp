#include "tree/tree_ops.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdlib>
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
#include "base/path_text.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kCopyIntoItself = kCopyIntoItselfText;
constexpr const char* kCopyOntoItself = kCopyOntoItselfText;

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

asio::awaitable<Result<void>> copy_step(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, FilterPtr filter,
                                        std::optional<Metadata> metadata, std::shared_ptr<CopyContext> context);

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
                                         std::move(entry_metadata), context);
        if (copied) break;
        // Before the failure is reported, so that nothing the copy opened ahead is found after it.
        auto stop = [copy] { local_copy::stop(*copy); };
        co_await run_blocking(blocking_pool(), std::move(stop));
        co_return copied;
      }
    }
  }
}

asio::awaitable<Result<void>> copy_link(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, std::uint64_t link_size,
                                        std::shared_ptr<CopyContext> context) {
  if (auto made = co_await create_dir_all(destination, parent_path(destination_path), context->cancel); !made)
    co_return made;
  auto target = co_await source->read_link(source_path);
  if (!target) {
    if (target.error().kind != ErrorKind::Unsupported) co_return std::unexpected(std::move(target.error()));
    co_return co_await copy_file(std::move(source), std::move(source_path), std::move(destination),
                                 std::move(destination_path), std::move(context));
  }
  auto linked = co_await destination->symlink(*target, destination_path);
  if (linked) {
    context->counter += link_size;
    report_progress(*context, std::nullopt);
    co_return Result<void>{};
  }
  if (linked.error().kind != ErrorKind::Unsupported) co_return linked;
  report_progress(*context, link_fallback_note(destination_path, *target));
  // Reading the source path follows the link, so the destination gets the target's content.
  co_return co_await copy_file(std::move(source), std::move(source_path), std::move(destination),
                               std::move(destination_path), std::move(context));
}

asio::awaitable<Result<void>> copy_step(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, FilterPtr filter,
                                        std::optional<Metadata> metadata, std::shared_ptr<CopyContext> context) {
  if (is_excluded_path(source_path, filter->root, filter->exclude)) co_return Result<void>{};
  if (is_cancelled(*context)) co_return std::unexpected(copy_cancelled());
  if (!metadata) {
    auto stat = co_await source->stat(source_path);
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    metadata = std::move(*stat);
  }
  if (metadata->is_symlink)
    co_return co_await copy_link(std::move(source), std::move(source_path), std::move(destination),
                                 std::move(destination_path), metadata->size, std::move(context));
  if (!metadata->is_dir) {
    if (auto made = co_await create_dir_all(destination, parent_path(destination_path), context->cancel); !made)
      co_return made;
    co_return co_await copy_file(std::move(source), std::move(source_path), std::move(destination),
                                 std::move(destination_path), std::move(context), metadata->size);
  }
  if (local_to_local(*source, *destination)) {
    auto copy = local_copy::tree_copy(std::move(source_path), std::move(destination_path), filter, context->cancel);
    co_return co_await run_local_copy(std::move(copy), std::move(source), std::move(destination), std::move(filter),
                                      std::move(context));
  }
  if (auto made = co_await create_dir_all(destination, destination_path, context->cancel); !made) co_return made;
  auto entries = co_await source->list_with_metadata(source_path);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    auto from = join_path(source_path, entry.name);
    auto to = join_path(destination_path, entry.name);
    std::optional<Metadata> child_metadata = entry.metadata();
    auto copied = co_await copy_step(source, std::move(from), destination, std::move(to), filter,
                                     std::move(child_metadata), context);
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
  if (is_cancelled(*context)) co_return std::unexpected(copy_cancelled());
  if (local_to_local(*source, *destination)) {
    auto copy = local_copy::file_copy(std::move(source_path), std::move(destination_path), context->cancel);
    auto filter = std::make_shared<const Filter>();
    co_return co_await run_local_copy(std::move(copy), std::move(source), std::move(destination), std::move(filter),
                                      std::move(context));
  }
  auto reader = co_await source->open_read(source_path, 0);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  auto writer = co_await destination->open_write(destination_path);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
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
        outcome = std::unexpected(std::move(chunk.error()));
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
    if (!outcome) break;
    context->counter += written;
    report_progress(*context, std::nullopt);
  }
  if (outcome && is_cancelled(*context)) outcome = std::unexpected(copy_cancelled());
  // Only a completed shutdown stores the content (S3 sends it here, a local close may report a late error).
  if (outcome) outcome = co_await (*writer)->shutdown();
  if (outcome) co_return outcome;
  // Dropped without its shutdown, the writer abandons the new content; removing the destination here would take an
  // old file with it.
  writer->reset();
  reader->reset();
  co_return outcome;
}

asio::awaitable<Result<void>> copy_tree(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                        std::string destination_path, std::string root,
                                        std::vector<std::string> exclude, std::optional<Metadata> metadata,
                                        std::shared_ptr<CopyContext> context) {
  auto filter = std::make_shared<const Filter>(Filter{std::move(root), std::move(exclude)});
  co_return co_await copy_step(std::move(source), std::move(source_path), std::move(destination),
                               std::move(destination_path), std::move(filter), std::move(metadata), std::move(context));
}

asio::awaitable<Result<std::uint64_t>> copy_path(ProviderPtr source, std::string source_path, ProviderPtr destination,
                                                 std::string destination_path, std::vector<std::string> exclude,
                                                 std::string op_id, std::optional<Sender<TransferProgress>> progress,
                                                 std::optional<CancelToken> cancel) {
  if (auto refused = co_await check_self_copy(source, source_path, destination, destination_path); !refused)
    co_return std::unexpected(std::move(refused.error()));
  auto filter = std::make_shared<const Filter>(Filter{source_path, std::move(exclude)});
  auto total = co_await walk(source, source_path, filter, std::nullopt, cancel);
  if (!total) co_return total;
  auto context =
      std::make_shared<CopyContext>(CopyContext{std::move(op_id), std::move(progress), *total, 0, std::move(cancel)});
  auto copied = co_await copy_step(std::move(source), std::move(source_path), std::move(destination),
                                   std::move(destination_path), std::move(filter), std::nullopt, std::move(context));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return *total;
}

}  // namespace corvane
