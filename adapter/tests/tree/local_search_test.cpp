/*
 * Checks that the plain local provider's search gives exactly the generic walk's answer over a
 * tree of special cases, then drives walk_local_search and assemble_local_search directly.
 * search_text runs search_tree on a fresh SearchContext and writes the found tree sorted, so two
 * providers compare as plain strings: "null" when nothing matched and "error: " plus the message
 * on failure. The direct tests build a LocalSearchRequest with request_for and a lister from
 * failing_at, which refuses one folder with EACCES and lists every other through local_fs. Each
 * test gets its own TempDir, so trees never mix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "async/cancel_token.hpp"
#include "tree/file_node.hpp"
#include "tree/local_search.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/tree_walk.hpp"

namespace corvane {
namespace local_search_test {

using testing::run_coro;
using testing::TempDir;
using testing::write_file;

// The local disk through the generic walk: not the plain provider, so the search takes one task per folder.
class GenericLocal : public LocalProvider {};

// Turns a search into one comparable string. Each call makes its own semaphore of kWalkPermits, so
// one run's permits can't hold up another's; the sorted writer makes the text independent of the
// order in which folders finished.
std::string search_text(ProviderPtr provider, const std::string& root, const std::string& query,
                        std::string prefix = "") {
  auto ctx = std::make_shared<SearchContext>();
  ctx->provider = std::move(provider);
  ctx->query = query;
  ctx->prefix = std::move(prefix);
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  auto found = run_coro(search_tree(ctx, root, std::nullopt));
  if (!found) return "error: " + found.error().message;
  if (!*found) return "null";
  std::string out;
  write_file_node_sorted(**found, out);
  return out;
}

// Each test builds its tree under its own temporary folder; root() is that folder as text, the
// form the searches take.
class LocalSearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return dir.path().string(); }

  // A tree with what a search treats specially: matching folders (whole subtree), links of every kind, portal
  // names that are and aren't portals, folders with no match, and enough folders that helper jobs share them.
  void make_tree() {
    write_file(dir / "docs" / "Notes.TXT", "abc");
    write_file(dir / "docs" / "notes.txt.bak", "x");
    write_file(dir / "docs" / "deep" / "deeper" / "plan.txt", "12345");
    write_file(dir / "match-dir" / "inner.bin", "1234");
    write_file(dir / "match-dir" / "sub" / "x.txt", "1");
    write_file(dir / "empty-ish" / "nothing.bin", "");
    std::filesystem::create_directories(dir / "empty");
    // A .zip name whose content is no zip: the test below expects it reported as a folder all the
    // same.
    write_file(dir / "archive-match.zip", "not really a zip");
    write_file(dir / "other.zip", "zz");
    // Content that isn't JSON, so this portal name must come back as a plain file.
    write_file(dir / "vol-match.fsvolume", "{not json");
    // A name holding a raw byte outside UTF-8, written as adjoining literals so the hex escape
    // stops where the letters begin.
    write_file(dir /
                   "name\xff"
                   "bad.txt",
               "7");
    std::filesystem::create_symlink(dir / "docs", dir / "link-match-dir");
    std::filesystem::create_symlink(dir / "docs" / "Notes.TXT", dir / "link-match.txt");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling-match.zip");
    // A link inside match-dir pointing back at match-dir: a walk that followed links into folders
    // would never end here.
    std::filesystem::create_symlink(dir / "match-dir", dir / "match-dir" / "loop-match");
    // 40 folders wide0..wide39, each with six subfolders level0..level5 holding one file named
    // f(i*10+j), .txt for odd j and .md for even, j bytes long. For "f1?.txt" only i = 1 with j =
    // 1, 3, 5 fits, giving f11.txt, f13.txt and f15.txt.
    for (int i = 0; i < 40; ++i)
      for (int j = 0; j < 6; ++j)
        write_file(dir / ("wide" + std::to_string(i)) / ("level" + std::to_string(j)) /
                       ("f" + std::to_string(i * 10 + j) + (j % 2 ? ".txt" : ".md")),
                   std::string(static_cast<std::size_t>(j), 'a'));
  }
};

// Every query runs through both providers, with and without a display prefix, and the two texts
// must match byte for byte.
TEST_F(LocalSearchTest, PoolWalkGivesTheGenericWalksAnswerExactly) {
  make_tree();
  auto plain = std::make_shared<LocalProvider>();
  auto generic = std::make_shared<GenericLocal>();
  // Covers a wildcard, a bare word, a capitalised suffix, a single-character wildcard, a query of
  // spaces and a query that matches nothing.
  for (const char* query : {"*.txt", "match", "*.ZIP", "notes", "f1?.txt", "   ", "zzz*", "deep"}) {
    SCOPED_TRACE(query);
    const std::string expected = search_text(generic, root(), query);
    ASSERT_FALSE(expected.starts_with("error")) << expected;
    EXPECT_EQ(search_text(plain, root(), query), expected);
    EXPECT_EQ(search_text(plain, root(), query, "vol://x"), search_text(generic, root(), query, "vol://x"));
  }
  // Both walks give each match its own path, not its folder's.
  EXPECT_NE(search_text(generic, root(), "*.txt").find("\"path\":\"" + root() + "/docs/Notes.TXT\""),
            std::string::npos);
  // The cases that make the comparison worth having are really in it.
  auto ctx = std::make_shared<SearchContext>();
  // A second search on the plain provider alone, kept as a tree rather than text, to check the
  // kind each special entry gets.
  ctx->provider = plain;
  ctx->query = "match";
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  auto found = run_coro(search_tree(ctx, root(), std::nullopt));
  ASSERT_TRUE(found && *found);
  auto kind_of = [&](std::string_view name) -> std::optional<FileKind> {
    for (const auto& c : *(*found)->children)
      if (c.name == name) return c.kind;
    return std::nullopt;
  };
  EXPECT_EQ(kind_of("archive-match.zip"), FileKind::directory);  // a portal
  EXPECT_EQ(kind_of("vol-match.fsvolume"), FileKind::file);      // a portal name that isn't one
  // A dangling link and a link to a folder are both reported as links, whatever their names or
  // targets.
  EXPECT_EQ(kind_of("dangling-match.zip"), FileKind::symlink);
  EXPECT_EQ(kind_of("link-match-dir"), FileKind::symlink);
  EXPECT_EQ(kind_of("match-dir"), FileKind::directory);
  const std::string text = search_text(plain, root(), "match");
  // inner.bin doesn't match "match" itself; it appears only because its folder matched and the
  // folder's whole subtree comes with it.
  EXPECT_NE(text.find("\"name\":\"inner.bin\""), std::string::npos);  // the matching folder's whole subtree
  // A query with no match gives no tree at all, which search_text writes as "null".
  EXPECT_EQ(search_text(plain, root(), "zzz*"), "null");
}

TEST_F(LocalSearchTest, RootThatIsMissingOrAFileAnswersAsTheGenericWalk) {
  write_file(dir / "a.txt", "1");
  auto plain = std::make_shared<LocalProvider>();
  auto generic = std::make_shared<GenericLocal>();
  // A missing root and a root that is a file are compared between the two providers, not against a
  // fixed answer.
  for (const std::string& path : {root() + "/missing", root() + "/a.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(search_text(plain, path, "*.txt"), search_text(generic, path, "*.txt"));
  }
  // The missing root's error is the system's own message, passed through unchanged.
  EXPECT_EQ(search_text(plain, root() + "/missing", "x"), "error: No such file or directory");
}

// Four workers by default; the test with thousands of folders raises this to eight.
LocalSearchRequest request_for(const std::string& root, std::string query, SearchLister lister) {
  LocalSearchRequest request;
  request.provider = std::make_shared<LocalProvider>();
  request.root = root;
  request.query = std::move(query);
  request.lister = std::move(lister);
  request.workers = 4;
  return request;
}

// The returned lister fails with EACCES only for a path equal to bad, byte for byte;
// failing_at("") never matches a real folder, so such a lister lists everything.
SearchLister failing_at(std::string bad) {
  return [bad](const std::string& path, const SearchKeep& keep) -> Result<std::vector<DirEntry>> {
    if (path == bad) return std::unexpected(IoError::from_errno(EACCES));
    return local_fs::list_with_metadata_where(path, keep);
  };
}

TEST_F(LocalSearchTest, AFailingFolderIsLeftOutAndAFailingRootFailsTheWalk) {
  write_file(dir / "bad" / "a.txt", "1");
  write_file(dir / "bad" / "below" / "b.txt", "1");
  write_file(dir / "good" / "c.txt", "22");
  // Only the folder root()/bad fails; its child folder below is never reached because its parent
  // couldn't be listed.
  auto walk = walk_local_search(request_for(root(), "*.txt", failing_at(root() + "/bad")));
  ASSERT_TRUE(walk) << walk.error().message;
  auto tree = assemble_local_search(std::move(*walk), "", "root");
  ASSERT_TRUE(tree && tree->children);
  ASSERT_EQ(tree->children->size(), 1u);
  EXPECT_EQ(tree->children->front().name, "good");
  // The size of 2 is the two bytes of good/c.txt; bad/a.txt and bad/below/b.txt add nothing, since
  // the failing folder is dropped rather than failing the walk.
  EXPECT_EQ(tree->size, 2u);

  // When the root itself can't be listed there is nothing to assemble, so the walk as a whole
  // fails with the lister's error.
  auto root_fails = walk_local_search(request_for(root(), "*.txt", failing_at(root())));
  ASSERT_FALSE(root_fails);
  EXPECT_EQ(root_fails.error().message, "Permission denied");
}

TEST_F(LocalSearchTest, CancelledWalkFailsAsInterrupted) {
  for (int i = 0; i < 50; ++i) write_file(dir / ("d" + std::to_string(i)) / "a.txt", "1");
  auto request = request_for(root(), "*.txt", failing_at(""));
  CancelToken cancel;
  std::atomic<int> folders{0};
  // Cancelled part way through, while helpers are at work.
  request.cancelled = [cancel, &folders] {
    // Each call counts one; the tenth cancels the shared token, so that call and every later one
    // report cancellation while other folders are still in flight.
    if (++folders == 10) cancel.cancel();
    return cancel.is_cancelled();
  };
  auto walk = walk_local_search(std::move(request));
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(walk.error().message, "search cancelled");
}

// 60 × 50 = 3000 leaf folders; (i + j) % 3 == 0 holds for 17, 16 or 17 values of j as i % 3 is 0,
// 1 or 2, so 20 × 50 = 1000 hits of one byte each.
TEST_F(LocalSearchTest, ManyFoldersSharedOutAmongHelpersLoseNothing) {
  // Thousands of folders on eight jobs: every match arrives once, under the right parent.
  std::size_t expected = 0;
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 50; ++j) {
      auto folder = dir / ("a" + std::to_string(i)) / ("b" + std::to_string(j));
      std::filesystem::create_directories(folder);
      if ((i + j) % 3 == 0) {
        write_file(folder / "hit.txt", "1");
        ++expected;
      }
    }
  auto request = request_for(root(), "*.txt", failing_at(""));
  request.workers = 8;
  auto walk = walk_local_search(std::move(request));
  ASSERT_TRUE(walk);
  auto tree = assemble_local_search(std::move(*walk), "", "root");
  ASSERT_TRUE(tree);
  // The size sums the hits' bytes: 1000 one-byte files give 1000, so a match lost or counted twice
  // shows here.
  EXPECT_EQ(tree->size, expected);
  std::size_t hits = 0;
  for (const auto& a : *tree->children)
    for (const auto& b : *a.children) {
      // Folders without a hit are left out of the assembled tree, so every b listed must hold
      // exactly its one hit, at a path built from its own parents.
      ASSERT_EQ(b.children->size(), 1u);
      EXPECT_EQ(b.children->front().path, root() + "/" + a.name + "/" + b.name + "/hit.txt");
      ++hits;
    }
  EXPECT_EQ(hits, expected);
}

}  // namespace local_search_test
}  // namespace corvane
