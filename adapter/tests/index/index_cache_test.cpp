/*
 * Tests the on-disk index cache: entry names derived from a root path, the SipHash-1-3 that feeds
 * them, writing and reading cached trees, and listing and deleting entries. A written entry is a
 * header line followed by the text from write_file_node_sorted. The header carries a format
 * version, the text length, the text's CRC-32 in hex and the nesting depth. A separate meta file
 * holds the root path. Both readers return nothing on any mismatch, damage or too-deep nesting,
 * and a header-less form from write_file_node is still accepted. The helpers build small trees,
 * deep chains and the expected header on their own, so the checks do not depend on the code under
 * test.
 */
#include "index/index_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "tree/file_node.hpp"
#include "kit/files.hpp"
#include "temp_dir.hpp"
#include "index/watch.hpp"

namespace corvane {
namespace index_cache_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

FileNode leaf(std::string path, std::string name, std::uint64_t size) {
  // Only path, name and size are set; kind and the optional fields keep FileNode's defaults.
  FileNode n;
  n.path = std::move(path);
  n.name = std::move(name);
  n.size = size;
  return n;
}

FileNode sample_tree() {
  // Covers what the text form must survive: a name with a space and quotes that need escaping, a
  // volume id, a symlink, a directory whose children list is present but empty, and a root with a
  // modified time. Its nesting is 4: the root object, its children array, sub's object and sub's
  // empty array.
  FileNode root = leaf("/r", "r", 7);
  root.kind = FileKind::directory;
  root.modified = "1700000000";
  FileNode sub = leaf("/r/sub", "sub", 0);
  sub.kind = FileKind::directory;
  sub.children.emplace();  // listed, empty
  FileNode file = leaf("/r/f \"q\".txt", "f \"q\".txt", 7);
  file.volume_id = "vol";
  FileNode link = leaf("/r/l", "l", 3);
  link.kind = FileKind::symlink;
  root.children = std::vector<FileNode>{file, link, sub};
  return root;
}

// The header line as the format states it, computed here on its own.
std::string header_of(const std::string& text, std::size_t nesting) {
  // crc32_z is seeded with 0 and run over the whole text; %08lx pads the result to eight lowercase
  // hex digits.
  const auto crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc));
  // The newline ends the header, and the text follows with nothing in between.
  return "corvane-index 2 " + std::to_string(text.size()) + " " + hex + " " + std::to_string(nesting) + "\n";
}

std::string sorted_text(const FileNode& tree) {
  std::string text;
  write_file_node_sorted(tree, text);
  return text;
}

// A chain of directories down to `depth`, the last one with an empty children list.
FileNode chain(int depth) {
  // chain(d) holds d+1 directories, each with a children array, so its nesting is 2(d+1):
  // chain(62) gives 126 and chain(63) gives 128.
  FileNode node = leaf("/d" + std::to_string(depth), "d", 0);
  node.kind = FileKind::directory;
  node.children.emplace();
  // The chain is built from the bottom up, and each finished node is moved into its parent instead
  // of copied.
  for (int d = depth - 1; d >= 0; --d) {
    FileNode parent = leaf("/d" + std::to_string(d), "d", 0);
    parent.kind = FileKind::directory;
    parent.children = std::vector<FileNode>{std::move(node)};
    node = std::move(parent);
  }
  return node;
}

TEST(IndexCacheSipHash, KnownAnswersWithZeroKeys) {
  // Reference values of SipHash-1-3 under the zero key, across the 8-byte block boundaries.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"/\xff", 0xcf1d3eb93fcb5a7aULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"0123456789abcde", 0x26f4d862282d8fcbULL},
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL},
      {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
  };
  // The inputs are 2, 1, 7, 8, 15, 16 and 43 bytes long, so lengths on both sides of each 8-byte
  // block boundary are exercised.
  for (const auto& [data, expected] : cases) EXPECT_EQ(siphash13(0, 0, data), expected) << data;
  // The keys take part.
  EXPECT_NE(siphash13(1, 0, "a"), siphash13(0, 0, "a"));
  EXPECT_NE(siphash13(0, 1, "a"), siphash13(0, 0, "a"));
}

