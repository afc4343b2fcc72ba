// An SFTP volume through the real binary, against OpenSSH's sshd on the loopback: registration and its probe,
// listing, reading with ranges, plans that write, rename, delete and copy between the volume and the local disk,
// archives and index scans of remote folders, and the texts of refusals and time-outs.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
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

std::string json_text(std::string_view s) { return json_string(s); }
std::string url_encode(std::string_view s) { return query_value(s); }

class SftpVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<SshServer>();
    adapter_ = std::make_unique<AdapterProcess>();
    session_.open(*adapter_);
    remote_dir_ = sshd_->dir() / "files";
    fs::create_directories(remote_dir_);
    base_ = "sftp://root@127.0.0.1:" + std::to_string(sshd_->port());
  }
  void TearDown() override {
    if (HasFailure() && adapter_) {
      // A sanitizer's report if there is one, else the end of what the Adapter wrote.
      const std::string out = adapter_->stdout_text() + adapter_->stderr_text();
      std::size_t from = out.find("ERROR: AddressSanitizer");
      if (from == std::string::npos) from = out.size() > 6000 ? out.size() - 6000 : 0;
      std::fprintf(stderr, "--- the Adapter's output ---\n%s\n", out.substr(from, 12000).c_str());
    }
    adapter_.reset();
    sshd_.reset();
  }

  std::string url(const fs::path& p) const { return base_ + p.string(); }

  bj::object call(const std::string& method, const std::string& params = "") { return session_.call(method, params); }
  bj::object next_note(std::string_view method) { return session_.next_note(method); }
  bj::object next_note_of(std::initializer_list<std::string_view> methods) { return session_.next_note_of(methods); }
  std::vector<std::string> run_plan(const std::string& ops) { return session_.run_plan(ops); }

  std::string add_params(const std::string& extra = "") const {
    return R"({"protocol":"sftp","host":"127.0.0.1","port":)" + std::to_string(sshd_->port()) +
           R"(,"username":"root","privateKeyPath":)" + json_text(sshd_->client_key().string()) + extra + "}";
  }

  // Registers the volume and waits for the probe's drive list.
  void add_volume() {
    auto added = call("remote.add", add_params());
    ASSERT_TRUE(added.contains("result")) << bj::serialize(added);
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
  write_file(remote_dir_ / "a.txt", "hello sftp");
  fs::create_directories(remote_dir_ / "sub");
  add_volume();
  auto tested = call("remote.test", add_params());
  EXPECT_EQ(tested.at("result"), bj::parse(R"({"ok":true})"));

  auto listed = call("fs.list", R"({"path":)" + json_text(url(remote_dir_)) + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  std::map<std::string, std::string> kinds;
  for (const auto& n : listed.at("result").as_array())
    kinds[std::string(n.as_object().at("name").as_string())] = std::string(n.as_object().at("kind").as_string());
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"a.txt", "file"}, {"sub", "directory"}}));

  auto whole = get(file_target(url(remote_dir_ / "a.txt")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello sftp");
  auto tail = get(file_target(url(remote_dir_ / "a.txt")), {{"Range", "bytes=6-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "sftp");
}

TEST_F(SftpVolume, PlansWriteRenameCopyAndDeleteAcrossVolumes) {
  add_volume();
  const fs::path local = adapter_->home() / "local";
  fs::create_directories(local);
  const std::string big = distinct_bytes(3 * 1024 * 1024 + 17);
  write_file(local / "big.bin", big);
  auto finals = run_plan(
      R"([{"id":"1","type":"mkdir","dest":)" + json_text(url(remote_dir_ / "d")) +
      R"(},{"id":"2","type":"write","dest":)" + json_text(url(remote_dir_ / "d" / "w.txt")) +
      R"(,"content":"written"},{"id":"3","type":"copy","source":)" + json_text((local / "big.bin").string()) +
      R"(,"dest":)" + json_text(url(remote_dir_ / "d" / "big.bin")) + R"(},{"id":"4","type":"move","source":)" +
      json_text(url(remote_dir_ / "d" / "w.txt")) + R"(,"dest":)" + json_text(url(remote_dir_ / "d" / "renamed.txt")) +
      R"(},{"id":"5","type":"copy","source":)" + json_text(url(remote_dir_ / "d")) + R"(,"dest":)" +
      json_text((local / "back").string()) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done", "3:done", "4:done", "5:done"}));
  EXPECT_TRUE(read_file(remote_dir_ / "d" / "big.bin") == big);
  EXPECT_EQ(read_file(remote_dir_ / "d" / "renamed.txt"), "written");
  EXPECT_FALSE(fs::exists(remote_dir_ / "d" / "w.txt"));
  EXPECT_TRUE(read_file(local / "back" / "big.bin") == big);
  EXPECT_EQ(read_file(local / "back" / "renamed.txt"), "written");

  auto deleted = run_plan(R"([{"id":"6","type":"delete","source":)" + json_text(url(remote_dir_ / "d")) + "}]");
  EXPECT_EQ(deleted, (std::vector<std::string>{"6:done"}));
  EXPECT_FALSE(fs::exists(remote_dir_ / "d"));
}

// A path is normalised once before its status is read: a link to a folder spelled "lnk/." or "lnk/./" is the link,
// and its target keeps every entry; a ".." component is refused before anything runs.
TEST_F(SftpVolume, DeletesOfALinkHoweverSpelledLeaveItsTargetAlone) {
  write_file(remote_dir_ / "precious" / "a.txt", "a");
  write_file(remote_dir_ / "dir" / "sub" / "b.txt", "b");
  add_volume();
  int n = 0;
  for (const char* spelling : {"/.", "/./", "/", "//."}) {
    SCOPED_TRACE(spelling);
    const std::string link = "lnk" + std::to_string(++n);
    fs::create_directory_symlink(remote_dir_ / "precious", remote_dir_ / link);
    const std::string id = std::to_string(n);
    auto finals = run_plan(R"([{"id":")" + id + R"(","type":"delete","source":)" +
                           json_text(url(remote_dir_ / link) + spelling) + "}]");
    EXPECT_EQ(finals, (std::vector<std::string>{id + ":done"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote_dir_ / link)));
    EXPECT_EQ(read_file(remote_dir_ / "precious" / "a.txt"), "a");
  }
  auto refused = call("execution.dispatch", R"({"ops":[{"id":"u","type":"delete","source":)" +
                                                json_text(url(remote_dir_ / "dir" / "sub") + "/..") + "}]}");
  ASSERT_TRUE(refused.contains("error")) << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("message"), "invalid params: path contains a \"..\" component");
  EXPECT_EQ(read_file(remote_dir_ / "dir" / "sub" / "b.txt"), "b");
}

// Names that are not UTF-8 are listed with paths in their bytes-path form: each reaches the very file over SFTP (a
// download, a delete), where a path with U+FFFD in it named no file at all.
TEST_F(SftpVolume, APathFromAListingNamesTheFileListedWhateverItsBytes) {
  write_file(remote_dir_ / "odd" / "a\xFE", "fe");
  write_file(remote_dir_ / "odd" / "a\xFF", "ff");
  write_file(remote_dir_ / "odd" / "plain", "plain");
  add_volume();
  auto listed = call("fs.list", R"({"path":)" + json_text(url(remote_dir_ / "odd")) + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  std::map<std::string, std::string> content_by_path;
  for (const auto& entry : listed.at("result").as_array()) {
    const std::string listed_path(entry.at("path").as_string());
    auto r = get(file_target(listed_path));
    EXPECT_EQ(r.status, 200) << listed_path << ": " << r.body;
    content_by_path[listed_path] = r.body;
  }
  const std::string folder = url(remote_dir_ / "odd") + "/";
  std::string encoded = "bytes-path://";
  for (unsigned char c : folder)
    encoded += std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~'
                   ? std::string(1, static_cast<char>(c))
                   : (c == ':'   ? "%3A"
                      : c == '@' ? "%40"
                                 : "?");
  EXPECT_EQ(content_by_path, (std::map<std::string, std::string>{
                                 {encoded + "a%FE", "fe"}, {encoded + "a%FF", "ff"}, {folder + "plain", "plain"}}));
  auto finals = run_plan(R"([{"id":"d","type":"delete","source":)" + json_text(encoded + "a%FF") + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"d:done"}));
  EXPECT_FALSE(fs::exists(remote_dir_ / "odd" / "a\xFF"));
  EXPECT_EQ(read_file(remote_dir_ / "odd" / "a\xFE"), "fe");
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
  EXPECT_EQ(std::system(("unzip -tqq " + out.string()).c_str()), 0);
  EXPECT_EQ(std::system(("unzip -p " + out.string() + " y/two.txt | grep -qx 22").c_str()), 0);

  auto scan = call("index.scan", R"({"root":)" + json_text(url(remote_dir_ / "x")) + "}");
  ASSERT_TRUE(scan.contains("result")) << bj::serialize(scan);
  // The walk's last word: the complete tree (or an error).
  for (;;) {
    auto note = next_note_of({"tree.index", "index.error"});
    ASSERT_FALSE(note.empty());
    ASSERT_EQ(note.at("method"), "tree.index") << bj::serialize(note);
    if (note.at("params").at("provisional") == true || note.at("params").at("fromCache") == true) continue;
    const std::string tree = bj::serialize(note);
    EXPECT_NE(tree.find("two.txt"), std::string::npos) << tree;
    break;
  }
  // A remote root is not watched by the kernel: it is walked again every 8 s, and a change sends a new tree.
  write_file(remote_dir_ / "x" / "three.txt", "333");
  for (;;) {
    auto note = next_note_of({"tree.index"});
    ASSERT_FALSE(note.empty()) << "no new tree after the server's folder changed";
    if (bj::serialize(note).find("three.txt") != std::string::npos) break;
  }
}

TEST_F(SftpVolume, RefusedKeyAndMissingCredentialsSayWhy) {
  // The pool holds a live connection made with the accepted key: a test with other settings must not reuse it.
  add_volume();
  const fs::path other = adapter_->home() / "other_key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.string()).c_str()), 0);
  const std::string label = "127.0.0.1:" + std::to_string(sshd_->port());
  auto refused = call("remote.test", R"({"protocol":"sftp","host":"127.0.0.1","port":)" +
                                         std::to_string(sshd_->port()) + R"(,"username":"root","privateKeyPath":)" +
                                         json_text(other.string()) + R"(,"password":"never-tried-pw"})");
  EXPECT_EQ(refused.at("result"), bj::parse(R"({"ok":false,"error":")" + label + R"(: authentication rejected"})"));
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
  S3rver s3({"bkt"});
  ASSERT_TRUE(s3.running()) << "s3rver did not start (tools/node_modules/s3rver)";
  add_volume();
  const std::string bucket = std::string("s3://") + kS3rverKey + "@127.0.0.1:" + std::to_string(s3.port());
  auto added = call("remote.add", R"({"protocol":"s3","host":"127.0.0.1","port":)" + std::to_string(s3.port()) +
                                      R"(,"username":")" + kS3rverKey + R"(","password":")" + kS3rverKey +
                                      R"(","root":"/bkt"})");
  ASSERT_TRUE(added.contains("result")) << bj::serialize(added);
  const std::string big = distinct_bytes(2 * 1024 * 1024 + 5);
  write_file(remote_dir_ / "t" / "big.bin", big);
  write_file(remote_dir_ / "t" / "in" / "note.txt", "note");
  auto finals = run_plan(R"([{"id":"1","type":"copy","source":)" + json_text(url(remote_dir_ / "t")) + R"(,"dest":)" +
                         json_text(bucket + "/bkt/t") + R"(},{"id":"2","type":"copy","source":)" +
                         json_text(bucket + "/bkt/t") + R"(,"dest":)" + json_text(url(remote_dir_ / "t2")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done"}));
  EXPECT_TRUE(read_file(remote_dir_ / "t2" / "big.bin") == big);
  EXPECT_EQ(read_file(remote_dir_ / "t2" / "in" / "note.txt"), "note");

  const fs::path out = adapter_->home() / "t.zip";
  const std::string target = "/archive?path=" + url_encode(bucket + "/bkt/t") + "&token=" + adapter_->token();
  ASSERT_EQ(std::system(("curl -sf --max-time 120 -o " + out.string() + " 'http://127.0.0.1:" + std::to_string(adapter_->port()) +
                         target + "'").c_str()),
            0);
  EXPECT_EQ(std::system(("unzip -tqq " + out.string()).c_str()), 0);
  EXPECT_EQ(std::system(("unzip -p " + out.string() + " in/note.txt | grep -qx note").c_str()), 0);
}

// PUT /upload to an SFTP path: a whole body replaces the file; a client gone after some MiB of a larger body leaves
// the old file whole and nothing under another name beside it (the temporary the new content went to is removed).
TEST_F(SftpVolume, AnUploadWhoseClientGoesKeepsTheOldFile) {
  add_volume();
  write_file(remote_dir_ / "doc.txt", "precious");
  const std::string target = "/upload?path=" + url_encode(url(remote_dir_ / "doc.txt")) + "&token=" + adapter_->token();

  auto names = [this] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(remote_dir_)) out.insert(e.path().filename().string());
    return out;
  };
  auto temporary_grown = [this] {
    for (const auto& e : fs::directory_iterator(remote_dir_))
      if (e.path().filename().string().find(".corvane-tmp-") != std::string::npos && e.file_size() > 0) return true;
    return false;
  };
  auto within = [](std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };

  {
    const std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) +
                                "\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n" +
                                std::string(20u << 20, 'u');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(adapter_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(within(std::chrono::seconds(60), temporary_grown)) << "the upload never reached the server";
    EXPECT_EQ(read_file(remote_dir_ / "doc.txt"), "precious");
    ::close(fd);
  }
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return names() == std::set<std::string>{"doc.txt"}; }))
      << names().size() << " names";
  EXPECT_EQ(read_file(remote_dir_ / "doc.txt"), "precious");

  auto whole = http(adapter_->port(), HttpCall{.method = "PUT", .target = target, .body = "replaced"});
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(read_file(remote_dir_ / "doc.txt"), "replaced");
  EXPECT_EQ(names(), std::set<std::string>{"doc.txt"});
}

