// Paths with a NUL byte against the real binary. The system takes paths as C strings, so a NUL that got through
// would make a call act on the shorter path in front of it: delete "keepme" for "keepme\0.bak", serve "a.txt" as
// HTML for "a.txt\0.html", walk "dir" without end for "dir\0x". Every method, route and plan operation that takes a
// path refuses such a path, touches nothing and costs no memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {
namespace path_input_test {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kRefusal = "path contains a NUL byte";

std::string js(const std::string& text) {
  return bj::serialize(bj::value(text));
}

// Every entry below `root` with what it holds: file contents, "/" for folders, "@" and the target for links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "@" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// Percent-encodes every byte but letters, digits and "/-_.": "\0" becomes "%00".
std::string query_text(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

std::string plan_log_line(const std::string& event_json) {
  return event_json + "\n";
}

class NulPaths : public ::testing::Test {
 protected:
  // The fixture tree, made before the Adapter starts; `plans` are logs of interrupted plans to leave for it.
  void start(const std::map<std::string, std::string>& plans = {}) {
    home_ = fs::temp_directory_path() / ("corvane-nul-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    root = home_ / "w";
    write_file(root / "dir" / "x.txt", "inside");
    write_file(root / "dir" / "sub" / "y.txt", "below");
    write_file(root / "keepme", "kept");
    write_file(root / "a.txt", "<script>plain</script>");
    write_file(root / "portal.fsvolume", R"({"corvaneVolume":1,"target":)" + js((root / "dir").string() + "\0x"s) + "}");
    for (const auto& [id, text] : plans) write_file(home_ / ".local/share/corvane/plans" / (id + ".jsonl"), text);
    AdapterOptions options;
    options.home = home_;
    adapter = std::make_unique<AdapterProcess>(options);
    std::string why;
    ASSERT_TRUE(client.open(adapter->port(), adapter->token(), why,
                            {.read_timeout = std::chrono::seconds(120), .keep_notifications = true}))
        << why;
    before = snapshot(root);
    rss_before_kb = proc_kb(adapter->pid(), "VmRSS");
  }

  void TearDown() override {
    adapter.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  bj::object call(const std::string& method, const std::string& params) {
    auto answer = client.call(method, params);
    EXPECT_TRUE(answer.answered) << method << ": " << answer.why;
    if (!answer.answered) return {};
    return bj::parse(answer.text).as_object();
  }

  // Nothing below the fixture changed, and the Adapter did not grow.
  void expect_untouched() {
    EXPECT_EQ(snapshot(root), before);
    const long rss_after_kb = proc_kb(adapter->pid(), "VmRSS");
    EXPECT_LT(rss_after_kb - rss_before_kb, 64 * 1024) << "the Adapter grew from " << rss_before_kb << " kB to "
                                                       << rss_after_kb << " kB";
  }

  std::string path(const std::string& rel) const { return (root / rel).string(); }
  // `rel` with a NUL and `tail` after it: what the system would have cut to `rel`.
  std::string nul(const std::string& rel, const std::string& tail) const { return path(rel) + "\0"s + tail; }

  fs::path home_;
  fs::path root;
  std::unique_ptr<AdapterProcess> adapter;
  RpcClient client;
  std::map<std::string, std::string> before;
  long rss_before_kb = 0;
};

TEST_F(NulPaths, EveryMethodRefusesThePathAsInvalidParams) {
  start();
  struct Case {
    std::string method;
    std::string params;
  };
  const Case cases[] = {
      {"fs.list", R"({"path":)" + js(nul("dir", "x")) + "}"},
      {"fs.search", R"({"root":)" + js(nul("dir", "x")) + R"(,"query":"x"})"},
      {"fs.statBatch", R"({"paths":[)" + js(path("keepme")) + "," + js(nul("keepme", ".bak")) + "]}"},
      {"git.status", R"({"path":)" + js(nul("dir", "x")) + "}"},
      {"index.scan", R"({"root":)" + js(nul("dir", "x")) + "}"},
      {"os.reveal", R"({"path":)" + js(nul("dir", "x")) + "}"},
      {"execution.dispatch", R"({"ops":[{"id":"d","type":"delete","source":)" + js(nul("keepme", ".bak")) + "}]}"},
      {"execution.dispatch",
       R"({"ops":[{"id":"m","type":"move","source":)" + js(nul("keepme", "x")) + R"(,"dest":)" + js(path("moved")) + "}]}"},
      {"execution.dispatch",
       R"({"ops":[{"id":"m","type":"move","source":)" + js(path("keepme")) + R"(,"dest":)" + js(nul("moved", "x")) + "}]}"},
      {"execution.dispatch",
       R"({"ops":[{"id":"c","type":"copy","source":)" + js(nul("dir", "x")) + R"(,"dest":)" + js(path("copied")) + "}]}"},
      {"execution.dispatch", R"({"ops":[{"id":"k","type":"mkdir","dest":)" + js(nul("made", "x")) + "}]}"},
      {"execution.dispatch",
       R"({"ops":[{"id":"w","type":"write","dest":)" + js(nul("nul.txt", ".evil")) + R"(,"content":"evil"}]})"},
      // One bad path refuses the whole plan: its harmless first operation never runs either.
      {"execution.dispatch", R"({"ops":[{"id":"k","type":"mkdir","dest":)" + js(path("made")) +
                                 R"(},{"id":"d","type":"delete","source":)" + js(nul("keepme", ".bak")) + "}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto answer = call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
    EXPECT_EQ(answer.at("error").at("code").to_number<int>(), -32602);
    EXPECT_EQ(std::string(answer.at("error").at("message").as_string()), "invalid params: "s + kRefusal);
  }
  // A plan refused at the gate sends no progress: nothing ran.
  EXPECT_TRUE(client.notifications().empty() ||
              std::none_of(client.notifications().begin(), client.notifications().end(),
                           [](const std::string& n) { return n.find("execution.progress") != std::string::npos; }));
  expect_untouched();
}

TEST_F(NulPaths, APortalWhoseTargetHoldsANulLeadsNowhere) {
  start();
  const std::string portal = path("portal.fsvolume");
  auto listed = call("fs.list", R"({"path":)" + js(portal) + "}");
  ASSERT_TRUE(listed.contains("error")) << bj::serialize(listed);
  EXPECT_TRUE(std::string(listed.at("error").at("message").as_string()).ends_with(kRefusal)) << bj::serialize(listed);
  auto searched = call("fs.search", R"({"root":)" + js(portal) + R"(,"query":"x"})");
  ASSERT_TRUE(searched.contains("error")) << bj::serialize(searched);
  EXPECT_TRUE(std::string(searched.at("error").at("message").as_string()).ends_with(kRefusal));
  auto stats = call("fs.statBatch", R"({"paths":[)" + js(portal) + "]}");
  ASSERT_TRUE(stats.contains("result")) << bj::serialize(stats);
  EXPECT_EQ(stats.at("result").as_array().at(0).at("exists"), false);
  expect_untouched();
}

TEST_F(NulPaths, EveryFileRouteRefusesThePathWith400) {
  start();
  struct Case {
    std::string method;
    std::string route;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/file", nul("a.txt", ".html"), ""},
      {"GET", "/file", "archive-ref://" + query_text(path("a.zip")) + "@/x\0y"s, ""},
      {"GET", "/archive", nul("dir", "x"), ""},
      {"PUT", "/upload", nul("nul.txt", ".evil"), "evil"},
      {"PUT", "/upload", nul("keepme", ".bak"), "overwritten"},
      {"PUT", "/mkdir", nul("made", "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    auto r = http(adapter->port(),
                  HttpCall{.method = c.method,
                           .target = c.route + "?path=" + query_text(c.path) + "&token=" + adapter->token(),
                           .body = c.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kRefusal);
  }
  expect_untouched();
}

// A plan log is the one way a path reaches the executor without passing the params' check: the executor refuses
// it as well, each operation failing with the refusal and touching nothing.
TEST_F(NulPaths, AResumedPlanRefusesEachOperation) {
  struct Op {
    std::string id;
    std::string json;
  };
  // The paths are made by `nul`, which needs `root`; it is the same folder `start` will use.
  home_ = fs::temp_directory_path() / ("corvane-nul-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  root = home_ / "w";
  const Op ops[] = {
      {"d", R"({"id":"d","type":"delete","source":)" + js(nul("keepme", ".bak")) + "}"},
      {"m", R"({"id":"m","type":"move","source":)" + js(nul("keepme", "x")) + R"(,"dest":)" + js(path("moved")) + "}"},
      {"c", R"({"id":"c","type":"copy","source":)" + js(nul("dir", "x")) + R"(,"dest":)" + js(path("copied")) + "}"},
      {"k", R"({"id":"k","type":"mkdir","dest":)" + js(nul("made", "x")) + "}"},
      {"w", R"({"id":"w","type":"write","dest":)" + js(nul("nul.txt", ".evil")) + R"(,"content":"evil"})"},
  };
  std::map<std::string, std::string> plans;
  int n = 0;
  for (const auto& op : ops) {
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    plans[id] = plan_log_line(R"({"event":"planStart","ops":[)" + op.json + "]}") +
                plan_log_line(R"({"event":"opStart","op_id":")" + op.id + R"("})");
  }
  start(plans);
  auto pending = call("plan.pending", "");
  ASSERT_EQ(pending.at("result").at("plans").as_array().size(), std::size(ops)) << bj::serialize(pending);
  for (const auto& [id, text] : plans) {
    auto resumed = call("plan.resume", R"({"planId":")" + id + R"("})");
    EXPECT_EQ(bj::serialize(resumed.at("result")), R"({"accepted":true})") << id;
  }
  // Each plan's one operation ends in a failed report with the refusal.
  std::map<std::string, std::string> outcome;
  while (outcome.size() < std::size(ops)) {
    for (const auto& text : client.notifications()) {
      auto v = bj::parse(text).as_object();
      if (v.at("method") != "execution.progress") continue;
      const auto& p = v.at("params").as_object();
      if (p.at("status") == "running") continue;
      outcome[std::string(p.at("opId").as_string())] =
          std::string(p.at("status").as_string()) + ": " + std::string(p.at("message").as_string());
    }
    client.notifications().clear();
    if (outcome.size() >= std::size(ops)) break;
    std::string why;
    auto next = client.next(&why);
    ASSERT_TRUE(next) << why;
    client.notifications().push_back(*next);
  }
  for (const auto& op : ops) EXPECT_EQ(outcome[op.id], "failed: "s + kRefusal) << op.id;
  expect_untouched();
}

// A relative path would be completed by the Adapter's working folder, which no client sees ("docs" would list
// $CWD/docs, a delete of "relvictim" remove $CWD/relvictim); a ".." component would let a spelling act on a
// parent ("dir/sub/.." deletes "dir"). Both are refused as the NUL byte is, everywhere, before anything is touched.
class RelativePaths : public NulPaths {
 protected:
  void SetUp() override {
    victim_name = "corvane-relvictim-" + std::to_string(::getpid());
    victim = fs::current_path() / victim_name;
    write_file(victim / "inside.txt", "kept");
  }
  void TearDown() override {
    EXPECT_EQ(read_file(victim / "inside.txt"), "kept") << "the working folder's entry was touched";
    fs::remove_all(victim);
    NulPaths::TearDown();
  }
  std::string victim_name;
  fs::path victim;
};

constexpr const char* kRelative = "path is relative: give an absolute path or a volume URL";
constexpr const char* kDotDot = "path contains a \"..\" component";

TEST_F(RelativePaths, EveryMethodRefusesThePathAsInvalidParams) {
  start();
  struct Case {
    std::string method;
    std::string params;
    const char* refusal;
  };
  const std::string rel = js(victim_name);
  const std::string up = js(path("dir/x.txt/.."));
  const Case cases[] = {
      {"fs.list", R"({"path":)" + rel + "}", kRelative},
      {"fs.list", R"({"path":"."})", kRelative},
      {"fs.list", R"({"path":)" + up + "}", kDotDot},
      {"fs.search", R"({"root":)" + rel + R"(,"query":"x"})", kRelative},
      {"fs.statBatch", R"({"paths":[)" + js(path("keepme")) + "," + rel + "]}", kRelative},
      {"git.status", R"({"path":)" + rel + "}", kRelative},
      {"index.scan", R"({"root":)" + rel + "}", kRelative},
      {"index.scan", R"({"root":)" + up + "}", kDotDot},
      {"os.reveal", R"({"path":)" + rel + "}", kRelative},
      {"execution.dispatch", R"({"ops":[{"id":"d","type":"delete","source":)" + rel + "}]}", kRelative},
      {"execution.dispatch", R"({"ops":[{"id":"d","type":"delete","source":)" + js(path("dir/sub/..")) + "}]}",
       kDotDot},
      {"execution.dispatch",
       R"({"ops":[{"id":"m","type":"move","source":)" + rel + R"(,"dest":)" + js(path("moved")) + "}]}", kRelative},
      {"execution.dispatch",
       R"({"ops":[{"id":"m","type":"move","source":)" + js(path("dir")) + R"(,"dest":)" + js(path("a/../b")) + "}]}",
       kDotDot},
      {"execution.dispatch",
       R"({"ops":[{"id":"c","type":"copy","source":)" + js(path("dir")) + R"(,"dest":"copied"}]})", kRelative},
      {"execution.dispatch", R"({"ops":[{"id":"k","type":"mkdir","dest":"made"}]})", kRelative},
      {"execution.dispatch", R"({"ops":[{"id":"w","type":"write","dest":"rel.txt","content":"x"}]})", kRelative},
      {"execution.dispatch",
       R"({"ops":[{"id":"k","type":"mkdir","dest":)" + js(path("made")) + R"(},{"id":"d","type":"delete","source":)" +
           rel + "}]}",
       kRelative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto answer = call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
    EXPECT_EQ(answer.at("error").at("code").to_number<int>(), -32602);
    EXPECT_EQ(std::string(answer.at("error").at("message").as_string()), "invalid params: "s + c.refusal);
  }
  EXPECT_TRUE(client.notifications().empty() ||
              std::none_of(client.notifications().begin(), client.notifications().end(),
                           [](const std::string& n) { return n.find("execution.progress") != std::string::npos; }));
  expect_untouched();
}

TEST_F(RelativePaths, EveryFileRouteRefusesThePathWith400) {
  start();
  struct Case {
    std::string method;
    std::string route;
    std::string path;
    const char* refusal;
  };
  const Case cases[] = {
      {"GET", "/file", victim_name + "/inside.txt", kRelative},
      {"GET", "/file", path("dir/x.txt/../x.txt"), kDotDot},
      {"GET", "/archive", victim_name, kRelative},
      {"PUT", "/upload", victim_name + "/inside.txt", kRelative},
      {"PUT", "/upload", path("dir/../keepme"), kDotDot},
      {"PUT", "/mkdir", victim_name + "/made", kRelative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.path);
    auto r =
        http(adapter->port(), HttpCall{.method = c.method,
                                       .target = c.route + "?path=" + query_text(c.path) + "&token=" + adapter->token(),
                                       .body = c.method == "PUT" && c.route == "/upload" ? "overwritten" : ""});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.refusal);
  }
  expect_untouched();
  EXPECT_FALSE(fs::exists(victim / "made"));
}

// A resumed plan's paths come from its log, past the params' check: the executor refuses them itself.
TEST_F(RelativePaths, AResumedPlanRefusesEachOperation) {
  home_ = fs::temp_directory_path() / ("corvane-nul-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  root = home_ / "w";
  const std::pair<std::string, std::string> ops[] = {
      {"d", R"({"id":"d","type":"delete","source":)" + js(victim_name) + "}"},
      {"u", R"({"id":"u","type":"delete","source":)" + js(path("dir/sub/..")) + "}"},
      {"k", R"({"id":"k","type":"mkdir","dest":)" + js(victim_name + "/made") + "}"},
  };
  std::map<std::string, std::string> plans;
  int n = 0;
  for (const auto& [id, json] : ops)
    plans["00000000-0000-4000-8000-00000000000" + std::to_string(++n)] =
        plan_log_line(R"({"event":"planStart","ops":[)" + json + "]}") +
        plan_log_line(R"({"event":"opStart","op_id":")" + id + R"("})");
  start(plans);
  for (const auto& [id, text] : plans) {
    auto resumed = call("plan.resume", R"({"planId":")" + id + R"("})");
    EXPECT_EQ(bj::serialize(resumed.at("result")), R"({"accepted":true})") << id;
  }
  std::map<std::string, std::string> outcome;
  while (outcome.size() < std::size(ops)) {
    for (const auto& text : client.notifications()) {
      auto v = bj::parse(text).as_object();
      if (v.at("method") != "execution.progress") continue;
      const auto& p = v.at("params").as_object();
      if (p.at("status") == "running") continue;
      outcome[std::string(p.at("opId").as_string())] =
          std::string(p.at("status").as_string()) + ": " + std::string(p.at("message").as_string());
    }
    client.notifications().clear();
    if (outcome.size() >= std::size(ops)) break;
    std::string why;
    auto next = client.next(&why);
    ASSERT_TRUE(next) << why;
    client.notifications().push_back(*next);
  }
  EXPECT_EQ(outcome["d"], "failed: "s + kRelative);
  EXPECT_EQ(outcome["u"], "failed: "s + kDotDot);
  EXPECT_EQ(outcome["k"], "failed: "s + kRelative);
  expect_untouched();
  EXPECT_FALSE(fs::exists(victim / "made"));
}

// Two names that differ only in bytes that are not UTF-8 would both be written "a\uFFFD": the listing sends each
// path in its bytes-path form instead, and that path, given back to a route or a plan, names the file listed.
TEST_F(NulPaths, APathFromAListingNamesTheFileListedWhateverItsBytes) {
  start();
  const std::map<std::string, std::string> files = {
      {"a\xFE", "fe"}, {"a\xFF", "ff"}, {"a\xEF\xBF\xBD", "replacement character"}, {"caf\xC3\xA9", "valid"}};
  for (const auto& [name, content] : files) write_file(root / "odd" / name, content);
  auto listed = call("fs.list", R"({"path":)" + js(path("odd")) + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  std::map<std::string, std::string> content_by_path;
  for (const auto& entry : listed.at("result").as_array()) {
    const std::string listed_path(entry.at("path").as_string());
    auto r = http(adapter->port(),
                  HttpCall{.target = "/file?path=" + query_text(listed_path) + "&token=" + adapter->token()});
    EXPECT_EQ(r.status, 200) << listed_path;
    content_by_path[listed_path] = r.body;
  }
  const std::string dir = path("odd/");
  EXPECT_EQ(content_by_path, (std::map<std::string, std::string>{{"bytes-path://" + query_text(dir) + "a%FE", "fe"},
                                                                 {"bytes-path://" + query_text(dir) + "a%FF", "ff"},
                                                                 {dir + "a\xEF\xBF\xBD", "replacement character"},
                                                                 {dir + "caf\xC3\xA9", "valid"}}));
  // A plan's delete of one of them takes that one only.
  auto dispatched = call("execution.dispatch", R"({"ops":[{"id":"d","type":"delete","source":)" +
                                                   js("bytes-path://" + query_text(dir) + "a%FE") + "}]}");
  ASSERT_TRUE(dispatched.contains("result")) << bj::serialize(dispatched);
  auto final_report = [&]() -> std::optional<std::string> {
    for (const auto& n : client.notifications())
      if (n.find("execution.progress") != std::string::npos && n.find("\"status\":\"running\"") == std::string::npos)
        return n;
    return std::nullopt;
  };
  while (!final_report()) {
    std::string why;
    auto next = client.next(&why);
    ASSERT_TRUE(next) << why;
    client.notifications().push_back(*next);
  }
  EXPECT_NE(final_report()->find("\"status\":\"done\""), std::string::npos) << *final_report();
  EXPECT_FALSE(fs::exists(root / "odd" / "a\xFE"));
  EXPECT_EQ(read_file(root / "odd" / "a\xFF"), "ff");
  EXPECT_EQ(read_file(root / "odd" / "a\xEF\xBF\xBD"), "replacement character");
}

}  // namespace path_input_test
}  // namespace corvane::testing
