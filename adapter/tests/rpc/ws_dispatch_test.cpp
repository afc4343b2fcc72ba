/*
 * Runs JSON-RPC requests through the dispatcher and the session loop on a private io_context and
 * checks which kinds of connection reach which methods. Each test gets fresh app state from SetUp,
 * with XDG_DATA_HOME pointed into its own temporary directory. call() parses one request, builds a
 * session with a new method registry, runs dispatch_rpc to completion and turns the answer into
 * "ok" or "code message", so that the tables can compare plain strings. The two session tests
 * instead feed messages into handle_session and poll the io_context in steps to watch how far the
 * session gets while its outbound queue or the broadcast is full.
 */
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "async/channel.hpp"
#include "app/methods.hpp"
#include "rpc/ws_session.hpp"

namespace corvane {
namespace ws_dispatch_test {

namespace asio = boost::asio;

class Dispatch : public ::testing::Test {
 protected:
  // The variable is set before the state is built, so anything in make_test_state that reads it
  // already sees the temporary path.
  void SetUp() override {
    // Plans started here keep their logs in a directory of the test's own.
    env_.set("XDG_DATA_HOME", (data_.path() / "data").string());
    state_ = testing::make_test_state();
  }

  // Members are destroyed in reverse order of declaration: state_ goes first, then env_, and data_
  // last.
  testing::TempDir data_;
  testing::EnvGuard env_;

  // The response's error as "code message", or "ok".
  std::string call(ConnectionAuth auth, const std::string& request_text) {
    // A request that fails to parse is recorded as a failure, with its text.
    auto request = rpc::parse_rpc_request(request_text);
    EXPECT_TRUE(request) << request_text;
    auto [tx, rx] = make_channel<WsMessage>();
    // A new registry and session are made for each call, so nothing carries over from one table
    // row to the next except what state_ holds.
    auto ctx = make_session(state_, build_method_registry(state_), tx, std::move(auth), "test");
    asio::io_context io;
    // Nothing else is queued on io, so run() returns once the dispatch coroutine finishes, and
    // get() rethrows anything it threw.
    auto fut = asio::co_spawn(io, dispatch_rpc(std::move(*request), ctx), asio::use_future);
    io.run();
    auto response = fut.get();
    // Any result counts as "ok", whatever it contains. Only the error's code and message are
    // compared.
    if (!response.error) return "ok";
    return std::to_string(response.error->code) + " " + response.error->message;
  }

  // The params are spliced in as raw JSON text. For example, req("ping") gives
  // {"jsonrpc":"2.0","id":1,"method":"ping","params":null}.
  static std::string req(const std::string& method, const std::string& params = "null") {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
  }

