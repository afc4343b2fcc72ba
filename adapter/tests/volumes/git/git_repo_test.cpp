/*
 * Tests repository discovery (`find_git_repo`) and the readers it relies on. The repositories are
 * either real ones built with the git command line or `.git` layouts written by hand. Each fixture
 * test gets its own `TempDir` and a `GitCli` whose home is `tmp/home`. `make_repo` gives a
 * committed repository with nested directories to start searches from, and `make_bare_layout`
 * gives only `HEAD` and `refs/heads`, so single files can be bent. The checks cover the upward
 * walk, loose and packed branches merged and sorted by bytes, the current branch from `HEAD`,
 * `gitdir` files, symlinks and FIFOs, and how names holding NUL, line breaks or non-UTF-8 bytes
 * are refused or repaired.
 */
#include "volumes/git/git_repo.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "git_cli.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace git_repo_test {

namespace fs = std::filesystem;
using testing::GitCli;
using testing::TempDir;
using testing::write_file;
using Branches = std::vector<std::string>;

// A 40-hex-digit id written into loose refs and packed-refs lines; the tests compare branch names
// only, so no object needs to exist for it.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

class GitRepoTest : public ::testing::Test {
 protected:
  // `git` is declared after `tmp`, so `tmp` is already built when `git(tmp / "home")` runs; the
  // home directory itself is made in the body, before any command.
  GitRepoTest() : git(tmp / "home") { fs::create_directories(tmp / "home"); }

