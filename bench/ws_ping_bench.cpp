// WebSocket figures of the real executable over loopback: JSON-RPC ping round trips per second and their
// latency over 1 and 64 connections, and the resident memory an idle WebSocket connection costs.
//
// Round trips are printed beside a floor: a bare Beast WebSocket server, run in a forked child with as many
// threads as the Adapter uses, that answers every text message with a fixed text of the same shape. Both are
// driven by the same blocking clients on the same machine, so the ratio shows what the Adapter's own work
// (routing, JSON parsing, dispatch) costs on top of what Asio/Beast alone need.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

using corvane::testing::AdapterOptions;
using corvane::testing::AdapterProcess;
using corvane::testing::proc_kb;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::milliseconds(200);
constexpr auto kMeasure = std::chrono::milliseconds(800);
// The Adapter and the floor are measured in alternating short windows and each figure is the median over the
// rounds, so that load from elsewhere on the machine falls on both sides alike.
constexpr int kRounds = 5;
constexpr int kManyConnections = 64;
constexpr int kIdleConnections = 256;
// A hung peer must not hang the bench: past this the children are killed and the run counts as failed.
constexpr auto kWatchdog = std::chrono::seconds(180);

// What the floor sends: a first message like the Adapter's greeting notification, then the same fixed answer
// to every request. The answer has the Adapter's shape so both servers write frames of the same size.
constexpr std::string_view kFloorGreeting = R"({"jsonrpc":"2.0","method":"drives.update","params":{"drives":[]}})";
constexpr std::string_view kFloorAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

unsigned server_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------------------------------------
// The floor server. It runs in a forked child so that, like the Adapter, it is a process of its own with its
// own threads, and its memory can be read the same way.

asio::awaitable<void> floor_session(websocket::stream<beast::tcp_stream> ws) {
  try {
    // The same timeout policy as a typical Beast server, so the floor pays for the same timers.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(kFloorGreeting), asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
      co_await ws.async_write(asio::buffer(kFloorAnswer), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client went away; nothing to report.
  }
}

asio::awaitable<void> floor_accept(asio::io_context& io, tcp::acceptor acceptor) {
  for (;;) {
    // One strand per connection: the stream's timers and its reads and writes never run at the same time.
    tcp::socket socket(asio::make_strand(io));
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, floor_session(websocket::stream<beast::tcp_stream>(std::move(socket))), asio::detached);
  }
}

[[noreturn]] void run_floor_child(int listen_fd) {
  unsigned threads = server_threads();
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io);
  acceptor.assign(tcp::v4(), listen_fd);
  asio::co_spawn(io, floor_accept(io, std::move(acceptor)), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  std::_Exit(0);
}

// Binds the floor's listener before forking so the parent knows the port without any handshake.
std::optional<std::pair<pid_t, std::uint16_t>> start_floor() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (pid == 0) run_floor_child(fd);
  ::close(fd);
  return std::pair{pid, ntohs(addr.sin_port)};
}

// ---------------------------------------------------------------------------------------------------------
// Clients. Blocking Beast clients, one thread per connection: each connection does strictly sequential
// request -> response, and no client-side event loop sits between the two servers and the figures.

struct Target {
  const char* name;
  std::uint16_t port;
  std::string path;
  bool answers_with_id;  // the floor answers with a fixed id, the Adapter echoes the request's
};

using WsClient = websocket::stream<tcp::socket>;

std::unique_ptr<WsClient> open_client(asio::io_context& io, const Target& t) {
  auto ws = std::make_unique<WsClient>(io);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), t.port);
  ws->next_layer().connect(ep);
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->handshake("127.0.0.1:" + std::to_string(t.port), t.path);
  ws->text(true);
  // Every session starts with one message from the server; a connection counts as open once it is read.
  beast::flat_buffer first;
  ws->read(first);
  return ws;
}

bool is_answer_to(std::string_view msg, long id, bool check_id) {
  if (msg.find("\"result\"") == std::string_view::npos) return false;
  if (!check_id) return true;
  char needle[32];
  int n = std::snprintf(needle, sizeof needle, "\"id\":%ld", id);
  auto at = msg.find(std::string_view(needle, static_cast<size_t>(n)));
  if (at == std::string_view::npos) return false;
  auto after = at + static_cast<size_t>(n);
  return after >= msg.size() || msg[after] < '0' || msg[after] > '9';
}

struct PingFigures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t bad_answers = 0;   // answers that were not a result for the request's id
  std::uint64_t lost_clients = 0;  // connections that failed during the run
  bool ok = false;
  std::string why;
};

