#include "index/index_scan.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "async/broadcast.hpp"
#include "async/channel.hpp"
#include "env_guard.hpp"
#include "core/env_profile.hpp"
#include "index/index_cache.hpp"
#include "index/scan_build.hpp"
#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"
#include "index/watch.hpp"

namespace corvane {
namespace index_scan_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_coro;
using testing::TempDir;
using testing::write_file;

struct Walked {
  Result<FileNode> tree;
  std::vector<IndexProgress> progress;
  std::vector<FileNode> nodes;
};

asio::awaitable<Walked> walk(std::shared_ptr<AppState> state, std::string root, std::uint64_t depth) {
  auto [ptx, prx] = make_channel<IndexProgress>();
  auto [ntx, nrx] = make_channel<WrittenNodePtr>();
  // Named before the aggregate is built: g++ 12 destroys a co_await result inside aggregate initialisation twice.
  auto tree = co_await build_scan_tree(state, root, depth, std::move(ptx), std::nullopt, std::move(ntx));
  Walked out{std::move(tree), {}, {}};
  while (auto p = co_await prx.recv()) out.progress.push_back(std::move(*p));
  // Each sent text reads back as the node it was written from.
  while (auto n = co_await nrx.recv()) {
    std::string text;
    for (const auto& part : (*n)->text.parts) text += *part;
    auto node = read_file_node(text);
    EXPECT_TRUE(node) << node.error();
    if (node) {
      EXPECT_EQ(node->path, (*n)->path);
      out.nodes.push_back(std::move(*node));
    }
  }
  co_return out;
}

TEST(IndexScanBuild, PortalRootKeepsTheRequestedPathAndReportsTheTarget) {
  TempDir tmp;
  write_file(tmp / "target" / "dir" / "f.txt", "hello");
  write_file(tmp / "target" / "top.txt", "1");
  const std::string portal = (tmp / "p.fsvolume").string();
  write_file(portal, R"({"corvaneVolume":1,"target":")" + (tmp / "target").string() + R"("})");

  auto state = testing::make_test_state();
  auto walked = run_coro(walk(state, portal, 64));
  ASSERT_TRUE(walked.tree) << walked.tree.error().message;
  EXPECT_EQ(walked.tree->path, portal);
  EXPECT_EQ(walked.tree->name, "p.fsvolume");
  ASSERT_TRUE(walked.tree->children);
  ASSERT_EQ(walked.tree->children->size(), 2u);
  EXPECT_EQ((*walked.tree->children)[0].path, (tmp / "target" / "dir").string());
  EXPECT_EQ(walked.tree->size, 6u);

  // The last progress record is the final one, about the target.
  ASSERT_FALSE(walked.progress.empty());
  const auto& last = walked.progress.back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.root, (tmp / "target").string());
  EXPECT_EQ(last.current_path, last.root);
  EXPECT_EQ(last.files_scanned, 2u);
  EXPECT_EQ(last.bytes_scanned, 6u);
  // Top-level directories, complete.
  ASSERT_EQ(walked.nodes.size(), 1u);
  EXPECT_EQ(walked.nodes[0].name, "dir");
  ASSERT_TRUE(walked.nodes[0].children);
  EXPECT_EQ(walked.nodes[0].children->size(), 1u);
}

