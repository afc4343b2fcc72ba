// fs.list under concurrent load on the real executable: requests per second and latency (p50, p99) of listing one
// directory of 1,000 entries over 1, 64 and 1,000 WebSocket sessions at once, each session making one call after
// another; and the resident memory an open session costs, read with 1,000 of them open. Beside it, nginx listing the
// same directory as JSON (autoindex_format json) to 64 concurrent keep-alive clients, each making one request after
// another: what a plain web server's listing of it costs on this machine.
//
// The clients are coroutines on a few threads of one io_context in this process, not a thread per session. The
// directory is generated under the temporary directory and removed at the end unless CORVANE_BENCH_KEEP_TREES is
// set.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fs_bench_support.hpp"
#include "kit/netns.hpp"
#include "kit/ports.hpp"
#include "summary.hpp"

using namespace corvane::bench;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// 1,000 entries, of which every tenth (i % 10 == 9) is a directory: 900 files and 100 directories.
// The count check on each first answer expects exactly this number.
constexpr int kEntries = 1000;
// Session counts measured in turn. A level of n uses sessions 0 to n-1, so no level may exceed
// kMaxSessions.
constexpr int kLevels[] = {1, 64, 1000};
// How many sessions are opened before any measuring starts. It also sets the open-files check in
// main: 2 × 1,000 + 256 = 2,256 descriptors, since both ends of every session live on this
// machine.
constexpr int kMaxSessions = 1000;
// Calls that end before this time has passed in each round are not counted, so each round lasts
// about 1 s + 3 s.
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasure = std::chrono::seconds(3);
// Each level's window runs this many times; requests/s is their median, the latencies are pooled over them.
constexpr int kRounds = 5;
// If the whole bench overruns this, the watchdog kills the Adapter.
constexpr auto kWatchdog = std::chrono::seconds(600);
// Used both as the io_context's concurrency hint and as the number of threads that run it.
constexpr unsigned kClientThreads = 4;
// This equals one of kLevels on purpose: the nginx row is printed, and its summary attached, next
// to the Adapter level with the same count.
constexpr int kNginxClients = 64;
// Reported in the threads/workers column instead of a sampled figure.
constexpr int kNginxWorkers = 2;
// The exact prefix of an answer to request id 1. The first answer must start with it, and sizes
// for later ids are derived from it.
constexpr std::string_view kHeadOfId1 = R"({"jsonrpc":"2.0","id":1,"result":[)";

// The generator draws nothing at random, so the entry count alone in the tree's name identifies
// the tree. Names are zero-padded, e.g. entry-0009-folder and entry-0010-file.txt. File i holds i
// % 512 bytes, so entry-0513 holds 1 byte.
bool generate(const std::string& root) {
  int dir_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < kEntries && ok; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%04d-%s", i, i % 10 == 9 ? "folder" : "file.txt");
    ok = i % 10 == 9 ? ::mkdirat(dir_fd, name, 0755) == 0 : make_file(dir_fd, name, static_cast<std::size_t>(i % 512));
  }
  ::close(dir_fd);
  return ok;
}

