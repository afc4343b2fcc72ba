#include "base/fd.hpp"
#include "volumes/git/git_repo.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// ".git" files and HEAD hold one line; packed-refs may list every branch and tag of a large repository.
constexpr std::size_t kSmallFileCap = 1 << 20;
constexpr std::size_t kPackedRefsCap = 64 << 20;
// Real ref hierarchies are a few levels deep; the cap only keeps a crafted directory tree from exhausting the
// stack of the thread that walks it.
constexpr std::size_t kMaxRefDepth = 64;

// The whole content of a regular file of at most `cap` bytes, or nothing. A repository is outside input: a FIFO
// or device where a file is expected must neither block the reader nor be read.
std::optional<std::string> read_regular_file(const fs::path& path, std::size_t cap) {
  auto bytes = file_io::read_regular_file(path, cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Like read_regular_file, but only content that is valid UTF-8 counts as readable text.
std::optional<std::string> read_text_file(const fs::path& path, std::size_t cap) {
  auto bytes = read_regular_file(path, cap);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return bytes;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void collect_packed_refs(const fs::path& git_dir, std::set<std::string>& out) {
  auto text = read_text_file(git_dir / "packed-refs", kPackedRefsCap);
  if (!text) return;
  parse_packed_refs(*text, out);
}

std::optional<std::string> read_current_branch(const fs::path& git_dir) {
  auto text = read_text_file(git_dir / "HEAD", kSmallFileCap);
  if (!text) return std::nullopt;
  return parse_head(*text);
}

// The git directory named by the ".git" entry of `dir`, or nothing when there is none there. `stop` is set when
// the entry exists but doesn't name a repository: the search then ends rather than looking further up.
std::optional<fs::path> git_dir_at(const fs::path& dir, bool& stop) {
  const fs::path dot_git = dir / ".git";
  std::error_code ec;
  auto st = fs::status(dot_git, ec);
  if (fs::is_directory(st)) return dot_git;
  if (!fs::is_regular_file(st)) return std::nullopt;
  stop = true;
  auto text = read_text_file(dot_git, kSmallFileCap);
  if (!text) return std::nullopt;
  auto target = parse_git_file(*text);
  if (!target) return std::nullopt;
  stop = false;
  if (starts_with(*target, "/")) return fs::path(std::move(*target));
  return dir / std::move(*target);
}

void collect_refs_at_depth(const fs::path& dir, const std::string& prefix, std::set<std::string>& out,
                           std::size_t depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& child = it->path();
    std::string name = prefix + utf8::lossy(child.filename().native());
    std::error_code sec;
    auto link = it->symlink_status(sec);
    if (sec) continue;
    auto target = fs::status(child, sec);
    if (sec && !fs::is_symlink(link)) continue;
    if (fs::is_directory(target)) {
      // A link to a directory could lead back to an ancestor and make the walk endless; git itself never makes one.
      if (fs::is_symlink(link) || depth >= kMaxRefDepth) continue;
      collect_refs_at_depth(child, name + "/", out, depth + 1);
    } else {
      out.insert(std::move(name));
    }
  }
}

// A NUL would cut the name short where it becomes a C string (the file system, libgit2), so that it named another
// directory or branch than the file says; git never writes one.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// A branch name holds no line break or NUL: git refuses such names, so a file that has one inside a name is damaged.
bool is_branch_name(std::string_view s) {
  return !s.empty() && !has_nul(s) && s.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> parse_git_file(std::string_view text) {
  constexpr std::string_view kGitdir = "gitdir: ";
  std::string_view content = trim(text);
  if (!starts_with(content, kGitdir)) return std::nullopt;
  std::string_view target = content.substr(kGitdir.size());
  if (has_nul(target)) return std::nullopt;
  return std::string(target);
}

std::optional<std::string> parse_head(std::string_view text) {
  constexpr std::string_view kRef = "ref: refs/heads/";
  std::string_view head = trim(text);
  if (!starts_with(head, kRef)) return std::nullopt;
  std::string_view branch = head.substr(kRef.size());
  if (!is_branch_name(branch)) return std::nullopt;
  return std::string(branch);
}

void parse_packed_refs(std::string_view text, std::set<std::string>& out) {
  constexpr std::string_view kHeads = "refs/heads/";
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "#") || starts_with(line, "^")) continue;
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = line.substr(space + 1);
    if (!starts_with(name, kHeads)) continue;
    name.remove_prefix(kHeads.size());
    if (is_branch_name(name)) out.emplace(name);
  }
}

void collect_refs(const fs::path& dir, const std::string& prefix, std::set<std::string>& out) {
  collect_refs_at_depth(dir, prefix, out, 0);
}

std::optional<GitRepoInfo> find_git_repo(const std::string& path) {
  fs::path cur = path;
  std::optional<fs::path> git_dir;
  for (;;) {
    bool stop = false;
    git_dir = git_dir_at(cur, stop);
    if (git_dir) break;
    if (stop) return std::nullopt;
    // "/" is its own parent and a relative path runs out at the empty path; either way the search is over.
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) return std::nullopt;
    cur = std::move(parent);
  }

  return read_git_repo(utf8::lossy(cur.native()), *git_dir, true);
}

GitRepoInfo read_git_repo(std::string repo_root, const fs::path& git_dir_path, bool follow_commondir) {
  const std::optional<fs::path> git_dir = git_dir_path;
  std::set<std::string> branches;
  collect_refs(*git_dir / "refs" / "heads", "", branches);
  collect_packed_refs(*git_dir, branches);
  // A linked worktree's own git directory holds only its HEAD; the branches live in the main repository's,
  // which "commondir" names. Without it a worktree would show no branches at all.
  auto common = follow_commondir ? read_text_file(*git_dir / "commondir", kSmallFileCap) : std::nullopt;
  if (common) {
    auto trimmed = trim(*common);
    if (!trimmed.empty()) {
      fs::path common_dir = fs::path(std::string(trimmed));
      if (common_dir.is_relative()) common_dir = *git_dir / common_dir;
      collect_refs(common_dir / "refs" / "heads", "", branches);
      collect_packed_refs(common_dir, branches);
    }
  }

  GitRepoInfo info;
  info.repo_root = std::move(repo_root);
  info.branches.assign(branches.begin(), branches.end());
  info.current_branch = read_current_branch(*git_dir);
  return info;
}

}  // namespace corvane