  // A real repository with one commit on main, at tmp/name.
  fs::path make_repo(const std::string& name) {
    fs::path repo = tmp / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    // The nested file gives `sub` and `sub/deeper` as starting points below the root, and the
    // commit is what writes the branch's ref file.
    write_file(repo / "sub" / "deeper" / "file.txt", "content\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  // A git directory made by hand: discovery reads files only, so HEAD and refs are all it needs.
  fs::path make_bare_layout(const fs::path& work, const std::string& head) {
    // No objects or config are written, so these layouts only work for discovery and never for git
    // commands.
    fs::path dot_git = work / ".git";
    fs::create_directories(dot_git / "refs" / "heads");
    write_file(dot_git / "HEAD", head);
    return dot_git;
  }

  TempDir tmp;
  GitCli git;
};

// Bytewise order puts `Zeta` first: `Z` is 0x5A and `a` is 0x61, so it sorts ahead of every
// lowercase name, unlike a case-insensitive order.
TEST_F(GitRepoTest, FindsRepositoryAboveAPathWithBranchesSortedByBytes) {
  fs::path repo = make_repo("repo");
  for (std::string b : {"feature/x", "release/v1.2_rc+1", "Zeta", "a#b,c"}) git(repo, {"branch", b});

  // The start path does not exist; the search still climbs from it through `sub/deeper` and `sub`
  // to the repository.
  auto info = find_git_repo((repo / "sub" / "deeper" / "not-there").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->repo_root, repo.string());
  EXPECT_EQ(info->branches, (Branches{"Zeta", "a#b,c", "feature/x", "main", "release/v1.2_rc+1"}));
  EXPECT_EQ(info->current_branch, "main");

  // The repository's own directory is found too, with or without a trailing slash.
  auto at_root = find_git_repo(repo.string());
  ASSERT_TRUE(at_root);
  // The whole result matches, so starting at the root gives the same root, branches and current
  // branch as starting deep below it.
  EXPECT_EQ(*at_root, *info);
  auto with_slash = find_git_repo(repo.string() + "/");
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(with_slash->branches, info->branches);
}

TEST_F(GitRepoTest, PackedAndLooseBranchesAreMergedWithoutDuplicates) {
  fs::path repo = make_repo("repo");
  git(repo, {"branch", "feature/packed"});
  git(repo, {"branch", "other"});
  // `pack-refs --all` moves every loose branch into `packed-refs` and deletes the loose files, as
  // the next assertion checks for `main`.
  git(repo, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "main"));
  // A new commit on main writes a loose ref while the packed line for main stays.
  write_file(repo / "second.txt", "2\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "second"});
  git(repo, {"branch", "loose-only"});
  ASSERT_TRUE(fs::exists(repo / ".git" / "refs" / "heads" / "main"));

  auto info = find_git_repo(repo.string());
  ASSERT_TRUE(info);
  // `main` is now both packed and loose but is listed once, which the set of names guarantees.
  EXPECT_EQ(info->branches, (Branches{"feature/packed", "loose-only", "main", "other"}));
}

TEST_F(GitRepoTest, PackedRefsKeepOnlyLocalBranchLines) {
  fs::path dot_git = make_bare_layout(tmp / "w", "ref: refs/heads/main\n");
  std::string sha = kSha;
  // Among these lines, only `main`, `dup`, `nested/name` (CRLF stripped) and `no-newline` (last
  // line without a newline) are local branches. The header, the `^` peeled line, tags, remotes,
  // the line without a space and the `#` line are all skipped. `dup` is also loose and still
  // appears once.
  write_file(dot_git / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" + sha + " refs/heads/main\n" +
                                          sha + " refs/heads/dup\n" + sha + " refs/heads/nested/name\r\n" + sha +
                                          " refs/tags/v1\n^" + sha + "\n" + sha + " refs/remotes/origin/remote\n" +
                                          "no-space-line\n" + "#" + sha + " refs/heads/commented\n" + sha +
                                          " refs/heads/no-newline");
  write_file(dot_git / "refs" / "heads" / "dup", sha);

  auto info = find_git_repo((tmp / "w").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->branches, (Branches{"dup", "main", "nested/name", "no-newline"}));
}

TEST_F(GitRepoTest, PackedRefsPassOverDamagedNames) {
  fs::path dot_git = make_bare_layout(tmp / "w", "ref: refs/heads/main\n");
  const std::string sha = kSha;
  // The explicit length 20 keeps the NUL and the `cut\n` after it; a plain `char*` constructor
  // would stop at the NUL.
  write_file(dot_git / "packed-refs", sha + " refs/heads/good\n" + sha + std::string(" refs/heads/nul\0cut\n", 20) +
                                          sha + " refs/heads/cr\rinside\n" + sha + " refs/heads/last\r\n");

  auto info = find_git_repo((tmp / "w").string());
  ASSERT_TRUE(info);
  // Only the damaged lines are dropped: the line holding a NUL and the one with a CR inside the
  // name are skipped, while a CR right before the newline is stripped, so `last` survives.
  EXPECT_EQ(info->branches, (Branches{"good", "last"}));
}

// The readers on the files' text, with the inputs the fuzz target keeps under fuzz/regressions/fuzz_git_refs/.
TEST(GitRepoFiles, NamesWithANulOrALineBreakAreNotReported) {
  using namespace std::string_literals;
  // The `s` suffix makes these `std::string` literals, so the embedded NUL reaches the parser
  // instead of ending the text.
  EXPECT_EQ(parse_git_file("gitdir: a\0b\n"s), std::nullopt);
  EXPECT_EQ(parse_git_file("gitdir: a\nb\n"s), "a\nb");  // a path may hold a line break
  EXPECT_EQ(parse_head("ref: refs/heads/a\0b"s), std::nullopt);
  EXPECT_EQ(parse_head("ref: refs/heads/a\rb"s), std::nullopt);
  EXPECT_EQ(parse_head("ref: refs/heads/a\r\n"s), "a");
  std::set<std::string> branches;
  // The first field is a single letter and `e` is still accepted, so the id column's form is not
  // checked here.
  parse_packed_refs("x refs/heads/a\0b\nx refs/heads/c\rd\nx refs/heads/e\r\n"s, branches);
  EXPECT_EQ(branches, std::set<std::string>{"e"});
}

TEST_F(GitRepoTest, PackedRefsThatAreNotTextAddNothing) {
  fs::path dot_git = make_bare_layout(tmp / "w", "ref: refs/heads/main\n");
  // One non-UTF-8 byte discards the whole file: `packed` is lost too, not just the bad line, and
  // only the loose branch remains.
  write_file(dot_git / "packed-refs", std::string(kSha) + " refs/heads/packed\n" + kSha + " refs/heads/bad\xff\n");
  write_file(dot_git / "refs" / "heads" / "loose", kSha);

  auto info = find_git_repo((tmp / "w").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->branches, (Branches{"loose"}));
}

TEST_F(GitRepoTest, CurrentBranchComesFromHead) {
  struct Case {
    std::string head;
    std::optional<std::string> current;
  };
  // Leading and trailing whitespace and a CRLF are trimmed. A missing space after `ref:`, an empty
  // name, a non-branch ref, a second line or a NUL all leave no current branch.
  const std::vector<Case> cases = {
      {"ref: refs/heads/main\n", "main"},
      {"  ref: refs/heads/feature/x-1.2 \r\n", "feature/x-1.2"},
      {std::string(kSha) + "\n", std::nullopt},  // detached
      {"ref: refs/remotes/origin/main\n", std::nullopt},
      {"ref: refs/heads/\n", std::nullopt},
      {"ref:refs/heads/main\n", std::nullopt},
      {"ref: refs/heads/caf\xe9\n", std::nullopt},  // not text
      {"", std::nullopt},
      {"ref: refs/heads/main\nref: refs/heads/other\n", std::nullopt},  // no branch name holds a line break
      {std::string("ref: refs/heads/main\0other\n", 27), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own directory, `w0`, `w1` and so on, so no `HEAD` carries over from an
    // earlier case.
    fs::path work = tmp / ("w" + std::to_string(i));
    make_bare_layout(work, cases[i].head);
    auto info = find_git_repo(work.string());
    // Discovery succeeds for every case; an unusable `HEAD` clears only `current_branch`.
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->current_branch, cases[i].current) << "HEAD " << cases[i].head;
  }
}

TEST_F(GitRepoTest, DetachedHeadHasNoCurrentBranch) {
  fs::path repo = make_repo("repo");
  git(repo, {"branch", "side"});
  git(repo, {"checkout", "-q", "--detach"});

  auto info = find_git_repo((repo / "sub").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_branch, std::nullopt);
  EXPECT_EQ(info->branches, (Branches{"main", "side"}));
}

// `worktree add` makes `tmp/wt` with a `.git` file (not a directory) pointing into the main
// repository, on the new branch `wt-branch`.
TEST_F(GitRepoTest, LinkedWorktreeIsFoundThroughItsGitFile) {
  fs::path repo = make_repo("repo");
  fs::path wt = tmp / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "wt-branch", wt.string()});
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));

  auto info = find_git_repo((wt / "sub" / "deeper").string());
  ASSERT_TRUE(info);
  // The root reported is the worktree's directory, not the main repository that holds its
  // metadata.
  EXPECT_EQ(info->repo_root, wt.string());
  EXPECT_EQ(info->current_branch, "wt-branch");
  // The worktree's own git directory holds only its HEAD; the branches come from the common directory.
  ASSERT_FALSE(info->branches.empty());
  EXPECT_NE(std::find(info->branches.begin(), info->branches.end(), "wt-branch"), info->branches.end());
  // The main repository's current branch (`main`) must also be in the worktree's list, which shows
  // the shared branch refs are read.
  EXPECT_NE(std::find(info->branches.begin(), info->branches.end(), *find_git_repo(repo.string())->current_branch),
            info->branches.end());
}

