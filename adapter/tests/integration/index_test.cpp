// Indexing over a real WebSocket: index.scan with its notifications, index.cancel, the index cache methods and
// the file-system watch that broadcasts changed trees.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "index/index_cache.hpp"
#include "kit/held_io.hpp"
#include "kit/ws_client.hpp"
#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/rpc_client.hpp"

namespace corvane::testing {
namespace index_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string jstr(const std::string& s) {
  return bj::serialize(bj::value(s));
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// One master connection with its own request ids; notifications are kept in arrival order.
class Connection {
 public:
  explicit Connection(const AdapterProcess& adapter)
      : client_(adapter.port(), WsClient::Options{.target = "/ws?token=" + adapter.token()}) {
    EXPECT_TRUE(client_.connected());
    auto first = client_.recv();
    EXPECT_TRUE(first && bj::parse(*first).at("method") == "drives.update");
  }

  // Sends a request; the answer is kept, the notifications before it too.
  bj::object call(const std::string& method, const std::string& params) {
    const std::string text = rpc_request(++id_, method, params);
    EXPECT_TRUE(client_.send_text(text));
    while (auto message = next()) {
      if (message->contains("id")) return *message;
      seen.push_back(std::move(*message));
    }
    ADD_FAILURE() << "no answer to " << text;
    return {};
  }

  // Notifications until one satisfies `done` (included), each wait bounded.
  std::optional<bj::object> until(const std::function<bool(const bj::object&)>& done) {
    for (std::size_t i = cursor_; i < seen.size(); ++i)
      if (done(seen[i])) {
        cursor_ = i + 1;
        return seen[i];
      }
    cursor_ = seen.size();
    while (auto message = next()) {
      seen.push_back(*message);
      cursor_ = seen.size();
      if (done(*message)) return message;
    }
    return std::nullopt;
  }

  std::vector<bj::object> seen;
  // Every message's text as it came, answers too.
  std::vector<std::string> texts;

 private:
  std::optional<bj::object> next() {
    auto text = client_.recv(10s);
    if (!text) return std::nullopt;
    texts.push_back(*text);
    return bj::parse(*text).as_object();
  }

