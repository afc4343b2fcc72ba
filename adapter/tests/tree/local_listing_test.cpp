// The direct listing text against the plain way: the local provider's listing, `list_children` and the values'
// writer. Every case must give the same bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "base/utf8.hpp"
#include "json/json_strict.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/file_node.hpp"
#include "tree/local_listing.hpp"
#include "tree/tree_walk.hpp"
#include "volumes/local/local_provider.hpp"

namespace corvane {
namespace local_listing_test {

using testing::run_coro;
using testing::TempDir;
using testing::write_file;

std::string plain_text(const std::string& path, const std::string& prefix) {
  auto provider = std::make_shared<LocalProvider>();
  auto nodes = run_coro(list_children(provider, path, prefix));
  if (!nodes) return "error: " + nodes.error().message;
  boost::json::array values;
  for (const auto& node : *nodes) values.push_back(file_node_to_value(node));
  return json::write(values);
}

std::string direct_text(const std::string& path, const std::string& prefix) {
  auto text = local_listing_text(path, prefix);
  if (!text) return "error: " + text.error().message;
  if (!*text) return "left to the plain way";
  return **text;
}

// Names that the writer must repair or escape, names that share long beginnings (the sort's key ties), and names
// whose suffix makes them archives.
const std::vector<std::string> kAwkwardNames = {
    "plain.txt",
    "caf\xc3\xa9",                    // valid UTF-8
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.md",  // valid UTF-8, three-byte sequences
    "\xf0\x9f\x98\x80 smile",         // four-byte sequence
    "caf\xe9",                        // Latin-1, invalid
    "\xff\xfe",                       // never valid
    "cut\xe2\x82",                    // a sequence cut short
    "over\xc0\xaflong",               // overlong form
    "surr\xed\xa0\x80",               // a surrogate
    "quote\"d",
    "back\\slash",
    "tab\there",
    "new\nline",
    "ctl\x01\x1f",
    "del\x7f",
    "abcdefgh",
    "abcdefg",
    "abcdefgh1",
    "abcdefgh\x80",
    "abcdefgi",
    "ABCDEFGH",
    "-",
    "~tilde",
    std::string(255, 'x'),
    std::string(200, 'y') + "\"\\\x02\xff",
    "a.zip",
    "B.ZIP",
    "mixed.ZiP",
    "zip",
    ".zip",
    "not.zipx",
};

class LocalListing : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return dir.path().string(); }
};

TEST_F(LocalListing, SameTextAsThePlainWayForAwkwardNamesAndSpecialFiles) {
  // Names that are not UTF-8 make paths in their bytes-path form, which only the records' writer writes: a folder
  // holding one is left to the plain way. They live in "bad", apart from the rest.
  for (std::size_t i = 0; i < kAwkwardNames.size(); ++i) {
    const auto& name = kAwkwardNames[i];
    write_file((utf8::is_valid(name) ? dir.path() : dir / "bad") / name, std::string(i, 'z'));
  }
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory(dir / "folder.zip");          // a folder stays a folder
  std::filesystem::create_directory(dir / "bad" / "odd\xff folder");
  std::filesystem::create_symlink(dir / "folder", dir / "link");
  std::filesystem::create_symlink(dir / "a.zip", dir / "link.zip");  // a link stays a link
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = (dir / "sock").string();
    ASSERT_LT(where.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  // A modification time before 1970 has no text and the member is left out (where the file system keeps one).
  struct timespec times[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ::utimensat(AT_FDCWD, (dir / "plain.txt").c_str(), times, AT_SYMLINK_NOFOLLOW);

  // The folder as sent, with and without a slash at its end, and behind display prefixes that need repair.
  struct Case {
    std::string path;
    std::string prefix;
    bool direct;  // the fast way answers
  };
  const std::vector<Case> cases = {
      {root(), "", true},
      {root() + "/", "", true},
      {root(), "archive-ref://x@", true},
      {root(), "pre\xff\"\\:", false},
      {(dir / "bad").string(), "", false},
      {(dir / "bad" / "odd\xff folder").string(), "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.prefix);
    const std::string plain = plain_text(c.path, c.prefix);
    ASSERT_EQ(plain.rfind("error", 0), std::string::npos) << plain;
    EXPECT_EQ(direct_text(c.path, c.prefix), c.direct ? plain : "left to the plain way");
  }
  auto parsed = json::parse_strict(direct_text(root(), ""));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_array().size(),
            static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {})));
}

