// Writing over existing files through the real binary: a copy cancelled, killed or stopped by a full disk leaves the
// old file whole; a killed upload leaves nothing visible; an upload obeys the permissions of the file it replaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/held_io.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {
namespace replace_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string json_text(const fs::path& p) {
  return bj::serialize(bj::value(p.string()));
}

std::string query_text(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string upload_target(const AdapterProcess& adapter, const fs::path& path) {
  return "/upload?path=" + query_text(path.string()) + "&token=" + adapter.token();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Plans over one connection: dispatch and wait for an operation's final report.
class PlanSession {
 public:
  explicit PlanSession(const AdapterProcess& adapter) {
    std::string why;
    EXPECT_TRUE(client_.open(adapter.port(), adapter.token(), why,
                             {.read_timeout = std::chrono::seconds(120), .keep_notifications = true}))
        << why;
  }

  bj::value call(const std::string& method, const std::string& params = "") {
    auto answer = client_.call(method, params);
    for (auto& n : client_.notifications()) seen_.push_back(bj::parse(n).at("params").as_object());
    client_.notifications().clear();
    if (!answer.answered) {
      ADD_FAILURE() << "no answer to " << method << ": " << answer.why;
      return {};
    }
    return bj::parse(answer.text);
  }

  bj::object final_report(const std::string& op_id) {
    for (const auto& p : seen_)
      if (p.at("opId").as_string() == op_id && p.at("status") != "running") return p;
    for (;;) {
      std::string why;
      auto message = client_.next(&why);
      if (!message) {
        ADD_FAILURE() << "no final report for " << op_id << ": " << why;
        return {};
      }
      auto v = bj::parse(*message).as_object();
      if (v.if_contains("method") == nullptr || v.at("method") != "execution.progress") continue;
      auto p = v.at("params").as_object();
      if (p.at("opId").as_string() == op_id && p.at("status") != "running") return p;
    }
  }

 private:
  RpcClient client_;
  std::vector<bj::object> seen_;
};

std::string copy_plan(const std::string& id, const fs::path& from, const fs::path& to) {
  return R"({"ops":[{"id":")" + id + R"(","type":"copy","source":)" + json_text(from) + R"(,"dest":)" + json_text(to) +
         "}]}";
}

// The copy is held after its first step over the old file, then cancelled or killed: the old file is whole and
// nothing is left beside it.
TEST(Replace, CopyCancelledOrKilledMidwayLeavesTheOldFileWhole) {
  const std::string content = distinct_bytes(24u << 20);
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "cancelled");
    HeldIo held;
    AdapterOptions options;
    held.add_to(options);
    AdapterProcess adapter(options);
    const auto root = adapter.home() / "w";
    write_file(root / "big.bin", content);
    write_file(root / "report.txt", "the report's old content");
    held.hold("big.bin");
    PlanSession s(adapter);
    s.call("execution.dispatch", copy_plan("c", root / "big.bin", root / "report.txt"));
    ASSERT_TRUE(held.wait_reached("big.bin", 1));
    EXPECT_EQ(read_file(root / "report.txt"), "the report's old content");
    if (kill) {
      adapter.send_signal(SIGKILL);
      adapter.wait_exit();
    } else {
      s.call("execution.cancel");
      s.call("ping");
      held.release_all("big.bin");
      auto report = s.final_report("c");
      EXPECT_EQ(report.at("status"), "failed");
      EXPECT_EQ(report.at("message"), "Cancelled");
    }
    EXPECT_EQ(read_file(root / "report.txt"), "the report's old content");
    EXPECT_EQ(names_in(root), (std::set<std::string>{"big.bin", "report.txt"}));
    if (!kill) {
      // And a copy that is let through replaces it whole.
      held.release_all("big.bin");
      s.call("execution.dispatch", copy_plan("again", root / "big.bin", root / "report.txt"));
      EXPECT_EQ(s.final_report("again").at("status"), "done");
      EXPECT_TRUE(read_file(root / "report.txt") == content);
      EXPECT_EQ(names_in(root), (std::set<std::string>{"big.bin", "report.txt"}));
    }
  }
}

// Whether the Adapter holds a descriptor of a file in `dir` that has no name there (an upload under way).
bool writing_in(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with(dir.string() + "/") && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

TEST(Replace, KilledUploadLeavesNothingVisible) {
  fs::path home;
  fs::path root;
  {
    AdapterProcess adapter;
    home = adapter.keep_home();
    root = home / "files";
    write_file(root / "doc.txt", "precious");
    // Two uploads under way, one over an existing file and one to a new name, each with part of its body sent.
    std::vector<int> sockets;
    for (const char* name : {"doc.txt", "new.bin"}) {
      const std::string request = "PUT " + upload_target(adapter, root / name) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter.port()) +
                                  "\r\nContent-Length: 8388608\r\n\r\n" +
                                  std::string((2 << 20) + 5, 'u');
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(adapter.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      for (std::size_t off = 0; off < request.size();) {
        // A refused request closes the connection: a failed send must not end the test with SIGPIPE.
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
      }
      sockets.push_back(fd);
    }
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return writing_in(adapter.pid(), root); }));
    adapter.send_signal(SIGKILL);
    adapter.wait_exit();
    for (int fd : sockets) ::close(fd);
  }
  EXPECT_EQ(names_in(root), std::set<std::string>{"doc.txt"});
  EXPECT_EQ(read_file(root / "doc.txt"), "precious");
  // What the Adapter itself lists after the restart.
  AdapterOptions again;
  again.home = home;
  AdapterProcess adapter(again);
  RpcClient client;
  std::string why;
  ASSERT_TRUE(client.open(adapter.port(), adapter.token(), why)) << why;
  auto answer = client.call("fs.list", R"({"path":)" + json_text(root) + "}");
  ASSERT_TRUE(answer.answered) << answer.why;
  std::set<std::string> listed;
  const auto parsed = bj::parse(answer.text);
  for (const auto& node : parsed.at("result").as_array())
    listed.insert(std::string(node.at("name").as_string()));
  EXPECT_EQ(listed, std::set<std::string>{"doc.txt"});
  fs::remove_all(home);
}