PingFigures run_pings(const Target& t, int connections) {
  PingFigures f;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<std::uint64_t> bad{0}, lost{0}, setup_failed{0};
  std::mutex why_mutex;
  std::string why;
  std::latch connected(connections + 1);
  std::latch go(1);
  Clock::time_point measure_from, measure_until;

  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context io;
      std::unique_ptr<WsClient> ws;
      try {
        ws = open_client(io, t);
      } catch (const std::exception& e) {
        ++setup_failed;
        std::lock_guard lock(why_mutex);
        why = std::string("cannot open a WebSocket to ") + t.name + ": " + e.what();
      }
      connected.count_down();
      go.wait();
      if (!ws) return;
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(1 << 16);
      beast::flat_buffer buffer;
      char request[96];
      long id = 0;
      try {
        for (;;) {
          auto t0 = Clock::now();
          if (t0 >= measure_until) break;
          ++id;
          int n = std::snprintf(request, sizeof request, R"({"jsonrpc":"2.0","id":%ld,"method":"ping"})", id);
          ws->write(asio::buffer(request, static_cast<size_t>(n)));
          for (;;) {
            buffer.consume(buffer.size());
            ws->read(buffer);
            auto data = buffer.cdata();
            std::string_view msg(static_cast<const char*>(data.data()), data.size());
            if (is_answer_to(msg, id, t.answers_with_id)) break;
            // A notification pushed by the server between request and answer is not the answer: read on.
            if (msg.find("\"method\"") != std::string_view::npos) continue;
            ++bad;
            break;
          }
          auto t1 = Clock::now();
          if (t1 >= measure_from && t1 < measure_until)
            mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      } catch (const std::exception&) {
        ++lost;
      }
    });
  }

  // The clock starts only once every connection is open, so set-up never counts as round-trip time.
  connected.arrive_and_wait();
  measure_from = Clock::now() + kWarmUp;
  measure_until = measure_from + kMeasure;
  go.count_down();
  for (auto& th : clients) th.join();

  if (setup_failed.load() != 0) {
    f.why = why;
    return f;
  }
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  f.ok = true;
  f.bad_answers = bad.load();
  f.lost_clients = lost.load();
  f.per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(kMeasure).count();
  if (!all.empty()) {
    auto pick = [&all](double p) {
      auto k = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return all[k];
    };
    f.p50_us = pick(0.50);
    f.p99_us = pick(0.99);
  }
  return f;
}

// Each figure's median over the rounds; a round that failed makes the whole figure fail.
PingFigures median_of(std::vector<PingFigures> rounds) {
  PingFigures out;
  out.ok = true;
  for (const auto& r : rounds) {
    if (!r.ok) return r;
    out.bad_answers += r.bad_answers;
    out.lost_clients += r.lost_clients;
  }
  auto median = [&rounds](double PingFigures::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  out.per_second = median(&PingFigures::per_second);
  out.p50_us = median(&PingFigures::p50_us);
  out.p99_us = median(&PingFigures::p99_us);
  return out;
}

// One figure of every round, as the summary's spread.
corvane::bench::Spread field_of(const std::vector<PingFigures>& rounds, double PingFigures::*field) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r.*field);
  return corvane::bench::Spread::of(std::move(v));
}

struct MemoryFigures {
  long rss_before_kb = 0, rss_after_kb = 0, pss_before_kb = 0, pss_after_kb = 0;
  bool ok = false;
  std::string why;
};

// Memory is read after a short pause so work still in flight from the connects (and freed buffers being
// returned) is not mistaken for per-connection cost.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