TEST_F(LocalListing, EmptyFolderAndLargeFolderSharedWithThePool) {
  EXPECT_EQ(direct_text(root(), ""), "[]");
  EXPECT_EQ(plain_text(root(), ""), "[]");
  // Past the threshold the statuses and the text are made in chunks on several threads; every chunk boundary
  // must join without a gap or a stray comma.
  const std::size_t n = kLocalListingParallelMin + 1234;
  for (std::size_t i = 0; i < n; ++i) {
    // Awkward names cut short enough to take a number and stay a legal name.
    // Names that are not UTF-8 would leave the whole folder to the plain way.
    const auto& awkward = kAwkwardNames[i % kAwkwardNames.size()];
    std::string name = (i % 7 == 0 && utf8::is_valid(awkward)) ? awkward.substr(0, 200) + std::to_string(i)
                                                               : "entry-" + std::to_string(i * 7919 % 100003);
    if (i % 97 == 0)
      std::filesystem::create_directory(dir / name);
    else
      write_file(dir / name, std::string(i % 5, 'a'));
  }
  const std::string plain = plain_text(root(), "pre:");
  EXPECT_EQ(direct_text(root(), "pre:"), plain);
  auto parsed = json::parse_strict(plain);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_array().size(), n);
}

TEST_F(LocalListing, ErrorsAreTheProvidersAndPortalFilesAreLeftToThePlainWay) {
  write_file(dir / "file", "x");
  auto provider = std::make_shared<LocalProvider>();
  const std::vector<std::string> bad = {root() + "/missing", root() + "/file", root() + std::string("\0x", 2), ""};
  for (const auto& path : bad) {
    SCOPED_TRACE(path);
    auto plain = run_coro(provider->list_with_metadata(path));
    auto direct = local_listing_text(path, "");
    ASSERT_FALSE(plain);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, plain.error().kind);
    EXPECT_EQ(direct.error().message, plain.error().message);
  }
  // A ".fsvolume" file is a folder or a file by its content, which only the provider's probe reads.
  write_file(dir / "v.fsvolume", R"({"corvaneVolume":1,"target":"/tmp"})");
  auto direct = local_listing_text(root(), "");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->has_value());
  // A folder of that name is no portal.
  std::filesystem::remove(dir / "v.fsvolume");
  std::filesystem::create_directory(dir / "v.fsvolume");
  EXPECT_EQ(direct_text(root(), ""), plain_text(root(), ""));
}

TEST_F(LocalListing, EntriesVanishingMidListingAreLeftOutCleanly) {
  // Entries removed while the listing runs: whichever are gone by their status are left out, the rest appear in
  // order, and the text stays one well-formed array whichever chunk loses entries.
  const std::size_t n = kLocalListingParallelMin * 2;
  std::set<std::string> kept;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "f" + std::to_string(i);
    write_file(dir / name, "abc");
    if (i % 3 == 0) kept.insert(name);
  }
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> go{false};
    std::thread remover([&] {
      while (!go.load()) std::this_thread::yield();
      for (std::size_t i = 0; i < n; ++i)
        if (i % 3 != 0) ::unlink((dir / ("f" + std::to_string(i))).c_str());
    });
    go.store(true);
    auto text = local_listing_text(root(), "");
    remover.join();
    ASSERT_TRUE(text && *text);
    auto parsed = json::parse_strict(**text);
    ASSERT_TRUE(parsed) << (**text).substr(0, 200);
    std::set<std::string> seen;
    std::string last;
    for (const auto& v : parsed->as_array()) {
      std::string name(v.at("name").as_string());
      EXPECT_LT(last, name);
      last = name;
      EXPECT_EQ(v.at("path").as_string(), root() + "/" + name);
      EXPECT_EQ(v.at("sizeBytes").as_int64(), 3);
      seen.insert(name);
    }
    for (const auto& name : kept) EXPECT_TRUE(seen.count(name)) << name;
    EXPECT_EQ(json::write(*parsed), **text);
    // What is left now is what both ways list.
    EXPECT_EQ(direct_text(root(), ""), plain_text(root(), ""));
    for (std::size_t i = 0; i < n; ++i)
      if (i % 3 != 0) write_file(dir / ("f" + std::to_string(i)), "abc");
  }
}

}  // namespace local_listing_test
}  // namespace corvane
