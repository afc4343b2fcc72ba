/*
 * Checks the tree walker over real temporary folders through LocalProvider: listing one directory,
 * scanning a whole tree into FileNode values, searching, throttling progress, naming nodes and
 * writing nodes as JSON text. The helpers build a ScanContext or SearchContext and drive scan_tree
 * or search_tree to completion with run_coro, so each check sees a finished Result. A scan that
 * writes directories as they finish is compared with a plain scan of the same folder. Its spliced
 * text must equal the plain text byte for byte and in nesting depth, for several semaphore orders
 * and write thresholds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <algorithm>
#include <fstream>

#include "tree/file_node.hpp"
#include "json/json_strict.hpp"
#include "volumes/local/local_provider.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/tree_walk.hpp"
#include "async/cancel_token.hpp"
#include "async/channel.hpp"

namespace corvane {
namespace tree_walk_test {

namespace asio = boost::asio;
using testing::run_coro;
using testing::TempDir;
using testing::write_file;

// Keeps the walk's order, so comparing the result with a vector also checks the sorting.
std::vector<std::string> names_of(const std::vector<FileNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// Finds a child by exact name. It returns null when the node has no child list (a file, a link, or
// a directory left as a leaf) or when no child has that name. The pointer points into node's
// vector and lives only as long as that vector.
const FileNode* child(const FileNode& node, std::string_view name) {
  if (!node.children) return nullptr;
  for (const auto& c : *node.children)
    if (c.name == name) return &c;
  return nullptr;
}

// Fills only what a scan needs: a throttle labelled root, the kWalkPermits semaphore, the
// provider, and a prefix placed before each path. The throttle sends only when a progress sender
// is given. Callers that check written output replace the semaphore and set the writing fields
// afterwards.
std::shared_ptr<ScanContext> scan_context(ProviderPtr provider, std::string prefix = "",
                                          std::optional<Sender<IndexProgress>> progress = std::nullopt) {
  auto ctx = std::make_shared<ScanContext>();
  ctx->throttle = std::make_shared<ProgressThrottle>("root", std::move(progress));
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  ctx->provider = std::move(provider);
  ctx->prefix = std::move(prefix);
  return ctx;
}

// Starts from a ScanStep with 0 as its second field and the given depth limit; by default the
// whole tree is walked.
Result<FileNode> scan(ProviderPtr provider, std::string path, std::uint64_t depth = kUnlimitedDepth) {
  return run_coro(scan_tree(scan_context(std::move(provider)), ScanStep{std::move(path), 0, depth}));
}

// Search gets no throttle or prefix here, and the last argument of search_tree is left empty.
Result<std::optional<FileNode>> search(ProviderPtr provider, std::string path, std::string query) {
  auto ctx = std::make_shared<SearchContext>();
  ctx->provider = std::move(provider);
  ctx->query = std::move(query);
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  return run_coro(search_tree(ctx, std::move(path), std::nullopt));
}

// Each test gets a fresh temporary directory, owned by the fixture, and a LocalProvider over the
// real file system.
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
  // list_children reads one level only, and the prefix is joined straight onto the real path with
  // no separator.
  auto nodes = run_coro(list_children(local, root(), "pre:"));
  ASSERT_TRUE(nodes);
  // Byte order puts upper case first, so B (0x42) comes before a (0x61).
  EXPECT_EQ(names_of(*nodes), (std::vector<std::string>{"B", "a.fsvolume", "broken.fsvolume", "d", "ln"}));
  std::vector<FileKind> kinds;
  for (const auto& n : *nodes) kinds.push_back(n.kind);
  // A .fsvolume file whose text parses as a volume description lists as a directory; one that
  // fails to parse stays a plain file. The link to d is reported as a symlink, not as its target.
  EXPECT_EQ(kinds, (std::vector<FileKind>{FileKind::file, FileKind::directory, FileKind::file, FileKind::directory,
                                          FileKind::symlink}));
  EXPECT_EQ((*nodes)[0].path, "pre:" + root() + "/B");
  EXPECT_EQ((*nodes)[0].size, 2u);
  // d has no child list at all rather than an empty one, because listing does not descend.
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
  // The same byte order holds here: B and C come before a, empty, linkdir and p.fsvolume.
  EXPECT_EQ(names_of(*tree->children), (std::vector<std::string>{"B", "C", "a", "empty", "linkdir", "p.fsvolume"}));
  const auto* linkdir = child(*tree, "linkdir");
  EXPECT_EQ(linkdir->kind, FileKind::symlink);
  EXPECT_FALSE(linkdir->children);
  // The volume file shows as a directory of size 0 and is not entered, even though its target is
  // the whole file system.
  const auto* portal = child(*tree, "p.fsvolume");
  EXPECT_EQ(portal->kind, FileKind::directory);
  EXPECT_EQ(portal->size, 0u);
  EXPECT_FALSE(portal->children);
  const auto* empty = child(*tree, "empty");
  // A walked empty folder has an empty child list, which is how it differs from a folder left
  // unwalked.
  ASSERT_TRUE(empty->children);
  EXPECT_TRUE(empty->children->empty());
  EXPECT_EQ(child(*tree, "C")->size, 3u);
  // Sizes add up from files: 1 + 2 + 3, plus the link's own size. The 3 bytes behind linkdir count
  // once, through C.
  EXPECT_EQ(tree->size, 1u + 2u + 3u + linkdir->size);
  // The root's name is the last component of the scanned path.
  EXPECT_EQ(tree->name, dir.path().filename().string());
}

TEST_F(TreeWalkTest, DepthLimitListsTheLastLevelAsLeaves) {
  write_file(dir / "a" / "b" / "c" / "f", "1");
  std::filesystem::create_directory(dir / "e");
  // With depth 1, the root's entries are walked one level further: a gets a child list and e gets
  // an empty one.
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

  // Depth 0 lists only the root's own entries, each as a leaf.
  auto flat = scan(local, root(), 0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(names_of(*flat->children), (std::vector<std::string>{"a", "e"}));
  EXPECT_FALSE(child(*flat, "a")->children);
}

TEST_F(TreeWalkTest, ScanOfMissingRootFails) {
  // A root that cannot be listed fails the whole scan, and the provider's error kind is kept.
  auto r = scan(local, root() + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST_F(TreeWalkTest, CancelledScanFailsWithItsText) {
  write_file(dir / "a" / "f", "1");
  auto ctx = scan_context(local);
  CancelToken token;
  // The token is cancelled before the scan starts, so the scan returns the Interrupted error
  // instead of a tree.
  token.cancel();
  ctx->cancel = token;
  auto r = run_coro(scan_tree(ctx, ScanStep{root()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "scan cancelled");
}

// Concatenates the parts of a written text in order, which is what a reader of the whole text
// would receive.
std::string joined(const std::vector<SharedText>& parts) {
  std::string out;
  for (const auto& part : parts) out += *part;
  return out;
}

// How deeply a whole tree's objects and arrays nest, counted the plain way.
std::size_t nesting_of(const FileNode& node, std::size_t depth = 0) {
  // A leaf is one object, and a directory adds its children array, so each level down adds one
  // object and one array. For a root folder holding one file: max(2, 2*1+1) = 3.
  if (!node.children) return 2 * depth + 1;
  std::size_t deepest = 2 * depth + 2;
  for (const auto& c : *node.children) deepest = std::max(deepest, nesting_of(c, depth + 1));
  return deepest;
}

// Gives the plain text of a whole tree with keys sorted; it serves as the expected output.
std::string plain_text(const FileNode& node) {
  std::string out;
  write_file_node_sorted(node, out);
  return out;
}

// True when the node's parts occur in the tree's parts as one contiguous run in the same order,
// with elements compared by ==.
bool shares(const std::vector<SharedText>& whole, const std::vector<SharedText>& some) {
  return std::search(whole.begin(), whole.end(), some.begin(), some.end()) != whole.end();
}

// A walk that writes its directories as they finish leaves them in the tree without children; the tree written with
// their texts is the tree walked plainly, written whole, byte for byte and in nesting, whichever folders were written
// and in whichever order the walk went.
TEST_F(TreeWalkTest, DirectoriesWrittenAsTheyFinishMakeTheWholeTreesText) {
  write_file(dir / "one" / "deep" / "f", "1");
  write_file(dir / "one" / "deep" / "g", "22");
  write_file(dir / "one" / "deep" / "more" / "h", "333");
  write_file(dir / "one" / "x", "4");
  write_file(dir / "two" / "g", "55");
  std::filesystem::create_directories(dir / "two" / "empty");
  std::filesystem::create_directories(dir / "three" / "a" / "b" / "c" / "d");
  write_file(dir / "file", "1");
  std::filesystem::create_directory_symlink(dir / "one", dir / "link");
  auto whole = scan(local, root());
  ASSERT_TRUE(whole);
  // The plain scan has no writer, so every directory keeps its children and the whole text comes
  // from one writer call.
  const std::string expected = plain_text(*whole);

  struct Case {
    std::size_t write_at;
    AsyncSemaphore::Order order;
  };
  // Two permits and both semaphore orders vary which folders finish first. write_at 1000 is more
  // than any folder here holds, so in that case only top-level directories are written.
  for (const Case c : {Case{1, AsyncSemaphore::Order::newest_first}, Case{3, AsyncSemaphore::Order::oldest_first},
                       Case{3, AsyncSemaphore::Order::newest_first}, Case{1000, AsyncSemaphore::Order::oldest_first}}) {
    SCOPED_TRACE(c.write_at);
    auto [tx, rx] = make_channel<WrittenNodePtr>();
    auto ctx = scan_context(local);
    ctx->semaphore = std::make_shared<AsyncSemaphore>(2, c.order);
    // With a sender, a store of written nodes and a threshold set, finished directories are
    // written, sent and stored as they complete.
    ctx->node_sender = tx;
    ctx->written = std::make_shared<WrittenNodes>();
    ctx->write_at = c.write_at;
    auto tree = run_coro(scan_tree(ctx, ScanStep{root()}));
    ASSERT_TRUE(tree);
    const auto& written = *ctx->written;
    // For each node the writer asks the store first. A node found there contributes its stored
    // text instead of being written again, which splices the written folders back into the whole.
    const NodeText text =
        write_file_node_sorted(*tree, [&written](const FileNode& node) { return written.find(node); });
    EXPECT_EQ(joined(text.parts), expected);
    EXPECT_EQ(text.nesting, nesting_of(*whole));

    // Every top-level directory went out once, whole, and its text is shared by the tree's, not copied.
    std::vector<std::string> sent;
    // Everything was sent before the scan returned, so draining while the channel holds items
    // never waits.
    while (rx.size() > 0) {
      auto node = run_coro(rx.recv());
      ASSERT_TRUE(node);
      // The written node's path maps back to its name among the root's children in the plain tree.
      const auto* plain = child(*whole, walk_node_name((*node)->path));
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(joined((*node)->text.parts), plain_text(*plain));
      EXPECT_EQ((*node)->text.nesting, nesting_of(*plain));
      EXPECT_TRUE(shares(text.parts, (*node)->text.parts));
      sent.push_back(plain->name);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"one", "three", "two"}));
    // They stand in the tree without children, with their sizes.
    for (const auto& top : *tree->children) {
      if (top.kind != FileKind::directory) continue;
      EXPECT_FALSE(top.children) << top.name;
      EXPECT_EQ(top.size, child(*whole, top.name)->size);
    }
    // Below the top, a folder is written only once it holds `write_at` nodes not yet written.
    EXPECT_EQ(written.find(FileNode{.path = root() + "/one/deep/more"}) != nullptr, c.write_at <= 2);
    EXPECT_EQ(written.find(FileNode{.path = root() + "/one/deep"}) != nullptr, c.write_at <= 5);
  }
}

TEST_F(TreeWalkTest, SearchPrunesToMatchesAndReturnsWholeMatchedDirectories) {
  write_file(dir / "docs" / "Notes.TXT", "abc");
  write_file(dir / "docs" / "notes.txt.bak", "x");
  write_file(dir / "other" / "deep" / "readme.txt", "12");
  write_file(dir / "txtdir" / "inner.bin", "1234");
  // The glob ignores case: Notes.TXT matches *.txt, but notes.txt.bak and txtdir do not. Folders
  // with no match below them are pruned, and those with one are kept as its ancestors.
  auto r = search(local, root(), "*.txt");
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  const auto& tree = **r;
  EXPECT_EQ(names_of(*tree.children), (std::vector<std::string>{"docs", "other"}));
  EXPECT_EQ(names_of(*child(tree, "docs")->children), (std::vector<std::string>{"Notes.TXT"}));
  EXPECT_EQ(child(tree, "docs")->children->front().path, root() + "/docs/Notes.TXT");
  // The size counts only kept files: 3 bytes for Notes.TXT and 2 for readme.txt.
  EXPECT_EQ(tree.size, 3u + 2u);

  // A directory whose own name matches comes back with all its children, whether they match or
  // not.
  auto whole = search(local, root(), "txtdir");
  ASSERT_TRUE(whole && *whole);
  const auto* txtdir = child(**whole, "txtdir");
  ASSERT_TRUE(txtdir && txtdir->children);
  EXPECT_EQ(names_of(*txtdir->children), (std::vector<std::string>{"inner.bin"}));

  // No match anywhere gives a successful empty optional, not an error.
  auto none = search(local, root(), "zzz*");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A query of only spaces keeps all three top-level folders.
  auto all = search(local, root(), "   ");
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->children->size(), 3u);
}

TEST(ProgressThrottleTest, DropsUpdatesWithin120msButNeverTheFinalOne) {
  auto [tx, rx] = make_channel<IndexProgress>();
  // The clock is passed in, so the times are exact, and t0 is the throttle's creation time.
  const auto t0 = ProgressThrottle::Clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle("r", tx, t0);
  throttle.files_scanned = 1;
  // At only 50 ms after creation, still within 120 ms, this update is dropped.
  throttle.send("a", false, t0 + std::chrono::milliseconds(50));  // too soon after creation
  // At 130 ms after creation, this update is sent.
  throttle.send("b", false, t0 + std::chrono::milliseconds(130));
  throttle.files_scanned = 2;
  throttle.send("c", false, t0 + std::chrono::milliseconds(180));  // 50 ms after the last
  // A final update goes out even 1 ms after the last one, and it carries the count at that moment.
  throttle.send("r", true, t0 + std::chrono::milliseconds(181));
  ASSERT_EQ(rx.size(), 2u);
  auto first = run_coro(rx.recv());
  EXPECT_EQ(first->current_path, "b");
  EXPECT_FALSE(first->done);
  auto last = run_coro(rx.recv());
  EXPECT_EQ(last->current_path, "r");
  EXPECT_EQ(last->files_scanned, 2u);
  EXPECT_TRUE(last->done);
  // Without a sender, sending must do nothing, even for a final update.
  ProgressThrottle silent("r", std::nullopt, t0);
  silent.send("x", true, t0);  // no sender: nothing to do
}

TEST(WalkNodeName, LastComponentOrWholePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The root, a trailing slash and a trailing dot are handled; a path ending in .. and the empty
  // path come back unchanged.
  for (const auto& c : {Case{"/", "/"}, Case{"/a/b", "b"}, Case{"/a/b/", "b"}, Case{"rel", "rel"}, Case{"/a/..", "/a/.."},
                        Case{"/a/b/.", "b"}, Case{"", ""}})
    EXPECT_EQ(walk_node_name(c.path), c.name) << c.path;
}

// A provider whose listing of one directory fails, to check what a walk does below its root.
class FailingListing : public LocalProvider {
 public:
  explicit FailingListing(std::string bad) : bad_(std::move(bad)) {}
  // Fails only when the path equals bad_ byte for byte, so the test must pass the path in the form
  // the walk builds. Every other path is listed by LocalProvider.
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
  // The failing folder is dropped from the tree rather than kept as a leaf, and the scan still
  // succeeds.
  EXPECT_EQ(names_of(*tree->children), (std::vector<std::string>{"good"}));
  // At the depth limit the directory stays, without children.
  auto limited = scan(provider, root(), 0);
  ASSERT_TRUE(limited);
  EXPECT_EQ(names_of(*limited->children), (std::vector<std::string>{"bad", "good"}));
  // When the root itself cannot be listed, the scan fails with the provider's own message.
  auto root_fails = scan(std::make_shared<FailingListing>(root()), root());
  ASSERT_FALSE(root_fails);
  EXPECT_EQ(root_fails.error().message, "Permission denied");
}

TEST(FileNodeWire, KeysSortedAbsentMembersLeftOutAndNamesRepaired) {
  // The fields in order are path, name, volume id, modified time, children, size and kind. The
  // name and path hold a byte that is not valid UTF-8.
  FileNode leaf{"/p/a\xff", "a\xff", std::nullopt, std::nullopt, std::nullopt, 7, FileKind::file};
  // The name is display text (U+FFFD); the path keeps the bytes, in its bytes-path form.
  EXPECT_EQ(json::write(file_node_to_value(leaf)),
            "{\"kind\":\"file\",\"name\":\"a\xEF\xBF\xBD\",\"path\":\"bytes-path:///p/a%FF\",\"sizeBytes\":7}");
  std::string cached;
  write_file_node(leaf, cached);
  // write_file_node writes its keys in a fixed order rather than sorted: path, name, kind,
  // sizeBytes, then the optional ones.
  EXPECT_EQ(cached, "{\"path\":\"bytes-path:///p/a%FF\",\"name\":\"a\xEF\xBF\xBD\",\"kind\":\"file\",\"sizeBytes\":7}");
  FileNode dir{"/p", "p", "vol", "12", std::vector<FileNode>{}, 0, FileKind::directory};
  // Optional members that are present appear, and an empty child list is written as an empty array
  // rather than left out.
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
  // A stat entry for a missing path still writes every key, with modifiedAt set to null.
  EXPECT_EQ(json::write(stat_entry_to_value(StatEntry{"/nope"})),
            R"({"exists":false,"isDir":false,"modifiedAt":null,"path":"/nope","sizeBytes":0})");
}

}  // namespace tree_walk_test
}  // namespace corvane
