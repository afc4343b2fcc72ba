// Plans over a real WebSocket: dispatch, progress, cancel, several plans, and a crash at any moment followed by a
// resume that ends with exactly the tree the plan meant.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

class Session {
 public:
  explicit Session(AdapterProcess& adapter) {
    std::string why;
    // Each wait is bounded: a plan that stops reporting fails the test instead of hanging it.
    EXPECT_TRUE(client_.open(adapter.port(), adapter.token(), why,
                             {.read_timeout = std::chrono::seconds(120), .keep_notifications = true}))
        << why;
  }

  bj::object call(const std::string& method, const std::string& params = "") {
    auto answer = client_.call(method, params);
    for (auto& n : client_.notifications()) progress.push_back(bj::parse(n).at("params").as_object());
    client_.notifications().clear();
    if (!answer.answered) {
      ADD_FAILURE() << "no answer to " << method << ": " << answer.why;
      return {};
    }
    return bj::parse(answer.text).as_object();
  }

  // Reads notifications until one reports `op_id` done or failed.
  bj::object wait_for(const std::string& op_id) {
    for (const auto& p : progress)
      if (p.at("opId").as_string() == op_id && p.at("status") != "running") return p;
    for (;;) {
      std::string why;
      auto message = client_.next(&why);
      if (!message) {
        ADD_FAILURE() << "no final report for " << op_id << ": " << why;
        return {};
      }
      auto v = bj::parse(*message).as_object();
      if (!v.contains("params") || !v.at("params").is_object()) continue;
      auto p = v.at("params").as_object();
      progress.push_back(p);
      if (v.at("method") == "execution.progress" && p.at("opId").as_string() == op_id && p.at("status") != "running") return p;
    }
  }

  std::vector<bj::object> progress;

 private:
  RpcClient client_;
};

std::string jstr(const std::filesystem::path& p) {
  return bj::serialize(bj::value(p.string()));
}

TEST(Plans, ThreeOperationsReportInOrderAndLeaveNoLog) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  auto r = s.call("execution.dispatch", R"({"ops":[{"id":"1","type":"mkdir","dest":)" + jstr(root / "a") +
                                            R"(},{"id":"2","type":"write","dest":)" + jstr(root / "a" / "x.txt") +
                                            R"(,"content":"hi"},{"id":"3","type":"copy","source":)" + jstr(root / "a") +
                                            R"(,"dest":)" + jstr(root / "b") + "}]}");
  EXPECT_EQ(bj::serialize(r.at("result")), R"({"accepted":true})");
  auto done3 = s.wait_for("3");
  std::vector<std::string> finals;
  for (const auto& p : s.progress)
    if (p.at("status") != "running")
      finals.push_back(std::string(p.at("opId").as_string()) + ":" + std::string(p.at("status").as_string()) + ":" +
                       std::to_string(p.at("bytesTransferred").to_number<std::uint64_t>()));
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done:0", "2:done:2", "3:done:2"}));
  EXPECT_EQ(read_file(root / "b" / "x.txt"), "hi");
  auto plans = adapter.data_dir() / "plans";
  for (int i = 0; i < 50 && std::filesystem::exists(plans) && !std::filesystem::is_empty(plans); ++i) ::usleep(20000);
  EXPECT_TRUE(!std::filesystem::exists(plans) || std::filesystem::is_empty(plans));
  EXPECT_EQ(bj::serialize(s.call("plan.pending").at("result")), R"({"plans":[]})");
}

TEST(Plans, MissingFieldStopsThePlan) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  s.call("execution.dispatch", R"({"ops":[{"id":"1","type":"mkdir","dest":)" + jstr(root / "a") +
                                   R"(},{"id":"2","type":"move","source":)" + jstr(root / "a") +
                                   R"(},{"id":"3","type":"mkdir","dest":)" + jstr(root / "c") + "}]}");
  auto failed = s.wait_for("2");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("message"), "move requires dest");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(root / "c"));
  auto empty = s.call("execution.dispatch", R"({"ops":[]})");
  EXPECT_EQ(bj::serialize(empty.at("result")), R"({"accepted":true})");
  auto bad = s.call("execution.dispatch", R"({"ops":[{"id":"1","type":"explode"}]})");
  EXPECT_EQ(bad.at("error").at("code").to_number<int>(), -32602);
}

