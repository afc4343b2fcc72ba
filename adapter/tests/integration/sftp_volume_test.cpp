// An SFTP volume through the real binary, against OpenSSH's sshd on the loopback: registration and its probe,
// listing, reading with ranges, plans that write, rename, delete and copy between the volume and the local disk,
// archives and index scans of remote folders, and the texts of refusals and time-outs.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"
#include "kit/url_text.hpp"
#include "volume_session.hpp"
#include "kit/s3rver.hpp"
#include "kit/sshd.hpp"

namespace corvane::testing {
namespace sftp_volume_it {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The same quoting helpers as in the S3 tests: JSON string literals for parameters and query
// values for targets.
std::string json_text(std::string_view s) { return json_string(s); }
std::string url_encode(std::string_view s) { return query_value(s); }

class SftpVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // sshd is started before the Adapter. The files it serves are on this machine's disk, so the
    // test can prepare and check them directly.
    sshd_ = std::make_unique<SshServer>();
    adapter_ = std::make_unique<AdapterProcess>();
    session_.open(*adapter_);
    // Remote paths are absolute local paths under the server's folder, so url(remote_dir_ /
    // "a.txt") is base_ followed by that absolute path.
    remote_dir_ = sshd_->dir() / "files";
    fs::create_directories(remote_dir_);
    // The URL names only the user. The private key is passed separately through privateKeyPath in
    // add_params.
    base_ = "sftp://root@127.0.0.1:" + std::to_string(sshd_->port());
  }
  void TearDown() override {
    // Output is printed only for a failed test that still has an Adapter.
    if (HasFailure() && adapter_) {
      // A sanitizer's report if there is one, else the end of what the Adapter wrote.
      const std::string out = adapter_->stdout_text() + adapter_->stderr_text();
      std::size_t from = out.find("ERROR: AddressSanitizer");
      // With no sanitizer report, printing starts 6000 characters from the end. For 20,000
      // characters of output it starts at 14,000 and prints the last 6000. A report is printed for
      // up to 12,000 characters from where it starts.
      if (from == std::string::npos) from = out.size() > 6000 ? out.size() - 6000 : 0;
      std::fprintf(stderr, "--- the Adapter's output ---\n%s\n", out.substr(from, 12000).c_str());
    }
    // The Adapter is stopped before the SSH server, and both stop before the session and the other
    // members are destroyed.
    adapter_.reset();
    sshd_.reset();
  }

  // This relies on p being absolute, so its leading '/' joins the port to the path.
  std::string url(const fs::path& p) const { return base_ + p.string(); }

  bj::object call(const std::string& method, const std::string& params = "") { return session_.call(method, params); }
  bj::object next_note(std::string_view method) { return session_.next_note(method); }
  bj::object next_note_of(std::initializer_list<std::string_view> methods) { return session_.next_note_of(methods); }
  std::vector<std::string> run_plan(const std::string& ops) { return session_.run_plan(ops); }

  // extra is spliced in raw before the closing brace, so it must begin with a comma to add fields.
  std::string add_params(const std::string& extra = "") const {
    return R"({"protocol":"sftp","host":"127.0.0.1","port":)" + std::to_string(sshd_->port()) +
           R"(,"username":"root","privateKeyPath":)" + json_text(sshd_->client_key().string()) + extra + "}";
  }

  // Registers the volume and waits for the probe's drive list.
  void add_volume() {
    auto added = call("remote.add", add_params());
    ASSERT_TRUE(added.contains("result")) << bj::serialize(added);
    // The first drives.update arrives with the answer, and only the second one carries the probe's
    // result.
    next_note("drives.update");  // the list sent with the answer
    auto probed = next_note("drives.update");
    bool ready = false;
    for (const auto& d : probed.at("params").as_array())
      if (d.as_object().at("volumeId") == bj::string_view(base_ + "/")) ready = d.as_object().at("status") == "ready";
    ASSERT_TRUE(ready) << bj::serialize(probed);
  }

  HttpResult get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http(adapter_->port(), HttpCall{.target = target, .headers = std::move(headers)});
  }
  // Builds the /file target from a volume path and the token. get takes the whole target, so other
  // routes can be reached with it too.
  std::string file_target(const std::string& path) const {
    return "/file?path=" + url_encode(path) + "&token=" + adapter_->token();
  }

  std::unique_ptr<SshServer> sshd_;
  std::unique_ptr<AdapterProcess> adapter_;
  VolumeSession session_;
  fs::path remote_dir_;
  std::string base_;
};

