#pragma once
// One WebSocket session to the Adapter for the remote-volume tests: calls, the notifications that arrive between
// answers, and plans run to their final reports.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {

class VolumeSession {
 public:
  // Each read waits at most `read_timeout`: longer for a test whose peer is made to stall.
  void open(AdapterProcess& adapter, std::chrono::milliseconds read_timeout = std::chrono::seconds(60)) {
    std::string why;
    ASSERT_TRUE(client_.open(adapter.port(), adapter.token(), why,
                             {.read_timeout = read_timeout, .keep_notifications = true}))
        << why;
  }

  boost::json::object call(const std::string& method, const std::string& params = "") {
    auto answer = client_.call(method, params);
    if (!answer.answered) {
      ADD_FAILURE() << "no answer to " << method << ": " << answer.why;
      return {};
    }
    return boost::json::parse(answer.text).as_object();
  }

  boost::json::object next_note(std::string_view method) { return next_note_of({method}); }
  // The next notification with one of these methods; the others stay for later.
  boost::json::object next_note_of(std::initializer_list<std::string_view> methods) {
    for (;;) {
      auto& kept = client_.notifications();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        auto v = boost::json::parse(*it).as_object();
        bool wanted = false;
        for (auto m : methods) wanted = wanted || v.at("method") == boost::json::string_view(m.data(), m.size());
        if (wanted) {
          kept.erase(it);
          return v;
        }
      }
      std::string why;
      auto message = client_.next(&why);
      if (!message) {
        ADD_FAILURE() << "no " << *methods.begin() << ": " << why;
        return {};
      }
      kept.push_back(*message);
    }
  }

  // Runs a plan and waits for every operation's final report, or up to its first failure; gives
  // "id:status[:message]" in report order.
  std::vector<std::string> run_plan(const std::string& ops) {
    auto r = call("execution.dispatch", R"({"ops":)" + ops + "}");
    EXPECT_TRUE(r.contains("result")) << boost::json::serialize(r);
    std::vector<std::string> finals;
    const std::size_t count = boost::json::parse(ops).as_array().size();
    while (finals.size() < count) {
      auto note = next_note("execution.progress");
      if (note.empty()) break;
      const auto& p = note.at("params").as_object();
      if (p.at("status") == "running") continue;
      std::string line = std::string(p.at("opId").as_string()) + ":" + std::string(p.at("status").as_string());
      if (p.contains("message") && p.at("message").is_string()) line += ":" + std::string(p.at("message").as_string());
      finals.push_back(line);
      // A plan stops at its first failure: the operations after it never report.
      if (p.at("status") == "failed") break;
    }
    return finals;
  }

 private:
  RpcClient client_;
};

}  // namespace corvane::testing
