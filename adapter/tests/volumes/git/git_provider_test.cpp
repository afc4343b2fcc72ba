/*
 * Tests GitProvider, which presents the committed tree of one branch in a repository as a
 * read-only volume. GitProviderTest builds a fresh repository with the git command line in a
 * temporary directory: files, a nested folder, an executable, a symlink, a submodule entry and a
 * second branch. It then leaves uncommitted edits that the view must not show. Each operation is
 * an awaitable that run drives to completion on its own io_context, and read_all pulls a file
 * through open_read in small chunks. The last part runs the shared provider conformance suite over
 * a branch built by GitFixture.
 */
#include "volumes/git/git_provider.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "git_cli.hpp"
#include "volumes/provider_conformance.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace git_provider_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::GitCli;
using testing::TempDir;
using testing::write_file;

// The length of this script sets the expected size of exec.sh in several tests.
constexpr const char* kExec = "#!/bin/sh\necho hi\n";

// Uses a fresh io_context per call and runs it until it has no work; get rethrows anything the
// coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Reads in 5-byte chunks so even short files take several calls. An empty chunk marks the end, and
// an error from opening or from any chunk is returned instead of the partial text.
asio::awaitable<Result<std::string>> read_all(std::shared_ptr<Provider> p, std::string path, std::uint64_t offset) {
  auto reader = co_await p->open_read(std::move(path), offset);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  std::string out;
  for (;;) {
    auto chunk = co_await (*reader)->read_chunk(5);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    out += *chunk;
  }
  co_return out;
}

// Designated initializers leave every other Metadata field at its default, and the provider's
// answers must match those defaults to compare equal.
Metadata dir_meta() {
  return {.is_dir = true};
}
Metadata file_meta(std::uint64_t size) {
  return {.size = size};
}
Metadata link_meta() {
  return {.is_symlink = true};
}

class GitProviderTest : public ::testing::Test {
 protected:
  // tmp is declared before git and repo, so it is constructed first. Reordering the members would
  // hand git and repo paths from an unbuilt TempDir.
  GitProviderTest() : git(tmp / "home"), repo(tmp / "repo") {
    fs::create_directories(tmp / "home");
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write_file(repo / "readme.txt", "hello world\n");
    write_file(repo / "B-upper.txt", "B\n");
    write_file(repo / "dir" / "nested.txt", "nested\n");
    // Git orders "dir-a" before "dir" (trees compare as "dir/"); the listing must not.
    write_file(repo / "dir-a", "dash\n");
    // A file name byte that is not valid UTF-8 on its own, used to show that listings return names
    // as raw bytes.
    write_file(repo / "caf\xe9.txt", "latin-1 name\n");
    write_file(repo / "exec.sh", kExec);
    fs::permissions(repo / "exec.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::create_symlink("exec.sh", repo / "link");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    first_commit = git.line(repo, {"rev-parse", "HEAD"});
    // A submodule's entry (mode 160000): a commit id where a file or directory would be.
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + first_commit + ",sub"});
    git(repo, {"commit", "-q", "-m", "submodule"});

    // The feature branch changes readme.txt. main is checked out again so the working tree belongs
    // to main before the uncommitted edits are made.
    git(repo, {"checkout", "-q", "-b", "feature/x-1.2"});
    write_file(repo / "readme.txt", "feature\n");
    git(repo, {"commit", "-q", "-am", "feature"});
    git(repo, {"checkout", "-q", "main"});
    // Uncommitted work must not show through the view.
    write_file(repo / "readme.txt", "uncommitted\n");
    write_file(repo / "untracked.txt", "untracked\n");
  }

  // Each call builds a new provider over the same repository; branch is any text the provider
  // resolves.
  std::shared_ptr<Provider> provider(const std::string& branch = "main") {
    return std::make_shared<GitProvider>(root(), branch);
  }
  std::string root() const { return repo.string(); }

  // Adds a commit on main, the checked-out branch, so a test can show that an existing provider
  // sees later commits.
  void commit_on_main(const std::string& file, const std::string& content) {
    write_file(repo / file, content);
    git(repo, {"add", file});
    git(repo, {"commit", "-q", "-m", "update " + file});
  }

  TempDir tmp;
  GitCli git;
  fs::path repo;
  std::string first_commit;
};

