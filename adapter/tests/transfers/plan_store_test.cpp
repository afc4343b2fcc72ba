#include "transfers/plan_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "test_state.hpp"
#include "transfers/plan_executor.hpp"

namespace corvane {
namespace plan_store_test {

// Three plans: session 1 starts "a", session 2 starts "b", session 1 starts "c".
struct Running {
  PlanStore store;
  std::vector<CancelToken> tokens{CancelToken{}, CancelToken{}, CancelToken{}};
  std::vector<std::uint64_t> ids;
  Running() {
    const std::uint64_t sessions[] = {1, 2, 1};
    for (std::size_t i = 0; i < 3; ++i)
      ids.push_back(add_running_plan(store, sessions[i], std::make_shared<CancelToken>(tokens[i])));
  }
  std::string cancelled() const {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i].is_cancelled()) out += static_cast<char>('a' + i);
    return out;
  }
};

TEST(PlanStore, CancelStopsTheCallersNewestRunningPlanElseTheNewestOfAnyOnlyWhenAllowed) {
  struct Case {
    const char* name;
    std::vector<std::size_t> ended;  // plans that ended before the cancel
    std::uint64_t session;
    bool fall_back;
    const char* cancelled;
  };
  const Case cases[] = {
      {"own newest of two", {}, 1, true, "c"},
      {"own plan, not the newer one of another session", {}, 2, true, "b"},
      {"own newest ended: the older own one", {2}, 1, true, "a"},
      {"none of its own: the newest of any", {}, 3, true, "c"},
      {"none of its own, the newest ended: the newest still running", {2}, 3, true, "b"},
      {"none of its own, relayed: nothing", {}, 3, false, ""},
      {"own plans ended, relayed: nothing", {0, 2}, 1, false, ""},
      {"relayed with a plan of its own", {}, 2, false, "b"},
      {"nothing running", {0, 1, 2}, 1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    for (auto i : c.ended) remove_running_plan(r.store, r.ids[i]);
    EXPECT_EQ(cancel_newest_plan(r.store, c.session, c.fall_back), *c.cancelled != '\0');
    EXPECT_EQ(r.cancelled(), c.cancelled);
  }
}

TEST(PlanStore, FindLeavesAPendingPlanInTheList) {
  auto plan = std::make_shared<PendingPlan>();
  plan->plan_id = "p";
  PlanStore store({plan});
  EXPECT_FALSE(find_pending_plan(store, "q").has_value());
  ASSERT_TRUE(find_pending_plan(store, "p").has_value());
  EXPECT_EQ(store.pending_plans.lock()->size(), 1u);
  EXPECT_TRUE(take_pending_plan(store, "p").has_value());
  EXPECT_FALSE(find_pending_plan(store, "p").has_value());
}

rpc::ExecutionOp op(std::optional<std::string> source, std::optional<std::string> dest) {
  rpc::ExecutionOp o;
  o.id = "1";
  o.type = rpc::ExecutionOpType::copy;
  o.source = std::move(source);
  o.dest = std::move(dest);
  return o;
}

TEST(PlanStore, APlanWaitsForTheRemoteVolumesItNamesAndTheAnswerHoldsNoSecret) {
  auto state = testing::make_test_state();
  RemoteMount mount;
  mount.protocol = rpc::RemoteProtocol::sftp;
  mount.host = "files.example";
  mount.port = 22;
  mount.username = "ann";
  mount.password = "hunter2";
  complete_remote_mount(mount, std::nullopt);
  state->remotes.lock()->push_back(std::make_shared<const RemoteMount>(mount));

  struct Case {
    const char* name;
    std::vector<rpc::ExecutionOp> ops;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases{
      {"local paths only", {op("/tmp/a", "/tmp/b")}, std::nullopt},
      {"a registered volume", {op("sftp://ann@files.example:22/home/a", "/tmp/b")}, std::nullopt},
      {"no operations", {}, std::nullopt},
      {"another user on the same host",
       {op("/tmp/a", "/tmp/b"), op("sftp://bob@files.example:22/x", std::nullopt)},
       "register the remote volume sftp://bob@files.example:22 first"},
      {"the destination's volume",
       {op("/tmp/a", "s3://KEYID@127.0.0.1:9000/bucket/k")},
       "register the remote volume s3://KEYID@127.0.0.1:9000 first"},
      {"a password in the user part stays out",
       {op("sftp://ann:hunter2@files.example:2222/x", std::nullopt)},
       "register the remote volume sftp://ann@files.example:2222 first"},
      {"a remote path that names no volume",
       {op("sftp://files.example/x", std::nullopt)},
       "no registered remote mount matches this path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = unregistered_remote_volume(*state, c.ops);
    EXPECT_EQ(answer, c.answer);
    if (answer) {
      EXPECT_EQ(answer->find("hunter2"), std::string::npos);
    }
  }
}

}  // namespace plan_store_test
}  // namespace corvane
