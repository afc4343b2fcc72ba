#include "transfers/transfer_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "app/app_state.hpp"
#include "async/channel.hpp"
#include "json/json_rpc.hpp"
#include "base/panic.hpp"
#include "test_state.hpp"
#include "app/methods.hpp"
#include "rpc/ws_session.hpp"

namespace corvane {
namespace transfer_log_test {

namespace asio = boost::asio;

std::vector<std::string> paths_of(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& record : list.as_array()) out.emplace_back(record.at("path").as_string());
  return out;
}

class TransferLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> state = testing::make_test_state();
};

TEST_F(TransferLogTest, EmptyAtStart) {
  EXPECT_EQ(boost::json::serialize(transfers_list(*state)), "[]");
}

TEST_F(TransferLogTest, KeepsTheNewest500NewestFirst) {
  for (int i = 0; i <= 500; ++i) record_transfer(*state, TransferKind::Served, "/f" + std::to_string(i), "peer", i);
  auto list = transfers_list(*state);
  auto paths = paths_of(list);
  ASSERT_EQ(paths.size(), 500u);
  EXPECT_EQ(paths.front(), "/f500");
  EXPECT_EQ(paths.back(), "/f1");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/f0"), 0);
  EXPECT_EQ(state->transfer_log.lock()->size(), 500u);
}

TEST_F(TransferLogTest, RecordsHaveSortedKeysAndNullBytesWhenUnknown) {
  const auto before = now_unix_secs();
  record_transfer(*state, TransferKind::Received, "/in/a.txt", "peer-fp", std::nullopt);
  record_transfer(*state, TransferKind::Pushed, "/out/b.txt", "10.0.0.2:7777", 12);
  const auto after = now_unix_secs();
  auto list = transfers_list(*state);
  ASSERT_EQ(list.as_array().size(), 2u);
  for (const auto& record : list.as_array()) {
    const auto ts = record.at("timestamp").to_number<std::uint64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
  }
  const auto ts1 = std::to_string(list.as_array()[1].at("timestamp").to_number<std::uint64_t>());
  EXPECT_EQ(boost::json::serialize(list.as_array()[1]),
            R"({"bytes":null,"kind":"received","path":"/in/a.txt","peer":"peer-fp","timestamp":)" + ts1 + "}");
  const auto ts0 = std::to_string(list.as_array()[0].at("timestamp").to_number<std::uint64_t>());
  EXPECT_EQ(boost::json::serialize(list.as_array()[0]),
            R"({"bytes":12,"kind":"pushed","path":"/out/b.txt","peer":"10.0.0.2:7777","timestamp":)" + ts0 + "}");
  EXPECT_EQ(transfer_kind_name(TransferKind::Served), "served");
}

TEST_F(TransferLogTest, SameSecondKeepsAppendOrder) {
  {
    auto log = state->transfer_log.lock();
    log->push_back(TransferRecord{1700000000, TransferKind::Served, "/first", "p", 1});
    log->push_back(TransferRecord{1700000000, TransferKind::Served, "/second", "p", 2});
  }
  record_transfer(*state, TransferKind::Served, "/third", "p", 3);
  record_transfer(*state, TransferKind::Served, "/fourth", "p", 4);
  EXPECT_EQ(paths_of(transfers_list(*state)), (std::vector<std::string>{"/fourth", "/third", "/second", "/first"}));
}

TEST_F(TransferLogTest, PathsThatAreNotUtf8AreListedLossily) {
  record_transfer(*state, TransferKind::Served, "/caf\xe9", "p", 1);
  EXPECT_EQ(paths_of(transfers_list(*state)), (std::vector<std::string>{"/caf\xef\xbf\xbd"}));
}

TEST_F(TransferLogTest, PoisonedLockStopsWritersAndReaders) {
  try {
    auto log = state->transfer_log.lock();
    throw std::runtime_error("failed while holding the log");
  } catch (const std::runtime_error&) {
  }
  for (auto attempt : {std::function<void()>([&] { record_transfer(*state, TransferKind::Served, "/x", "p", 1); }),
                       std::function<void()>([&] { (void)transfers_list(*state); })}) {
    try {
      attempt();
      ADD_FAILURE() << "a poisoned log must stop the operation";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message, "transfer log lock poisoned");
    }
  }
}

TEST_F(TransferLogTest, NowIsTheSystemClockInWholeSeconds) {
  const auto expected =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = now_unix_secs();
  EXPECT_GE(now, static_cast<std::uint64_t>(expected));
  EXPECT_LE(now, static_cast<std::uint64_t>(expected) + 5);
}

TEST_F(TransferLogTest, TransfersListMethodAnswersTheLog) {
  record_transfer(*state, TransferKind::Served, "/served.txt", "127.0.0.1:5000", 3);
  auto request = rpc::parse_rpc_request(R"({"jsonrpc":"2.0","id":7,"method":"transfers.list","params":null})");
  ASSERT_TRUE(request);
  auto [tx, rx] = make_channel<WsMessage>();
  auto ctx = make_session(state, build_method_registry(state), tx, MasterAuth{}, "test");
  asio::io_context io;
  auto fut = asio::co_spawn(io, dispatch_rpc(std::move(*request), ctx), asio::use_future);
  io.run();
  auto response = fut.get();
  ASSERT_FALSE(response.error) << response.error->message;
  ASSERT_TRUE(response.result);
  EXPECT_EQ(paths_of(*response.result), (std::vector<std::string>{"/served.txt"}));
}

}  // namespace transfer_log_test
}  // namespace corvane
