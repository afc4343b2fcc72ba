// The real binary under load, over the loopback: a thousand master sessions and a hundred range downloads at
// once, and a client that sends without ever reading. Every client runs as a coroutine on one io_context of the
// test; the Adapter's threads and memory are read from /proc while it works.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "kit/adapter_process.hpp"
#include "kit/async_client.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/load_support.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace load_test {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using load::Latch;
using load::OpenFilesLimit;
using load::sleep_for;

constexpr const char* kOrigin = "http://localhost:5173";

// Serializes s as a JSON string literal, with quotes and escapes, so a filesystem path can be
// spliced into hand-built params text.
std::string jstr(const std::string& s) {
  return bj::serialize(bj::value(s));
}

// Percent-encodes every byte except letters, digits and / - _ . so a path can go into a query
// string; a space (0x20) gives kHex[2] and kHex[0], that is %20.
std::string enc(std::string_view s) {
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

// The soft limit on open files the process runs with, from /proc/<pid>/limits.
long soft_open_files(pid_t pid) {
  // atol skips the spaces after the label and stops at the next column, so only the soft value is
  // read; a soft value of "unlimited" would give 0, and an unreadable file or a missing line gives
  // -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::atol(line.c_str() + std::strlen("Max open files"));
  return -1;
}

// Answers carry "id" right after the version while notifications carry "method", so this test
// depends on the Adapter's exact key order and lack of whitespace.
bool is_notification(const std::string& text) {
  return text.starts_with(R"({"jsonrpc":"2.0","method":)");
}

// One answer as every session must see it, whatever its id: the text of an answer read once, before the load.
class ExpectedAnswer {
 public:
  // Keeps everything after the digit 1, comma included: {"jsonrpc":"2.0","id":1,"result":[...]}
  // leaves ,"result":[...]} so for_id(7) rebuilds {"jsonrpc":"2.0","id":7,"result":[...]}; any
  // other text, such as an empty string, leaves rest_ empty and valid() false.
  explicit ExpectedAnswer(const std::string& answer_to_id_1) {
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,)";
    if (answer_to_id_1.starts_with(prefix)) rest_ = answer_to_id_1.substr(prefix.size() - 1);
  }
  bool valid() const { return !rest_.empty(); }
  std::string for_id(long id) const { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + rest_; }

 private:
  std::string rest_;
};

// Opens its own blocking session, sends request id 1, skips notifications such as the greeting and
// returns the first answer; a timeout or a closed connection gives an invalid ExpectedAnswer, and
// EXPECT is used because a function returning a value cannot ASSERT.
ExpectedAnswer read_answer_once(std::uint16_t port, const std::string& token, const std::string& method,
                                const std::string& params) {
  WsClient c(port, {.target = "/ws?token=" + token, .headers = {{"Origin", kOrigin}}});
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send_text(rpc_request(1, method, params)));
  for (;;) {
    auto answer = c.recv(std::chrono::seconds(30));
    if (!answer) return ExpectedAnswer("");
    if (!is_notification(*answer)) return ExpectedAnswer(*answer);
  }
}

// Figures taken from the process status in /proc: thread count, current resident memory and its
// high-water mark, both in kB.
struct Usage {
  long threads = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

Usage sample(pid_t pid) {
  return Usage{proc_kb(pid, "Threads:"), proc_kb(pid, "VmRSS:"), proc_kb(pid, "VmHWM:")};
}

class Load : public ::testing::Test {
 protected:
  // The Adapter starts with the common default of 1,024 open files: past that, raising its own limit is its job.
  void start_adapter() {
    {
      // The braces end narrow's lifetime right after the spawn, so only the child starts under
      // 1,024 while the test's own sockets are opened later under the wider limit.
      OpenFilesLimit narrow(1024);
      ASSERT_TRUE(narrow.ok());
      adapter_ = std::make_unique<AdapterProcess>();
    }
    // Every file the tests create lives under this directory in the Adapter's home.
    root_ = adapter_->home() / "load";
  }

  std::string ws_target() const { return "/ws?token=" + adapter_->token(); }