TEST_F(GitRepoTest, RelativeGitdirIsJoinedToTheDirectoryHoldingTheFile) {
  fs::path work = tmp / "w";
  // The spaces around the value are trimmed, and `meta/real` is resolved against `w`, where the
  // file lies, not against the start path `w/a/b`.
  write_file(work / ".git", "  gitdir: meta/real \n");
  write_file(work / "meta" / "real" / "HEAD", "ref: refs/heads/r\n");
  write_file(work / "meta" / "real" / "refs" / "heads" / "r", kSha);

  // `a/b` does not exist, so the search climbs to `w` and finds the `.git` file there.
  auto info = find_git_repo((work / "a" / "b").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->repo_root, work.string());
  EXPECT_EQ(info->branches, Branches{"r"});
  EXPECT_EQ(info->current_branch, "r");

  // An absolute gitdir is used as it stands.
  fs::path other = tmp / "other";
  write_file(other / ".git", "gitdir: " + (work / "meta" / "real").string() + "\n");
  auto abs = find_git_repo(other.string());
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->repo_root, other.string());
  EXPECT_EQ(abs->branches, Branches{"r"});
}

TEST_F(GitRepoTest, GitFileWithOtherTextEndsTheSearch) {
  fs::path outer = tmp / "outer";
  make_bare_layout(outer, "ref: refs/heads/main\n");
  // Discovery from below `outer` works, so the `std::nullopt` results below show the search
  // stopped at `inner` instead of climbing on.
  ASSERT_TRUE(find_git_repo((outer / "elsewhere").string()));

  // A NUL would cut the named path short, at a directory that holds a repository.
  write_file(outer / "inner" / "real" / "HEAD", "ref: refs/heads/main\n");
  // Rejected forms: no `gitdir:` prefix, no space after the colon, empty, wrong case, non-UTF-8,
  // and an embedded NUL (length 24 keeps the bytes after it).
  const std::vector<std::string> contents = {"not a repository\n", "gitdir:/no/space", "", "GITDIR: x",
                                             "gitdir: caf\xe9", std::string("gitdir: real\0/elsewhere\n", 24)};
  for (const auto& content : contents) {
    write_file(outer / "inner" / ".git", content);
    EXPECT_EQ(find_git_repo((outer / "inner" / "x").string()), std::nullopt) << content;
  }
}