// One WebSocket session. It is opened once and reused by every round of every level that includes
// it.
struct Session {
  explicit Session(asio::any_io_executor ex) : ws(std::move(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::vector<double> latencies_ms;
  // This is never reset between rounds, so ids keep growing and the expected answer length grows
  // with their digit count.
  long next_id = 0;
};

// Connects to the Adapter on loopback, passes the token in the handshake's query, and returns only
// once the Adapter's first message has arrived.
asio::awaitable<void> open_session(Session& s, std::uint16_t port, std::string token) {
  auto& socket = beast::get_lowest_layer(s.ws).socket();
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  // A limit of 1 GiB per message, so a whole listing is never refused for its size.
  s.ws.read_message_max(std::uint64_t{1} << 30);
  co_await s.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token, asio::use_awaitable);
  s.ws.text(true);
  // The greeting is discarded. The buffer must be empty before the first answer is read into it.
  co_await s.ws.async_read(s.buffer, asio::use_awaitable);  // the greeting: the session is open
  s.buffer.consume(s.buffer.size());
}

// The measuring window of one round. Calls may still start before `from`; they are issued but not
// counted.
struct Window {
  Clock::time_point from, until;
};

// These counters are shared by coroutines running on different strands across the client threads,
// hence atomics.
struct Problems {
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> lost{0};
};

// Calls fs.list one after another until the window closes; latencies of the calls that end inside it count.
asio::awaitable<void> run_session(Session& s, std::string params, std::size_t answer_size, Window w, Problems& p) {
  // An exception here, such as a closed connection, counts the session as lost and ends only this
  // session's loop.
  try {
    for (;;) {
      const auto t0 = Clock::now();
      // No call starts after the window closes. The last call can end after `until`, and it is
      // then left out of the latencies.
      if (t0 >= w.until) break;
      const long id = ++s.next_id;
      std::string request =
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"fs.list","params":)" + params + "}";
      co_await s.ws.async_write(asio::buffer(request), asio::use_awaitable);
      // The expected prefix for this id. An answer to an older or foreign request would not match
      // it.
      const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":[)";
      for (;;) {
        // async_read appends to the buffer, so it is emptied before each read. Otherwise a skipped
        // notification would stay in front of the answer.
        s.buffer.consume(s.buffer.size());
        co_await s.ws.async_read(s.buffer, asio::use_awaitable);
        auto data = s.buffer.cdata();
        std::string_view msg(static_cast<const char*>(data.data()), data.size());
        // Notifications can arrive between a request and its answer. They are skipped, and the
        // read repeats.
        if (msg.starts_with(R"({"jsonrpc":"2.0","method":)")) continue;  // a notification
        // Every answer lists the same directory: same length, and the id of its request.
        if (!msg.starts_with(head) || msg.size() != answer_size + head.size() - kHeadOfId1.size()) ++p.wrong;
        break;
      }
      const auto t1 = Clock::now();
      // Only calls that end inside the window count. This also determines the requests/s of the
      // round.
      if (t1 >= w.from && t1 < w.until)
        s.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  } catch (const std::exception&) {
    // Unlike wrong answers, a lost session stops calling for the rest of its round.
    ++p.lost;
  }
}

// nginx in the foreground, serving the folder that holds the tree with autoindex in JSON; stopped with the object.
struct Nginx {
  // Stays -1 unless nginx is running. The destructor relies on this to avoid signalling or waiting
  // on a stale pid.
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string dir;
  // SIGQUIT asks nginx to shut down gracefully. waitpid then reaps it before its directory, which
  // holds the config, logs, pid file and temp paths, is removed.
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // Writes a config that keeps every file nginx writes inside a directory named after this
  // process, then spawns nginx and waits until its port accepts connections.
  bool start(const std::string& root, std::string& why) {
    dir = (std::filesystem::temp_directory_path() / ("corvane-bench-fs-list-load-nginx-" + std::to_string(::getpid())))
              .string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A port found free now. If another process takes it before nginx binds, nginx exits and the
    // loop below reports that.
    port = corvane::testing::free_port();
    const std::string conf = dir + "/nginx.conf";
    {
      std::ofstream out(conf);
      // Its workers read the tree: as root they would otherwise run as nobody, who may not.
      if (::geteuid() == 0) out << "user root;\n";
      // keepalive_requests is set high so one client's connection stays open for every request of
      // a window.
      out << "worker_processes " << kNginxWorkers << ";\n"
          << "pid " << dir << "/nginx.pid;\n"
          << "error_log " << dir << "/error.log;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  keepalive_requests 1000000;\n"
          << "  client_body_temp_path " << dir << "/body;\n"
          << "  proxy_temp_path " << dir << "/proxy;\n"
          << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
          << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
          << "  scgi_temp_path " << dir << "/scgi;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port << ";\n"
          << "    root " << root << ";\n"
          << "    location / { autoindex on; autoindex_format json; }\n"
          << "  }\n"
          << "}\n";
    }
    // The prefix ends in a slash, so nginx resolves relative paths inside dir.
    const std::string prefix = dir + "/";
    const std::string error_log = dir + "/error.log";
    // "-e" sends startup errors to the same log. "daemon off;" keeps the spawned process in the
    // foreground, so the pid kept here is the master's and waitpid works on it.
    std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf, "-e", error_log, "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With no file actions, nginx inherits this process's standard output and standard error.
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid = -1;
      why = "cannot start nginx";
      return false;
    }
    // Polls every 20 ms for up to 10 s.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (corvane::testing::can_connect(port)) return true;
      int status = 0;
      // nginx exited early and has been reaped, so pid is cleared and the destructor signals
      // nothing.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        why = "nginx did not start (see " + error_log + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout pid stays set, so the destructor still stops the nginx that never listened.
    why = "nginx did not start listening";
    return false;
  }
};

