#include "local_search.hpp"

#include <dirent.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "portal.hpp"
#include "query_match.hpp"
#include "runtime.hpp"

namespace corvane {

namespace {

// Folders a helper job lists before it goes back to the end of the pool's queue, so a search of a huge tree
// never keeps other requests' blocking work waiting for long.
constexpr std::size_t kFoldersPerHelperJob = 64;

FileNode leaf(std::string path, std::string name, FileKind kind, std::uint64_t size,
              std::optional<std::string> modified) {
  FileNode node;
  node.path = std::move(path);
  node.name = std::move(name);
  node.kind = kind;
  node.size = size;
  node.modified = std::move(modified);
  return node;
}

class Walk : public std::enable_shared_from_this<Walk> {
 public:
  explicit Walk(LocalSearchRequest request) : request_(std::move(request)), query_(request_.query) {
    auto root = std::make_unique<SearchedFolder>();
    root->path = request_.root;
    root->modified = request_.root_metadata.modified;
    folders_.push_back(std::move(root));
    queue_.push_back(0);
  }

  // The calling job works on the queue too, and waits for the helpers' folders once it is empty.
  Result<LocalSearchWalk> run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) break;
      take_and_list(lock);
    }
    finished_ = true;
    if (failure_) return std::unexpected(std::move(*failure_));
    LocalSearchWalk walk;
    walk.folders.reserve(folders_.size());
    for (auto& folder : folders_) walk.folders.push_back(std::move(*folder));
    walk.deferred = std::move(deferred_);
    return walk;
  }

 private:
  void helper() {
    std::unique_lock lock(mutex_);
    for (std::size_t listed = 0; listed < kFoldersPerHelperJob && !queue_.empty() && !finished_; ++listed)
      take_and_list(lock);
    --helpers_;
    if (!finished_) post_helpers(lock);
  }

  // Called and returns with the lock held; lists without it.
  void take_and_list(std::unique_lock<std::mutex>& lock) {
    const std::size_t index = queue_.back();
    queue_.pop_back();
    SearchedFolder* folder = folders_[index].get();
    ++busy_;
    lock.unlock();

    std::vector<std::unique_ptr<SearchedFolder>> subfolders;
    std::vector<SearchDeferred> deferred;
    std::optional<IoError> failure;
    if (request_.cancelled && request_.cancelled()) {
      failure = IoError{ErrorKind::Interrupted, "search cancelled"};
    } else {
      list(index, *folder, subfolders, deferred, failure);
      if (failure && index != 0) failure.reset();  // below the root a failure only leaves the folder out
    }

    lock.lock();
    --busy_;
    if (failure) {
      if (!failure_) failure_ = std::move(failure);
      queue_.clear();
    } else if (!failure_) {
      for (auto& sub : subfolders) {
        queue_.push_back(folders_.size());
        folders_.push_back(std::move(sub));
      }
      for (auto& d : deferred) deferred_.push_back(std::move(d));
    }
    post_helpers(lock);
    changed_.notify_all();
  }

  // More helpers while there is more queued than the jobs at work can take at once.
  void post_helpers(std::unique_lock<std::mutex>& lock) {
    std::size_t posts = 0;
    while (helpers_ + 1 < request_.workers && queue_.size() > busy_ + helpers_) {
      ++helpers_;
      ++posts;
    }
    if (posts == 0) return;
    lock.unlock();
    for (std::size_t i = 0; i < posts; ++i) boost::asio::post(blocking_pool(), [self = shared_from_this()] { self->helper(); });
    lock.lock();
  }

  // Fills `folder` (owned by this job until it hands its results over) and collects what it found below.
  void list(std::size_t index, SearchedFolder& folder, std::vector<std::unique_ptr<SearchedFolder>>& subfolders,
            std::vector<SearchDeferred>& deferred, std::optional<IoError>& failure) {
    const Provider& provider = *request_.provider;
    // Only what the search looks at needs a status: folders, entries whose type the file system doesn't give,
    // names that may be portals and names that match. The rest, most of a large tree, is dropped unseen.
    auto keep = [this, &provider](std::string_view name, unsigned char type) {
      return type == DT_DIR || type == DT_UNKNOWN || may_be_portal(provider, name) || query_.matches(name);
    };
    auto entries = request_.lister(folder.path, keep);
    if (!entries) {
      failure = std::move(entries.error());
      return;
    }
    folder.listed = true;
    for (auto& e : *entries) {
      const bool matches = query_.matches(e.name);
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
        subfolders.push_back(std::move(sub));
        continue;
      }
      if (!matches) continue;
      // Portal suffixes hold no "/", so the name alone tells whether its path may be one.
      if (!e.is_symlink && may_be_portal(provider, e.name)) {
        deferred.push_back(SearchDeferred{index, join_path(folder.path, e.name), e.metadata(), std::nullopt});
        continue;
      }
      std::string path = request_.prefix + join_path(folder.path, e.name);
      folder.found.push_back(leaf(std::move(path), std::move(e.name), e.is_symlink ? FileKind::symlink : FileKind::file,
                                  e.size, std::move(e.modified)));
    }
  }

  const LocalSearchRequest request_;
  const CompiledQuery query_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<SearchedFolder>> folders_;  // stable addresses: a job fills its folder unlocked
  std::vector<std::size_t> queue_;  // taken from the back: depth first, so the queue stays short
  std::vector<SearchDeferred> deferred_;
  std::optional<IoError> failure_;
  std::size_t busy_ = 0;     // folders being listed
  std::size_t helpers_ = 0;  // helper jobs posted and not yet ended
  bool finished_ = false;
};

}  // namespace

Result<LocalSearchWalk> walk_local_search(LocalSearchRequest request) {
  auto walk = std::make_shared<Walk>(std::move(request));
  return walk->run();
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
    FileNode node = leaf(prefix + folder.path, std::move(name), FileKind::directory, size, std::move(folder.modified));
    node.children = std::move(folder.found);
    if (i == 0) return node;
    folders[folder.parent].found.push_back(std::move(node));
  }
  return std::nullopt;
}

}  // namespace corvane