// Entries come in byte order: uppercase B sorts before lowercase names, and dir before dir-a. The
// four root spellings all list the tree root: absolute with or without a slash, empty, and /. The
// submodule entry has default Metadata, being neither a file, a folder nor a link.
TEST_F(GitProviderTest, ListsTreeWithKindsAndStoredSizesInByteOrder) {
  auto p = provider();
  const std::vector<DirEntry> expected = {
      DirEntry::from("B-upper.txt", file_meta(2)),
      DirEntry::from("caf\xe9.txt", file_meta(13)),  // raw bytes, not repaired
      DirEntry::from("dir", dir_meta()),
      DirEntry::from("dir-a", file_meta(5)),
      DirEntry::from("exec.sh", file_meta(std::string(kExec).size())),
      DirEntry::from("link", link_meta()),
      DirEntry::from("readme.txt", file_meta(12)),  // the committed size, not the working tree's
      DirEntry::from("sub", Metadata{}),
  };
  for (const std::string& path : {root(), root() + "/", std::string(), std::string("/")}) {
    auto entries = run(p->list_with_metadata(path));
    ASSERT_TRUE(entries) << path << ": " << entries.error().message;
    EXPECT_EQ(*entries, expected) << path;
  }

  // list returns just the names, in the same order as list_with_metadata.
  auto names = run(p->list(root()));
  ASSERT_TRUE(names);
  std::vector<std::string> expected_names;
  for (const auto& e : expected) expected_names.push_back(e.name);
  EXPECT_EQ(*names, expected_names);

  auto nested = run(p->list_with_metadata(root() + "/dir"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, std::vector<DirEntry>{DirEntry::from("nested.txt", file_meta(7))});
}

// Paths may be absolute under the root or relative, with leading or trailing slashes. A link
// reports is_symlink and no size, not its target's metadata.
TEST_F(GitProviderTest, StatDescribesEntriesByMode) {
  auto p = provider();
  struct Case {
    std::string path;
    Metadata meta;
  };
  const std::vector<Case> cases = {
      {root(), dir_meta()},
      {root() + "/", dir_meta()},
      {"", dir_meta()},
      {root() + "/dir", dir_meta()},
      {"dir/", dir_meta()},
      {"//dir/nested.txt", file_meta(7)},
      {root() + "/exec.sh", file_meta(std::string(kExec).size())},
      {"link", link_meta()},
      {"sub", Metadata{}},
  };
  for (const auto& c : cases) {
    auto meta = run(p->stat(c.path));
    ASSERT_TRUE(meta) << c.path << ": " << meta.error().message;
    EXPECT_EQ(*meta, c.meta) << c.path;
  }
}

// Paths are looked up as written, not normalized: . and .. segments and a doubled inner slash find
// nothing, unlike the leading // that stat accepts. The error message names the path relative to
// the root, so root() + /dir/none reports dir/none.
TEST_F(GitProviderTest, MissingPathsAreNotFoundOnBranch) {
  auto p = provider();
  struct Case {
    std::string path;
    std::string in_repo;
  };
  const std::vector<Case> cases = {
      {"missing.txt", "missing.txt"},
      {root() + "/dir/none", "dir/none"},
      {"untracked.txt", "untracked.txt"},
      {"readme.txt/x", "readme.txt/x"},
      {"dir/../readme.txt", "dir/../readme.txt"},
      {"./readme.txt", "./readme.txt"},
      {"dir//nested.txt", "dir//nested.txt"},
      {std::string("readme.txt\0x", 12), std::string("readme.txt\0x", 12)},
  };
  for (const auto& c : cases) {
    const std::string message = c.in_repo + " not found on branch";
    auto meta = run(p->stat(c.path));
    ASSERT_FALSE(meta) << c.path;
    EXPECT_EQ(meta.error().kind, ErrorKind::NotFound) << c.path;
    EXPECT_EQ(meta.error().message, message);
    auto read = run(read_all(p, c.path, 0));
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind, ErrorKind::NotFound) << c.path;
    EXPECT_EQ(read.error().message, message);
  }
  auto listed = run(p->list_with_metadata("nowhere"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(listed.error().message, "nowhere not found on branch");
}

// Files, links and submodule entries all refuse a listing with InvalidInput, whether or not
// metadata is asked for. The message gives the relative path and then a reason that must not be
// empty.
TEST_F(GitProviderTest, ListingSomethingOtherThanADirectoryIsInvalidInput) {
  auto p = provider();
  struct Case {
    std::string path;
    std::string in_repo;
  };
  const std::vector<Case> cases = {
      {"readme.txt", "readme.txt"},
      {root() + "/dir/nested.txt", "dir/nested.txt"},
      {"link", "link"},
      {"sub", "sub"},
  };
  for (const auto& c : cases) {
    for (bool names_only : {false, true}) {
      auto error = names_only ? run(p->list(c.path)).error() : run(p->list_with_metadata(c.path)).error();
      EXPECT_EQ(error.kind, ErrorKind::InvalidInput) << c.path;
      const std::string prefix = c.in_repo + " is not a directory: ";
      EXPECT_TRUE(error.message.starts_with(prefix)) << error.message;
      EXPECT_GT(error.message.size(), prefix.size()) << "the reader's reason is missing";
    }
  }
}

// Offsets at or beyond the end read as empty rather than as an error, up to the largest uint64.
// Trace: readme.txt holds 12 bytes, so offset 6 gives world\n, 11 gives the last newline and 12
// gives nothing.
TEST_F(GitProviderTest, ReadsFromOffsets) {
  auto p = provider();
  struct Case {
    std::string path;
    std::uint64_t offset;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {root() + "/readme.txt", 0, "hello world\n"},
      {"readme.txt", 6, "world\n"},
      {"readme.txt", 11, "\n"},
      {"readme.txt", 12, ""},
      {"readme.txt", 1000, ""},
      {"readme.txt", std::numeric_limits<std::uint64_t>::max(), ""},
      {"dir/nested.txt", 0, "nested\n"},
      {"exec.sh", 2, std::string(kExec).substr(2)},
      {"link", 0, "exec.sh"},  // a link reads as its stored target
  };
  for (const auto& c : cases) {
    auto bytes = run(read_all(p, c.path, c.offset));
    ASSERT_TRUE(bytes) << c.path << ": " << bytes.error().message;
    EXPECT_EQ(*bytes, c.bytes) << c.path << " at " << c.offset;
  }
}

// A branch name with a slash and dots resolves, and each provider reads its own branch's commit,
// not the working tree.
TEST_F(GitProviderTest, EachBranchShowsItsOwnCommit) {
  auto feature = run(read_all(provider("feature/x-1.2"), "readme.txt", 0));
  ASSERT_TRUE(feature);
  EXPECT_EQ(*feature, "feature\n");
  auto main = run(read_all(provider("main"), "readme.txt", 0));
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, "hello world\n");
}

// The same provider instance sees commits made after it was created. Commits on main are first,
// submodule, added.txt, then readme.txt. So main~1 has added.txt with the old readme, and main~2
// predates added.txt.
TEST_F(GitProviderTest, NothingIsCachedBetweenCalls) {
  auto p = provider();
  ASSERT_EQ(run(read_all(p, "readme.txt", 0)).value(), "hello world\n");
  ASSERT_FALSE(run(p->stat("added.txt")));

  commit_on_main("added.txt", "new\n");
  commit_on_main("readme.txt", "moved on\n");
  EXPECT_EQ(run(read_all(p, "readme.txt", 0)).value(), "moved on\n");
  EXPECT_EQ(run(p->stat("added.txt")).value(), file_meta(4));
  // The branch is resolved as a revision, so an expression names an older commit.
  EXPECT_EQ(run(read_all(provider("main~1"), "readme.txt", 0)).value(), "hello world\n");
  EXPECT_TRUE(run(provider("main~1")->stat("added.txt")));
  EXPECT_FALSE(run(provider("main~2")->stat("added.txt")));
}

TEST_F(GitProviderTest, UnresolvableBranchFailsEveryReadingOperation) {
  // In git's revision syntax, main:readme.txt and HEAD^{tree} name a blob and a tree. A name that
  // resolves to something other than a commit therefore fails as not found, like a missing one.
  for (std::string branch : {"no-such", "feature/none", "main:readme.txt", "HEAD^{tree}"}) {
    auto p = provider(branch);
    const std::string prefix = "branch/ref '" + branch + "' not found: ";
    std::vector<IoError> errors = {
        run(p->stat(root())).error(),  // the root needs no entry lookup but still resolves the branch
        run(p->stat("readme.txt")).error(),
        run(p->list(root())).error(),
        run(p->list_with_metadata("dir")).error(),
        run(read_all(p, "readme.txt", 0)).error(),
    };
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, ErrorKind::NotFound) << branch;
      EXPECT_TRUE(e.message.starts_with(prefix)) << e.message;
      EXPECT_GT(e.message.size(), prefix.size()) << "the reader's reason is missing";
    }
  }
}