// Asks nginx for the listing one request after another on one keep-alive connection until the window closes;
// latencies of the requests that end inside it count. Every answer must list the whole folder.
asio::awaitable<void> run_http_client(std::uint16_t port, std::string target, std::size_t answer_size, Window w,
                                      std::vector<double>& latencies_ms, Problems& p) {
  // The same pattern as run_session. An exception counts this client as lost and ends its loop.
  try {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.socket().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    // Version 11 means HTTP/1.1. The same request object is sent again on every iteration.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.keep_alive(true);
    for (;;) {
      const auto t0 = Clock::now();
      if (t0 >= w.until) break;
      co_await http::async_write(stream, req, asio::use_awaitable);
      // A fresh response each time, while the buffer is kept, since it may already hold bytes read
      // past the previous response.
      http::response<http::string_body> res;
      co_await http::async_read(stream, buffer, res, asio::use_awaitable);
      // Every listing must be a 200 with the same body length as the first one fetched.
      if (res.result() != http::status::ok || res.body().size() != answer_size) ++p.wrong;
      const auto t1 = Clock::now();
      if (t1 >= w.from && t1 < w.until)
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  } catch (const std::exception&) {
    ++p.lost;
  }
}

// The figures of one session level. threads holds the highest Threads: count sampled from the
// Adapter during any of the level's rounds.
struct LevelFigures {
  int sessions = 0;
  double per_second = 0, p50_ms = 0, p99_ms = 0;
  std::uint64_t wrong = 0, lost = 0;
  long threads = 0;
  std::vector<double> rounds_per_second;
};

}  // namespace