TEST(IndexCacheNames, ReadablePartAndHash) {
  // A stem is the readable part, a "-", and 16 hex digits. In the readable part, each code point
  // that is not alphanumeric becomes one "_". For the long path, "_home_user_projects_", the 50
  // letters and "_deep_dir" make 79 characters, and dropping the first 19 leaves the 60 shown. The
  // three-byte symbol in the last case likewise becomes a single "_".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "_-cf1d3eb93fcb5a7a"},
      // Longer than 60 characters after replacement: only the last 60 are kept.
      {"/home/user/projects/abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij/deep dir",
       "_abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij_deep_dir-efc6486f874c8f7b"},
      // A space and an underscore read the same; the hash keeps them apart.
      {"/tmp/a b", "_tmp_a_b-d43829254a608b7d"},
      {"/tmp/a_b", "_tmp_a_b-8eb47c452190b638"},
      // A non-ASCII letter stays; a non-ASCII symbol is one "_" whatever its encoded length.
      {"/tmp/caf\xc3\xa9", "_tmp_caf\xc3\xa9-a36bc2a127f6a657"},
      {"/tmp/\xe2\x82\xacuro", "_tmp__uro-9c61a29aa28de437"},
  };
  for (const auto& [root, stem] : cases) {
    EXPECT_EQ(cache_entry_stem(root), stem) << root;
    EXPECT_EQ(cache_entry_name(root), stem + ".json");
    EXPECT_EQ(cache_meta_name(root), stem + ".meta.json");
  }
  EXPECT_EQ(cache_entry_name("/"), "_-cf1d3eb93fcb5a7a.json");
  EXPECT_EQ(cache_meta_name("/"), "_-cf1d3eb93fcb5a7a.meta.json");
  // 60 characters, not 60 bytes: each two-byte letter counts once.
  std::string letters;
  // 70 two-byte letters make 140 bytes.
  for (int i = 0; i < 70; ++i) letters += "\xc3\xa9";
  auto stem = cache_entry_stem(letters);
  // Removing the 17 characters of "-" and hash leaves the last 60 letters, which begin at byte 20
  // of the input.
  EXPECT_EQ(stem.substr(0, stem.size() - 17), std::string(letters, 20));
}

TEST(IndexCacheNames, UnicodeAlphanumerics) {
  // Letters and digits beyond ASCII count, including a character outside the Basic Multilingual
  // Plane, while "_", space, "/", a currency sign, a middle dot and an emoji do not.
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},      {U'Z', true},       {U'5', true},           {U'_', false},         {U' ', false},
      {U'/', false},     {U'\u00e9', true},  {U'\u20ac', false},     {U'\u00bd', true},     {U'\u0663', true},
      {U'\u4e2d', true}, {U'\u00b7', false}, {U'\U0001F600', false}, {U'\U00020000', true},
  };
  for (const auto& [c, expected] : cases)
    EXPECT_EQ(is_unicode_alphanumeric(c), expected) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(IndexCacheFiles, WriteThenReadGivesTheSameTreeAndExactMeta) {
  TempDir tmp;
  // The directory does not exist yet; write_cached_tree creates it.
  const auto dir = tmp.path() / "cache" / "index";  // made on the first write
  const auto tree = sample_tree();
  write_cached_tree(dir, "/a/b/cd", tree);
  // The meta file holds the root path exactly, 7 bytes with no trailing newline.
  EXPECT_EQ(read_file(dir / cache_meta_name("/a/b/cd")), "/a/b/cd");
  EXPECT_EQ(fs::file_size(dir / cache_meta_name("/a/b/cd")), 7u);
  // The tree as tree.index carries it, behind its header line.
  std::string sent;
  write_file_node_sorted(tree, sent);
  EXPECT_EQ(read_file(dir / cache_entry_name("/a/b/cd")), header_of(sent, 4) + sent);
  // Only the two files: no temporary is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);

  auto back = read_cached_tree(dir, "/a/b/cd");
  ASSERT_TRUE(back);
  EXPECT_TRUE(file_node_equal(*back, tree));
  // Another root, or no cache directory at all, yields nothing.
  EXPECT_FALSE(read_cached_tree(dir, "/other"));
  EXPECT_FALSE(read_cached_tree(std::nullopt, "/a/b/cd"));

  // Replaced whole by the next write.
  FileNode small = leaf("/x", "x", 1);
  // A smaller tree overwrites the larger one, and nothing of the earlier file affects the read.
  write_cached_tree(dir, "/a/b/cd", small);
  back = read_cached_tree(dir, "/a/b/cd");
  ASSERT_TRUE(back);
  EXPECT_TRUE(file_node_equal(*back, small));
}