// A repository that cannot be opened gives ErrorKind::Other, not NotFound, with some message.
TEST_F(GitProviderTest, MissingRepositoryIsAnOtherError) {
  auto p = std::make_shared<GitProvider>((tmp / "nowhere").string(), "main");
  auto meta = run(p->stat((tmp / "nowhere").string()));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind, ErrorKind::Other);
  EXPECT_FALSE(meta.error().message.empty());
}

// The refusals of changes and of links are in the conformance suite.
TEST_F(GitProviderTest, VolumeIdNamesTheBranchAndTheRepository) {
  auto p = provider("feature/x-1.2");
  // The argument is ignored; the id is built as git-ref:<branch>@<root>, and this view reports
  // itself as not local.
  EXPECT_EQ(run(p->volume_id("ignored")).value(), "git-ref:feature/x-1.2@" + root());
  EXPECT_FALSE(p->is_local());
}

// Only ok.txt is listed, and since it points at the nested.txt blob its size is 7. The other names
// are dropped from listings and cannot be reached by stat or read, even through . or .. paths.
TEST_F(GitProviderTest, CraftedEntryNamesAreNeverShownOrReached) {
  // A tree object written byte by byte: git itself never makes entries named ".", ".." or holding "/".
  const std::string blob_hex = git.line(repo, {"hash-object", "-w", (repo / "dir" / "nested.txt").string()});
  std::string blob_raw;
  // Tree entries hold the binary object id, so the hex id from hash-object is packed two digits to
  // a byte.
  for (std::size_t i = 0; i < blob_hex.size(); i += 2)
    blob_raw.push_back(static_cast<char>(std::stoi(blob_hex.substr(i, 2), nullptr, 16)));
  std::string tree;
  // Each entry is the mode, a space, the name, a NUL, then the raw id; all four entries point at
  // the same blob.
  for (const char* name : {".", "..", "a/b", "ok.txt"}) tree += std::string("100644 ") + name + '\0' + blob_raw;
  write_file(tmp / "tree.bin", tree);
  // --literally lets git store the tree without the checks that would reject these names.
  const std::string tree_id =
      git.line(repo, {"hash-object", "-t", "tree", "--literally", "-w", (tmp / "tree.bin").string()});
  // A commit on that tree with no parent, made reachable as branch crafted.
  const std::string commit = git.line(repo, {"commit-tree", tree_id, "-m", "crafted"});
  git(repo, {"update-ref", "refs/heads/crafted", commit});

  auto p = provider("crafted");
  auto entries = run(p->list_with_metadata(""));
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(*entries, std::vector<DirEntry>{DirEntry::from("ok.txt", file_meta(7))});
  for (std::string path : {".", "..", "/..", "./ok.txt"}) {
    auto meta = run(p->stat(path));
    ASSERT_FALSE(meta) << path;
    EXPECT_EQ(meta.error().kind, ErrorKind::NotFound) << path;
    EXPECT_FALSE(run(read_all(p, path, 0))) << path;
  }
}