TEST_F(SftpVolume, AddProbesListsAndReadsWithRanges) {
  // The files exist before the volume is added, so the first listing already has them.
  write_file(remote_dir_ / "a.txt", "hello sftp");
  fs::create_directories(remote_dir_ / "sub");
  add_volume();
  auto tested = call("remote.test", add_params());
  // A test with the same settings answers exactly {"ok":true}, with no error field.
  EXPECT_EQ(tested.at("result"), bj::parse(R"({"ok":true})"));

  auto listed = call("fs.list", R"({"path":)" + json_text(url(remote_dir_)) + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  std::map<std::string, std::string> kinds;
  for (const auto& n : listed.at("result").as_array())
    kinds[std::string(n.as_object().at("name").as_string())] = std::string(n.as_object().at("kind").as_string());
  // Comparing whole maps also fails on any extra entry in the folder.
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"a.txt", "file"}, {"sub", "directory"}}));

  auto whole = get(file_target(url(remote_dir_ / "a.txt")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello sftp");
  // "hello sftp" from offset 6 is "sftp", given with 206.
  auto tail = get(file_target(url(remote_dir_ / "a.txt")), {{"Range", "bytes=6-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "sftp");
}

TEST_F(SftpVolume, PlansWriteRenameCopyAndDeleteAcrossVolumes) {
  add_volume();
  const fs::path local = adapter_->home() / "local";
  fs::create_directories(local);
  // 3 MiB + 17 bytes, a size that is not a whole number of MiB.
  const std::string big = distinct_bytes(3 * 1024 * 1024 + 17);
  write_file(local / "big.bin", big);
  // The five operations run in order. mkdir makes d before the write into it. The rename comes
  // before op 5 downloads d, so back gets renamed.txt and not w.txt.
  auto finals = run_plan(
      R"([{"id":"1","type":"mkdir","dest":)" + json_text(url(remote_dir_ / "d")) +
      R"(},{"id":"2","type":"write","dest":)" + json_text(url(remote_dir_ / "d" / "w.txt")) +
      R"(,"content":"written"},{"id":"3","type":"copy","source":)" + json_text((local / "big.bin").string()) +
      R"(,"dest":)" + json_text(url(remote_dir_ / "d" / "big.bin")) + R"(},{"id":"4","type":"move","source":)" +
      json_text(url(remote_dir_ / "d" / "w.txt")) + R"(,"dest":)" + json_text(url(remote_dir_ / "d" / "renamed.txt")) +
      R"(},{"id":"5","type":"copy","source":)" + json_text(url(remote_dir_ / "d")) + R"(,"dest":)" +
      json_text((local / "back").string()) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done", "3:done", "4:done", "5:done"}));
  // The server's files are on the local disk, so what the plan wrote is read back directly.
  EXPECT_TRUE(read_file(remote_dir_ / "d" / "big.bin") == big);
  EXPECT_EQ(read_file(remote_dir_ / "d" / "renamed.txt"), "written");
  EXPECT_FALSE(fs::exists(remote_dir_ / "d" / "w.txt"));
  EXPECT_TRUE(read_file(local / "back" / "big.bin") == big);
  EXPECT_EQ(read_file(local / "back" / "renamed.txt"), "written");

  // Deleting the folder removes it with everything in it.
  auto deleted = run_plan(R"([{"id":"6","type":"delete","source":)" + json_text(url(remote_dir_ / "d")) + "}]");
  EXPECT_EQ(deleted, (std::vector<std::string>{"6:done"}));
  EXPECT_FALSE(fs::exists(remote_dir_ / "d"));
}

TEST_F(SftpVolume, ArchiveAndIndexScanOfARemoteFolder) {
  write_file(remote_dir_ / "x" / "one.txt", "1");
  write_file(remote_dir_ / "x" / "y" / "two.txt", "22");
  add_volume();
  const fs::path out = adapter_->home() / "x.zip";
  const std::string target = "/archive?path=" + url_encode(url(remote_dir_ / "x")) + "&token=" + adapter_->token();
  // curl undoes the chunked framing of the streamed archive.
  ASSERT_EQ(std::system(("curl -sf --max-time 120 -o " + out.string() + " 'http://127.0.0.1:" + std::to_string(adapter_->port()) +
                         target + "'").c_str()),
            0);
  // unzip -tqq checks the archive's integrity quietly. Entries are named relative to the archived
  // folder, so x/y/two.txt is stored as y/two.txt and grep -qx matches its whole line.
  EXPECT_EQ(std::system(("unzip -tqq " + out.string()).c_str()), 0);
  EXPECT_EQ(std::system(("unzip -p " + out.string() + " y/two.txt | grep -qx 22").c_str()), 0);

  auto scan = call("index.scan", R"({"root":)" + json_text(url(remote_dir_ / "x")) + "}");
  ASSERT_TRUE(scan.contains("result")) << bj::serialize(scan);
  // The walk's last word: the complete tree (or an error).
  for (;;) {
    auto note = next_note_of({"tree.index", "index.error"});
    // An empty note means no tree.index or index.error arrived, and this stops the test.
    ASSERT_FALSE(note.empty());
    ASSERT_EQ(note.at("method"), "tree.index") << bj::serialize(note);
    // Provisional trees and trees from the cache come before the walk's final tree, so they are
    // skipped.
    if (note.at("params").at("provisional") == true || note.at("params").at("fromCache") == true) continue;
    const std::string tree = bj::serialize(note);
    EXPECT_NE(tree.find("two.txt"), std::string::npos) << tree;
    break;
  }
  // A remote root is not watched by the kernel: it is walked again every 8 s, and a change sends a new tree.
  write_file(remote_dir_ / "x" / "three.txt", "333");
  for (;;) {
    // Trees without three.txt are skipped until one has it. An empty note means none came.
    auto note = next_note_of({"tree.index"});
    ASSERT_FALSE(note.empty()) << "no new tree after the server's folder changed";
    if (bj::serialize(note).find("three.txt") != std::string::npos) break;
  }
}

TEST_F(SftpVolume, RefusedKeyAndMissingCredentialsSayWhy) {
  // The pool holds a live connection made with the accepted key: a test with other settings must not reuse it.
  add_volume();
  // A new key that the server does not know, made without a passphrase.
  const fs::path other = adapter_->home() / "other_key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.string()).c_str()), 0);
  const std::string label = "127.0.0.1:" + std::to_string(sshd_->port());
  // A password is given along with the unknown key, and the answer is still the key's refusal. The
  // password must not appear in the output.
  auto refused = call("remote.test", R"({"protocol":"sftp","host":"127.0.0.1","port":)" +
                                         std::to_string(sshd_->port()) + R"(,"username":"root","privateKeyPath":)" +
                                         json_text(other.string()) + R"(,"password":"never-tried-pw"})");
  EXPECT_EQ(refused.at("result"), bj::parse(R"({"ok":false,"error":")" + label + R"(: authentication rejected"})"));
  // Neither a password nor a key is given.
  auto none = call("remote.test", R"({"protocol":"sftp","host":"127.0.0.1","port":)" + std::to_string(sshd_->port()) +
                                     R"(,"username":"root"})");
  EXPECT_EQ(none.at("result"),
            bj::parse(R"({"ok":false,"error":")" + label + R"(: no password or private key provided"})"));
  // The volume itself still works through its own pooled connection.
  auto listed = call("fs.list", R"({"path":)" + json_text(url(remote_dir_)) + "}");
  EXPECT_TRUE(listed.contains("result")) << bj::serialize(listed);
  EXPECT_EQ(adapter_->stdout_text().find("never-tried-pw"), std::string::npos);
  EXPECT_EQ(adapter_->stderr_text().find("never-tried-pw"), std::string::npos);
}

// Between two remote volumes: a folder copied from the SFTP server into a bucket and back, then the bucket's folder
// fetched as an archive.
TEST_F(SftpVolume, CopiesBetweenSftpAndS3AndArchivesABucketFolder) {
  // A second server just for this test, with the bucket bkt, stopped when the test ends.
  S3rver s3({"bkt"});
  ASSERT_TRUE(s3.running()) << "s3rver did not start (tools/node_modules/s3rver)";
  add_volume();
  const std::string bucket = std::string("s3://") + kS3rverKey + "@127.0.0.1:" + std::to_string(s3.port());
  // The key is also given as the secret, as in the S3 tests. No drives.update notes are read here,
  // so the plan depends only on the answer.
  auto added = call("remote.add", R"({"protocol":"s3","host":"127.0.0.1","port":)" + std::to_string(s3.port()) +
                                      R"(,"username":")" + kS3rverKey + R"(","password":")" + kS3rverKey +
                                      R"(","root":"/bkt"})");
  ASSERT_TRUE(added.contains("result")) << bj::serialize(added);
  const std::string big = distinct_bytes(2 * 1024 * 1024 + 5);
  write_file(remote_dir_ / "t" / "big.bin", big);
  write_file(remote_dir_ / "t" / "in" / "note.txt", "note");
  // Op 1 copies the SFTP folder into the bucket. Op 2 then copies the bucket's copy back to t2 on
  // the server, so t2 shows that both directions worked.
  auto finals = run_plan(R"([{"id":"1","type":"copy","source":)" + json_text(url(remote_dir_ / "t")) + R"(,"dest":)" +
                         json_text(bucket + "/bkt/t") + R"(},{"id":"2","type":"copy","source":)" +
                         json_text(bucket + "/bkt/t") + R"(,"dest":)" + json_text(url(remote_dir_ / "t2")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done"}));
  EXPECT_TRUE(read_file(remote_dir_ / "t2" / "big.bin") == big);
  EXPECT_EQ(read_file(remote_dir_ / "t2" / "in" / "note.txt"), "note");

  const fs::path out = adapter_->home() / "t.zip";
  // The archive is built from the bucket's folder, so its entries are named relative to t, as in
  // in/note.txt.
  const std::string target = "/archive?path=" + url_encode(bucket + "/bkt/t") + "&token=" + adapter_->token();
  ASSERT_EQ(std::system(("curl -sf --max-time 120 -o " + out.string() + " 'http://127.0.0.1:" + std::to_string(adapter_->port()) +
                         target + "'").c_str()),
            0);
  EXPECT_EQ(std::system(("unzip -tqq " + out.string()).c_str()), 0);
  EXPECT_EQ(std::system(("unzip -p " + out.string() + " in/note.txt | grep -qx note").c_str()), 0);
}

}  // namespace sftp_volume_it
}  // namespace corvane::testing
