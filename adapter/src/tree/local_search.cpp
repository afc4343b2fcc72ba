#include "tree/local_search.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "async/folder_queue.hpp"
#include "volumes/portal.hpp"
#include "base/query_match.hpp"

namespace corvane {

Result<LocalSearchWalk> walk_local_search(LocalSearchRequest request) {
  // What every job of the walk reads, and the entries they leave to the caller.
  struct Shared {
    explicit Shared(LocalSearchRequest r) : request(std::move(r)), query(request.query) {}
    const LocalSearchRequest request;
    const CompiledQuery query;
    std::mutex mutex;
    std::vector<SearchDeferred> deferred;
  };
  auto shared = std::make_shared<Shared>(std::move(request));
  SearchedFolder root;
  root.path = shared->request.root;
  root.modified = shared->request.root_metadata.modified;

  auto visit = [shared](std::size_t index, SearchedFolder& folder,
                        std::vector<std::unique_ptr<SearchedFolder>>& below) -> Result<void> {
    const auto& request = shared->request;
    const auto& query = shared->query;
    const Provider& provider = *request.provider;
    // Only what the search looks at needs a status: folders, entries whose type the file system doesn't give,
    // names that may be portals and names that match. The rest, most of a large tree, is dropped unseen.
    auto keep = [&query, &provider](std::string_view name, unsigned char type) {
      return type == DT_DIR || type == DT_UNKNOWN || may_be_portal(provider, name) || query.matches(name);
    };
    auto entries = request.lister(folder.path, keep);
    if (!entries) {
      // Below the root a failure only leaves the folder out.
      if (index == 0) return std::unexpected(std::move(entries.error()));
      return {};
    }
    folder.listed = true;
    std::vector<SearchDeferred> deferred;
    for (auto& e : *entries) {
      const bool matches = query.matches(e.name);
      if (e.is_dir) {
        std::string path = join_path(folder.path, e.name);
        if (matches) {
          deferred.push_back(SearchDeferred{index, std::move(path), e.metadata(), std::nullopt});
          continue;
        }
        auto sub = std::make_unique<SearchedFolder>();
        sub->parent = index;
        sub->path = std::move(path);
        sub->name = std::move(e.name);
        sub->modified = std::move(e.modified);
        below.push_back(std::move(sub));
        continue;
      }
      if (!matches) continue;
      // Portal suffixes hold no "/", so the name alone tells whether its path may be one.
      if (!e.is_symlink && may_be_portal(provider, e.name)) {
        deferred.push_back(SearchDeferred{index, join_path(folder.path, e.name), e.metadata(), std::nullopt});
        continue;
      }
      std::string path = request.prefix + join_path(folder.path, e.name);
      folder.found.push_back(leaf_node(std::move(path), std::move(e.name),
                                       e.is_symlink ? FileKind::symlink : FileKind::file, e.size,
                                       std::move(e.modified)));
    }
    if (!deferred.empty()) {
      std::lock_guard lock(shared->mutex);
      for (auto& d : deferred) shared->deferred.push_back(std::move(d));
    }
    return {};
  };
  auto folders =
      walk_folders<SearchedFolder>(std::move(root), std::move(visit), shared->request.workers,
                                   shared->request.cancelled, IoError{ErrorKind::Interrupted, "search cancelled"});
  if (!folders) return std::unexpected(std::move(folders.error()));
  LocalSearchWalk walk;
  walk.folders = std::move(*folders);
  std::lock_guard lock(shared->mutex);
  walk.deferred = std::move(shared->deferred);
  return walk;
}

std::optional<FileNode> assemble_local_search(LocalSearchWalk walk, const std::string& prefix, std::string root_name) {
  auto& folders = walk.folders;
  for (auto& d : walk.deferred)
    if (d.result) folders[d.folder].found.push_back(std::move(*d.result));
  // Children come after their parents, so going backwards every folder is complete before its parent takes it.
  for (std::size_t i = folders.size(); i-- > 0;) {
    auto& folder = folders[i];
    if (!folder.listed || folder.found.empty()) continue;
    std::stable_sort(folder.found.begin(), folder.found.end(),
                     [](const FileNode& a, const FileNode& b) { return a.name < b.name; });
    std::uint64_t size = 0;
    for (const auto& child : folder.found) size += child.size;
    std::string name = i == 0 ? std::move(root_name) : std::move(folder.name);
    FileNode node =
        leaf_node(prefix + folder.path, std::move(name), FileKind::directory, size, std::move(folder.modified));
    node.children = std::move(folder.found);
    if (i == 0) return node;
    folders[folder.parent].found.push_back(std::move(node));
  }
  return std::nullopt;
}

}  // namespace corvane