MemoryFigures measure_idle_memory(const Target& t, pid_t pid) {
  MemoryFigures m;
  asio::io_context io;
  try {
    // One connection made and dropped first: what the server sets up lazily on its first connection is a
    // one-off cost, not a per-connection one.
    {
      auto warm = open_client(io, t);
      char request[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      warm->write(asio::buffer(request, sizeof request - 1));
      beast::flat_buffer b;
      warm->read(b);
    }
    settle();
    m.rss_before_kb = proc_kb(pid, "VmRSS:");
    m.pss_before_kb = proc_kb(pid, "Pss:", "smaps_rollup");
    std::vector<std::unique_ptr<WsClient>> idle;
    idle.reserve(kIdleConnections);
    for (int i = 0; i < kIdleConnections; ++i) idle.push_back(open_client(io, t));
    settle();
    m.rss_after_kb = proc_kb(pid, "VmRSS:");
    m.pss_after_kb = proc_kb(pid, "Pss:", "smaps_rollup");
  } catch (const std::exception& e) {
    m.why = std::string("cannot open idle WebSockets to ") + t.name + ": " + e.what();
    return m;
  }
  m.ok = m.rss_before_kb > 0 && m.pss_before_kb > 0 && m.rss_after_kb > 0 && m.pss_after_kb > 0;
  if (!m.ok) m.why = "cannot read /proc memory figures";
  return m;
}

// ---------------------------------------------------------------------------------------------------------

pid_t g_floor_pid = -1;
pid_t g_adapter_pid = -1;

void print_ping_rows(const char* label, const PingFigures& a, const PingFigures& f) {
  char name[64];
  std::snprintf(name, sizeof name, "%s round trips/s", label);
  double ratio = f.per_second > 0 ? a.per_second / f.per_second : 0;
  std::printf("%-30s %12.0f %12.0f %8.2fx  %-16s %s\n", name, a.per_second, f.per_second, ratio, ">= 0.8x floor",
              ratio >= 0.8 ? "met" : "missed");
  std::snprintf(name, sizeof name, "%s p50 latency", label);
  std::printf("%-30s %9.1f us %9.1f us %8.2fx\n", name, a.p50_us, f.p50_us, f.p50_us > 0 ? a.p50_us / f.p50_us : 0);
  std::snprintf(name, sizeof name, "%s p99 latency", label);
  std::printf("%-30s %9.1f us %9.1f us %8.2fx\n", name, a.p99_us, f.p99_us, f.p99_us > 0 ? a.p99_us / f.p99_us : 0);
  if (a.bad_answers || a.lost_clients || f.bad_answers || f.lost_clients)
    std::printf("%-30s Adapter: %llu wrong answers, %llu connections lost; floor: %llu / %llu\n", "  problems",
                static_cast<unsigned long long>(a.bad_answers), static_cast<unsigned long long>(a.lost_clients),
                static_cast<unsigned long long>(f.bad_answers), static_cast<unsigned long long>(f.lost_clients));
}

void print_ping_spread(const char* label, const std::vector<PingFigures>& a, const std::vector<PingFigures>& f) {
  const auto as = field_of(a, &PingFigures::per_second), fs = field_of(f, &PingFigures::per_second);
  char name[64];
  std::snprintf(name, sizeof name, "  %s round trips/s", label);
  std::printf("%-30s %5.0f-%-6.0f %5.0f-%-6.0f (lowest-highest of %zu rounds)\n", name, as.min, as.max, fs.min, fs.max,
              as.runs);
}

void print_memory_rows(const char* who, const MemoryFigures& m, bool with_goal) {
  auto row = [&](const char* what, long before, long after) {
    double per = static_cast<double>(after - before) / kIdleConnections;
    char name[64];
    std::snprintf(name, sizeof name, "%s %s", who, what);
    if (with_goal)
      std::printf("%-22s %10ld KiB %10ld KiB %9.1f KiB  %-10s %s\n", name, before, after, per, "<= 64 KiB",
                  per <= 64.0 ? "met" : "missed");
    else
      std::printf("%-22s %10ld KiB %10ld KiB %9.1f KiB\n", name, before, after, per);
  };
  row("VmRSS", m.rss_before_kb, m.rss_after_kb);
  row("Pss", m.pss_before_kb, m.pss_after_kb);
}

}  // namespace

