// Plans over a real WebSocket: dispatch, progress, cancel, several plans, and a crash at any moment followed by a
// resume that ends with exactly the tree the plan meant.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kit/held_io.hpp"
#include "kit/ws_client.hpp"
#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/rpc_client.hpp"
#include "kit/sshd.hpp"
#include "volume_session.hpp"

namespace corvane::testing {
namespace plans_test {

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

// A plan's log goes away as the last thing its task does, after its final report: once no log is left, every
// plan has ended and nothing more will happen to the files.
bool plan_logs_gone(const AdapterProcess& adapter) {
  const auto plans = adapter.data_dir() / "plans";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(plans) && !std::filesystem::is_empty(plans)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
  EXPECT_TRUE(plan_logs_gone(adapter));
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
  ASSERT_TRUE(plan_logs_gone(adapter));
  EXPECT_FALSE(std::filesystem::exists(root / "c"));
  auto empty = s.call("execution.dispatch", R"({"ops":[]})");
  EXPECT_EQ(bj::serialize(empty.at("result")), R"({"accepted":true})");
  auto bad = s.call("execution.dispatch", R"({"ops":[{"id":"1","type":"explode"}]})");
  EXPECT_EQ(bad.at("error").at("code").to_number<int>(), -32602);
}

// A folder's hard-link snapshot holds the very same files: a copy or move onto it must not empty them, and the plan
// fails naming the file rather than saying "done". A special file inside a copied tree is left out and named.
TEST(Plans, CopyOrMoveOntoAHardLinkSnapshotFailsNamingTheFileAndLosesNothing) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  write_file(root / "src" / "a.txt", "alpha");
  write_file(root / "src" / "sub" / "b.txt", "beta");
  const std::string cp = "cp -al '" + (root / "src").string() + "' '" + (root / "snapshot").string() + "'";
  ASSERT_EQ(std::system(cp.c_str()), 0);
  for (const char* type : {"copy", "move"}) {
    SCOPED_TRACE(type);
    const std::string id = std::string(type) + "-op";
    s.call("execution.dispatch", R"({"ops":[{"id":")" + id + R"(","type":")" + type + R"(","source":)" +
                                     jstr(root / "src") + R"(,"dest":)" + jstr(root / "snapshot") + "}]}");
    auto final_report = s.wait_for(id);
    EXPECT_EQ(final_report.at("status"), "failed");
    EXPECT_EQ(std::string(final_report.at("message").as_string()),
              (root / "snapshot" / "a.txt").string() + ": source and destination are the same file");
    ASSERT_TRUE(plan_logs_gone(adapter));
    EXPECT_EQ(read_file(root / "src" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(root / "src" / "sub" / "b.txt"), "beta");
  }
  ASSERT_EQ(::mkfifo((root / "src" / "pipe").c_str(), 0600), 0);
  s.call("execution.dispatch", R"({"ops":[{"id":"c","type":"copy","source":)" + jstr(root / "src") + R"(,"dest":)" +
                                   jstr(root / "copy") + "}]}");
  EXPECT_EQ(s.wait_for("c").at("status"), "done");
  bool named = false;
  for (const auto& p : s.progress)
    if (p.at("opId") == "c" && p.contains("message"))
      named = named || std::string(p.at("message").as_string()).ends_with((root / "src" / "pipe").string());
  EXPECT_TRUE(named);
  EXPECT_EQ(read_file(root / "copy" / "sub" / "b.txt"), "beta");
  EXPECT_FALSE(std::filesystem::exists(root / "copy" / "pipe"));
}

TEST(Plans, CancelStopsALargeCopyAndOnlyTheNewestPlan) {
  // Both copies stop after their first step until the test lets them go on, so the cancel finds them both under
  // way however fast the disk or however slow the machine.
  HeldIo held;
  AdapterOptions options;
  held.add_to(options);
  AdapterProcess adapter(options);
  Session s(adapter);
  auto root = adapter.home() / "w";
  constexpr std::size_t kSize = 24u << 20;
  write_file(root / "old.bin", distinct_bytes(kSize));
  write_file(root / "big.bin", distinct_bytes(kSize));
  held.hold("old.bin");
  held.hold("big.bin");
  // An older plan in the middle of its copy, then a newer one in the middle of its own: cancel reaches only the
  // newer.
  s.call("execution.dispatch", R"({"ops":[{"id":"old","type":"copy","source":)" + jstr(root / "old.bin") +
                                   R"(,"dest":)" + jstr(root / "old-copy.bin") + "}]}");
  ASSERT_TRUE(held.wait_reached("old.bin", 1));
  s.call("execution.dispatch", R"({"ops":[{"id":"new","type":"copy","source":)" + jstr(root / "big.bin") +
                                   R"(,"dest":)" + jstr(root / "new-copy.bin") + R"(},{"id":"after","type":"mkdir","dest":)" +
                                   jstr(root / "never") + "}]}");
  ASSERT_TRUE(held.wait_reached("big.bin", 1));
  EXPECT_EQ(bj::serialize(s.call("execution.cancel").at("result")), "{}");
  // The cancel reaches the copy through a task of the plan's own; a later request answered means the Adapter
  // has taken up what was queued before it.
  s.call("ping");
  held.release_all("big.bin");
  auto cancelled = s.wait_for("new");
  EXPECT_EQ(cancelled.at("status"), "failed");
  EXPECT_EQ(cancelled.at("message"), "Cancelled");
  held.release_all("old.bin");
  auto old_done = s.wait_for("old");
  EXPECT_EQ(old_done.at("status"), "done");
  EXPECT_EQ(read_file(root / "old-copy.bin").size(), kSize);
  ASSERT_TRUE(plan_logs_gone(adapter));
  EXPECT_FALSE(std::filesystem::exists(root / "never"));
  EXPECT_FALSE(std::filesystem::exists(root / "new-copy.bin"));  // no half-written copy left behind
}

// A link to a folder, written with trailing separators or "." components, is still the link: a delete removes it
// and a move moves it, and the folder it points to keeps every entry.
TEST(Plans, DeleteAndMoveOfALinkWithTrailingSeparatorsLeaveItsTargetAlone) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  write_file(root / "precious" / "a.txt", "a");
  write_file(root / "precious" / "sub" / "b.txt", "b");
  struct Case {
    const char* type;
    const char* spelling;
  };
  const Case cases[] = {{"delete", "/"},   {"delete", "//"},    {"move", "/"},  {"move", "//"}, {"delete", "/."},
                        {"delete", "/./"}, {"delete", "/.//."}, {"move", "/."}, {"move", "/./"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " lnk" + c.spelling);
    const std::string id = "op" + std::to_string(++n);
    const auto link = root / ("lnk" + std::to_string(n));
    const auto moved = root / ("moved" + std::to_string(n));
    std::filesystem::create_directory_symlink(root / "precious", link);
    std::string op = R"({"id":")" + id + R"(","type":")" + c.type + R"(","source":)" + jstr(link.string() + c.spelling);
    if (std::string(c.type) == "move") op += R"(,"dest":)" + jstr(moved);
    s.call("execution.dispatch", R"({"ops":[)" + op + "}]}");
    auto done = s.wait_for(id);
    EXPECT_EQ(done.at("status"), "done") << bj::serialize(done);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    if (std::string(c.type) == "move") {
      EXPECT_TRUE(std::filesystem::is_symlink(moved));
      EXPECT_EQ(std::filesystem::read_symlink(moved), root / "precious");
    }
    EXPECT_EQ(read_file(root / "precious" / "a.txt"), "a");
    EXPECT_EQ(read_file(root / "precious" / "sub" / "b.txt"), "b");
  }
  ASSERT_TRUE(plan_logs_gone(adapter));
}

// A delete stops between entries when cancelled: what went stays gone, the rest stays, and the report says so.
TEST(Plans, CancelledDeleteOfALargeTreeStopsAndSaysCancelled) {
  HeldIo held;
  AdapterOptions options;
  held.add_to(options);
  AdapterProcess adapter(options);
  Session s(adapter);
  auto root = adapter.home() / "w";
  constexpr int kFiles = 50000;
  for (int i = 0; i < kFiles; ++i) write_file(root / "big" / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 10; ++i) write_file(root / "big" / "held" / ("h" + std::to_string(i)), "kept");
  // The delete stops where it lists the folder "held", wherever that comes among the others.
  held.hold("held");
  s.call("execution.dispatch", R"({"ops":[{"id":"del","type":"delete","source":)" + jstr(root / "big") +
                                   R"(},{"id":"after","type":"mkdir","dest":)" + jstr(root / "never") + "}]}");
  ASSERT_TRUE(held.wait_reached("held", 1));
  EXPECT_EQ(bj::serialize(s.call("execution.cancel").at("result")), "{}");
  s.call("ping");
  held.release_all("held");
  auto cancelled = s.wait_for("del");
  EXPECT_EQ(cancelled.at("status"), "failed");
  EXPECT_EQ(cancelled.at("message"), "Cancelled");
  ASSERT_TRUE(plan_logs_gone(adapter));
  for (const auto& p : s.progress) EXPECT_NE(p.at("status"), "done") << bj::serialize(p);
  EXPECT_TRUE(std::filesystem::is_directory(root / "big"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read_file(root / "big" / "held" / ("h" + std::to_string(i))), "kept");
  EXPECT_FALSE(std::filesystem::exists(root / "never"));
}

// A move whose source is missing fails, whatever is at the destination; only an operation that a crash cut short
// after it began (its rename may have happened) counts as done when its destination is there.
TEST(Plans, MissingMoveSourceCountsAsDoneOnlyForAnInterruptedOperation) {
  {
    AdapterProcess adapter;
    Session s(adapter);
    auto root = adapter.home() / "w";
    write_file(root / "existing", "untouched");
    s.call("execution.dispatch", R"({"ops":[{"id":"m","type":"move","source":)" + jstr(root / "ghost") +
                                     R"(,"dest":)" + jstr(root / "existing") + "}]}");
    auto failed = s.wait_for("m");
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("message"), "No such file or directory");
    EXPECT_EQ(read_file(root / "existing"), "untouched");
    ASSERT_TRUE(plan_logs_gone(adapter));
  }
  struct Case {
    const char* name;
    bool started;  // the log holds "opStart" for the move
    const char* status;
  };
  const Case cases[] = {{"begun before the crash", true, "done"}, {"never begun", false, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path home;
    {
      AdapterProcess first;
      home = first.keep_home();
    }
    auto root = home / "w";
    write_file(root / "existing", "moved here before the crash");
    const std::string id = "11111111-2222-4333-8444-555555555555";
    std::string log = R"({"event":"planStart","ops":[{"id":"m","type":"move","source":)" + jstr(root / "ghost") +
                      R"(,"dest":)" + jstr(root / "existing") + R"(,"excludePaths":null,"content":null}]})" + "\n";
    if (c.started) log += R"({"event":"opStart","op_id":"m"})" "\n";
    write_file(home / ".local/share/corvane/plans" / (id + ".jsonl"), log);
    AdapterOptions again;
    again.home = home;
    AdapterProcess adapter(again);
    Session s(adapter);
    EXPECT_EQ(bj::serialize(s.call("plan.resume", R"({"planId":")" + id + R"("})").at("result")),
              R"({"accepted":true})");
    auto report = s.wait_for("m");
    EXPECT_EQ(report.at("status"), c.status) << bj::serialize(report);
    EXPECT_EQ(read_file(root / "existing"), "moved here before the crash");
    ASSERT_TRUE(plan_logs_gone(adapter));
    adapter.stop();
    std::filesystem::remove_all(home);
  }
}

// A delete that began before a crash and never logged its end may have finished: its target gone, it counts as
// done and the plan goes on. A delete that never began still fails on a missing target.
TEST(Plans, MissingDeleteTargetCountsAsDoneOnlyForAnInterruptedOperation) {
  struct Case {
    const char* name;
    bool started;  // the log holds "opStart" for the delete
    std::vector<std::string> finals;
  };
  const Case cases[] = {{"begun before the crash", true, {"d:done", "after:done"}},
                        {"never begun", false, {"d:failed:No such file or directory"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path home;
    {
      AdapterProcess first;
      home = first.keep_home();
    }
    auto root = home / "w";
    write_file(root / "kept", "kept");
    const std::string id = "21111111-2222-4333-8444-555555555555";
    std::string log = R"({"event":"planStart","ops":[{"id":"d","type":"delete","source":)" + jstr(root / "gone") +
                      R"(,"dest":null,"excludePaths":null,"content":null},)" +
                      R"({"id":"after","type":"mkdir","source":null,"dest":)" + jstr(root / "after") +
                      R"(,"excludePaths":null,"content":null}]})" + "\n";
    if (c.started) log += R"({"event":"opStart","op_id":"d"})" "\n";
    write_file(home / ".local/share/corvane/plans" / (id + ".jsonl"), log);
    AdapterOptions again;
    again.home = home;
    AdapterProcess adapter(again);
    VolumeSession s;
    s.open(adapter);
    EXPECT_EQ(bj::serialize(s.call("plan.resume", R"({"planId":")" + id + R"("})").at("result")),
              R"({"accepted":true})");
    std::vector<std::string> finals;
    while (finals.size() < c.finals.size()) {
      auto p = s.next_note("execution.progress").at("params").as_object();
      if (p.at("status") == "running") continue;
      std::string line = std::string(p.at("opId").as_string()) + ":" + std::string(p.at("status").as_string());
      if (p.contains("message")) line += ":" + std::string(p.at("message").as_string());
      finals.push_back(line);
    }
    EXPECT_EQ(finals, c.finals);
    EXPECT_EQ(std::filesystem::is_directory(root / "after"), c.started);
    EXPECT_EQ(read_file(root / "kept"), "kept");
    ASSERT_TRUE(plan_logs_gone(adapter));
    adapter.stop();
    std::filesystem::remove_all(home);
  }
}

// Each session's cancel stops its own newest plan, not the newer plan of another tab; a session that runs none
// (a reloaded page) still stops the newest running plan.
TEST(Plans, EachSessionCancelsItsOwnPlanAndOneWithoutPlansTheNewest) {
  HeldIo held;
  AdapterOptions options;
  held.add_to(options);
  AdapterProcess adapter(options);
  Session a(adapter);
  Session b(adapter);
  auto root = adapter.home() / "w";
  constexpr std::size_t kSize = 4u << 20;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    write_file(root / name, distinct_bytes(kSize));
    held.hold(name);
  }
  auto copy = [&](const char* id, const char* from, const char* to) {
    return R"({"ops":[{"id":")" + std::string(id) + R"(","type":"copy","source":)" + jstr(root / from) +
           R"(,"dest":)" + jstr(root / to) + "}]}";
  };
  // Tab A's plan, then tab B's newer one, both in the middle of their copies.
  a.call("execution.dispatch", copy("a", "a.bin", "a-copy.bin"));
  ASSERT_TRUE(held.wait_reached("a.bin", 1));
  b.call("execution.dispatch", copy("b", "b.bin", "b-copy.bin"));
  ASSERT_TRUE(held.wait_reached("b.bin", 1));
  EXPECT_EQ(bj::serialize(a.call("execution.cancel").at("result")), "{}");
  a.call("ping");
  held.release_all("a.bin");
  held.release_all("b.bin");
  auto a_report = a.wait_for("a");
  EXPECT_EQ(a_report.at("status"), "failed");
  EXPECT_EQ(a_report.at("message"), "Cancelled");
  EXPECT_EQ(b.wait_for("b").at("status"), "done");
  EXPECT_EQ(read_file(root / "b-copy.bin").size(), kSize);
  EXPECT_FALSE(std::filesystem::exists(root / "a-copy.bin"));

  // B's next plan, and a new session (A reloaded) that started none: its cancel stops B's running plan.
  b.call("execution.dispatch", copy("b2", "c.bin", "c-copy.bin"));
  ASSERT_TRUE(held.wait_reached("c.bin", 1));
  Session reloaded(adapter);
  EXPECT_EQ(bj::serialize(reloaded.call("execution.cancel").at("result")), "{}");
  reloaded.call("ping");
  held.release_all("c.bin");
  auto b2 = b.wait_for("b2");
  EXPECT_EQ(b2.at("status"), "failed");
  EXPECT_EQ(b2.at("message"), "Cancelled");
  ASSERT_TRUE(plan_logs_gone(adapter));
}

// A plan cut short on a remote volume, after a restart (registered volumes live in memory): a resume before the
// volume is registered again is refused with the volume to register and leaves the plan pending; after
// `remote.add` the same resume runs it to its end.
TEST(Plans, ARemotePlanWaitsPendingUntilItsVolumeIsRegisteredAgain) {
  SshServer sshd;
  const auto remote_dir = sshd.dir() / "files";
  std::filesystem::create_directories(remote_dir);
  const std::string base = "sftp://root@127.0.0.1:" + std::to_string(sshd.port());
  std::filesystem::path home;
  {
    AdapterProcess first;
    home = first.keep_home();
  }
  const std::string id = "31111111-2222-4333-8444-555555555555";
  const auto local = home / "w";
  const std::string remote_file = base + (remote_dir / "resumed" / "a.txt").string();
  const std::string log =
      R"({"event":"planStart","ops":[{"id":"w","type":"write","source":null,"dest":)" + jstr(remote_file) +
      R"(,"excludePaths":null,"content":"after the restart"},{"id":"c","type":"copy","source":)" + jstr(remote_file) +
      R"(,"dest":)" + jstr(local / "back.txt") + R"(,"excludePaths":null,"content":null}]})" + "\n" +
      R"({"event":"opStart","op_id":"w"})" + "\n";
  const auto log_path = home / ".local/share/corvane/plans" / (id + ".jsonl");
  write_file(log_path, log);
  AdapterOptions again;
  again.home = home;
  AdapterProcess adapter(again);
  VolumeSession s;
  s.open(adapter);
  const auto pending_before = bj::serialize(s.call("plan.pending").at("result"));
  ASSERT_NE(pending_before.find(id), std::string::npos) << pending_before;

  auto refused = s.call("plan.resume", R"({"planId":")" + id + R"("})");
  ASSERT_TRUE(refused.contains("error")) << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code").to_number<int>(), -32001);
  EXPECT_EQ(std::string(refused.at("error").at("message").as_string()),
            "register the remote volume " + base + " first");
  EXPECT_EQ(bj::serialize(s.call("plan.pending").at("result")), pending_before);
  EXPECT_TRUE(std::filesystem::exists(log_path));
  EXPECT_FALSE(std::filesystem::exists(remote_dir / "resumed"));

  auto added = s.call("remote.add", R"({"protocol":"sftp","host":"127.0.0.1","port":)" +
                                        std::to_string(sshd.port()) + R"(,"username":"root","privateKeyPath":)" +
                                        jstr(sshd.client_key()) + "}");
  ASSERT_TRUE(added.contains("result")) << bj::serialize(added);
  EXPECT_EQ(bj::serialize(s.call("plan.resume", R"({"planId":")" + id + R"("})").at("result")),
            R"({"accepted":true})");
  std::vector<std::string> finals;
  while (finals.size() < 2) {
    auto note = s.next_note("execution.progress");
    if (note.empty()) break;
    const auto& p = note.at("params").as_object();
    if (p.at("status") == "running") continue;
    finals.push_back(std::string(p.at("opId").as_string()) + ":" + std::string(p.at("status").as_string()));
    if (p.at("status") == "failed") ADD_FAILURE() << bj::serialize(p);
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"w:done", "c:done"}));
  EXPECT_EQ(read_file(local / "back.txt"), "after the restart");
  EXPECT_EQ(read_file(remote_dir / "resumed" / "a.txt"), "after the restart");
  ASSERT_TRUE(plan_logs_gone(adapter));
  EXPECT_EQ(bj::serialize(s.call("plan.pending").at("result")), R"({"plans":[]})");
  adapter.stop();
  std::filesystem::remove_all(home);
}

// The kernel copy of a local tree keeps the client informed: a report per MiB at least.
TEST(Plans, LocalCopyReportsAtLeastEveryMiB) {
  AdapterProcess adapter;
  Session s(adapter);
  auto root = adapter.home() / "w";
  constexpr std::size_t kSize = 3u << 20;
  write_file(root / "src" / "only.bin", distinct_bytes(kSize));
  s.call("execution.dispatch",
         R"({"ops":[{"id":"c","type":"copy","source":)" + jstr(root / "src") + R"(,"dest":)" + jstr(root / "dst") + "}]}");
  auto done = s.wait_for("c");
  EXPECT_EQ(done.at("status"), "done");
  EXPECT_EQ(done.at("bytesTransferred").to_number<std::uint64_t>(), kSize);
  std::vector<std::uint64_t> running;
  for (const auto& p : s.progress)
    if (p.at("status") == "running") running.push_back(p.at("bytesTransferred").to_number<std::uint64_t>());
  ASSERT_GE(running.size(), 3u);
  EXPECT_EQ(running.back(), kSize);
  EXPECT_TRUE(std::is_sorted(running.begin(), running.end()));
}

// The moments of a kill: right after the answer, in the middle of the copy (held there), after the copy, after
// the whole plan.
enum class KillAt { accepted, mid_copy, copy_done, plan_done };
constexpr const char* kKillAtText[] = {"right after the answer", "in the middle of the copy", "after the copy",
                                       "after the whole plan"};

TEST(Plans, ResumeAfterAKillAtAnyMomentEndsWithTheIntendedTree) {
  const std::string content = distinct_bytes(24u << 20);
  const std::string small = "small file that moves";
  for (KillAt moment : {KillAt::accepted, KillAt::mid_copy, KillAt::copy_done, KillAt::plan_done}) {
    SCOPED_TRACE(std::string("killed ") + kKillAtText[static_cast<int>(moment)]);
    std::filesystem::path home;
    {
      HeldIo held;
      AdapterOptions options;
      held.add_to(options);
      AdapterProcess adapter(options);
      home = adapter.keep_home();
      auto root = home / "w";
      write_file(root / "src" / "big.bin", content);
      write_file(root / "src" / "small.txt", small);
      if (moment == KillAt::mid_copy) held.hold("big.bin");
      Session s(adapter);
      s.call("execution.dispatch", R"({"ops":[{"id":"c","type":"copy","source":)" + jstr(root / "src" / "big.bin") +
                                       R"(,"dest":)" + jstr(root / "dst" / "big.bin") +
                                       R"(},{"id":"m","type":"move","source":)" + jstr(root / "src" / "small.txt") +
                                       R"(,"dest":)" + jstr(root / "dst" / "small.txt") +
                                       R"(},{"id":"w","type":"write","dest":)" + jstr(root / "dst" / "note.txt") +
                                       R"(,"content":"written"}]})");
      switch (moment) {
        case KillAt::accepted: break;
        case KillAt::mid_copy: ASSERT_TRUE(held.wait_reached("big.bin", 1)); break;
        case KillAt::copy_done: EXPECT_EQ(s.wait_for("c").at("status"), "done"); break;
        case KillAt::plan_done: EXPECT_EQ(s.wait_for("w").at("status"), "done"); break;
      }
      adapter.send_signal(SIGKILL);
      adapter.wait_exit();
    }
    AdapterOptions again;
    again.home = home;
    AdapterProcess adapter(again);
    Session s(adapter);
    auto pending = s.call("plan.pending").at("result").at("plans").as_array();
    // Killed in the middle of its first step, the plan can only have been left behind.
    if (moment == KillAt::mid_copy) {
      EXPECT_FALSE(pending.empty());
    }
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

// A tree copy of many new files killed while its last, large file is half copied: every name the copy left holds
// its whole content (a new file has a name only once complete), nothing else is there, and the next run resumes the
// plan to the whole tree.
TEST(Plans, KilledTreeCopyLeavesOnlyCompleteFilesAndTheNextRunEndsIt) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> source;
  for (int i = 0; i < 150; ++i) source["a" + std::to_string(1000 + i) + ".txt"] = distinct_bytes(100 + 37 * i);
  for (int i = 0; i < 5; ++i) source["sub/b" + std::to_string(i)] = distinct_bytes(5000 + i);
  source["zz-big.bin"] = distinct_bytes(24u << 20);
  const auto tree_at = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
  };
  fs::path home;
  {
    HeldIo held;
    AdapterOptions options;
    held.add_to(options);
    AdapterProcess adapter(options);
    home = adapter.keep_home();
    for (const auto& [name, content] : source) write_file(home / "w/src" / name, content);
    held.hold("zz-big.bin");
    Session s(adapter);
    s.call("execution.dispatch", R"({"ops":[{"id":"c","type":"copy","source":)" + jstr(home / "w/src") +
                                     R"(,"dest":)" + jstr(home / "w/dst") + "}]}");
    ASSERT_TRUE(held.wait_reached("zz-big.bin", 1));
    adapter.send_signal(SIGKILL);
    adapter.wait_exit();
  }
  const auto left = tree_at(home / "w/dst");
  EXPECT_FALSE(left.count("zz-big.bin"));
  for (const auto& [name, content] : left) {
    ASSERT_TRUE(source.count(name)) << "not a file of the source: " << name;
    EXPECT_TRUE(content == source.at(name)) << "incomplete: " << name;
  }
  AdapterOptions again;
  again.home = home;
  AdapterProcess adapter(again);
  Session s(adapter);
  auto pending = s.call("plan.pending").at("result").at("plans").as_array();
  ASSERT_EQ(pending.size(), 1u);
  const auto id = std::string(pending[0].at("planId").as_string());
  s.call("plan.resume", R"({"planId":")" + id + R"("})");
  EXPECT_EQ(s.wait_for("c").at("status"), "done");
  EXPECT_TRUE(tree_at(home / "w/dst") == source);
  fs::remove_all(home);
}

}  // namespace plans_test
}  // namespace corvane::testing