TEST(IndexCacheFiles, DeepChildrenListsAreWrittenButNotReadBack) {
  TempDir tmp;
  // The reader takes nesting up to 127. chain(62) at 126 and the extra leaf at 127 read back,
  // while chain(63) at 128 is stored on disk but refused.
  write_cached_tree(tmp.path(), "/deep", chain(62));
  EXPECT_TRUE(read_cached_tree(tmp.path(), "/deep"));
  write_cached_tree(tmp.path(), "/deeper", chain(63));
  EXPECT_TRUE(fs::exists(tmp.path() / cache_entry_name("/deeper")));
  EXPECT_FALSE(read_cached_tree(tmp.path(), "/deeper"));
  // A node at depth 63 without a children list still fits.
  FileNode last = chain(62);
  // Following the front child leads to the deepest, empty list. Pushing a leaf there adds one
  // object level but no array, because leaf() sets no children list.
  FileNode* at = &last;
  while (!at->children->empty()) at = &at->children->front();
  at->children->push_back(leaf("/leaf", "leaf", 1));
  write_cached_tree(tmp.path(), "/fits", last);
  EXPECT_TRUE(read_cached_tree(tmp.path(), "/fits"));
  // The text that is sent unparsed keeps to the same limit.
  EXPECT_EQ(file_node_nesting(chain(62)), 126u);
  EXPECT_EQ(file_node_nesting(last), 127u);
  EXPECT_TRUE(read_cached_text(tmp.path(), "/deep"));
  EXPECT_FALSE(read_cached_text(tmp.path(), "/deeper"));
  EXPECT_TRUE(read_cached_text(tmp.path(), "/fits"));
}

TEST(IndexCacheFiles, CachedTextIsTheSentTextAndDamageIsNeverSent) {
  const FileNode tree = sample_tree();
  const std::string sent = sorted_text(tree);
  const std::string good = header_of(sent, 4) + sent;
  std::string flipped = good;
  // Flipping the low bit of a byte near the end changes the text but not its length, so only the
  // CRC can catch it.
  flipped[flipped.size() - 5] ^= 0x01;
  std::string other_version = good;
  // Byte 14 is the version digit right after "corvane-index "; it becomes 3.
  other_version[14] = '3';
  // The length and CRC in "longer than the text" describe sent+"x" while only sent follows. In
  // "nests deeper", the header claims 128 over a text that is otherwise fine. "no header line"
  // stops after the length with no CRC, no nesting and no newline.
  const std::pair<std::string, std::string> cases[] = {
      {"intact", good},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"cut inside the header", good.substr(0, 20)},
      {"header only", header_of(sent, 4)},
      {"empty", ""},
      {"one byte changed", flipped},
      {"a byte added", good + " "},
      {"another version", other_version},
      {"longer than the text", header_of(sent + "x", 4) + sent},
      {"nests deeper than the reader takes", header_of(sent, 128) + sent},
      {"no header line", "corvane-index 2 " + std::to_string(sent.size()) + sent},
  };
  for (const auto& [what, bytes] : cases) {
    TempDir tmp;
    // A real entry is written first, so the meta file exists and only the overwritten entry bytes
    // decide the outcome.
    write_cached_tree(tmp.path(), "/r", tree);
    write_file(tmp.path() / cache_entry_name("/r"), bytes);
    const bool intact = bytes == good;
    auto text = read_cached_text(tmp.path(), "/r");
    auto back = read_cached_tree(tmp.path(), "/r");
    ASSERT_EQ(static_cast<bool>(text), intact) << what;
    ASSERT_EQ(back.has_value(), intact) << what;
    if (!intact) continue;
    // What goes out unparsed is what the plain path writes from the tree.
    EXPECT_EQ(*text, sent) << what;
    EXPECT_TRUE(file_node_equal(*back, tree)) << what;
  }
}

// A text of many megabytes is read another way (into memory asked for in huge pages): the same bytes, and the same
// refusal of damage.
TEST(IndexCacheFiles, ALargeCachedTextReadsBackWholeAndDamageIsStillRefused) {
  // 10,000 children whose path and name each exceed 1000 bytes push the text past 16 MiB, which
  // the assertion checks before anything else runs.
  FileNode root = leaf("/r", "r", 0);
  root.kind = FileKind::directory;
  root.children.emplace();
  const std::string padding(1000, 'n');
  for (int i = 0; i < 10000; ++i)
    root.children->push_back(leaf("/r/" + padding + std::to_string(i), padding + std::to_string(i), i));
  const std::string sent = sorted_text(root);
  ASSERT_GT(sent.size(), 16u << 20);
  TempDir tmp;
  write_cached_tree(tmp.path(), "/r", root);
  auto text = read_cached_text(tmp.path(), "/r");
  ASSERT_TRUE(text);
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print two strings of
  // many megabytes.
  EXPECT_TRUE(*text == sent);
  const std::string good = read_file(tmp.path() / cache_entry_name("/r"));
  std::string flipped = good;
  // The damaged forms are a flipped bit in the middle and a cut of one byte at the end.
  flipped[good.size() / 2] ^= 0x01;
  for (const auto& damaged : {flipped, good.substr(0, good.size() - 1)}) {
    write_file(tmp.path() / cache_entry_name("/r"), damaged);
    EXPECT_FALSE(read_cached_text(tmp.path(), "/r"));
  }
}

