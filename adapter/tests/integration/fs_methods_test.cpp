// The browsing methods over a real WebSocket: fs.list, fs.search, fs.statBatch, git.status and drives.list.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {
namespace fs_methods_test {

namespace bj = boost::json;

// Serializes a string as a JSON string literal, with its quotes and escapes, so that a path can be
// spliced into the raw params text. A path containing a quote gets a backslash before it.
std::string jstr(const std::string& s) {
  return bj::serialize(bj::value(s));
}

// Gives a string value's contents without quotes. Any other value gives its JSON text, so a
// mismatch still shows up readably in the failure message.
std::string text(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : bj::serialize(v);
}

// Each test gets a fresh adapter process. Its listing tree lives under that process's home
// directory.
class FsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_unique<AdapterProcess>();
    root_ = adapter_->home() / "tree";
    std::string why;
    // Notifications are kept so that call() can collect them. The 30-second read timeout bounds
    // every wait for an answer. On failure, why carries the reason into the assertion message.
    ASSERT_TRUE(client_.open(adapter_->port(), adapter_->token(), why,
                             {.read_timeout = std::chrono::seconds(30), .keep_notifications = true}))
        << why;
    // The first message after connecting is the greeting, a drives.update notification whose
    // params is an array. Checking it here means every test starts after it has been consumed.
    auto drives = bj::parse(client_.greeting());
    ASSERT_EQ(drives.at("method"), "drives.update");
    EXPECT_TRUE(drives.at("params").is_array());
  }

  // The whole answer object, parsed; the notifications read before it are kept.
  bj::object call(const std::string& method, const std::string& params) {
    auto answer = client_.call(method, params);
    // Notifications that came before the answer are moved into notifications_, and the client's
    // buffer is cleared. Each one is therefore counted once across calls, which the drives test
    // relies on when it expects exactly one.
    for (auto& n : client_.notifications()) notifications_.push_back(bj::parse(n).as_object());
    client_.notifications().clear();
    if (!answer.answered) {
      ADD_FAILURE() << "no answer to " << method << ": " << answer.why;
      // The empty object makes the caller's following contains("result") or contains("error")
      // assertion fail.
      return {};
    }
    // The exact answer text is kept for failure messages and for checks on the serialized key
    // order.
    raw_ = answer.text;
    return bj::parse(answer.text).as_object();
  }

  std::string p(const std::string& rel) const { return (root_ / rel).string(); }

  std::unique_ptr<AdapterProcess> adapter_;
  RpcClient client_;
  std::filesystem::path root_;
  std::vector<bj::object> notifications_;
  std::string raw_;
};

// Collects each node's "name" in array order. The tests assert that order as the adapter sends it.
std::vector<std::string> names(const bj::value& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes.as_array()) out.emplace_back(n.at("name").as_string());
  return out;
}

TEST_F(FsMethods, ListAnswersEntriesWithPathsAndKinds) {
  write_file(root_ / "B.txt", "12345");
  write_file(root_ / "a" / "x", "1");
  // A volume file whose JSON target is the directory a. It is listed with kind directory, and
  // listing it lists the target.
  write_file(root_ / "p.fsvolume", R"({"corvaneVolume":1,"target":")" + p("a") + R"("})");
  // This name is not valid UTF-8. The listing reports it with the Unicode replacement character in
  // place of the bad byte.
  write_file(root_ / std::string("caf\xe9"), "x");
  // The link to a is reported as a symlink, not as the directory it points to.
  std::filesystem::create_symlink(root_ / "a", root_ / "link");
  auto r = call("fs.list", R"({"path":)" + jstr(root_.string()) + "}");
  ASSERT_TRUE(r.contains("result")) << raw_;
  const auto& nodes = r.at("result");
  // "B.txt" sorts before "a", so the ordering is by byte value rather than case-insensitive.
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"B.txt", "a", "caf\xEF\xBF\xBD", "link", "p.fsvolume"}));
  const auto& b = nodes.at(0).as_object();
  EXPECT_EQ(text(b.at("path")), p("B.txt"));
  EXPECT_EQ(b.at("kind"), "file");
  EXPECT_EQ(b.at("sizeBytes").to_number<std::uint64_t>(), 5u);
  EXPECT_TRUE(b.contains("modifiedAt"));
  EXPECT_FALSE(b.contains("children"));
  EXPECT_EQ(nodes.at(1).at("kind"), "directory");
  EXPECT_EQ(nodes.at(3).at("kind"), "symlink");
  EXPECT_EQ(nodes.at(4).at("kind"), "directory");
  // The object's keys come out sorted.
  EXPECT_NE(raw_.find(R"({"kind":"file","modifiedAt":")"), std::string::npos) << raw_;

  auto through = call("fs.list", R"({"path":)" + jstr(p("p.fsvolume")) + "}");
  ASSERT_TRUE(through.contains("result")) << raw_;
  EXPECT_EQ(names(through.at("result")), (std::vector<std::string>{"x"}));
  // Children of a volume file carry paths under its target, not under the volume file itself.
  EXPECT_EQ(text(through.at("result").at(0).at("path")), p("a") + "/x");
}