TEST_F(GitRepoTest, SymlinkedGitDirectoryCounts) {
  fs::path real = tmp / "store" / "real.git";
  make_bare_layout(tmp / "store" / "unused", "ref: refs/heads/linked\n");
  fs::create_directories(real.parent_path());
  fs::rename(tmp / "store" / "unused" / ".git", real);
  fs::create_directories(tmp / "w");
  // `.git` is a directory symlink to a store elsewhere; it is followed, and the reported root is
  // the link's directory, not the target's.
  fs::create_directory_symlink(real, tmp / "w" / ".git");

  auto info = find_git_repo((tmp / "w").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->repo_root, (tmp / "w").string());
  EXPECT_EQ(info->current_branch, "linked");
}

TEST_F(GitRepoTest, FifosNeverBlockDiscovery) {
  fs::path work = tmp / "w";
  // The `HEAD` written here is removed just below and replaced by a FIFO.
  fs::path dot_git = make_bare_layout(work, "unused");
  write_file(dot_git / "refs" / "heads" / "main", kSha);
  fs::remove(dot_git / "HEAD");
  // Opening a FIFO for reading blocks until a writer appears, so the test would hang if discovery
  // opened `HEAD` or `packed-refs` plainly.
  ASSERT_EQ(::mkfifo((dot_git / "HEAD").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dot_git / "packed-refs").c_str(), 0600), 0);
  // A FIFO named .git in a subdirectory is neither a directory nor a file: the search goes on upwards.
  fs::create_directories(work / "sub");
  ASSERT_EQ(::mkfifo((work / "sub" / ".git").c_str(), 0600), 0);

  auto info = find_git_repo((work / "sub").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->repo_root, work.string());
  // Branches come from the loose ref alone, and the current branch is empty because `HEAD` could
  // not be read.
  EXPECT_EQ(info->branches, Branches{"main"});
  EXPECT_EQ(info->current_branch, std::nullopt);
}

TEST_F(GitRepoTest, NamesThatAreNotUtf8AreRepaired) {
  fs::path work = tmp / "r\xfe";
  fs::path dot_git = make_bare_layout(work, "ref: refs/heads/main\n");
  write_file(dot_git / "refs" / "heads" / "b\xff", kSha);

  auto info = find_git_repo(work.string());
  ASSERT_TRUE(info);
  // Each invalid byte, in the directory name and the branch name alike, becomes the three-byte
  // replacement sequence.
  EXPECT_EQ(info->repo_root, tmp.path().string() + "/r\xEF\xBF\xBD");
  EXPECT_EQ(info->branches, Branches{"b\xEF\xBF\xBD"});
}

TEST_F(GitRepoTest, PathsInNoRepositoryEndTheSearch) {
  // A relative path runs out at its first component without consulting the working directory, which for this
  // test binary usually lies inside a repository.
  EXPECT_EQ(find_git_repo("corvane-no-such-dir/a/b"), std::nullopt);
  EXPECT_EQ(find_git_repo("a"), std::nullopt);

  // Any ancestor of the temp dir holding `.git` would make discovery succeed, so the test is
  // skipped then. The root is its own parent, so the loop breaks there.
  for (fs::path p = tmp.path(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git")) GTEST_SKIP() << "a directory above the temp dir holds .git: " << p;
    if (p == p.parent_path()) break;
  }
  EXPECT_EQ(find_git_repo((tmp / "x" / "y").string()), std::nullopt);
  EXPECT_EQ(find_git_repo("/"), std::nullopt);
}

TEST_F(GitRepoTest, CollectRefsWalksSubdirectoriesWithThePrefix) {
  fs::path dir = tmp / "heads";
  write_file(dir / "a", kSha);
  write_file(dir / "team" / "b", kSha);
  write_file(dir / "team" / "deep" / "c", kSha);
  // An empty directory adds no name.
  fs::create_directories(dir / "empty");
  // A link back to an ancestor would make the walk endless; it is left out.
  fs::create_directory_symlink(dir, dir / "team" / "loop");

  // The set is added to, not replaced: `existing` stays in the result.
  std::set<std::string> out = {"existing"};
  collect_refs(dir, "pre/", out);
  EXPECT_EQ(out, (std::set<std::string>{"existing", "pre/a", "pre/team/b", "pre/team/deep/c"}));

  std::set<std::string> none;
  // A missing directory adds nothing and raises nothing.
  collect_refs(tmp / "missing", "", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace git_repo_test
}  // namespace corvane