TEST(IndexCacheFiles, EarlierFormIsReadAndSentInNameOrder) {
  const FileNode tree = sample_tree();
  TempDir tmp;
  std::string earlier;
  // write_file_node writes no header line, and that header-less text is stored as the whole entry.
  write_file_node(tree, earlier);
  write_file(tmp.path() / cache_entry_name("/r"), earlier);
  auto text = read_cached_text(tmp.path(), "/r");
  ASSERT_TRUE(text);
  // The text returned is what write_file_node_sorted produces, not the stored bytes.
  EXPECT_EQ(*text, sorted_text(tree));
  auto back = read_cached_tree(tmp.path(), "/r");
  ASSERT_TRUE(back);
  EXPECT_TRUE(file_node_equal(*back, tree));
  // Damaged, or too deep for the reader: nothing, as before.
  write_file(tmp.path() / cache_entry_name("/r"), earlier.substr(0, earlier.size() - 1));
  EXPECT_FALSE(read_cached_text(tmp.path(), "/r"));
  EXPECT_FALSE(read_cached_tree(tmp.path(), "/r"));
  std::string deep;
  // chain(63) nests 128 deep, past the reader's limit, so the header-less form is refused as well.
  write_file_node(chain(63), deep);
  write_file(tmp.path() / cache_entry_name("/r"), deep);
  EXPECT_FALSE(read_cached_text(tmp.path(), "/r"));
}

TEST(IndexCacheFiles, TextInPartsIsStoredAsOneText) {
  const FileNode tree = sample_tree();
  const std::string sent = sorted_text(tree);
  TempDir tmp;
  write_cached_tree(tmp.path(), "/whole", tree);
  // The empty middle part contributes nothing, and the stored file is byte-identical to the one
  // written from the tree.
  const std::vector<SharedText> parts{std::make_shared<const std::string>(sent.substr(0, 7)),
                                      std::make_shared<const std::string>(""),
                                      std::make_shared<const std::string>(sent.substr(7))};
  write_cached_text(tmp.path(), "/parts", parts, file_node_nesting(tree));
  EXPECT_EQ(read_file(tmp.path() / cache_entry_name("/parts")), read_file(tmp.path() / cache_entry_name("/whole")));
  EXPECT_EQ(read_file(tmp.path() / cache_meta_name("/parts")), "/parts");
  // From the tree's text inside a longer one (a tree.index around it): only the tree is stored.
  const std::string around = "{\"tree\":" + sent + "}}";
  // "{\"tree\":" is 8 characters, so substr(8, sent.size()) picks out exactly the tree's text and
  // nothing around it.
  write_cached_text(tmp.path(), "/view", std::string_view(around).substr(8, sent.size()), file_node_nesting(tree));
  EXPECT_EQ(read_file(tmp.path() / cache_entry_name("/view")), read_file(tmp.path() / cache_entry_name("/whole")));
  EXPECT_EQ(read_file(tmp.path() / cache_meta_name("/view")), "/view");
  auto text = read_cached_text(tmp.path(), "/parts");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, sent);
  EXPECT_FALSE(read_cached_text(std::nullopt, "/parts"));
}