  WsClient client_;
  int id_ = 0;
  std::size_t cursor_ = 0;
};

bool is_method(const bj::object& m, std::string_view method) {
  return m.contains("method") && m.at("method").is_string() && m.at("method").as_string() == method;
}

// The walk's last word: a complete tree, an error or a hand-off.
bool ends_walk(const bj::object& m) {
  if (is_method(m, "tree.index"))
    return m.at("params").at("fromCache") == false && m.at("params").at("provisional") == false;
  return is_method(m, "index.error") || is_method(m, "index.crossAdapterPortal");
}

std::vector<std::string> child_names(const bj::value& tree) {
  std::vector<std::string> out;
  if (!tree.as_object().contains("children")) return out;
  for (const auto& c : tree.at("children").as_array()) out.emplace_back(c.at("name").as_string());
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The text of the walk's completing tree.index among a connection's messages.
std::string final_tree_text(const Connection& conn) {
  for (auto it = conn.texts.rbegin(); it != conn.texts.rend(); ++it)
    if (it->find(R"("method":"tree.index","params":{"fromCache":false,"provisional":false,)") != std::string::npos)
      return *it;
  return {};
}

// A completing tree.index's text as the cached tree of the same tree goes out.
std::string as_from_cache(std::string text) {
  const std::string flag = R"("fromCache":false)";
  if (auto at = text.find(flag); at != std::string::npos) text.replace(at, flag.size(), R"("fromCache":true)");
  return text;
}

class Index : public ::testing::Test {
 protected:
  void SetUp() override {
    AdapterOptions options;
    options.env["CORVANE_LOG"] = "info,corvane_adapter::watch=debug";
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory would wait in AddressSanitizer's quarantine (256 MiB) and hide what the memory test looks at.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=4";
#endif
    held_.add_to(options);
    adapter_ = std::make_unique<AdapterProcess>(options);
    root_ = adapter_->home() / "tree";
    write_file(root_ / "a.txt", "12345");
    write_file(root_ / "sub" / "inner" / "deep.txt", "xy");
    conn_ = std::make_unique<Connection>(*adapter_);
  }

  std::string scan_params(const std::string& root, std::optional<int> depth = std::nullopt) {
    std::string p = R"({"root":)" + jstr(root);
    if (depth) p += R"(,"maxDepth":)" + std::to_string(*depth);
    return p + "}";
  }

  // Scans and waits for the walk's end; gives the answer.
  bj::object scan(Connection& conn, const std::string& root, std::optional<int> depth = std::nullopt) {
    auto answer = conn.call("index.scan", scan_params(root, depth));
    EXPECT_TRUE(answer.contains("result")) << bj::serialize(answer);
    last_end_ = conn.until(ends_walk);
    EXPECT_TRUE(last_end_) << "the walk of " << root << " did not end";
    return answer;
  }

  fs::path cache_entry(const std::string& root) const {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const fs::path dir = (xdg && xdg[0] == '/' ? fs::path(xdg) : adapter_->home() / ".cache") / "corvane" / "index";
    return dir / cache_entry_name(root);
  }

  bool cache_lists(const std::string& root) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto listed = conn_->call("cache.list", "");
      for (const auto& e : listed.at("result").at("entries").as_array())
        if (e.at("root").as_string() == root) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  HeldIo held_;  // outlives the Adapter, which may be stopped in one of its calls
  std::unique_ptr<AdapterProcess> adapter_;
  std::unique_ptr<Connection> conn_;
  fs::path root_;
  std::optional<bj::object> last_end_;
};

TEST_F(Index, SecondScanShowsTheCachedTreeFirst) {
  const std::string root = root_.string();
  auto first = scan(*conn_, root);
  EXPECT_EQ(bj::serialize(first.at("result")), R"({"accepted":true,"cached":false})");
  // Without a cache: the provisional one-level listing came before the answer.
  ASSERT_FALSE(conn_->seen.empty());
  const auto& provisional = conn_->seen.front();
  ASSERT_TRUE(is_method(provisional, "tree.index"));
  EXPECT_EQ(provisional.at("params").at("provisional"), true);
  EXPECT_EQ(provisional.at("params").at("fromCache"), false);
  EXPECT_EQ(child_names(provisional.at("params").at("tree")), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_FALSE(provisional.at("params").at("tree").at("children").at(1).as_object().contains("children"));
  const auto& tree = last_end_->at("params").at("tree");
  EXPECT_EQ(tree.at("path").as_string(), root);
  EXPECT_EQ(tree.at("sizeBytes").to_number<int>(), 7);
  EXPECT_EQ(child_names(tree.at("children").at(1).at("children").at(0)), (std::vector<std::string>{"deep.txt"}));
  // Progress ended with the final record, and the top-level directory came on its own.
  bool done = false, node = false;
  for (const auto& m : conn_->seen) {
    if (is_method(m, "index.progress") && m.at("params").at("done") == true) {
      done = true;
      EXPECT_EQ(m.at("params").at("filesScanned").to_number<int>(), 2);
      EXPECT_EQ(m.at("params").at("currentPath").as_string(), root);
    }
    if (is_method(m, "index.node")) {
      node = true;
      EXPECT_EQ(m.at("params").at("node").at("name"), "sub");
      EXPECT_EQ(m.at("params").at("root").as_string(), root);
    }
  }
  if (!done) done = conn_->until([](const bj::object& m) { return is_method(m, "index.progress"); }).has_value();
  EXPECT_TRUE(done);
  EXPECT_TRUE(node);

  ASSERT_TRUE(cache_lists(root));
  // The Adapter never waits for a walk's cache write; every write puts a new file in place, so a new inode tells
  // that the second walk's write has landed and a delete after it stays a delete.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const fs::path cache_dir = (xdg && xdg[0] == '/' ? fs::path(xdg) : adapter_->home() / ".cache") / "corvane" / "index";
  const fs::path entry = cache_dir / cache_entry_name(root);
  auto inode_of = [&entry] {
    struct ::stat st {};
    return ::stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first_inode = inode_of();
  ASSERT_NE(first_inode, 0u) << entry;
  conn_->seen.clear();
  Connection second(*adapter_);
  auto again = second.call("index.scan", scan_params(root));
  EXPECT_EQ(bj::serialize(again.at("result")), R"({"accepted":true,"cached":true})");
  ASSERT_FALSE(second.seen.empty());
  const auto& cached = second.seen.front();
  ASSERT_TRUE(is_method(cached, "tree.index"));
  EXPECT_EQ(cached.at("params").at("fromCache"), true);
  EXPECT_EQ(cached.at("params").at("provisional"), false);
  EXPECT_EQ(cached.at("params").at("tree"), tree);
  for (const auto& m : second.seen)
    EXPECT_FALSE(is_method(m, "tree.index") && m.at("params").at("provisional") == true);
  EXPECT_TRUE(second.until(ends_walk));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       inode_of() == first_inode && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(inode_of(), first_inode) << "the second walk's cache write did not land";

  auto deleted = conn_->call("cache.delete", R"({"root":)" + jstr(root) + "}");
  EXPECT_EQ(bj::serialize(deleted.at("result")), R"({"deleted":true})");
  auto again_deleted = conn_->call("cache.delete", R"({"root":)" + jstr(root) + "}");
  EXPECT_EQ(bj::serialize(again_deleted.at("result")), R"({"deleted":false})");
  auto bad = conn_->call("cache.delete", R"({"path":"x"})");
  EXPECT_EQ(bad.at("error").at("code").to_number<int>(), -32602);
}

TEST_F(Index, CachedTreeGoesOutAsTheLastWalkWroteIt) {
  const std::string root = root_.string();
  scan(*conn_, root);
  const std::string final_text = final_tree_text(*conn_);
  ASSERT_FALSE(final_text.empty());
  ASSERT_TRUE(cache_lists(root));
  Connection second(*adapter_);
  auto again = second.call("index.scan", scan_params(root));
  EXPECT_EQ(bj::serialize(again.at("result")), R"({"accepted":true,"cached":true})");
  ASSERT_FALSE(second.texts.empty());
  // Byte for byte the walk's own text but for the one flag.
  EXPECT_EQ(second.texts.front(), as_from_cache(final_text));
  EXPECT_TRUE(second.until(ends_walk));
  EXPECT_EQ(final_tree_text(second), final_text);
}

TEST_F(Index, DamagedCacheEntriesAreNotSentAndEarlierOnesAre) {
  const std::string root = root_.string();
  scan(*conn_, root);
  ASSERT_TRUE(cache_lists(root));
  const fs::path entry = cache_entry(root);
  const std::string written = read_file(entry);
  const auto line_end = written.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  auto tree = read_file_node(std::string_view(written).substr(line_end + 1));
  ASSERT_TRUE(tree);
  std::string earlier;
  write_file_node(*tree, earlier);
  std::string flipped = written;
  flipped[flipped.size() - 3] ^= 0x01;
  struct Case {
    const char* what;
    std::string bytes;
    bool cached;
  };
  const Case cases[] = {
      {"cut short", written.substr(0, written.size() - 1), false},
      {"one byte changed", flipped, false},
      {"longer than its header says", written + "}", false},
      {"the earlier form", earlier, true},
      {"as written", written, true},
  };
  for (const auto& c : cases) {
    write_file(entry, c.bytes);
    const auto planted = inode_of(entry);
    Connection conn(*adapter_);
    auto answer = conn.call("index.scan", scan_params(root));
    EXPECT_EQ(answer.at("result").at("cached"), c.cached) << c.what;
    ASSERT_FALSE(conn.seen.empty()) << c.what;
    const auto& first = conn.seen.front();
    EXPECT_EQ(first.at("params").at("fromCache"), c.cached) << c.what;
    EXPECT_EQ(first.at("params").at("provisional"), !c.cached) << c.what;
    if (c.cached) {
      EXPECT_EQ(conn.texts.front(), as_from_cache(final_tree_text(*conn_))) << c.what;
    }
    ASSERT_TRUE(conn.until(ends_walk)) << c.what;
    // The walk's own write replaces the planted file before the next case plants its own.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         inode_of(entry) == planted && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(inode_of(entry), planted) << c.what;
    EXPECT_EQ(read_file(entry), written) << c.what;
  }
}

TEST_F(Index, DepthZeroListsEntriesAsLeaves) {
  scan(*conn_, root_.string(), 0);
  const auto& tree = last_end_->at("params").at("tree");
  EXPECT_EQ(child_names(tree), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(tree.at("children").at(1).at("kind"), "directory");
  EXPECT_FALSE(tree.at("children").at(1).as_object().contains("children"));
}

TEST_F(Index, CancelEndsTheWalkWithCancelled) {
  // The walk stops at the listing of one folder until the cancel has been answered, so the cancel lands in the
  // middle of it; the folder has more below it for the walk to meet the cancel at.
  const fs::path big = adapter_->home() / "big";
  for (int i = 0; i < 3; ++i) fs::create_directories(big / ("d" + std::to_string(i)) / "e");
  write_file(big / "held-folder" / "inside.txt", "x");
  fs::create_directories(big / "held-folder" / "below" / "deeper");
  held_.hold("held-folder");
  const std::string root = big.string();
  auto answer = conn_->call("index.scan", scan_params(root));
  ASSERT_TRUE(answer.contains("result"));
  ASSERT_TRUE(held_.wait_reached("held-folder", 1));
  auto cancel = conn_->call("index.cancel", R"({"root":)" + jstr(root) + "}");
  EXPECT_EQ(bj::serialize(cancel.at("result")), "{}");
  held_.release_all("held-folder");
  auto end = conn_->until(ends_walk);
  ASSERT_TRUE(end);
  ASSERT_TRUE(is_method(*end, "index.error")) << bj::serialize(*end);
  EXPECT_EQ(bj::serialize(end->at("params")), R"({"message":"Cancelled","root":)" + jstr(root) + "}");
  // Nothing was cached, and a cancel after the walk is still answered.
  auto listed = conn_->call("cache.list", "");
  EXPECT_EQ(bj::serialize(listed.at("result")), R"({"entries":[]})");
  auto late = conn_->call("index.cancel", R"({"root":)" + jstr(root) + "}");
  EXPECT_EQ(bj::serialize(late.at("result")), "{}");
}

// A root has one walk at a time. Asked for again while its walk is held in a folder (by this connection and by
// another), the root is walked once, and each connection hears of its end once.
TEST_F(Index, RepeatedScansOfOneRootShareOneWalk) {
  const fs::path big = adapter_->home() / "big";
  write_file(big / "a.txt", "a");
  write_file(big / "held-folder" / "inside.txt", "x");
  held_.hold("held-folder");
  const std::string root = big.string();
  Connection other(*adapter_);
  ASSERT_TRUE(conn_->call("index.scan", scan_params(root)).contains("result"));
  ASSERT_TRUE(held_.wait_reached("held-folder", 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_->call("index.scan", scan_params(root)).contains("result"));
  ASSERT_TRUE(other.call("index.scan", scan_params(root)).contains("result"));
  held_.release_all("held-folder");

  auto mine = conn_->until(ends_walk);
  auto theirs = other.until(ends_walk);
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(is_method(*mine, "tree.index")) << bj::serialize(*mine);
  EXPECT_EQ(bj::serialize(mine->at("params")), bj::serialize(theirs->at("params")));
  EXPECT_EQ(child_names(mine->at("params").at("tree")), (std::vector<std::string>{"a.txt", "held-folder"}));
  conn_->call("ping", "");
  other.call("ping", "");
  for (auto* c : {conn_.get(), &other}) {
    std::size_t ends = 0;
    for (const auto& n : c->seen) ends += ends_walk(n);
    EXPECT_EQ(ends, 1u);
  }
  EXPECT_EQ(count_of(adapter_->stdout_text(), "index.scan: background walk started"), 1u);
}

// A scan to another depth does not run beside the walk under way: it waits for it, and a cancel of the root stops
// both.
TEST_F(Index, ScanToAnotherDepthWaitsAndACancelStopsBoth) {
  const fs::path big = adapter_->home() / "big";
  write_file(big / "held-folder" / "inside.txt", "x");
  held_.hold("held-folder");
  const std::string root = big.string();
  ASSERT_TRUE(conn_->call("index.scan", scan_params(root)).contains("result"));
  ASSERT_TRUE(held_.wait_reached("held-folder", 1));
  ASSERT_TRUE(conn_->call("index.scan", scan_params(root, 1)).contains("result"));
  // Held in the first walk's folder, nothing else can have started.
  EXPECT_EQ(count_of(adapter_->stdout_text(), "index.scan: background walk started"), 1u);
  auto cancel = conn_->call("index.cancel", R"({"root":)" + jstr(root) + "}");
  EXPECT_EQ(bj::serialize(cancel.at("result")), "{}");
  held_.release_all("held-folder");
  for (int i = 0; i < 2; ++i) {
    auto end = conn_->until(ends_walk);
    ASSERT_TRUE(end) << "walk " << i;
    EXPECT_EQ(bj::serialize(end->at("params")), R"({"message":"Cancelled","root":)" + jstr(root) + "}");
  }
  // The second walk started only once the first had ended.
  const std::string out = adapter_->stdout_text();
  const auto first_end = out.find("index.scan: cancelled");
  const auto second_start = out.find("index.scan: background walk started", out.find("background walk started") + 1);
  ASSERT_NE(second_start, std::string::npos);
  EXPECT_LT(first_end, second_start);
}

// A connection that stops reading must not make the Adapter keep every tree the watches broadcast: it falls
// behind by 64 texts at most and loses the oldest. Each round here broadcasts more trees than that.
TEST_F(Index, BroadcastsToAClientThatStopsReadingKeepMemoryFlat) {
  constexpr int kRoots = 80;
  constexpr int kFiles = 300;
  const std::string long_name(180, 'n');
  std::vector<std::string> roots;
  for (int r = 0; r < kRoots; ++r) {
    const fs::path dir = adapter_->home() / "w" / ("root" + std::to_string(r));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) std::ofstream(dir / (long_name + std::to_string(f)));
    roots.push_back(dir.string());
  }
  for (const auto& root : roots) scan(*conn_, root);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       count_of(adapter_->stdout_text(), "watching root") < kRoots && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count_of(adapter_->stdout_text(), "watching root"), static_cast<std::size_t>(kRoots));

  // A master connection that never reads again.
  WsClient idle(adapter_->port(), WsClient::Options{.target = "/ws?token=" + adapter_->token()});
  ASSERT_TRUE(idle.connected());
  conn_.reset();  // this one stops reading too

  const fs::path cache_dir = adapter_->home() / ".cache/corvane/index";
  auto round = [&](int n) {
    const std::string mark = "mark-" + std::to_string(n);
    for (const auto& root : roots) write_file(fs::path(root) / mark, "x");
    // Each root's rescan ends with its tree in the cache.
    for (const auto& root : roots) {
      bool cached = false;
      for (auto until = std::chrono::steady_clock::now() + 120s; !cached && std::chrono::steady_clock::now() < until;) {
        cached = read_file(cache_dir / cache_entry_name(root)).find(mark) != std::string::npos;
        if (!cached) std::this_thread::sleep_for(20ms);
      }
      if (!cached) return false;
    }
    return true;
  };
  // The allocator's heap first grows to what one round needs at its busiest (the rescans' trees and texts, the
  // broadcast's 64 newest, the cache writes): measured after four rounds, growth is what the rounds keep.
  constexpr int kWarmUpRounds = 4;
  for (int n = 0; n < kWarmUpRounds; ++n) ASSERT_TRUE(round(n)) << "round " << n;
  const long settled = proc_kb(adapter_->pid(), "VmRSS:");
  for (int n = kWarmUpRounds; n < kWarmUpRounds + 6; ++n) ASSERT_TRUE(round(n)) << "round " << n;
  const long grown_mb = (proc_kb(adapter_->pid(), "VmRSS:") - settled) / 1024;
  // Every round broadcasts 80 trees of some 150 KiB: kept, six rounds would hold 70 MiB more.
  EXPECT_LT(grown_mb, 24) << "RSS grew by " << grown_mb << " MiB over six rounds";
}

TEST_F(Index, PortalToAnotherAdapterIsHandedOff) {
  const std::string other = "sha256:" + std::string(64, 'c');
  write_file(root_ / "far.fsvolume", R"({"corvaneVolume":1,"target":"corvane-fingerprint://)" + other + R"(/srv"})");
  const std::string root = (root_ / "far.fsvolume").string();
  auto answer = scan(*conn_, root);
  EXPECT_EQ(bj::serialize(answer.at("result")), R"({"accepted":true,"cached":false})");
  ASSERT_TRUE(is_method(*last_end_, "index.crossAdapterPortal")) << bj::serialize(*last_end_);
  EXPECT_EQ(bj::serialize(last_end_->at("params")),
            R"({"fingerprint":")" + other + R"(","path":"/srv","root":)" + jstr(root) + "}");
  for (const auto& m : conn_->seen) EXPECT_FALSE(is_method(m, "tree.index")) << "no quick listing of a hand-off";
}

TEST_F(Index, WebDavAndSmbRootsAreNotScanned) {
  for (const std::string root : {"webdav://u@h:80/x", "smb://h/share"}) {
    auto answer = conn_->call("index.scan", scan_params(root));
    EXPECT_EQ(answer.at("error").at("code").to_number<int>(), -32002);
    EXPECT_EQ(answer.at("error").at("message"),
              "Remote scanning for WebDAV/SMB isn't implemented in this build yet — see adapter/src/drives");
  }
  auto bad = conn_->call("index.scan", R"({"root":"/x","maxDepth":-1})");
  EXPECT_EQ(bad.at("error").at("code").to_number<int>(), -32602);
  auto ping = conn_->call("ping", "");
  EXPECT_TRUE(conn_->seen.empty());
}

TEST_F(Index, ChangesUnderAWatchedRootReachOtherConnections) {
  const std::string root = root_.string();
  Connection other(*adapter_);
  scan(*conn_, root);
  ASSERT_TRUE(adapter_->wait_for_stdout("watching root", 10s));
  ASSERT_TRUE(cache_lists(root));

  write_file(root_ / "sub" / "new.txt", "new");
  auto changed = other.until([](const bj::object& m) { return is_method(m, "tree.index"); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at("params").at("fromCache"), false);
  EXPECT_EQ(changed->at("params").at("provisional"), false);
  EXPECT_EQ(child_names(changed->at("params").at("tree").at("children").at(1)),
            (std::vector<std::string>{"inner", "new.txt"}));
  // One burst, one notification.
  other.call("ping", "");
  std::size_t trees = 0;
  for (const auto& m : other.seen) trees += is_method(m, "tree.index");
  EXPECT_EQ(trees, 1u);

  // A file made and removed again inside the quiet period, with the folder's time put back: the rescan finds
  // the cached tree and sends nothing.
  ASSERT_TRUE(cache_lists(root));
  const auto folder_time = fs::last_write_time(root_ / "sub");
  write_file(root_ / "sub" / "brief.txt", "x");
  fs::remove(root_ / "sub" / "brief.txt");
  fs::last_write_time(root_ / "sub", folder_time);
  ASSERT_TRUE(adapter_->wait_for_stdout("watch-triggered rescan found no change", 10s));
  other.seen.clear();
  other.call("ping", "");
  for (const auto& m : other.seen) EXPECT_FALSE(is_method(m, "tree.index")) << bj::serialize(m);
}

TEST_F(Index, FileSystemRootIsScannedButNotWatched) {
  scan(*conn_, "/", 0);
  ASSERT_TRUE(adapter_->wait_for_stdout("refusing to recursively watch a filesystem root", 10s));
  scan(*conn_, "/", 0);
  conn_->call("ping", "");
  EXPECT_EQ(count_of(adapter_->stdout_text(), "refusing to recursively watch"), 1u);
}

}  // namespace index_test
}  // namespace corvane::testing