  std::unique_ptr<AdapterProcess> adapter_;
  std::filesystem::path root_;
};

TEST_F(Load, ThousandSessionsAndHundredRangeDownloadsAreAllAnswered) {
  constexpr int kSessions = 1000;
  constexpr int kDownloads = 100;
  constexpr int kRounds = 2;
  constexpr std::size_t kFileSize = 1 << 20;
  constexpr auto kDeadline = std::chrono::seconds(150);

  // Both ends of every connection live on this machine: this process needs room for its own sockets too.
  OpenFilesLimit wide(16384);
  // Each connection holds one descriptor in this process and one in the Adapter: 2 * (1000 + 100)
  // + 256 = 2456, with 256 spare for everything else.
  if (wide.hard() < 2 * (kSessions + kDownloads) + 256)
    GTEST_SKIP() << "the hard limit of open files (" << wide.hard() << ") is too low for this test";
  start_adapter();
  // The Adapter was started at 1,024, so passing means it raised its own soft limit to at least
  // 2,200.
  ASSERT_GE(soft_open_files(adapter_->pid()), 2 * (kSessions + kDownloads))
      << "the Adapter kept a soft limit of open files below what a thousand sessions need";

  // Each small file holds its own name; together with directory c the listing must come back as
  // a.txt, b.md, c, d.bin.
  for (const char* name : {"a.txt", "b.md", "d.bin"}) write_file(root_ / "small" / name, name);
  std::filesystem::create_directories(root_ / "small" / "c");
  // A fixed seed makes the 1 MiB of content the same on every run, and each range download is
  // compared byte for byte against it.
  std::string content(kFileSize, '\0');
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  write_file(root_ / "big.bin", content);

  const std::string list_params = R"({"path":)" + jstr((root_ / "small").string()) + "}";
  // Read once on a quiet Adapter; under load every session must get this exact text back, with
  // only the id changed.
  const auto listing = read_answer_once(adapter_->port(), adapter_->token(), "fs.list", list_params);
  ASSERT_TRUE(listing.valid());
  {
    auto parsed = bj::parse(listing.for_id(1)).as_object();
    std::vector<std::string> names;
    for (const auto& n : parsed.at("result").as_array()) names.emplace_back(n.at("name").as_string());
    ASSERT_EQ(names, (std::vector<std::string>{"a.txt", "b.md", "c", "d.bin"}));
  }

  const Headers origin{{"Origin", kOrigin}};
  const std::string file_target = "/file?path=" + enc((root_ / "big.bin").string()) + "&token=" + adapter_->token();
  // Every coroutine runs on the single thread inside io.run(), so the counters, failures and Usage
  // values below are shared without locks.
  asio::io_context io(1);
  auto ex = io.get_executor();
  // Only sessions count toward connected; downloads merely wait on it, so ranges start once every
  // session is open, while answered counts both kinds.
  Latch connected(ex, kSessions);
  Latch answered(ex, kSessions + kDownloads);
  std::vector<std::string> failures;
  int sessions_ok = 0;
  int downloads_ok = 0;
  Usage peak, at_full;
  const pid_t pid = adapter_->pid();
  const Usage before = sample(pid);
  const auto started = Clock::now();

  // Only the first 20 messages are kept, so a broad failure does not flood the output.
  auto fail = [&failures](std::string what) {
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  auto session = [&](int n) -> asio::awaitable<void> {
    AsyncWsClient c(co_await asio::this_coro::executor);
    // A session that fails still counts at both meetings, so the others never wait for it.
    bool arrived_connected = false, arrived_answered = false;
    try {
      co_await c.connect(adapter_->port(), ws_target(), origin);
      auto greeting = co_await c.recv();
      if (!greeting.starts_with(R"({"jsonrpc":"2.0","method":"drives.update","params":[)"))
        fail("session " + std::to_string(n) + " was greeted with " + greeting.substr(0, 200));
      // Set just before arriving so the check after the catch does not arrive a second time.
      arrived_connected = true;
      co_await connected.arrive_and_wait();
      bool all_right = true;
      // Two requests in flight at a time on each session; answers come in order.
      for (int round = 0; round < kRounds; ++round) {
        // Round 0 uses ids 1 and 2, round 1 uses ids 3 and 4; both requests are sent before either
        // answer is read.
        const long ping_id = 2 * round + 1, list_id = 2 * round + 2;
        co_await c.send(rpc_request(ping_id, "ping"));
        co_await c.send(rpc_request(list_id, "fs.list", list_params));
        for (long id : {ping_id, list_id}) {
          std::string answer;
          do answer = co_await c.recv();
          while (is_notification(answer));
          // A ping is answered with an empty result object; the listing must match the reference
          // exactly.
          const std::string want = id == ping_id ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"
                                                 : listing.for_id(id);
          if (answer != want) {
            all_right = false;
            fail("session " + std::to_string(n) + " got " + answer.substr(0, 200) + " for id " + std::to_string(id));
          }
        }
      }
      arrived_answered = true;
      co_await answered.arrive_and_wait();
      // Still there once everybody is done: no session was dropped on the way.
      co_await c.send(rpc_request(99, "ping"));
      std::string last;
      do last = co_await c.recv();
      while (is_notification(last));
      if (last != R"({"jsonrpc":"2.0","id":99,"result":{}})") {
        all_right = false;
        fail("session " + std::to_string(n) + " got " + last.substr(0, 200) + " for its last ping");
      }
      co_await c.close();
      // Counted only when every answer matched and the close succeeded; an exception skips it.
      if (all_right) ++sessions_ok;
    } catch (const std::exception& e) {
      fail("session " + std::to_string(n) + " failed: " + e.what());
    }
    // A session that threw before a meeting arrives here instead, so each session arrives exactly
    // once at each latch.
    if (!arrived_connected) connected.arrive();
    if (!arrived_answered) answered.arrive();
  };
  auto download = [&](int n) -> asio::awaitable<void> {
    try {
      co_await connected.wait();
      // length runs from 1 to 65536 and first stays below kFileSize - length, so the range ends
      // inside the file: n = 1 gives length 7920, first 104729 % 1040656 = 104729 and last 112648.
      const std::size_t length = 1 + (static_cast<std::size_t>(n) * 7919) % 65536;
      const std::size_t first = (static_cast<std::size_t>(n) * 104729) % (kFileSize - length);
      const std::size_t last = first + length - 1;
      // Named first: g++ 12 destroys a temporary of a co_await expression twice.
      Headers range_header{{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
      auto r = co_await async_http_get(adapter_->port(), file_target, std::move(range_header));
      const std::string range =
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kFileSize);
      // Passing needs status 206, a Content-Range of bytes first-last/1048576, and a body equal to
      // that slice of content.
      if (r.status != 206 || r.header("Content-Range") != range || r.body != content.substr(first, length))
        fail("download " + std::to_string(n) + " of " + range + " answered " + std::to_string(r.status) + " with " +
             std::to_string(r.body.size()) + " bytes");
      else
        ++downloads_ok;
    } catch (const std::exception& e) {
      fail("download " + std::to_string(n) + " failed: " + e.what());
    }
    // Outside the try, so a failed download still arrives and never holds up the sessions.
    co_await answered.arrive_and_wait();
  };
  auto watch = [&]() -> asio::awaitable<void> {
    // Samples every 100 ms until every client has arrived at answered.
    while (!answered.done()) {
      auto now = sample(pid);
      peak.threads = std::max(peak.threads, now.threads);
      peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
      peak.hwm_kb = std::max(peak.hwm_kb, now.hwm_kb);
      // rss_kb == 0 marks at_full as not yet taken, so it keeps the first sample after every
      // session connected.
      if (connected.done() && at_full.rss_kb == 0) at_full = now;
      if (Clock::now() - started > kDeadline) {
        fail("the load did not finish within the deadline");
        // Stopping abandons the remaining coroutines, so the counts below fall short and the test
        // fails along with this message.
        io.stop();
        co_return;
      }
      co_await sleep_for(std::chrono::milliseconds(100));
    }
  };

  // Everything is spawned before run(), which returns once every coroutine has finished or
  // io.stop() was called.
  for (int n = 0; n < kSessions; ++n) asio::co_spawn(ex, session(n), asio::detached);
  for (int n = 0; n < kDownloads; ++n) asio::co_spawn(ex, download(n), asio::detached);
  asio::co_spawn(ex, watch(), asio::detached);
  io.run();
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  const Usage after = sample(pid);

  std::printf(
      "[ load     ] %d sessions, %d range downloads in %.1f s\n"
      "[ load     ] Adapter before: %ld threads, VmRSS %.1f MB\n"
      "[ load     ] Adapter with every session open: %ld threads, VmRSS %.1f MB\n"
      "[ load     ] Adapter during the load: at most %ld threads, VmRSS up to %.1f MB, VmHWM %.1f MB\n"
      "[ load     ] Adapter after: %ld threads, VmRSS %.1f MB, VmHWM %.1f MB\n",
      kSessions, kDownloads, took, before.threads, before.rss_kb / 1024.0, at_full.threads, at_full.rss_kb / 1024.0,
      peak.threads, peak.rss_kb / 1024.0, peak.hwm_kb / 1024.0, after.threads, after.rss_kb / 1024.0,
      after.hwm_kb / 1024.0);
  // Failures are reported after the figures are printed, so the usage appears even when the test
  // fails.
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(sessions_ok, kSessions);
  EXPECT_EQ(downloads_ok, kDownloads);
  EXPECT_TRUE(adapter_->running());
}

// A client that keeps sending and never reads must be held back (TCP backpressure) rather than have its answers
// pile up in the Adapter's memory; meanwhile another session is served as usual, and once the client reads it gets
// every answer, in order.
TEST_F(Load, ClientThatNeverReadsIsHeldBackWhileOthersAreServed) {
  constexpr int kEntries = 1000;
  constexpr long kMaxRequests = 3000;          // ~200 KB of answer each: far beyond the bound below
  constexpr long kGrowthLimitKb = 300 * 1024;  // over the whole test
  // Held back and settled: no request got through and memory moved less than this for that long.
  constexpr long kSettledWithinKb = 4 * 1024;
  constexpr auto kSettledFor = std::chrono::seconds(2);
  constexpr auto kPingLimit = std::chrono::seconds(5);
  constexpr auto kDeadline = std::chrono::seconds(60);

  start_adapter();
  std::filesystem::create_directories(root_ / "wide");
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%04d-of-a-folder-with-many-names.txt", i);
    write_file(root_ / "wide" / name, "x");
  }
  const std::string list_params = R"({"path":)" + jstr((root_ / "wide").string()) + "}";
  const auto listing = read_answer_once(adapter_->port(), adapter_->token(), "fs.list", list_params);
  ASSERT_TRUE(listing.valid());
  ASSERT_GT(listing.for_id(1).size(), 100u * 1024);
  // Large requests fill the kernel's buffers between the two ends after a few hundred of them.
  const std::string padding(32 * 1024, 'p');
  // pop_back drops the request's final closing brace, so the padding becomes another top-level
  // member and each request grows by about 32 KB.
  auto slow_request = [&](long id) {
    std::string text = rpc_request(id, "fs.list", list_params);
    text.pop_back();
    return text + R"(,"padding":")" + padding + "\"}";
  };

  const Headers origin{{"Origin", kOrigin}};
  asio::io_context io(1);
  auto ex = io.get_executor();
  const pid_t pid = adapter_->pid();
  std::vector<std::string> failures;
  auto fail = [&failures](std::string what) {
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  // Both clients live on the test's one executor, sharing its thread with the coroutines below.
  AsyncWsClient slow(ex), other(ex);
  long sent = 0;  // requests the slow client got through
  // stop_sending ends the sender at its next loop check, sending_done marks that the sender has
  // left its loop, and finished ends the pinger.
  bool stop_sending = false, sending_done = false, finished = false;
  long base_kb = 0, peak_kb = 0, settled_kb = 0;
  long pings = 0, pings_while_held = 0;
  double slowest_ping_ms = 0;
  long answers_read = 0;

  auto slow_sender = [&]() -> asio::awaitable<void> {
    try {
      for (long id = 1; id <= kMaxRequests && !stop_sending; ++id) {
        // A send the kernel cannot take stays pending, so sent holds the last request that fully
        // went out.
        co_await slow.send(slow_request(id));
        sent = id;
      }
    } catch (const std::exception& e) {
      fail(std::string("the slow client's sending failed: ") + e.what());
    }
    sending_done = true;
  };
  auto pinger = [&]() -> asio::awaitable<void> {
    try {
      for (long id = 1; !finished; ++id) {
        auto t0 = Clock::now();
        co_await other.send(rpc_request(id, "ping"));
        // One timer per ping, so notifications read in between do not extend the 5 s allowance.
        asio::steady_timer limit(ex, kPingLimit);
        std::string answer;
        do {
          // The || operator completes with whichever finishes first and cancels the other; index 1
          // means the timer won.
          auto got = co_await (other.recv() || limit.async_wait(asio::use_awaitable));
          if (got.index() == 1) {
            fail("a ping of another session went unanswered for 5 s");
            co_return;
          }
          answer = std::get<0>(std::move(got));
        } while (is_notification(answer));
        if (answer != R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})")
          fail("the other session's ping got " + answer.substr(0, 200));
        slowest_ping_ms =
            std::max(slowest_ping_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++pings;
        // Pings are spaced 50 ms apart so the other session keeps a steady, light load.
        co_await sleep_for(std::chrono::milliseconds(50));
      }
    } catch (const std::exception& e) {
      fail(std::string("the other session failed: ") + e.what());
    }
  };

  auto main_task = [&]() -> asio::awaitable<void> {
    try {
      co_await other.connect(adapter_->port(), ws_target(), origin);
      co_await other.recv();  // the greeting
      // A small receive window, so the slow client's own buffer holds only a few answers.
      slow.socket().open(asio::ip::tcp::v4());
      slow.socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
      co_await slow.connect(adapter_->port(), ws_target(), origin);
      co_await slow.recv();  // the greeting; from now on it reads nothing
      // The baseline is taken with both sessions open, so their own cost is not counted as growth.
      base_kb = proc_kb(pid, "VmRSS:");
      peak_kb = base_kb;
      asio::co_spawn(ex, pinger(), asio::detached);
      asio::co_spawn(ex, slow_sender(), asio::detached);
      const auto started = Clock::now();
      // The memory must stop growing: wait until neither it nor the client's progress moves for a while.
      auto window_start = Clock::now();
      long window_kb = base_kb, window_sent = 0, window_pings = 0;
      for (;;) {
        co_await sleep_for(std::chrono::milliseconds(100));
        const long rss = proc_kb(pid, "VmRSS:");
        peak_kb = std::max(peak_kb, rss);
        if (rss - base_kb > kGrowthLimitKb) {
          fail("the Adapter grew by " + std::to_string((rss - base_kb) / 1024) + " MB holding answers nobody reads");
          break;
        }
        // The sender leaving its loop means all 3000 requests went through, or its send threw and
        // has already recorded a failure.
        if (sending_done) {
          fail("the Adapter took all " + std::to_string(sent) + " requests of a client that reads nothing");
          break;
        }
        if (Clock::now() - started > kDeadline) {
          fail("the Adapter's memory did not settle while the slow client was held back");
          break;
        }
        // Any new request or a move of more than 4 MB from the window's starting value restarts
        // the window; it settles only after 2 s of neither, once at least one request got through.
        if (sent != window_sent || std::abs(rss - window_kb) > kSettledWithinKb) {
          window_start = Clock::now();
          window_kb = rss;
          window_sent = sent;
          window_pings = pings;
        } else if (sent > 0 && Clock::now() - window_start >= kSettledFor) {
          settled_kb = rss;
          // Counts the pings answered during that quiet window, which is when the slow client was
          // held back.
          pings_while_held = pings - window_pings;
          break;
        }
      }
      // The answers are read only after a clean hold, because a failure above may have left the
      // stream in an unknown state.
      if (failures.empty()) {
        // Reading again releases the held requests: every one of them is answered, in order.
        stop_sending = true;
        const auto read_until = Clock::now() + kDeadline;
        // While the sender is still pending, one more request may complete once reading frees
        // room, so reading continues until the sender has stopped and every sent id is answered.
        for (long id = 1; !sending_done || id <= sent; ++id) {
          std::string answer;
          do answer = co_await slow.recv();
          while (is_notification(answer));
          if (answer != listing.for_id(id)) {
            fail("answer " + std::to_string(id) + " to the slow client was " + answer.substr(0, 200));
            break;
          }
          ++answers_read;
          if (Clock::now() > read_until) {
            fail("the slow client's answers did not arrive within the deadline");
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      fail(std::string("the load failed: ") + e.what());
    }
    // finished ends the pinger's loop, and io.stop() ends run() even with the pinger or sender
    // still suspended.
    finished = true;
    io.stop();
  };
  asio::co_spawn(ex, main_task(), asio::detached);
  io.run();

  std::printf(
      "[ load     ] slow client got %ld requests through before it was held back; %ld answers read afterwards\n"
      "[ load     ] Adapter VmRSS %.1f MB before, settled at %.1f MB while the client was held back, peak %.1f MB\n"
      "[ load     ] other session: %ld pings answered (%ld while the slow client was held), slowest %.1f ms\n",
      sent, answers_read, base_kb / 1024.0, settled_kb / 1024.0, peak_kb / 1024.0, pings, pings_while_held,
      slowest_ping_ms);
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Stops here when anything failed, so the checks that follow only judge a clean run.
  ASSERT_TRUE(failures.empty());
  EXPECT_LT(peak_kb - base_kb, kGrowthLimitKb);
  EXPECT_GT(pings_while_held, 0);
  EXPECT_EQ(answers_read, sent);
  EXPECT_TRUE(adapter_->running());
}

}  // namespace load_test
}  // namespace corvane::testing