TEST_F(FsMethods, ListOfZipShowsTheArchiveRoot) {
  write_file(root_ / "src" / "d" / "f.txt", "hello");
  // Needs the zip tool on the PATH. The upper-case extension is still recognised as an archive.
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && zip -qr ../Pack.ZIP d").c_str()), 0);
  auto r = call("fs.list", R"({"path":)" + jstr(p("Pack.ZIP")) + "}");
  ASSERT_TRUE(r.contains("result")) << raw_;
  EXPECT_EQ(names(r.at("result")), (std::vector<std::string>{"d"}));
  std::string path(r.at("result").at(0).at("path").as_string());
  EXPECT_EQ(path.rfind("archive-ref://", 0), 0u) << path;
  auto inner = call("fs.list", R"({"path":)" + jstr(path) + "}");
  ASSERT_TRUE(inner.contains("result")) << raw_;
  EXPECT_EQ(names(inner.at("result")), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(inner.at("result").at(0).at("sizeBytes").to_number<std::uint64_t>(), 5u);
}

TEST_F(FsMethods, ListFailuresAndCrossAdapterPortals) {
  auto missing = call("fs.list", R"({"path":)" + jstr(p("nope")) + "}");
  ASSERT_TRUE(missing.contains("error")) << raw_;
  // A local listing failure is code -32001, with the system error text after "list failed: ".
  EXPECT_EQ(missing.at("error").at("code").to_number<int>(), -32001);
  EXPECT_EQ(missing.at("error").at("message"), "list failed: No such file or directory");

  const std::string other = "sha256:" + std::string(64, 'c');
  // The target names another adapter by fingerprint. Listing it yields an object naming that
  // adapter and path instead of an array of entries.
  write_file(root_ / "far.fsvolume", R"({"corvaneVolume":1,"target":"corvane-fingerprint://)" + other + R"(/srv"})");
  auto far = call("fs.list", R"({"path":)" + jstr(p("far.fsvolume")) + "}");
  ASSERT_TRUE(far.contains("result")) << raw_;
  EXPECT_EQ(bj::serialize(far.at("result")),
            R"({"crossAdapterPortal":{"fingerprint":")" + other + R"(","path":"/srv"}})");

  auto webdav = call("fs.list", R"({"path":"webdav://u@h:80/x"})");
  // WebDAV and SMB paths fail with -32002. An sftp path fails through the ordinary list error
  // because no mount is registered.
  EXPECT_EQ(webdav.at("error").at("code").to_number<int>(), -32002);
  EXPECT_EQ(webdav.at("error").at("message"), "Remote browsing for WebDAV/SMB isn't implemented in this build yet");
  auto sftp = call("fs.list", R"({"path":"sftp://u@h:22/x"})");
  EXPECT_EQ(sftp.at("error").at("message"), "list failed: no registered remote mount matches this path");
  auto bad = call("fs.list", R"({"paths":"x"})");
  // Params without "path" are rejected as invalid params.
  EXPECT_EQ(bad.at("error").at("code").to_number<int>(), -32602);
}

TEST_F(FsMethods, SearchReturnsAPrunedTreeOrNull) {
  write_file(root_ / "docs" / "Notes.TXT", "abc");
  write_file(root_ / "docs" / "notes.txt.bak", "x");
  write_file(root_ / "other" / "y.bin", "x");
  // The glob is matched case-insensitively against the whole name, so "Notes.TXT" matches but
  // "notes.txt.bak" does not. Branches without a match, such as "other", are pruned away.
  auto r = call("fs.search", R"({"root":)" + jstr(root_.string()) + R"(,"query":"*.txt"})");
  ASSERT_TRUE(r.contains("result")) << raw_;
  const auto& tree = r.at("result");
  EXPECT_EQ(text(tree.at("path")), root_.string());
  EXPECT_EQ(names(tree.at("children")), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(names(tree.at("children").at(0).at("children")), (std::vector<std::string>{"Notes.TXT"}));
  auto none = call("fs.search", R"({"root":)" + jstr(root_.string()) + R"(,"query":"zzz"})");
  // When nothing matches, the result is null rather than an empty tree.
  EXPECT_TRUE(none.at("result").is_null()) << raw_;
  // A query of only whitespace matches every entry.
  auto all = call("fs.search", R"({"root":)" + jstr(root_.string()) + R"(,"query":"  "})");
  EXPECT_EQ(names(all.at("result").at("children")), (std::vector<std::string>{"docs", "other"}));
  auto missing = call("fs.search", R"({"root":)" + jstr(p("nope")) + R"(,"query":"a"})");
  EXPECT_EQ(missing.at("error").at("message"), "search failed: No such file or directory");
  auto remote = call("fs.search", R"({"root":"sftp://u@h:22/x","query":"a"})");
  // Unlike the local failure above, this message has no "search failed: " prefix.
  EXPECT_EQ(remote.at("error").at("message"), "no registered remote mount matches this path");
  auto webdav = call("fs.search", R"({"root":"smb://u@h:1/x","query":"a"})");
  EXPECT_EQ(webdav.at("error").at("message"), "Remote search for WebDAV/SMB isn't implemented in this build yet");
}

TEST_F(FsMethods, StatBatchAnswersEveryPathInOrder) {
  write_file(root_ / "f", "123");
  // Missing and unreachable paths still get a record in their own position rather than making the
  // whole call fail.
  auto r = call("fs.statBatch", R"({"paths":[)" + jstr(p("f")) + "," + jstr(p("missing")) + "," +
                                    jstr(root_.string()) + R"(,"sftp://u@h:2/x"]})");
  ASSERT_TRUE(r.contains("result")) << raw_;
  const auto& a = r.at("result").as_array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].at("exists"), true);
  EXPECT_EQ(a[0].at("sizeBytes").to_number<int>(), 3);
  EXPECT_TRUE(a[0].at("modifiedAt").is_string());
  // A missing path reports exists and isDir false, sizeBytes 0 and a null modifiedAt, with keys in
  // sorted order.
  EXPECT_EQ(bj::serialize(a[1]), R"({"exists":false,"isDir":false,"modifiedAt":null,"path":")" + p("missing") + R"(","sizeBytes":0})");
  EXPECT_EQ(a[2].at("isDir"), true);
  EXPECT_EQ(a[3].at("exists"), false);
  auto empty = call("fs.statBatch", R"({"paths":[]})");
  EXPECT_EQ(bj::serialize(empty.at("result")), "[]");
}

TEST_F(FsMethods, GitStatusListsBranchesAsViewPaths) {
  const std::string repo = p("repo");
  std::filesystem::create_directories(repo + "/sub");
  // System and user git configuration are kept out, and the identity and default branch are
  // pinned, so the current branch is reliably "main".
  const std::string git = "cd '" + repo + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + adapter_->home().string() +
                          "' git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  ASSERT_EQ(std::system((git + "init -q && echo hi > sub/f && " + git + "add . && " + git + "commit -qm one && " +
                         git + "branch 'feature/x+y'")
                            .c_str()),
            0);
  // Asking from a subdirectory still finds the repository root above it.
  auto r = call("git.status", R"({"path":)" + jstr(repo + "/sub") + "}");
  ASSERT_TRUE(r.contains("result")) << raw_;
  const auto& info = r.at("result").at("repo");
  EXPECT_EQ(text(info.at("repoRoot")), repo);
  EXPECT_EQ(info.at("currentBranch"), "main");
  ASSERT_EQ(info.at("branches").as_array().size(), 2u);
  EXPECT_EQ(info.at("branches").at(0).at("name"), "feature/x+y");
  EXPECT_EQ(text(info.at("branches").at(0).at("path")), "git-ref://feature%2Fx%2By@" + repo);
  EXPECT_EQ(info.at("branches").at(1).at("name"), "main");

  // A subpath appended to a branch view lists that branch's tree. Child paths stay inside the
  // view.
  auto view = call("fs.list", R"({"path":)" + jstr("git-ref://feature%2Fx%2By@" + repo + "/sub") + "}");
  ASSERT_TRUE(view.contains("result")) << raw_;
  EXPECT_EQ(names(view.at("result")), (std::vector<std::string>{"f"}));
  EXPECT_EQ(text(view.at("result").at(0).at("path")), "git-ref://feature%2Fx%2By@" + repo + "/sub/f");

  // Outside a repository, and for remote paths, the result is a null repo rather than an error.
  EXPECT_TRUE(call("git.status", R"({"path":"/"})").at("result").at("repo").is_null()) << raw_;
  EXPECT_TRUE(call("git.status", R"({"path":"sftp://u@h:22/x"})").at("result").at("repo").is_null());
}

TEST_F(FsMethods, DrivesListAnswersAndPushesTheSameArray) {
  auto r = call("drives.list", "");
  ASSERT_TRUE(r.contains("result")) << raw_;
  // The drives.update notification is collected by call() before the answer arrives, and it
  // carries the same array.
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0].at("method"), "drives.update");
  EXPECT_EQ(notifications_[0].at("params"), r.at("result"));
  // On a host that reports no drives, the array is empty and no keys are checked.
  for (const auto& d : r.at("result").as_array()) {
    for (const char* key : {"volumeId", "label", "mountPoint", "kind", "totalBytes", "usedBytes", "status"})
      EXPECT_TRUE(d.as_object().contains(key)) << key;
  }
}

}  // namespace fs_methods_test
}  // namespace corvane::testing