TEST(IndexCacheFiles, ReaderIsStrict) {
  // Surrounding whitespace, null optional fields, and unknown keys with any nested value are
  // accepted. An unknown kind, a missing or non-integer or negative size, a duplicate key, a null
  // path, trailing content, non-object children, a non-object top level, empty input and invalid
  // UTF-8 in a string are all refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":1})", true},
      {"  \n{\"path\":\"/a\",\"name\":\"a\",\"kind\":\"file\",\"sizeBytes\":1}\t ", true},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":1,"modifiedAt":null,"volumeId":null,"children":null})",
       true},
      {R"({"extra":{"deep":[1,{"x":null}]},"path":"/a","name":"a","kind":"file","sizeBytes":1,"extra2":true})", true},
      {R"({"path":"/a","name":"a","kind":"folder","sizeBytes":1})", false},
      {R"({"path":"/a","name":"a","kind":"file"})", false},
      {R"({"path":"/a","path":"/b","name":"a","kind":"file","sizeBytes":1})", false},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":-1})", false},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":1.0})", false},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":"1"})", false},
      {R"({"path":null,"name":"a","kind":"file","sizeBytes":1})", false},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":1} x)", false},
      {R"({"path":"/a","name":"a","kind":"file","sizeBytes":1}{})", false},
      {R"({"path":"/a","name":"a","kind":"directory","sizeBytes":1,"children":[1]})", false},
      {R"({"path":"/a","name":"a","kind":"directory","sizeBytes":1,"children":{}})", false},
      {R"([])", false},
      {R"("text")", false},
      {"", false},
      {"{\"path\":\"/\xff\",\"name\":\"a\",\"kind\":\"file\",\"sizeBytes\":1}", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_file_node(text).has_value(), ok) << text;

  // Keys may come in any order. The largest 64-bit size is accepted, a null modifiedAt leaves the
  // field empty, and a child without a children key keeps none.
  auto node = read_file_node(
      R"({"sizeBytes":18446744073709551615,"children":[{"kind":"symlink","name":"l","path":"/a/l","sizeBytes":0}],)"
      R"("kind":"directory","name":"a","path":"/a","modifiedAt":null})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->size, 18446744073709551615ULL);
  EXPECT_EQ(node->kind, FileKind::directory);
  EXPECT_FALSE(node->modified);
  EXPECT_FALSE(node->volume_id);
  ASSERT_TRUE(node->children);
  ASSERT_EQ(node->children->size(), 1u);
  EXPECT_EQ((*node->children)[0].kind, FileKind::symlink);
  EXPECT_FALSE((*node->children)[0].children);
}

TEST(IndexCacheFiles, ListSkipsOrphansOfEitherKind) {
  TempDir tmp;
  // A missing directory, or no directory at all, lists nothing.
  EXPECT_TRUE(list_cache_entries(tmp.path() / "missing").empty());
  EXPECT_TRUE(list_cache_entries(std::nullopt).empty());

  write_cached_tree(tmp.path(), "/kept", sample_tree());
  write_cached_tree(tmp.path(), "/entry-removed", sample_tree());
  fs::remove(tmp.path() / cache_entry_name("/entry-removed"));
  write_cached_tree(tmp.path(), "/meta-removed", sample_tree());
  fs::remove(tmp.path() / cache_meta_name("/meta-removed"));
  write_file(tmp.path() / "unrelated.txt", "x");

  // Only "/kept" has both its entry and its meta file; each half-orphan and the unrelated file are
  // left out.
  auto entries = list_cache_entries(tmp.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].root, "/kept");
  EXPECT_EQ(entries[0].size, fs::file_size(tmp.path() / cache_entry_name("/kept")));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / cache_entry_name("/kept")).c_str(), &st), 0);
  // modified is the entry file's mtime in whole seconds, written as a decimal string.
  EXPECT_EQ(entries[0].modified, std::to_string(st.st_mtim.tv_sec));
  // In the serialized value, modifiedAt is a string while sizeBytes is a number.
  EXPECT_EQ(boost::json::serialize(cache_entry_to_value(entries[0])),
            R"({"modifiedAt":")" + std::to_string(st.st_mtim.tv_sec) + R"(","root":"/kept","sizeBytes":)" +
                std::to_string(entries[0].size) + "}");
}

TEST(IndexCacheFiles, DeleteReportsTheEntryAndAlwaysRemovesTheMeta) {
  TempDir tmp;
  write_cached_tree(tmp.path(), "/both", sample_tree());
  // The result tells whether the entry file was there. The meta file is removed either way.
  EXPECT_TRUE(delete_cached_tree(tmp.path(), "/both"));
  EXPECT_FALSE(fs::exists(tmp.path() / cache_entry_name("/both")));
  EXPECT_FALSE(fs::exists(tmp.path() / cache_meta_name("/both")));

  write_cached_tree(tmp.path(), "/meta-only", sample_tree());
  fs::remove(tmp.path() / cache_entry_name("/meta-only"));
  EXPECT_FALSE(delete_cached_tree(tmp.path(), "/meta-only"));
  EXPECT_FALSE(fs::exists(tmp.path() / cache_meta_name("/meta-only")));

  // Nothing on disk, or no cache directory, gives false.
  EXPECT_FALSE(delete_cached_tree(tmp.path(), "/never"));
  EXPECT_FALSE(delete_cached_tree(std::nullopt, "/both"));
}

}  // namespace index_cache_test
}  // namespace corvane