  std::shared_ptr<AppState> state_;
};

// A session that isn't allowed a method gets this same answer as for a name that doesn't exist, so
// a refusal gives no sign that the method exists. An unknown name on a master session gets
// "unknown method: <name>" instead.
const std::string kNotFound = "-32601 Method not found";

// Without a scope argument the relayed session carries no PathScope.
ConnectionAuth relayed(std::map<std::string, bool> permissions, std::optional<PathScope> scope = std::nullopt) {
  return RelayedAuth{std::move(permissions), std::move(scope)};
}

TEST_F(Dispatch, GateTable) {
  // Going by the rows below, a scope flag of true lets /home/a and anything under it through. A
  // flag of false lets through only /home/a itself, with or without a trailing slash.
  auto browse_subtree = relayed({{"browse", true}, {"view", true}, {"index", true}}, PathScope{"/home/a", true});
  auto browse_exact = relayed({{"browse", true}}, PathScope{"/home/a", false});
  auto move_only = relayed({{"executeMove", true}});
  struct Case {
    const char* name;
    ConnectionAuth auth;
    std::string request;
    std::string want;
  };
  // The arm ran (what it answers depends on the machine's files): the gate let the request through.
  const std::string kGatePassed = "gate passed";
  // The rows pin several rules. Every path a request names must lie in scope, so one outside path
  // refuses a whole statBatch, while an empty list passes. A path that fails to decode reaches
  // param decoding and gives -32602 instead of not-found. execution.dispatch is reachable without
  // permissions, but any op its permissions don't cover makes it answer -32000. mint_scoped_token
  // stays unreachable even from a scoped session holding it, yet bad params there still give
  // -32602. So params are decoded before that refusal.
  std::vector<Case> cases = {
      {"scoped without ping", ScopedAuth{{"fs.list"}}, req("ping"), kNotFound},
      {"scoped with its method", ScopedAuth{{"ping"}}, req("ping"), "ok"},
      {"scoped, unknown name", ScopedAuth{{"ping"}}, req("nope"), kNotFound},
      {"master, other case", MasterAuth{}, req("Ping"), "-32601 unknown method: Ping"},
      {"relayed update", relayed({}), req("update"), kNotFound},
      {"relayed update.check", relayed({}), req("update.check"), kNotFound},
      {"relayed terminal.open", relayed({}), req("terminal.open"), kNotFound},
      {"relayed remote.detect_adapter", relayed({}), req("remote.detect_adapter", R"({"volumeId":"v"})"), kNotFound},
      {"relayed plan.resume", relayed({}), req("plan.resume", R"({"planId":"p"})"), kNotFound},
      {"relayed identity.set_provenance", relayed({}), req("identity.set_provenance", R"({"installedVia":"x"})"),
       kNotFound},
      {"relayed ping", relayed({}), req("ping"), "ok"},
      {"relayed fs.list without browse", relayed({}), req("fs.list", R"({"path":"/"})"), kNotFound},
      {"subtree: the root", browse_subtree, req("fs.list", R"({"path":"/home/a"})"),
       kGatePassed},
      {"subtree: trailing slash", browse_subtree, req("fs.list", R"({"path":"/home/a/"})"),
       kGatePassed},
      {"subtree: child", browse_subtree, req("fs.list", R"({"path":"/home/a/b"})"),
       kGatePassed},
      // The text names a child, but on this system the backslash is a byte of the name "a\b" in /home.
      {"subtree: backslash child", browse_subtree, req("fs.list", R"({"path":"/home/a\\b"})"), kNotFound},
      {"subtree: sibling prefix", browse_subtree, req("fs.list", R"({"path":"/home/ab"})"), kNotFound},
      {"subtree: parent", browse_subtree, req("fs.list", R"({"path":"/home"})"), kNotFound},
      {"subtree: dot-dot escape", browse_subtree, req("fs.list", R"({"path":"/home/a/../b"})"), kNotFound},
      {"subtree: search root", browse_subtree, req("fs.search", R"({"root":"/etc","query":"x"})"), kNotFound},
      {"subtree: index root", browse_subtree, req("index.scan", R"({"root":"/home/a/x"})"), "ok"},
      {"subtree: git path", browse_subtree, req("git.status", R"({"path":"/srv"})"), kNotFound},
      {"subtree: statBatch one outside", browse_subtree, req("fs.statBatch", R"({"paths":["/home/a/x","/etc"]})"),
       kNotFound},
      {"subtree: statBatch empty", browse_subtree, req("fs.statBatch", R"({"paths":[]})"),
       kGatePassed},
      {"exact: the path", browse_exact, req("fs.list", R"({"path":"/home/a/"})"),
       kGatePassed},
      {"exact: a child", browse_exact, req("fs.list", R"({"path":"/home/a/b"})"), kNotFound},
      {"scoped session: drives.list", browse_subtree, req("drives.list"), kNotFound},
      {"scoped session: cache.list", browse_subtree, req("cache.list"), kNotFound},
      {"undecodable params pass the path step", browse_subtree, req("fs.list", R"({"path":5})"),
       "-32602 invalid params: invalid type: integer `5`, expected a string"},
      {"copy then delete without executeDelete", move_only,
       req("execution.dispatch",
           R"({"ops":[{"id":"1","type":"copy","source":"/a","dest":"/b"},{"id":"2","type":"delete","source":"/a"}]})"),
       "-32000 Your permissions on this relayed connection don't allow one or more of the requested operations."},
      {"copy only with executeMove", move_only,
       req("execution.dispatch", R"({"ops":[{"id":"1","type":"copy","source":"/a","dest":"/b"}]})"),
       "ok"},
      {"mint from a relayed session", relayed({}), req("auth.mint_scoped_token", R"({"methods":[]})"), kNotFound},
      {"mint from a scoped session holding it", ScopedAuth{{"auth.mint_scoped_token"}},
       req("auth.mint_scoped_token", R"({"methods":[]})"), kNotFound},
      {"mint with bad params on a scoped session", ScopedAuth{{"auth.mint_scoped_token"}},
       req("auth.mint_scoped_token", R"({})"), "-32602 invalid params: missing field `methods`"},
      {"later method, bad params", MasterAuth{}, req("plan.resume", "{}"),
       "-32602 invalid params: missing field `planId`"},
  };
  for (auto& c : cases) {
    auto got = call(c.auth, c.request);
    // The handler's real answer depends on the files on this machine, so only the two gate
    // refusals are ruled out. rfind(x, 0) is a prefix test.
    if (c.want == kGatePassed) {
      EXPECT_NE(got, kNotFound) << c.name;
      EXPECT_EQ(got.rfind("-32000", 0), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// What each kind of relayed session reaches, method by method: a method that reads what is the owner's (the logs,
// the settings, the transfer log, the plans) needs the owner whatever the ticket grants; the others need the
// permission they name, and a plan's operations theirs.
TEST_F(Dispatch, RelayedSessionsReachOnlyWhatTheirPermissionsName) {
  const std::string kPassed = "passed";
  const std::string kRefusedOps =
      "-32000 Your permissions on this relayed connection don't allow one or more of the requested operations.";
  // The order of these sessions is the column order of each row's want vector.
  const std::vector<std::pair<std::string, ConnectionAuth>> sessions = {
      {"master", MasterAuth{}},
      {"none", relayed({})},
      {"browse", relayed({{"browse", true}})},
      {"write", relayed({{"executeMove", true}})},
      {"all", relayed({{"browse", true},
                       {"view", true},
                       {"index", true},
                       {"stage", true},
                       {"executeMove", true},
                       {"executeDelete", true}})},
  };
  // These paths are not meant to exist, so a request that passes the gate finds nothing to act on.
  const std::string copy = R"({"ops":[{"id":"1","type":"copy","source":"/nonexistent-a","dest":"/nonexistent-b"}]})";
  const std::string remove = R"({"ops":[{"id":"1","type":"delete","source":"/nonexistent-a"}]})";
  struct Row {
    std::string request;
    std::vector<std::string> want;  // per session, in the order above
  };
  // These short names let each row read as a grid: N is not found, P is passed and X is ops
  // refused.
  const std::string N = kNotFound, P = kPassed, X = kRefusedOps;
  // The owner's methods pass only for master, and cache.delete does too, even against "all".
  // Listing needs browse. git.status and index.cancel pass only for "all". A copy needs
  // executeMove and a delete needs executeDelete, and a missing op permission gives X, not N.
  const std::vector<Row> rows = {
      {req("logs.tail", R"({"maxLines":5})"), {P, N, N, N, N}},
      {req("logs.info"), {P, N, N, N, N}},
      {req("settings.get"), {P, N, N, N, N}},
      {req("transfers.list"), {P, N, N, N, N}},
      {req("plan.pending"), {P, N, N, N, N}},
      {req("settings.update", R"({"verboseLogging":false})"), {P, N, N, N, N}},
      {req("ping"), {P, P, P, P, P}},
      {req("fs.list", R"({"path":"/nonexistent"})"), {P, N, P, N, P}},
      {req("fs.statBatch", R"({"paths":["/nonexistent"]})"), {P, N, P, N, P}},
      {req("drives.list"), {P, N, P, N, P}},
      {req("cache.list"), {P, N, P, N, P}},
      {req("git.status", R"({"path":"/nonexistent"})"), {P, N, N, N, P}},
      {req("index.cancel", R"({"root":"/nonexistent"})"), {P, N, N, N, P}},
      {req("execution.dispatch", copy), {P, X, X, P, P}},
      {req("execution.dispatch", remove), {P, X, X, X, P}},
      {req("cache.delete", R"({"root":"/nonexistent"})"), {P, N, N, N, N}},
  };
  for (const auto& row : rows) {
    // This stops a short row from indexing past its want vector.
    ASSERT_EQ(row.want.size(), sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      auto got = call(sessions[i].second, row.request);
      // This uses the same rule as GateTable: anything but not-found or a -32000 refusal means the
      // gate let the request through.
      const bool gate_passed = got != kNotFound && got.rfind("-32000", 0) == std::string::npos;
      if (row.want[i] == kPassed)
        EXPECT_TRUE(gate_passed) << sessions[i].first << " " << row.request << ": " << got;
      else
        EXPECT_EQ(got, row.want[i]) << sessions[i].first << " " << row.request;
    }
  }
}

TEST_F(Dispatch, AllMethodNamesAreKnown) {
  const auto registry = build_method_registry(state_);
  const auto method_names = [&registry] { return registry->names(); };
  // The count and the first and last names pin the registry's size and order, so adding or
  // reordering methods means changing these three lines.
  EXPECT_EQ(method_names().size(), 37u);
  EXPECT_EQ(method_names().front(), "mesh.connect_peer");
  EXPECT_EQ(method_names().back(), "plan.discard");
  for (auto name : method_names()) {
    // A master session with "{}" params may fail in any other way (bad params, a handler error);
    // the only thing checked is that every registered name is dispatched.
    auto got = call(MasterAuth{}, req(std::string(name), "{}"));
    EXPECT_EQ(got.find("unknown method"), std::string::npos) << name;
  }
}

// A peer that sends without reading: once the writer has kOutboundQueueLimit answers waiting, the session takes no
// further request, so they stay queued (and the connection's reader, which waits for room in that queue, stops
// reading). Taking the answers lets it go on, with nothing lost or reordered.
TEST_F(Dispatch, SessionTakesNoRequestWhileItsWriterIsBehind) {
  // This must be more than kOutboundQueueLimit + 1 for the queued count below to be positive.
  constexpr int kRequests = 40;
  asio::io_context io;
  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  // All requests wait in the inbound channel before the session starts.
  for (int id = 1; id <= kRequests; ++id)
    in_tx.send(
        WsMessage{WsMessage::Kind::Text, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"});
  auto ctx = make_session(state_, build_method_registry(state_), std::move(out_tx), ScopedAuth{{"ping"}}, "test");
  bool ended = false;
  // The completion handler runs when handle_session ends, whether it returned or threw.
  asio::co_spawn(io, handle_session(ctx, in_tx, std::move(in_rx)), [&ended](std::exception_ptr) { ended = true; });
  // This drops the test's own reference to the session.
  ctx.reset();
  // poll() runs ready handlers without blocking. Looping until it runs none leaves the session
  // stuck wherever it waits.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(out_rx.size(), kOutboundQueueLimit);
  // The one request it holds waits for room; the rest were never taken.
  EXPECT_EQ(in_tx.queued(), kRequests - kOutboundQueueLimit - 1);

  auto answers = std::make_shared<std::vector<std::string>>();
  // The drain stops after n answers, or earlier if the channel closes.
  auto drain = [](Receiver<WsMessage> out, std::shared_ptr<std::vector<std::string>> answers,
                  int n) -> asio::awaitable<void> {
    while (static_cast<int>(answers->size()) < n) {
      auto message = co_await out.recv();
      if (!message) co_return;
      answers->push_back(std::move(message->data));
    }
  };
  asio::co_spawn(io, drain(std::move(out_rx), answers, kRequests), asio::detached);
  while (io.poll() > 0) {
  }
  // All 40 answers arrive, in request order, each with its own id.
  ASSERT_EQ(answers->size(), static_cast<std::size_t>(kRequests));
  for (int id = 1; id <= kRequests; ++id)
    EXPECT_EQ(answers->at(static_cast<std::size_t>(id - 1)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  // The inbound sender is still alive, so the session is still waiting for more.
  EXPECT_FALSE(ended);
  { auto done = std::move(in_tx); }
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(ended);
}

// A master session whose client has stopped reading takes no broadcast text while its writer is behind: the
// broadcast keeps the 64 newest for it and nothing piles up in the session's queues. Once the writer moves again
// the session goes on from the oldest text kept, in order.
TEST_F(Dispatch, SessionBehindOnTheBroadcastKeepsOnlyTheNewestTexts) {
  using namespace std::chrono_literals;
  asio::io_context io;
  // This runs io in 5 ms slices for up to 20 s. restart() is needed because run_for leaves the
  // context stopped once it runs out of work.
  auto pump_until = [&io](auto done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      io.restart();
      io.run_for(5ms);
    }
    return done();
  };
  auto [out_tx, out_rx] = make_channel<WsMessage>();
  auto [in_tx, in_rx] = make_channel<WsMessage>();
  auto ctx = make_session(state_, build_method_registry(state_), std::move(out_tx), MasterAuth{}, "test");
  bool ended = false;
  asio::co_spawn(io, handle_session(ctx, in_tx, std::move(in_rx)), [&ended](std::exception_ptr) { ended = true; });
  ctx.reset();
  // drives.update waits for the writer, and the session listens to the broadcast.
  ASSERT_TRUE(pump_until([&] { return out_rx.size() == 1 && state_->notifications->receiver_count() == 1; }));

  // This sends far more than kNotificationSlots, so the older texts must be dropped.
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i)
    state_->notifications->send(std::make_shared<const std::string>("n" + std::to_string(i)));
  // A previous run_for may have left io stopped, so poll() would do nothing without restart().
  io.restart();
  while (io.poll() > 0) {
  }
  // Only the drives.update still waits in out_rx. None of the 200 texts was added, and nothing was
  // taken from the inbound side.
  EXPECT_EQ(out_rx.size(), 1u);
  EXPECT_EQ(in_tx.queued(), 0u);

  auto texts = std::make_shared<std::vector<std::string>>();
  // A message's text may be split between data and parts, so they are joined before comparing.
  auto drain = [](Receiver<WsMessage> out, std::shared_ptr<std::vector<std::string>> texts) -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await out.recv();
      if (!message) co_return;
      std::string text = std::move(message->data);
      for (const auto& part : message->parts) text += *part;
      texts->push_back(std::move(text));
    }
  };
  asio::co_spawn(io, drain(std::move(out_rx), texts), asio::detached);
  constexpr std::size_t kKept = kNotificationSlots;
  // The expected count is the drives.update plus the kept texts.
  ASSERT_TRUE(pump_until([&] { return texts->size() == 1 + kKept; })) << texts->size();
  EXPECT_TRUE(texts->front().starts_with(R"({"jsonrpc":"2.0","method":"drives.update")"));
  // With the 64 slots named above and 200 sent, texts 1 to 64 are n136 through n199: the newest,
  // oldest first.
  for (std::size_t i = 0; i < kKept; ++i)
    EXPECT_EQ(texts->at(i + 1), "n" + std::to_string(kSent - kKept + i));

  // The reader's last word when the client has gone.
  in_tx.send(WsMessage{WsMessage::Kind::Close, {}});
  // The session should end after the close, within pump_until's 20 s.
  EXPECT_TRUE(pump_until([&] { return ended; }));
}

}  // namespace ws_dispatch_test
}  // namespace corvane