// Sixteen reads and sixteen root listings are started on one context that four threads run. Each
// must still give nested.txt's text and all 8 root entries.
TEST_F(GitProviderTest, ConcurrentOperationsEachOpenTheirOwnRepository) {
  auto p = provider();
  asio::io_context io;
  constexpr int kOps = 16;
  std::vector<std::future<Result<std::string>>> reads;
  std::vector<std::future<Result<std::vector<DirEntry>>>> lists;
  for (int i = 0; i < kOps; ++i) {
    reads.push_back(asio::co_spawn(io, read_all(p, "dir/nested.txt", 0), asio::use_future));
    lists.push_back(asio::co_spawn(io, p->list_with_metadata(""), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& r : reads) EXPECT_EQ(r.get().value(), "nested\n");
  for (auto& l : lists) EXPECT_EQ(l.get().value().size(), 8u);
}

// ---- the conformance suite over a branch ----------------------------------------------------------------------

// The standard tree committed on main. Git keeps no empty folder in its index, so the commit's tree gets one
// written directly: what a repository made elsewhere can hold.
class GitFixture final : public testing::ProviderFixture {
 public:
  // tmp_ is declared first, so it exists before git_ and repo_ are built from its paths.
  GitFixture() : git_(tmp_ / "home"), repo_(tmp_ / "repo") {
    fs::create_directories(tmp_ / "home");
    testing::make_tree(repo_, testing::conformance_tree(testing::LinkSupport::Listed));
    git_(repo_, {"init", "-q"});
    git_(repo_, {"add", "."});
    git_(repo_, {"commit", "-q", "-m", "tree"});
    // mktree with empty input writes the empty tree and prints its id.
    const std::string empty_tree = git_.line(repo_, {"mktree"}, "");
    const std::string listing = git_(repo_, {"ls-tree", "HEAD"});
    // The committed root listing plus one line for a folder named empty is fed back to mktree,
    // giving a root tree that holds an empty folder.
    const std::string tree = git_.line(repo_, {"mktree"}, listing + "040000 tree " + empty_tree + "\tempty\n");
    // The new commit has the previous HEAD as parent; update-ref then points main at it without
    // touching the index or the working tree.
    const std::string commit = git_.line(repo_, {"commit-tree", tree, "-p", "HEAD", "-m", "empty folder"});
    git_(repo_, {"update-ref", "refs/heads/main", commit});
  }
  ProviderPtr provider() override { return std::make_shared<GitProvider>(repo_.string(), "main"); }
  std::string path(std::string_view relative) const override {
    // An empty relative path means the repository root itself, with no trailing slash.
    return relative.empty() ? repo_.string() : (repo_ / relative).string();
  }
  const testing::ProviderCapabilities& capabilities() const override {
    // These settings tell the suite what to expect: no writes, refused with this exact message;
    // links listed; no file times or device ids. They also give the same error kinds the tests
    // above check for listing a missing path and listing a file.
    static const testing::ProviderCapabilities can{
        .writable = false,
        .read_only_message =
            "this is a read-only view of a git branch \xe2\x80\x94 switch to the working-directory view to make changes",
        .links = testing::LinkSupport::Listed,
        .file_times = false,
        .device_ids = false,
        .listing_missing = ErrorKind::NotFound,
        .listing_a_file = ErrorKind::InvalidInput,
    };
    return can;
  }

 private:
  TempDir tmp_;
  GitCli git_;
  fs::path repo_;
};

using testing::ProviderConformance;
// A single case; its factory makes a new GitFixture, and so a new repository, each time it is
// called.
INSTANTIATE_TEST_SUITE_P(GitBranch, ProviderConformance,
                         ::testing::Values(testing::ProviderCase{"git branch", [] {
                           return std::unique_ptr<testing::ProviderFixture>(std::make_unique<GitFixture>());
                         }}));

}  // namespace git_provider_test
}  // namespace corvane