// A folder that user nobody owns (tests run as root, whom permissions don't stop), removed afterwards.
class NobodysFolder {
 public:
  NobodysFolder() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-nobody-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
    give(path_);
  }
  ~NobodysFolder() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  static void give(const fs::path& p) {
    if (::lchown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed: " + p.string());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The Adapter as user nobody: its HOME and the files are nobody's. The file's own permissions decide whether an
// upload may write it; a folder that takes no new name only makes it written in place; a hard-linked file stays
// linked.
TEST(Replace, UploadObeysTheReplacedFilesOwnPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the Adapter as user nobody";
  NobodysFolder home;
  const auto wrapper = home.path() / "as-nobody.sh";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec setpriv --reuid=" << kNobody << " --regid=" << kNobody
           << " --clear-groups -- '" << bench_adapter_bin() << "' \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  const auto files = home.path() / "files";
  write_file(files / "open" / "readonly.txt", "keep me");
  write_file(files / "closed" / "writable.txt", "old");
  write_file(files / "open" / "linked.txt", "old linked");
  fs::create_hard_link(files / "open" / "linked.txt", files / "open" / "other-name.txt");
  for (const auto& p : {files, files / "open", files / "closed", files / "open" / "readonly.txt",
                        files / "closed" / "writable.txt", files / "open" / "linked.txt"})
    NobodysFolder::give(p);
  ::chmod((files / "open" / "readonly.txt").c_str(), 0444);
  ::chmod((files / "closed").c_str(), 0555);
  struct ::stat before {};
  ::stat((files / "closed" / "writable.txt").c_str(), &before);

  AdapterOptions options;
  options.binary = wrapper.string();
  options.home = home.path();
  AdapterProcess adapter(options);
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* content;
  };
  const Case cases[] = {
      {"open/readonly.txt", 500, "couldn't open destination for writing: Permission denied", "keep me"},
      {"closed/writable.txt", 200, "3", "new"},
      {"open/linked.txt", 200, "3", "new"},
      {"closed/fresh.txt", 500, "couldn't open destination for writing: Permission denied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http(adapter.port(), HttpCall{.method = "PUT", .target = upload_target(adapter, files / c.path), .body = "new"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(read_file(files / c.path), c.content);
  }
  struct ::stat after {};
  ::stat((files / "closed" / "writable.txt").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written in place
  EXPECT_EQ(read_file(files / "open" / "other-name.txt"), "new");
  EXPECT_EQ(names_in(files / "open"), (std::set<std::string>{"linked.txt", "other-name.txt", "readonly.txt"}));
  EXPECT_EQ(names_in(files / "closed"), std::set<std::string>{"writable.txt"});
}

// A copy onto a file on a small file system (a tmpfs mounted for the Adapter in a mount namespace of its own) runs
// out of room: the old file is whole and nothing is left beside it. Seen through the Adapter's /proc root.
TEST(Replace, CopyOntoAFullDiskLeavesTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace";
  const auto scratch = fs::temp_directory_path() / ("corvane-full-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "small");
  const auto wrapper = scratch / "in-small-disk.sh";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec unshare -m --propagation private sh -c "
           << "'mount -t tmpfs -o size=4m corvane-full \"$0\" && printf %s \"the old report\" > \"$0/report.txt\" && "
              "exec \"$1\"' '"
           << (scratch / "small").string() << "' '" << bench_adapter_bin() << "'\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  AdapterOptions options;
  options.binary = wrapper.string();
  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  std::string why;
  if (!adapter.start(options, why)) {
    fs::remove_all(scratch);
    GTEST_SKIP() << "cannot mount a small file system for the Adapter here: " << why;
  }
  const auto seen = fs::path("/proc/" + std::to_string(adapter.pid()) + "/root") / (scratch / "small").relative_path();
  ASSERT_EQ(read_file(seen / "report.txt"), "the old report");
  write_file(adapter.home() / "big.bin", distinct_bytes(16u << 20));
  PlanSession s(adapter);
  s.call("execution.dispatch", copy_plan("c", adapter.home() / "big.bin", scratch / "small" / "report.txt"));
  auto report = s.final_report("c");
  EXPECT_EQ(report.at("status"), "failed");
  EXPECT_EQ(report.at("message"), "No space left on device");
  EXPECT_EQ(read_file(seen / "report.txt"), "the old report");
  EXPECT_EQ(names_in(seen), std::set<std::string>{"report.txt"});
  adapter.stop();
  fs::remove_all(scratch);
}

}  // namespace replace_test
}  // namespace corvane::testing
