#include "volumes/git/git_provider.hpp"

#include <git2.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/blocking.hpp"
#include "async/runtime.hpp"

namespace corvane {

namespace {

// libgit2 keeps process-wide state (allocators, thread-local error slots) that must exist before the first call.
// It is never shut down: jobs may still run on the blocking pool while the process ends.
void ensure_libgit2() {
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, GitFree<git_repository, git_repository_free>>;
using ObjectPtr = std::unique_ptr<git_object, GitFree<git_object, git_object_free>>;
using TreePtr = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using EntryPtr = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>>;
using OdbPtr = std::unique_ptr<git_odb, GitFree<git_odb, git_odb_free>>;
using OdbObjectPtr = std::unique_ptr<git_odb_object, GitFree<git_odb_object, git_odb_object_free>>;

// The reason libgit2 gave for the last failure on this thread.
std::string git_reason() {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return e->message;
  return "unknown error";
}

IoError not_found_on_branch(const std::string& in_repo) {
  return {ErrorKind::NotFound, in_repo + " not found on branch"};
}

// The provider-relative path as a path inside the branch's tree. The prefix is compared as text, so a path need
// not be below the root by components to lose it.
std::string in_repo_path(const std::string& repo_root, const std::string& path) {
  std::string_view p = path;
  if (p.substr(0, repo_root.size()) == repo_root) p.remove_prefix(repo_root.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// Whether every component of `in_repo` could have come out of a listing. A crafted tree may hold entries named
// "." or ".."; since listings never show them, lookups must not reach them either. A NUL would cut the path short
// on its way into libgit2. One trailing "/" is left for libgit2, which accepts it after a directory.
bool is_addressable(std::string_view in_repo) {
  std::size_t start = 0;
  for (;;) {
    auto slash = in_repo.find('/', start);
    if (slash == std::string_view::npos) {
      auto last = in_repo.substr(start);
      return last.empty() || is_safe_entry_name(last);
    }
    if (!is_safe_entry_name(in_repo.substr(start, slash - start))) return false;
    start = slash + 1;
  }
}

struct BranchTree {
  RepoPtr repo;
  TreePtr tree;
};

// A fresh open for each operation: nothing is cached, so a branch that moved is read at its new commit.
Result<BranchTree> open_branch_tree(const std::string& repo_root, const std::string& branch) {
  ensure_libgit2();
  if (repo_root.find('\0') != std::string::npos)
    return std::unexpected(IoError::other("repository path contains a NUL byte"));
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, repo_root.c_str()) != 0) return std::unexpected(IoError::other(git_reason()));
  BranchTree out{RepoPtr(raw_repo), nullptr};

  auto not_found = [&branch](const std::string& reason) {
    return IoError{ErrorKind::NotFound, "branch/ref '" + branch + "' not found: " + reason};
  };
  if (branch.find('\0') != std::string::npos) return std::unexpected(not_found("the name contains a NUL byte"));
  git_object* raw_rev = nullptr;
  if (git_revparse_single(&raw_rev, out.repo.get(), branch.c_str()) != 0)
    return std::unexpected(not_found(git_reason()));
  ObjectPtr rev(raw_rev);
  git_object* raw_commit = nullptr;
  if (git_object_peel(&raw_commit, rev.get(), GIT_OBJECT_COMMIT) != 0) return std::unexpected(not_found(git_reason()));
  ObjectPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, reinterpret_cast<git_commit*>(commit.get())) != 0)
    return std::unexpected(not_found(git_reason()));
  out.tree.reset(raw_tree);
  return out;
}

Result<OdbPtr> open_odb(git_repository* repo) {
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return std::unexpected(IoError::other(git_reason()));
  return OdbPtr(raw);
}

Result<EntryPtr> lookup_entry(const BranchTree& bt, const std::string& in_repo) {
  if (in_repo.empty() || !is_addressable(in_repo)) return std::unexpected(not_found_on_branch(in_repo));
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, bt.tree.get(), in_repo.c_str()) != 0)
    return std::unexpected(not_found_on_branch(in_repo));
  return EntryPtr(raw);
}

// Sizes come from the object header so that listing never inflates file contents. An object the store lacks (a
// partial clone, a damaged repository) reports size 0 rather than failing the whole listing.
Metadata describe(const git_tree_entry* entry, git_odb* odb) {
  Metadata m;
  switch (git_tree_entry_filemode(entry)) {
    case GIT_FILEMODE_TREE: m.is_dir = true; break;
    case GIT_FILEMODE_BLOB:
    case GIT_FILEMODE_BLOB_EXECUTABLE: {
      std::size_t len = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (git_odb_read_header(&len, &type, odb, git_tree_entry_id(entry)) == 0) m.size = len;
      break;
    }
    case GIT_FILEMODE_LINK: m.is_symlink = true; break;
    default:  // a submodule's commit, or a mode git doesn't write
      break;
  }
  return m;
}

Result<Metadata> stat_job(std::string open_path, std::string repo_root, std::string branch, std::string path) {
  const std::string in_repo = in_repo_path(repo_root, path);
  auto bt = open_branch_tree(open_path, branch);
  if (!bt) return std::unexpected(std::move(bt.error()));
  if (in_repo.empty()) return Metadata{.is_dir = true};
  auto entry = lookup_entry(*bt, in_repo);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto odb = open_odb(bt->repo.get());
  if (!odb) return std::unexpected(std::move(odb.error()));
  return describe(entry->get(), odb->get());
}