TEST(Plans, CancelStopsALargeCopyAndOnlyTheNewestPlan) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  write_file(root / "big.bin", distinct_bytes(96u << 20));
  // An older plan with a slow first step, then a newer one: cancel reaches only the newer.
  s.call("execution.dispatch", R"({"ops":[{"id":"old","type":"copy","source":)" + jstr(root / "big.bin") +
                                   R"(,"dest":)" + jstr(root / "old-copy.bin") + "}]}");
  s.call("execution.dispatch", R"({"ops":[{"id":"new","type":"copy","source":)" + jstr(root / "big.bin") +
                                   R"(,"dest":)" + jstr(root / "new-copy.bin") + R"(},{"id":"after","type":"mkdir","dest":)" +
                                   jstr(root / "never") + "}]}");
  // Cancelled as soon as the newer plan is accepted: a local copy is quick enough to finish before any wait
  // for its progress could notice it.
  EXPECT_EQ(bj::serialize(s.call("execution.cancel").at("result")), "{}");
  auto cancelled = s.wait_for("new");
  EXPECT_EQ(cancelled.at("status"), "failed");
  EXPECT_EQ(cancelled.at("message"), "Cancelled");
  auto old_done = s.wait_for("old");
  EXPECT_EQ(old_done.at("status"), "done");
  EXPECT_EQ(read_file(root / "old-copy.bin").size(), 96u << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(root / "never"));
  EXPECT_FALSE(std::filesystem::exists(root / "new-copy.bin"));  // no half-written copy left behind
}

TEST(Plans, ResumeAfterAKillAtAnyMomentEndsWithTheIntendedTree) {
  const std::string content = distinct_bytes(40u << 20);
  const std::string small = "small file that moves";
  for (int delay_ms : {20, 100, 300, 900}) {
    SCOPED_TRACE("kill after " + std::to_string(delay_ms) + " ms");
    std::filesystem::path home;
    {
      AdapterProcess adapter;
      home = adapter.keep_home();
      auto root = home / "w";
      write_file(root / "src" / "big.bin", content);
      write_file(root / "src" / "small.txt", small);
      Session s(adapter);
      s.call("execution.dispatch", R"({"ops":[{"id":"c","type":"copy","source":)" + jstr(root / "src" / "big.bin") +
                                       R"(,"dest":)" + jstr(root / "dst" / "big.bin") +
                                       R"(},{"id":"m","type":"move","source":)" + jstr(root / "src" / "small.txt") +
                                       R"(,"dest":)" + jstr(root / "dst" / "small.txt") +
                                       R"(},{"id":"w","type":"write","dest":)" + jstr(root / "dst" / "note.txt") +
                                       R"(,"content":"written"}]})");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      adapter.send_signal(SIGKILL);
      adapter.wait_exit();
    }
    AdapterOptions again;
    again.home = home;
    AdapterProcess adapter(again);
    Session s(adapter);
    auto pending = s.call("plan.pending").at("result").at("plans").as_array();
    if (!pending.empty()) {
      ASSERT_EQ(pending.size(), 1u);
      auto id = std::string(pending[0].at("planId").as_string());
      EXPECT_EQ(pending[0].at("totalCount").to_number<int>(), 3);
      EXPECT_EQ(bj::serialize(s.call("plan.resume", R"({"planId":")" + id + R"("})").at("result")), R"({"accepted":true})");
      auto last = s.wait_for("w");
      EXPECT_EQ(last.at("status"), "done") << bj::serialize(last);
      auto again_resume = s.call("plan.resume", R"({"planId":")" + id + R"("})");
      EXPECT_EQ(again_resume.at("error").at("message"),
                "no such pending plan (already resumed, discarded, or never existed)");
    }
    auto root = home / "w";
    EXPECT_TRUE(read_file(root / "src" / "big.bin") == content);
    EXPECT_TRUE(read_file(root / "dst" / "big.bin") == content);
    EXPECT_EQ(read_file(root / "dst" / "small.txt"), small);
    EXPECT_FALSE(std::filesystem::exists(root / "src" / "small.txt"));
    EXPECT_EQ(read_file(root / "dst" / "note.txt"), "written");
    std::size_t files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 4u);  // nothing duplicated, no leftovers
    std::filesystem::remove_all(home);
  }
}

}  // namespace
}  // namespace corvane::testing