// The walk index.scan runs keeps only text; it gives the text of the plain walk's tree, portal roots included, and
// the same progress.
TEST(IndexScanBuild, DepthZeroListsOneLevelAndErrorsComeBack) {
  TempDir tmp;
  write_file(tmp / "r" / "d" / "deeper" / "x", "x");
  write_file(tmp / "r" / "f", "ab");
  auto state = testing::make_test_state();
  auto walked = run_coro(walk(state, (tmp / "r").string(), 0));
  ASSERT_TRUE(walked.tree);
  ASSERT_EQ(walked.tree->children->size(), 2u);
  EXPECT_EQ((*walked.tree->children)[0].kind, FileKind::directory);
  EXPECT_FALSE((*walked.tree->children)[0].children);
  ASSERT_FALSE(walked.progress.empty());
  EXPECT_TRUE(walked.progress.back().done);

  auto missing = run_coro(walk(state, (tmp / "nope").string(), 64));
  ASSERT_FALSE(missing.tree);
  EXPECT_EQ(missing.tree.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(missing.progress.empty());  // no final record after a failure
}

TEST(IndexScanCancel, CancelsTheStoredTokenAndKeepsTheEntry) {
  auto state = testing::make_test_state();
  auto run = std::make_shared<ScanRun>("/r", 64);
  auto* token = &run->cancel;
  state->scan_tokens.lock()->emplace("/r", run);
  EXPECT_EQ(boost::json::serialize(index_cancel(*state, "/other")), "{}");
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_EQ(boost::json::serialize(index_cancel(*state, "/r")), "{}");
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_EQ(state->scan_tokens.lock()->count("/r"), 1u);
}

// The next broadcast text; the tests send a marker after a rescan that must not have sent anything.
std::string next_text(const BroadcastReceiver<NotificationText>& rx) {
  auto item = run_coro(rx.recv());
  if (auto* text = std::get_if<NotificationText>(&item)) return **text;
  return "<none>";
}

TEST(IndexScanWatch, RescanBroadcastsOnlyAChangedTree) {
  TempDir tmp;
  testing::EnvGuard env;
  env.set("XDG_CACHE_HOME", (tmp / "cache").string());
  env.unset("CORVANE_PROFILE");
  write_file(tmp / "r" / "a.txt", "a");
  const std::string root = (tmp / "r").string();
  auto state = testing::make_test_state();
  const auto entry = *env::index_cache_dir() / cache_entry_name(root);

  auto rx = state->notifications->subscribe();
  run_coro(watch_rescan(state, root));
  // No cached tree yet: the new one is broadcast and cached.
  auto text = next_text(rx);
  auto v = boost::json::parse(text);
  EXPECT_EQ(v.at("method"), "tree.index");
  EXPECT_EQ(v.at("params").at("fromCache"), false);
  EXPECT_EQ(v.at("params").at("provisional"), false);
  EXPECT_EQ(v.at("params").at("tree").at("path").as_string(), root);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !read_cached_tree(env::index_cache_dir(), root) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(entry));
  // The entry holds the broadcast's own tree text, byte for byte.
  const auto tree_at = text.find("\"tree\":") + 7;
  auto cached = read_cached_text(env::index_cache_dir(), root);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, text.substr(tree_at, text.size() - tree_at - 2));

  // Unchanged: nothing goes out (the marker is the next text).
  run_coro(watch_rescan(state, root));
  state->notifications->send(std::make_shared<const std::string>("marker"));
  EXPECT_EQ(next_text(rx), "marker");

  write_file(tmp / "r" / "b.txt", "bb");
  run_coro(watch_rescan(state, root));
  auto changed = boost::json::parse(next_text(rx));
  EXPECT_EQ(changed.at("params").at("tree").at("sizeBytes").to_number<int>(), 3);
}

TEST(IndexScanWatch, RootsAreWatchedOnceAndFileSystemRootsRefused) {
  TempDir tmp;
  fs::create_directories(tmp / "r");
  auto state = testing::make_test_state();
  const std::string root = (tmp / "r").string();
  auto starts = [](std::shared_ptr<AppState> state, std::string root, std::string missing) -> asio::awaitable<void> {
    co_await start_watch_task(state, root);
    co_await start_watch_task(state, root);
    co_await start_watch_task(state, "/");
    co_await start_watch_task(state, missing);
    EXPECT_EQ(state->watches.entries.lock()->size(), 1u);
    EXPECT_EQ(state->watches.roots.lock()->size(), 3u);
    // Dropping the watcher closes its signal channel, which ends its event loop.
    state->watches.entries.lock()->clear();
  };
  run_coro(starts(state, root, (tmp / "missing").string()));
}

// A watch that no scan has asked for within the idle time is dropped with its event loop (the run ends only once
// that loop has), and the next scan of the root watches it afresh.
TEST(IndexScanWatch, WatchNoScanAskedForLatelyIsDropped) {
  TempDir tmp;
  fs::create_directories(tmp / "r");
  auto state = testing::make_test_state();
  state->watch_idle = 100ms;
  const std::string root = (tmp / "r").string();
  auto watch = [](std::shared_ptr<AppState> state, std::string root) -> asio::awaitable<void> {
    co_await start_watch_task(state, root);
    EXPECT_EQ(state->watches.entries.lock()->size(), 1u);
  };
  run_coro(watch(state, root));
  EXPECT_TRUE(state->watches.entries.lock()->empty());
  EXPECT_TRUE(state->watches.roots.lock()->empty());
  EXPECT_TRUE(state->watches.asked.lock()->empty());

  state->watch_idle = std::chrono::hours(1);
  auto again = [](std::shared_ptr<AppState> state, std::string root) -> asio::awaitable<void> {
    co_await start_watch_task(state, root);
    EXPECT_EQ(state->watches.entries.lock()->size(), 1u);
    EXPECT_EQ(state->watches.roots.lock()->count(root), 1u);
    // Dropping the watcher closes its signal channel, which ends its event loop.
    state->watches.entries.lock()->clear();
  };
  run_coro(again(state, root));
}

}  // namespace index_scan_test
}  // namespace corvane
