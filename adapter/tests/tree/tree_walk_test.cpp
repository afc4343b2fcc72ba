#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>

#include "tree/file_node.hpp"
#include "json/json_strict.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/tree_walk.hpp"

namespace corvane {
namespace tree_walk_test {

namespace asio = boost::asio;
using testing::run_coro;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_of(const std::vector<FileNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

const FileNode* child(const FileNode& node, std::string_view name) {
  if (!node.children) return nullptr;
  for (const auto& c : *node.children)
    if (c.name == name) return &c;
  return nullptr;
}

std::shared_ptr<ScanContext> scan_context(ProviderPtr provider, std::string prefix = "",
                                          std::optional<Sender<IndexProgress>> progress = std::nullopt) {
  auto ctx = std::make_shared<ScanContext>();
  ctx->throttle = std::make_shared<ProgressThrottle>("root", std::move(progress));
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  ctx->provider = std::move(provider);
  ctx->prefix = std::move(prefix);
  return ctx;
}

Result<FileNode> scan(ProviderPtr provider, std::string path, std::uint64_t depth = kUnlimitedDepth) {
  return run_coro(scan_tree(scan_context(std::move(provider)), ScanStep{std::move(path), 0, depth}));
}

Result<std::optional<FileNode>> search(ProviderPtr provider, std::string path, std::string query) {
  auto ctx = std::make_shared<SearchContext>();
  ctx->provider = std::move(provider);
  ctx->query = std::move(query);
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  return run_coro(search_tree(ctx, std::move(path), std::nullopt));
}

class TreeWalkTest : public ::testing::Test {
 protected:
  TempDir dir;
  ProviderPtr local = std::make_shared<LocalProvider>();
  std::string root() const { return dir.path().string(); }
};

TEST_F(TreeWalkTest, ListChildrenKindsAndPaths) {
  write_file(dir / "B", "12");
  write_file(dir / "a.fsvolume", R"({"corvaneVolume":1,"target":"/tmp"})");
  write_file(dir / "broken.fsvolume", "not json");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_directory_symlink(dir / "d", dir / "ln");
  auto nodes = run_coro(list_children(local, root(), "pre:"));
  ASSERT_TRUE(nodes);
  EXPECT_EQ(names_of(*nodes), (std::vector<std::string>{"B", "a.fsvolume", "broken.fsvolume", "d", "ln"}));
  std::vector<FileKind> kinds;
  for (const auto& n : *nodes) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, (std::vector<FileKind>{FileKind::file, FileKind::directory, FileKind::file, FileKind::directory,
                                          FileKind::symlink}));
  EXPECT_EQ((*nodes)[0].path, "pre:" + root() + "/B");
  EXPECT_EQ((*nodes)[0].size, 2u);
  EXPECT_FALSE((*nodes)[3].children.has_value());
}

TEST_F(TreeWalkTest, ScanSortsByBytesSumsSizesAndNeverFollowsLinks) {
  write_file(dir / "B", "1");
  write_file(dir / "a", "22");
  write_file(dir / "C" / "x", "333");
  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_directory_symlink(dir / "C", dir / "linkdir");
  write_file(dir / "p.fsvolume", R"({"corvaneVolume":1,"target":"/"})");
  auto tree = scan(local, root());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->kind, FileKind::directory);
  EXPECT_EQ(names_of(*tree->children), (std::vector<std::string>{"B", "C", "a", "empty", "linkdir", "p.fsvolume"}));
  const auto* linkdir = child(*tree, "linkdir");
  EXPECT_EQ(linkdir->kind, FileKind::symlink);
  EXPECT_FALSE(linkdir->children);
  const auto* portal = child(*tree, "p.fsvolume");
  EXPECT_EQ(portal->kind, FileKind::directory);
  EXPECT_EQ(portal->size, 0u);
  EXPECT_FALSE(portal->children);
  const auto* empty = child(*tree, "empty");
  ASSERT_TRUE(empty->children);
  EXPECT_TRUE(empty->children->empty());
  EXPECT_EQ(child(*tree, "C")->size, 3u);
  EXPECT_EQ(tree->size, 1u + 2u + 3u + linkdir->size);
  EXPECT_EQ(tree->name, dir.path().filename().string());
}

TEST_F(TreeWalkTest, DepthLimitListsTheLastLevelAsLeaves) {
  write_file(dir / "a" / "b" / "c" / "f", "1");
  std::filesystem::create_directory(dir / "e");
  auto tree = scan(local, root(), 1);
  ASSERT_TRUE(tree);
  const auto* a = child(*tree, "a");
  ASSERT_TRUE(a && a->children);
  const auto* b = child(*a, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, FileKind::directory);
  EXPECT_FALSE(b->children);  // depth 2 entries are leaves
  const auto* e = child(*tree, "e");
  ASSERT_TRUE(e->children);
  EXPECT_TRUE(e->children->empty());

  auto flat = scan(local, root(), 0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(names_of(*flat->children), (std::vector<std::string>{"a", "e"}));
  EXPECT_FALSE(child(*flat, "a")->children);
}

TEST_F(TreeWalkTest, ScanOfMissingRootFails) {
  auto r = scan(local, root() + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST_F(TreeWalkTest, CancelledScanFailsWithItsText) {
  write_file(dir / "a" / "f", "1");
  auto ctx = scan_context(local);
  CancelToken token;
  token.cancel();
  ctx->cancel = token;
  auto r = run_coro(scan_tree(ctx, ScanStep{root()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "scan cancelled");
}

TEST_F(TreeWalkTest, TopLevelDirectoriesAreSentAsTheyFinish) {
  write_file(dir / "one" / "deep" / "f", "1");
  write_file(dir / "two" / "g", "1");
  write_file(dir / "file", "1");
  auto [tx, rx] = make_channel<WrittenNodePtr>();
  auto ctx = scan_context(local);
  ctx->node_sender = tx;
  ctx->written = std::make_shared<WrittenNodes>();
  auto tree = run_coro(scan_tree(ctx, ScanStep{root()}));
  ASSERT_TRUE(tree);
  std::vector<std::string> sent;
  while (rx.size() > 0) {
    auto written = run_coro(rx.recv());
    auto node = read_file_node((*written)->json);
    ASSERT_TRUE(node) << node.error();
    sent.push_back(node->name);
    EXPECT_TRUE(node->children);
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));
  // The tree written with those texts in place of its top-level directories is the tree written whole.
  std::string whole, rest;
  write_scan_result(*tree, false, false, whole);
  const auto& written = *ctx->written;
  std::vector<SharedText> parts;
  write_scan_result(*tree, false, false, [&written](const FileNode& child) { return written.find(child); }, rest,
                    parts);
  EXPECT_EQ(parts.size(), 4u);  // before "one", "one", between them, "two"
  std::string assembled;
  for (const auto& part : parts) assembled += *part;
  assembled += rest;
  EXPECT_EQ(assembled, whole);
  EXPECT_NE(written.find((*tree->children)[1]), nullptr);
}

std::string joined(const std::vector<SharedText>& parts) {
  std::string out;
  for (const auto& part : parts) out += *part;
  return out;
}

std::size_t nesting_of(const FileNode& node, std::size_t depth = 0) {
  if (!node.children) return 2 * depth + 1;
  std::size_t deepest = 2 * depth + 2;
  for (const auto& c : *node.children) deepest = std::max(deepest, nesting_of(c, depth + 1));
  return deepest;
}

TEST(TreeWalkText, PiecesKeepTheTextAndShareLongPieces) {
  TextPieces text;
  text.append("{");
  const auto long_piece = std::make_shared<const std::string>(TextPieces::kPiece, 'x');
  const auto short_piece = std::make_shared<const std::string>("short");
  text.append(std::vector<SharedText>{short_piece, long_piece, short_piece});
  TextPieces inner;
  inner.end() += std::string(TextPieces::kPiece + 3, 'y');
  inner.settle();
  inner.append(",z");
  text.append(std::move(inner));
  text.append("}");
  const std::string expected = "{short" + *long_piece + "short" + std::string(TextPieces::kPiece + 3, 'y') + ",z}";
  EXPECT_EQ(text.size(), expected.size());
  auto parts = std::move(text).take();
  EXPECT_EQ(joined(parts), expected);
  // The long piece is passed on, not copied.
  EXPECT_NE(std::find(parts.begin(), parts.end(), long_piece), parts.end());
  EXPECT_EQ(std::find(parts.begin(), parts.end(), short_piece), parts.end());
}

TEST(TreeWalkText, TrimKeepsTheTextAndGivesBackSpareRoom) {
  TextPieces text;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string bit = "{\"name\":\"" + std::to_string(i) + "\"},";
    text.append(bit);
    expected += bit;
  }
  text.end().reserve(4 * text.end().size());
  text.trim();
  EXPECT_LE(text.end().capacity(), expected.size() + expected.size() / 4);
  EXPECT_EQ(text.end(), expected);
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(joined(std::move(text).take()), expected);
}

// The text walk against the plain walk and its writer, over one tree with every kind of entry, at several depths and
// with and without a display prefix.
TEST_F(TreeWalkTest, TextWalkWritesThePlainWalksTreeByteForByte) {
  write_file(dir / "B", "1");
  write_file(dir / "a \"quoted\"\\name", "22");
  write_file(dir / "bad\xff" "byte", "4444");
  write_file(dir / "C" / "x", "333");
  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_directory_symlink(dir / "C", dir / "linkdir");
  write_file(dir / "p.fsvolume", R"({"corvaneVolume":1,"target":"/"})");
  write_file(dir / "broken.fsvolume", "not json");
  write_file(dir / "d1" / "d2" / "d3" / "d4" / "leaf", "55555");
  std::filesystem::create_directories(dir / "d1" / "d2" / "empty2");
  // Enough text in one folder for several pieces.
  const std::string long_name(200, 'n');
  for (int i = 0; i < 3000; ++i) write_file(dir / "many" / (long_name + std::to_string(i)), "");
  const std::uint64_t depths[] = {kUnlimitedDepth, 0, 1, 2, 3};
  const std::string prefixes[] = {"", "pre:"};
  for (const auto depth : depths) {
    for (const auto& prefix : prefixes) {
      const std::string what = "depth " + std::to_string(depth) + " prefix '" + prefix + "'";
      auto plain = run_coro(scan_tree(scan_context(local, prefix), ScanStep{root(), 0, depth}));
      ASSERT_TRUE(plain) << what;
      std::string expected;
      write_file_node_sorted(*plain, expected);

      auto [tx, rx] = make_channel<WrittenNodePtr>();
      auto ctx = scan_context(local, prefix);
      ctx->node_sender = tx;
      auto scanned = run_coro(scan_tree_text(ctx, ScanStep{root(), 0, depth}));
      ASSERT_TRUE(scanned) << what;
      EXPECT_EQ(scanned->nesting, nesting_of(*plain)) << what;
      TextPieces text;
      write_scanned_node(std::move(*scanned), text);
      EXPECT_EQ(joined(std::move(text).take()), expected) << what;

      // Each finished top-level directory went out whole, as the plain walk's writer writes it.
      std::size_t sent = 0;
      while (rx.size() > 0) {
        auto node = run_coro(rx.recv());
        ASSERT_TRUE(node && *node);
        EXPECT_TRUE((*node)->json.empty());
        const auto* match = child(*plain, walk_node_name((*node)->path));
        ASSERT_TRUE(match) << (*node)->path;
        std::string own;
        write_file_node_sorted(*match, own);
        EXPECT_EQ(joined((*node)->parts), own) << what << " " << (*node)->path;
        ++sent;
      }
      std::size_t directories = 0;
      for (const auto& c : *plain->children) directories += c.kind == FileKind::directory;
      EXPECT_EQ(sent, depth == 0 ? 0u : directories) << what;
    }
  }
}

TEST_F(TreeWalkTest, TextWalkOfAFileAndACancelledTextWalk) {
  write_file(dir / "f", "123");
  auto plain = scan(local, root() + "/f");
  auto scanned = run_coro(scan_tree_text(scan_context(local), ScanStep{root() + "/f"}));
  ASSERT_TRUE(plain && scanned);
  std::string expected;
  write_file_node_sorted(*plain, expected);
  TextPieces text;
  write_scanned_node(std::move(*scanned), text);
  EXPECT_EQ(joined(std::move(text).take()), expected);
  EXPECT_FALSE(run_coro(scan_tree_text(scan_context(local), ScanStep{root() + "/missing"})));

  auto ctx = scan_context(local);
  CancelToken token;
  token.cancel();
  ctx->cancel = token;
  auto cancelled = run_coro(scan_tree_text(ctx, ScanStep{root()}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(cancelled.error().message, "scan cancelled");
}

TEST_F(TreeWalkTest, SearchPrunesToMatchesAndReturnsWholeMatchedDirectories) {
  write_file(dir / "docs" / "Notes.TXT", "abc");
  write_file(dir / "docs" / "notes.txt.bak", "x");
  write_file(dir / "other" / "deep" / "readme.txt", "12");
  write_file(dir / "txtdir" / "inner.bin", "1234");
  auto r = search(local, root(), "*.txt");
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  const auto& tree = **r;
  EXPECT_EQ(names_of(*tree.children), (std::vector<std::string>{"docs", "other"}));
  EXPECT_EQ(names_of(*child(tree, "docs")->children), (std::vector<std::string>{"Notes.TXT"}));
  EXPECT_EQ(child(tree, "docs")->children->front().path, root() + "/docs/Notes.TXT");
  EXPECT_EQ(tree.size, 3u + 2u);

  auto whole = search(local, root(), "txtdir");
  ASSERT_TRUE(whole && *whole);
  const auto* txtdir = child(**whole, "txtdir");
  ASSERT_TRUE(txtdir && txtdir->children);
  EXPECT_EQ(names_of(*txtdir->children), (std::vector<std::string>{"inner.bin"}));

  auto none = search(local, root(), "zzz*");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto all = search(local, root(), "   ");
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->children->size(), 3u);
}

TEST(ProgressThrottleTest, DropsUpdatesWithin120msButNeverTheFinalOne) {
  auto [tx, rx] = make_channel<IndexProgress>();
  const auto t0 = ProgressThrottle::Clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle("r", tx, t0);
  throttle.files_scanned = 1;
  throttle.send("a", false, t0 + std::chrono::milliseconds(50));  // too soon after creation
  throttle.send("b", false, t0 + std::chrono::milliseconds(130));
  throttle.files_scanned = 2;
  throttle.send("c", false, t0 + std::chrono::milliseconds(180));  // 50 ms after the last
  throttle.send("r", true, t0 + std::chrono::milliseconds(181));
  ASSERT_EQ(rx.size(), 2u);
  auto first = run_coro(rx.recv());
  EXPECT_EQ(first->current_path, "b");
  EXPECT_FALSE(first->done);
  auto last = run_coro(rx.recv());
  EXPECT_EQ(last->current_path, "r");
  EXPECT_EQ(last->files_scanned, 2u);
  EXPECT_TRUE(last->done);
  ProgressThrottle silent("r", std::nullopt, t0);
  silent.send("x", true, t0);  // no sender: nothing to do
}

TEST(WalkNodeName, LastComponentOrWholePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const auto& c : {Case{"/", "/"}, Case{"/a/b", "b"}, Case{"/a/b/", "b"}, Case{"rel", "rel"}, Case{"/a/..", "/a/.."},
                        Case{"/a/b/.", "b"}, Case{"", ""}})
    EXPECT_EQ(walk_node_name(c.path), c.name) << c.path;
}

// A provider whose listing of one directory fails, to check what a walk does below its root.
class FailingListing : public LocalProvider {
 public:
  explicit FailingListing(std::string bad) : bad_(std::move(bad)) {}
  asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override {
    if (path == bad_) co_return std::unexpected(IoError{ErrorKind::PermissionDenied, "Permission denied"});
    co_return co_await LocalProvider::list_with_metadata(std::move(path));
  }

 private:
  std::string bad_;
};

TEST_F(TreeWalkTest, AFailingSubdirectoryIsLeftOutButTheScanSucceeds) {
  write_file(dir / "bad" / "f", "1");
  write_file(dir / "good" / "g", "1");
  auto provider = std::make_shared<FailingListing>(root() + "/bad");
  auto tree = scan(provider, root());
  ASSERT_TRUE(tree);
  EXPECT_EQ(names_of(*tree->children), (std::vector<std::string>{"good"}));
  // At the depth limit the directory stays, without children.
  auto limited = scan(provider, root(), 0);
  ASSERT_TRUE(limited);
  EXPECT_EQ(names_of(*limited->children), (std::vector<std::string>{"bad", "good"}));
  auto root_fails = scan(std::make_shared<FailingListing>(root()), root());
  ASSERT_FALSE(root_fails);
  EXPECT_EQ(root_fails.error().message, "Permission denied");
}

TEST(FileNodeWire, KeysSortedAbsentMembersLeftOutAndNamesRepaired) {
  FileNode leaf{"/p/a\xff", "a\xff", std::nullopt, std::nullopt, std::nullopt, 7, FileKind::file};
  EXPECT_EQ(json::write(file_node_to_value(leaf)),
            "{\"kind\":\"file\",\"name\":\"a\xEF\xBF\xBD\",\"path\":\"/p/a\xEF\xBF\xBD\",\"sizeBytes\":7}");
  FileNode dir{"/p", "p", "vol", "12", std::vector<FileNode>{}, 0, FileKind::directory};
  EXPECT_EQ(json::write(file_node_to_value(dir)),
            R"({"children":[],"kind":"directory","modifiedAt":"12","name":"p","path":"/p","sizeBytes":0,"volumeId":"vol"})");
  std::string direct;
  write_file_node(dir, direct);
  EXPECT_EQ(direct,
            R"({"path":"/p","name":"p","kind":"directory","sizeBytes":0,"volumeId":"vol","modifiedAt":"12","children":[]})");
  // The sorted direct writer gives exactly the text of the values, nested children and repaired names included.
  FileNode nested{"/p", "p", std::nullopt, "12", std::vector<FileNode>{leaf, dir}, 7, FileKind::directory};
  for (const FileNode* node : {&leaf, &dir, &nested}) {
    std::string sorted;
    write_file_node_sorted(*node, sorted);
    EXPECT_EQ(sorted, json::write(file_node_to_value(*node)));
  }
  EXPECT_EQ(json::write(stat_entry_to_value(StatEntry{"/nope"})),
            R"({"exists":false,"isDir":false,"modifiedAt":null,"path":"/nope","sizeBytes":0})");
}

}  // namespace tree_walk_test
}  // namespace corvane