// A file reached through a server-side link to its own folder: a copy or move onto itself is refused and the file
// stays; so is a move of a folder into itself through the link, and a move of this machine's file onto its view
// through the volume (the SFTP server is this machine).
TEST_F(SftpVolume, CopiesAndMovesOntoThemselvesThroughLinksAreRefused) {
  add_volume();
  write_file(remote_dir_ / "dir" / "a.txt", "keep me");
  fs::create_directory_symlink("dir", remote_dir_ / "alias");
  auto finals = run_plan(
      R"([{"id":"1","type":"copy","source":)" + json_text(url(remote_dir_ / "dir" / "a.txt")) + R"(,"dest":)" +
      json_text(url(remote_dir_ / "alias" / "a.txt")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:failed:source and destination are the same file"}));
  finals = run_plan(R"([{"id":"2","type":"move","source":)" + json_text(url(remote_dir_ / "dir" / "a.txt")) +
                    R"(,"dest":)" + json_text(url(remote_dir_ / "alias" / "a.txt")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"2:failed:source and destination are the same file"}));
  finals = run_plan(R"([{"id":"3","type":"move","source":)" + json_text(url(remote_dir_ / "dir")) + R"(,"dest":)" +
                    json_text(url(remote_dir_ / "alias" / "sub" / "dir")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"3:failed:cannot copy a folder into itself"}));
  finals = run_plan(R"([{"id":"4","type":"move","source":)" + json_text((remote_dir_ / "dir" / "a.txt").string()) +
                    R"(,"dest":)" + json_text(url(remote_dir_ / "alias" / "a.txt")) + "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"4:failed:source and destination are the same file"}));
  EXPECT_EQ(read_file(remote_dir_ / "dir" / "a.txt"), "keep me");
  // The move makes the destination's parent before it checks: an empty "sub" may be left, nothing in it.
  EXPECT_FALSE(fs::exists(remote_dir_ / "dir" / "sub" / "dir"));
}

// The server's processes, the listener and those it started for connections (their sftp-servers too).
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(it->path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == tree[at]) tree.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return tree;
}

// The Adapter ends cleanly while the server it holds a connection to is stopped: its connection threads are stopped
// and waited for before the process's exit handlers run.
TEST_F(SftpVolume, EndsCleanlyWhileItsServerIsStopped) {
  add_volume();
  write_file(remote_dir_ / "a.txt", "a");
  auto listed = call("fs.list", R"({"path":)" + json_text(url(remote_dir_)) + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  const auto stopped = process_tree(sshd_->pid());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  adapter_->send_signal(SIGTERM);
  const auto status = adapter_->wait_exit(std::chrono::seconds(30));
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << adapter_->stderr_text();
  EXPECT_EQ(adapter_->stderr_text().find("Sanitizer"), std::string::npos) << adapter_->stderr_text();
  EXPECT_EQ(adapter_->stderr_text().find("runtime error"), std::string::npos) << adapter_->stderr_text();
}

}  // namespace sftp_volume_it
}  // namespace corvane::testing
