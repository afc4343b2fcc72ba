#pragma once
// Finding the git repository that holds a path, with its local branches and checked-out branch, by reading the
// repository's files directly (no git library): `git.status` and the git branch view both need it, often for
// paths that lie in no repository at all.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct GitRepoInfo {
  std::string repo_root;                      // the working-tree directory, invalid UTF-8 replaced
  std::vector<std::string> branches;          // local branches, ascending by bytes, no duplicates
  std::optional<std::string> current_branch;  // none for a detached head
  friend bool operator==(const GitRepoInfo&, const GitRepoInfo&) = default;
};

// The repository at `path` or at the nearest directory above it (by text: the path loses its last component
// each step, nothing is resolved). Blocking.
std::optional<GitRepoInfo> find_git_repo(const std::string& path);

// What `find_git_repo` reports once it found the git folder `git_dir` of the working tree `repo_root`.
// `follow_commondir` false: a linked worktree's branches in the main repository's folder are not read (that folder
// may lie anywhere). Blocking.
GitRepoInfo read_git_repo(std::string repo_root, const std::filesystem::path& git_dir, bool follow_commondir);
// Adds the loose refs under `dir` to `out`, each named `prefix` + its path below `dir`.
void collect_refs(const std::filesystem::path& dir, const std::string& prefix, std::set<std::string>& out);

// The readers of the repository's small files, on their text (the file readers pass only valid UTF-8). A name
// holding a NUL is never reported (it would mean another name once it is a C string), nor a branch name holding a
// line break (git refuses both).
// A ".git" file: the git directory it names, as written (absolute, or relative to the file's folder); none when it
// names none.
std::optional<std::string> parse_git_file(std::string_view text);
// HEAD: the checked-out branch; none for a detached head or anything that isn't a branch reference.
std::optional<std::string> parse_head(std::string_view text);
// packed-refs: adds the local branches it lists to `out`; a line whose name is damaged is passed over.
void parse_packed_refs(std::string_view text, std::set<std::string>& out);

}  // namespace corvane