int main(int, char** argv) {
  // First: the tools and the Adapter run on a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  // Both ends of a thousand sessions live on this machine; the Adapter raises its own limit, the bench its own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kMaxSessions + 256) {
    std::fprintf(stderr, "the open files limit (%llu) is too low for %d sessions\n",
                 static_cast<unsigned long long>(files.rlim_cur), kMaxSessions);
    return 1;
  }

  char tree_name[96];
  std::snprintf(tree_name, sizeof tree_name, "corvane-bench-fs-list-load-v1-n%d", kEntries);
  GeneratedTree tree(tree_name, generate);
  if (!tree.ok()) {
    std::fprintf(stderr, "cannot generate the directory under %s\n", tree.root().c_str());
    return 1;
  }
  std::string params = R"({"path":)";
  append_json_string(tree.root(), params);
  params += "}";

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  Watchdog watchdog(kWatchdog, kill_adapter(adapter));
  std::string why;
  // A separate client makes one reference call. It fixes answer_size and checks the count and form
  // before any load is applied.
  RpcClient reference;
  if (!adapter.start(AdapterOptions::for_bench(), why) || !reference.open(adapter.port(), adapter.token(), why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  auto first = reference.call("fs.list", params);
  // Counting "kind": keys checks that all 1,000 entries were listed.
  if (!first.ok || count_occurrences(first.text, "\"kind\":") != kEntries) {
    std::fprintf(stderr, "fs.list did not answer with %d entries: %s\n", kEntries, first.why.c_str());
    return 1;
  }
  // Later size checks assume this exact prefix, so an answer in any other form ends the bench
  // here.
  if (!first.text.starts_with(kHeadOfId1)) {
    std::fprintf(stderr, "fs.list answered in an unexpected form: %s\n", first.text.substr(0, 200).c_str());
    return 1;
  }
  const std::size_t answer_size = first.text.size();

  // Sessions get strands of this io_context, so the client threads never run one session's
  // handlers at the same time.
  asio::io_context io(static_cast<int>(kClientThreads));
  std::vector<std::unique_ptr<Session>> sessions;
  // The client threads stop and join on every way out, before the sessions they serve are destroyed.
  struct ClientThreads {
    asio::io_context& io;
    // The work guard keeps io.run() from returning while no coroutine is pending, such as between
    // rounds.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    ~ClientThreads() { stop(); }
    void stop() {
      guard.reset();
      io.stop();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } clients{io};
  for (unsigned i = 0; i < kClientThreads; ++i) clients.threads.emplace_back([&io] { io.run(); });

  // Every session is opened before any is measured: the memory figure then holds only what open sessions cost,
  // and the smaller levels use the first sessions while the others stay idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double load_before = load_average();
  const long rss_before_kb = proc_kb(adapter.pid(), "VmRSS:");
  {
    std::vector<std::future<void>> opened;
    for (int i = 0; i < kMaxSessions; ++i) {
      // Each session gets its own strand.
      sessions.push_back(std::make_unique<Session>(asio::make_strand(io)));
      auto& s = *sessions.back();
      opened.push_back(
          asio::co_spawn(s.ws.get_executor(), open_session(s, adapter.port(), adapter.token()), asio::use_future));
    }
    try {
      // get() rethrows a coroutine's failure. A single session that cannot open fails the whole
      // bench.
      for (auto& f : opened) f.get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot open a session: %s\n", e.what());
      return 1;
    }
  }
  // A pause again, then the reading that, less the baseline, is divided among the 1,000 sessions.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after_kb = proc_kb(adapter.pid(), "VmRSS:");

  std::vector<LevelFigures> figures;
  for (int level : kLevels) {
    Problems problems;
    long threads = 0;
    std::vector<double> all, rates;
    for (int round = 0; round < kRounds; ++round) {
      // The window starts one warm-up period after the coroutines are launched.
      const auto from = Clock::now() + kWarmUp;
      Window w{from, from + kMeasure};
      std::vector<std::future<void>> runs;
      for (int i = 0; i < level; ++i) {
        auto& s = *sessions[static_cast<std::size_t>(i)];
        // Cleared so each round's rate counts only that round's calls.
        s.latencies_ms.clear();
        runs.push_back(
            asio::co_spawn(s.ws.get_executor(), run_session(s, params, answer_size, w, problems), asio::use_future));
      }
      // While the round runs, the Adapter's thread count is sampled every 200 ms. The maximum is
      // kept across all rounds of the level.
      while (Clock::now() < w.until) {
        threads = std::max(threads, proc_kb(adapter.pid(), "Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // run_session catches its own exceptions, so this wait normally just lets every session
      // finish its last call.
      for (auto& r : runs) r.get();
      std::size_t answered = 0;
      for (int i = 0; i < level; ++i) {
        auto& v = sessions[static_cast<std::size_t>(i)]->latencies_ms;
        all.insert(all.end(), v.begin(), v.end());
        answered += v.size();
      }
      // For example, 4,500 calls ending inside a 3 s window give 1,500 requests/s for that round.
      rates.push_back(static_cast<double>(answered) / std::chrono::duration<double>(kMeasure).count());
    }
    LevelFigures f;
    f.sessions = level;
    f.per_second = median(rates);
    f.rounds_per_second = rates;
    // The percentiles come from latencies pooled over all rounds, unlike the rate, which is the
    // median of the rounds.
    f.p50_ms = percentile(all, 0.50);
    f.p99_ms = percentile(all, 0.99);
    f.wrong = problems.wrong.load();
    f.lost = problems.lost.load();
    f.threads = threads;
    figures.push_back(f);
  }
  // Read before nginx runs, so the peak covers the Adapter's load levels and the idle open
  // sessions.
  const long hwm_kb = proc_kb(adapter.pid(), "VmHWM:");
  // The Adapter's sessions stay open but idle while nginx is measured.
  LevelFigures nginx_figures;
  std::size_t nginx_answer_size = 0;
  Nginx nginx;
  // nginx's root is the folder above the tree. The target is the tree's own name with a trailing
  // slash, so autoindex lists the tree.
  const std::filesystem::path tree_path(tree.root());
  const std::string nginx_target = "/" + tree_path.filename().string() + "/";
  if (!nginx.start(tree_path.parent_path().string(), why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  {
    // The first answer sets the size every later one must have; it must list every entry.
    std::string first_body;
    // Fetches one listing to set the size every later nginx answer must have. A non-200 reply
    // leaves first_body empty, and the count check below then fails.
    auto fetch = [&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      co_await stream.socket().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), nginx.port),
                                             asio::use_awaitable);
      http::request<http::empty_body> req{http::verb::get, nginx_target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(nginx.port));
      co_await http::async_write(stream, req, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      co_await http::async_read(stream, buffer, res, asio::use_awaitable);
      if (res.result() == http::status::ok) first_body = std::move(res.body());
    };
    try {
      asio::co_spawn(io, fetch(), asio::use_future).get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nginx did not answer: %s\n", e.what());
      return 1;
    }
    // nginx's JSON names each entry under "name":, so this count should equal the entry count.
    if (count_occurrences(first_body, "\"name\":") != kEntries) {
      std::fprintf(stderr, "nginx's listing does not hold %d entries: %s\n", kEntries, first_body.substr(0, 200).c_str());
      return 1;
    }
    nginx_answer_size = first_body.size();
    Problems problems;
    std::vector<double> all, rates;
    for (int round = 0; round < kRounds; ++round) {
      const auto from = Clock::now() + kWarmUp;
      Window w{from, from + kMeasure};
      // One latency vector per client, so no two strands ever write to the same vector.
      std::vector<std::vector<double>> latencies(kNginxClients);
      std::vector<std::future<void>> runs;
      for (int i = 0; i < kNginxClients; ++i)
        runs.push_back(asio::co_spawn(asio::make_strand(io),
                                      run_http_client(nginx.port, nginx_target, nginx_answer_size, w,
                                                      latencies[static_cast<std::size_t>(i)], problems),
                                      asio::use_future));
      // No thread sampling here. get() simply blocks until every client's window has closed.
      for (auto& r : runs) r.get();
      std::size_t answered = 0;
      for (auto& v : latencies) {
        all.insert(all.end(), v.begin(), v.end());
        answered += v.size();
      }
      rates.push_back(static_cast<double>(answered) / std::chrono::duration<double>(kMeasure).count());
    }
    nginx_figures.sessions = kNginxClients;
    nginx_figures.per_second = median(rates);
    nginx_figures.rounds_per_second = rates;
    nginx_figures.p50_ms = percentile(all, 0.50);
    nginx_figures.p99_ms = percentile(all, 0.99);
    nginx_figures.wrong = problems.wrong.load();
    nginx_figures.lost = problems.lost.load();
    // nginx's concurrency is its configured worker count, not a sampled figure.
    nginx_figures.threads = kNginxWorkers;
  }
  const double load_after = load_average();

  // Client threads are stopped and joined before their sessions are destroyed, and the sessions
  // close before the Adapter stops.
  clients.stop();
  sessions.clear();
  adapter.stop();

  std::printf(
      "corvane-adapter fs.list of one directory of %d entries (%zu bytes of JSON per answer) under concurrent "
      "sessions\n%s (%s)\nAdapter: %s; %u cores; clients: %u threads of one io_context; %d windows of %lld s "
      "measured, each after %lld s of warm-up; requests/s: median [lowest-highest] of the windows, latencies pooled\n\n",
      kEntries, answer_size, tree.root().c_str(), tree.how().c_str(), bench_adapter_bin().c_str(),
      std::thread::hardware_concurrency(), kClientThreads, kRounds, static_cast<long long>(kMeasure.count()),
      static_cast<long long>(kWarmUp.count()));
  std::printf("load average %.1f before, %.1f after\n\n", load_before, load_after);
  std::printf("%-30s %10s %24s %10s %10s %16s %s\n", "server", "clients", "requests/s", "p50", "p99",
              "threads/workers", "problems");
  auto level_row = [](const char* server, const LevelFigures& f) {
    char problems[96] = "none";
    if (f.wrong || f.lost)
      std::snprintf(problems, sizeof problems, "%llu wrong answers, %llu clients lost",
                    static_cast<unsigned long long>(f.wrong), static_cast<unsigned long long>(f.lost));
    // The lowest and highest per-round rates shown beside the median.
    const auto spread = Spread::of(f.rounds_per_second);
    char rate[48];
    std::snprintf(rate, sizeof rate, "%.0f [%.0f-%.0f]", f.per_second, spread.min, spread.max);
    std::printf("%-30s %10d %24s %7.2f ms %7.2f ms %16ld %s\n", server, f.sessions, rate, f.p50_ms, f.p99_ms,
                f.threads, problems);
  };
  for (const auto& f : figures) {
    level_row("Adapter fs.list (WebSocket)", f);
    // The nginx row appears once, right after the Adapter row with the same number of clients.
    if (f.sessions == kNginxClients) level_row("nginx autoindex_format json", nginx_figures);
  }
  std::printf(
      "\n(nginx: worker_processes %d, access_log off, keep-alive, one HTTP/1.1 GET after another per client; its\n"
      " answer is %zu bytes of JSON: name, type, mtime and size of each entry)\n",
      kNginxWorkers, nginx_answer_size);
  std::printf("\nresident memory per open session (%d sessions, each open once its greeting is read)\n\n",
              kMaxSessions);
  std::printf("%-40s %12.1f MB\n", "Adapter VmRSS before opening them", static_cast<double>(rss_before_kb) / 1024);
  std::printf("%-40s %12.1f MB\n", "Adapter VmRSS with all open", static_cast<double>(rss_after_kb) / 1024);
  // The growth in VmRSS spread over all sessions. For example, 30,000 kB more resident memory
  // gives 30.0 KiB per session.
  std::printf("%-40s %12.1f KiB\n", "per session", static_cast<double>(rss_after_kb - rss_before_kb) / kMaxSessions);
  std::printf("%-40s %12.1f MB\n", "Adapter VmHWM at the end", static_cast<double>(hwm_kb) / 1024);
  for (const auto& f : figures) {
    // One summary row per level. Only the 64-session row carries nginx as its reference.
    SummaryRow row("fs_list_load", "fs.list of 1,000 entries, " + std::to_string(f.sessions) + " sessions", "req/s");
    row.adapter(f.rounds_per_second).peak_mb(static_cast<double>(hwm_kb) / 1024);
    if (f.sessions == kNginxClients) row.reference("nginx autoindex json, 64 clients", nginx_figures.rounds_per_second);
    row.emit();
  }
  SummaryRow("fs_list_load", "VmRSS per open WebSocket session", "KiB")
      .adapter(Spread::one(static_cast<double>(rss_after_kb - rss_before_kb) / kMaxSessions))
      .emit();
  // All figures are printed first. Any wrong answer or lost client in any level, or in nginx, then
  // makes the bench exit with 1.
  for (const auto& f : figures)
    if (f.wrong || f.lost) return 1;
  if (nginx_figures.wrong || nginx_figures.lost) return 1;
  return 0;
}