Result<std::vector<DirEntry>> list_job(std::string open_path, std::string repo_root, std::string branch,
                                       std::string path) {
  const std::string in_repo = in_repo_path(repo_root, path);
  auto bt = open_branch_tree(open_path, branch);
  if (!bt) return std::unexpected(std::move(bt.error()));

  TreePtr subtree;
  const git_tree* tree = bt->tree.get();
  if (!in_repo.empty()) {
    auto entry = lookup_entry(*bt, in_repo);
    if (!entry) return std::unexpected(std::move(entry.error()));
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, bt->repo.get(), git_tree_entry_id(entry->get())) != 0)
      return std::unexpected(IoError{ErrorKind::InvalidInput, in_repo + " is not a directory: " + git_reason()});
    subtree.reset(raw);
    tree = raw;
  }

  auto odb = open_odb(bt->repo.get());
  if (!odb) return std::unexpected(std::move(odb.error()));
  const std::size_t count = git_tree_entrycount(tree);
  std::vector<DirEntry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    // Names stay raw bytes; one that can't be a single path component (a crafted tree) is never shown.
    std::string name = git_tree_entry_name(entry);
    if (!is_safe_entry_name(name)) continue;
    out.push_back(DirEntry::from(std::move(name), describe(entry, odb->get())));
  }
  // Git orders a tree's entries as if directories ended in "/"; callers expect plain byte order.
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The stored object whatever its kind: a symbolic link reads as its target text.
Result<std::string> read_job(std::string open_path, std::string repo_root, std::string branch, std::string path) {
  const std::string in_repo = in_repo_path(repo_root, path);
  auto bt = open_branch_tree(open_path, branch);
  if (!bt) return std::unexpected(std::move(bt.error()));
  auto entry = lookup_entry(*bt, in_repo);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto odb = open_odb(bt->repo.get());
  if (!odb) return std::unexpected(std::move(odb.error()));
  git_odb_object* raw = nullptr;
  if (git_odb_read(&raw, odb->get(), git_tree_entry_id(entry->get())) != 0)
    return std::unexpected(IoError::other(git_reason()));
  OdbObjectPtr object(raw);
  const char* data = static_cast<const char*>(git_odb_object_data(object.get()));
  return std::string(data, git_odb_object_size(object.get()));
}

// One job on the blocking pool; a job that ends without a result (it threw, or the wait was abandoned) becomes an
// error of kind other with the failure's text.
template <class Job, class... Args>
auto run_job(Job job, Args... args) -> asio::awaitable<std::invoke_result_t<Job, Args...>> {
  using R = std::invoke_result_t<Job, Args...>;
  try {
    co_return co_await run_blocking(blocking_pool(), job, std::move(args)...);
  } catch (const std::exception& e) {
    co_return R(std::unexpect, IoError::other(e.what()));
  }
}

IoError git_read_only() {
  return {ErrorKind::PermissionDenied, kGitReadOnly};
}

}  // namespace

GitProvider::GitProvider(std::string repo_root, std::string branch)
    : repo_root_(std::move(repo_root)), branch_(std::move(branch)), open_path_(repo_root_) {}

GitProvider::GitProvider(std::string repo_root, std::string branch, std::string open_path,
                         std::shared_ptr<const void> pin)
    : repo_root_(std::move(repo_root)),
      branch_(std::move(branch)),
      open_path_(std::move(open_path)),
      pin_(std::move(pin)) {}

asio::awaitable<Result<Metadata>> GitProvider::stat(std::string path) {
  co_return co_await run_job(&stat_job, open_path_, repo_root_, branch_, std::move(path));
}

asio::awaitable<Result<std::vector<std::string>>> GitProvider::list(std::string path) {
  auto entries = co_await list_with_metadata(std::move(path));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  co_return names;
}

asio::awaitable<Result<std::vector<DirEntry>>> GitProvider::list_with_metadata(std::string path) {
  co_return co_await run_job(&list_job, open_path_, repo_root_, branch_, std::move(path));
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> GitProvider::open_read(std::string path, std::uint64_t offset) {
  auto bytes = co_await run_job(&read_job, open_path_, repo_root_, branch_, std::move(path));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::make_unique<MemoryReader>(std::move(*bytes), offset);
}

asio::awaitable<Result<void>> GitProvider::create_dir(std::string) {
  co_return std::unexpected(git_read_only());
}
asio::awaitable<Result<void>> GitProvider::remove_file(std::string) {
  co_return std::unexpected(git_read_only());
}
asio::awaitable<Result<void>> GitProvider::remove_dir(std::string) {
  co_return std::unexpected(git_read_only());
}
asio::awaitable<Result<void>> GitProvider::rename(std::string, std::string) {
  co_return std::unexpected(git_read_only());
}
asio::awaitable<Result<std::unique_ptr<ByteWriter>>> GitProvider::open_write(std::string) {
  co_return std::unexpected(git_read_only());
}

asio::awaitable<Result<std::string>> GitProvider::volume_id(std::string) {
  co_return "git-ref:" + branch_ + "@" + repo_root_;
}

}  // namespace corvane