int main(int, char** argv) {
  // First: the floor, the Adapter and the clients share a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  // The floor is forked before this process starts any thread, so the child gets a clean copy.
  auto floor = start_floor();
  if (!floor) {
    std::fprintf(stderr, "cannot start the floor server\n");
    return 1;
  }
  g_floor_pid = floor->first;

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    auto until = Clock::now() + kWatchdog;
    while (!finished.load()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the bench did not finish within %lld s; stopping\n",
                     static_cast<long long>(kWatchdog.count()));
        if (g_adapter_pid > 0) ::kill(g_adapter_pid, SIGKILL);
        if (g_floor_pid > 0) ::kill(g_floor_pid, SIGKILL);
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  int exit_code = 0;
  std::string why;
  auto cleanup = [&] {
    adapter.stop();
    g_adapter_pid = -1;
    ::kill(g_floor_pid, SIGTERM);
    ::waitpid(g_floor_pid, nullptr, 0);
    g_floor_pid = -1;
    finished = true;
    watchdog.join();
  };

  bool started = adapter.start(AdapterOptions::for_bench(), why);
  g_adapter_pid = adapter.pid();
  if (!started) {
    std::fprintf(stderr, "%s\n", why.c_str());
    cleanup();
    return 1;
  }

  Target adapter_target{"the Adapter", adapter.port(), "/ws?token=" + adapter.token(), true};
  Target floor_target{"the floor", floor->second, "/ws", false};

  // Memory first, on fresh processes, so that heap left over from the throughput runs cannot absorb the
  // connections' cost and make it look smaller.
  auto adapter_mem = measure_idle_memory(adapter_target, adapter.pid());
  auto floor_mem = adapter_mem.ok ? measure_idle_memory(floor_target, g_floor_pid) : MemoryFigures{};
  PingFigures a1, f1, a64, f64;
  std::vector<PingFigures> ra1, rf1, ra64, rf64;
  if (adapter_mem.ok && floor_mem.ok) {
    for (int round = 0; round < kRounds; ++round) {
      ra1.push_back(run_pings(adapter_target, 1));
      rf1.push_back(run_pings(floor_target, 1));
      ra64.push_back(run_pings(adapter_target, kManyConnections));
      rf64.push_back(run_pings(floor_target, kManyConnections));
    }
    a1 = median_of(ra1);
    f1 = median_of(rf1);
    a64 = median_of(ra64);
    f64 = median_of(rf64);
  }
  for (const std::string* w : {&adapter_mem.why, &floor_mem.why, &a1.why, &f1.why, &a64.why, &f64.why})
    if (!w->empty()) {
      std::fprintf(stderr, "%s\n", w->c_str());
      exit_code = 1;
      break;
    }
  cleanup();
  if (exit_code != 0) return exit_code;

  std::printf(
      "corvane-adapter WebSocket JSON-RPC ping over loopback (%u cores; server threads: %u each;\n"
      "%lld ms warm-up, then %lld ms measured per window; Adapter and floor windows alternate, %d rounds, medians;\n"
      "one blocking client thread per connection)\n\n",
      std::thread::hardware_concurrency(), server_threads(), static_cast<long long>(kWarmUp.count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure).count()), kRounds);
  std::printf("%-30s %12s %12s %9s  %-16s %s\n", "figure", "Adapter", "floor", "ratio", "goal", "");
  print_ping_rows("1 conn", a1, f1);
  print_ping_rows("64 conns", a64, f64);
  print_ping_spread("1 conn", ra1, rf1);
  print_ping_spread("64 conns", ra64, rf64);
  std::printf(
      "\n(floor: bare Beast WebSocket server answering every text with a fixed result of the same shape;\n"
      " ratio = Adapter / floor, so above 1 is better for round trips and worse for latency)\n\n");

  std::printf("resident memory per idle WebSocket (%d connections, each open once its first message is read)\n\n",
              kIdleConnections);
  std::printf("%-22s %14s %14s %13s  %-10s %s\n", "figure", "before", "after", "per conn", "goal", "");
  print_memory_rows("Adapter", adapter_mem, true);
  print_memory_rows("floor", floor_mem, false);

  using corvane::bench::SummaryRow;
  for (const auto& [label, a, f] : {std::tuple{"1 connection", &ra1, &rf1}, std::tuple{"64 connections", &ra64, &rf64}}) {
    const auto as = field_of(*a, &PingFigures::per_second), fs = field_of(*f, &PingFigures::per_second);
    const double ratio = fs.median > 0 ? as.median / fs.median : 0;
    SummaryRow("ws_ping", std::string("ping round trips, ") + label, "/s")
        .adapter(as)
        .reference("bare Beast WebSocket server", fs)
        .goal(">= 0.8x floor", ratio >= 0.8)
        .emit();
    SummaryRow("ws_ping", std::string("ping p99 latency, ") + label, "us")
        .adapter(field_of(*a, &PingFigures::p99_us))
        .reference("bare Beast WebSocket server", field_of(*f, &PingFigures::p99_us))
        .emit();
  }
  const double per_conn =
      static_cast<double>(adapter_mem.rss_after_kb - adapter_mem.rss_before_kb) / kIdleConnections;
  SummaryRow("ws_ping", "VmRSS per idle WebSocket", "KiB")
      .adapter(corvane::bench::Spread::one(per_conn))
      .reference("bare Beast WebSocket server",
                 corvane::bench::Spread::one(static_cast<double>(floor_mem.rss_after_kb - floor_mem.rss_before_kb) /
                                             kIdleConnections))
      .goal("<= 64 KiB", per_conn <= 64.0)
      .emit();
  return 0;
}
