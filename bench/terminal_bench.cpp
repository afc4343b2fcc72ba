// The browser terminal of the real executable beside a bare pseudo-terminal (`script`, which copies a terminal's
// output to its own standard output with one process in between):
//   - output throughput: `cat` of a 256 MiB text file, through /terminal to a WebSocket client and through `script`
//     to a pipe;
//   - keystroke echo: one byte in, the same byte back from `cat` in non-canonical mode, as round-trip time.
// The bare side is driven over pipes by plain read/write calls of this process (`script -q -c ... /dev/null`); the
// Adapter's side by a blocking Beast WebSocket client with TCP_NODELAY, one byte per binary message. Each figure is
// the median of several runs, the two sides taking turns, with the lowest and highest run beside it.
// The peak resident memory of the Adapter (VmHWM) and of `script` (ru_maxrss) stands beside each figure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using corvane::testing::Clock;
using corvane::testing::median;
using corvane::testing::ms_since;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kLine = 128;  // 127 letters and a line feed; the terminal turns it into CR LF
constexpr int kKeystrokes = 2000;
constexpr int kRuns = 5;
constexpr auto kWatchdog = std::chrono::seconds(600);

std::size_t expected_output() { return kFileBytes + kFileBytes / kLine; }

void write_file(const fs::path& path) {
  std::string line;
  for (std::size_t i = 0; i + 1 < kLine; ++i) line += static_cast<char>('a' + i % 26);
  line += '\n';
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < kFileBytes; done += block.size()) out.write(block.data(), block.size());
}

// ---- the terminal over a WebSocket

class TermClient {
 public:
  TermClient(std::uint16_t port, const std::string& target) : ws_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    ws_.next_layer().connect(at);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.binary(true);
  }
  void type(const std::string& keys) { ws_.write(asio::buffer(keys)); }
  // The next output chunk; empty for a text message (appended to `texts`).
  std::string next() {
    buffer_.clear();
    ws_.read(buffer_);
    if (ws_.got_text()) {
      texts += beast::buffers_to_string(buffer_.data());
      return {};
    }
    return beast::buffers_to_string(buffer_.data());
  }
  // Reads until `needle` has come; the bytes read.
  std::size_t until(const std::string& needle) {
    std::string tail;
    std::size_t total = 0;
    for (;;) {
      auto chunk = next();
      total += chunk.size();
      tail += chunk;
      if (tail.find(needle) != std::string::npos) return total;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
    }
  }
  std::string texts;

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// ---- the bare pseudo-terminal: `script` with pipes

struct Script {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Script start_script(const std::string& command) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  Script s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execlp("script", "script", "-q", "-c", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.in = in[1];
  s.out = out[0];
  return s;
}

long finish_script(Script& s) {
  if (s.in >= 0) ::close(s.in);
  char buf[65536];
  while (::read(s.out, buf, sizeof buf) > 0) {
  }
  ::close(s.out);
  int status = 0;
  rusage usage{};
  ::wait4(s.pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

std::size_t read_until(int fd, const std::string& needle) {
  std::string tail;
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.find(needle) != std::string::npos) return total;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
  }
}

// The median of the runs and their spread (lowest to highest).
struct Figure {
  double mid = 0, low = 0, high = 0;
};

Figure figure(const std::vector<double>& runs) {
  Figure f;
  if (runs.empty()) return f;
  f.mid = median(runs);
  f.low = *std::min_element(runs.begin(), runs.end());
  f.high = *std::max_element(runs.begin(), runs.end());
  return f;
}

void print_row(const char* what, const std::vector<double>& adapter, const std::vector<double>& bare,
               const char* unit, long adapter_kb, long bare_kb) {
  auto a = figure(adapter);
  auto b = figure(bare);
  std::printf("  %-24s Adapter %8.2f %-5s (%.2f-%.2f)  bare pty %8.2f %-5s (%.2f-%.2f)  ratio %.2f"
              "   peak RSS: Adapter %ld KiB, script %ld KiB\n",
              what, a.mid, unit, a.low, a.high, b.mid, unit, b.low, b.high, b.mid > 0 ? a.mid / b.mid : 0.0,
              adapter_kb, bare_kb);
  corvane::bench::SummaryRow("terminal", std::string("browser terminal, ") + what, unit)
      .adapter(adapter)
      .reference("script (bare pty)", bare)
      .peak_mb(static_cast<double>(adapter_kb) / 1024)
      .emit();
}

}  // namespace

// The Adapter's peak resident memory starts again from what it holds now (root may reset it).
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  using namespace corvane::testing;

  auto dir = fs::temp_directory_path() / ("corvane-terminal-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "text";
  write_file(file);

  AdapterProcess adapter(AdapterProcess::NotStarted{});
  Watchdog watchdog(kWatchdog, [&] { ::kill(adapter.pid(), SIGKILL); });
  auto options = AdapterOptions::for_bench();
  options.env["SHELL"] = "/bin/sh";
  std::string why;
  if (!adapter.start(options, why)) {
    std::fprintf(stderr, "the Adapter did not start: %s\n", why.c_str());
    return 1;
  }
  const std::string target = "/terminal?token=" + adapter.token();
  std::printf("terminal bench: %d runs of: cat of %zu MiB, %d keystrokes (load %.2f)\n", kRuns, kFileBytes >> 20,
              kKeystrokes, load_average());

  const double mib = static_cast<double>(expected_output()) / (1 << 20);
  std::vector<double> adapter_rate, bare_rate, adapter_echo, bare_echo, adapter_all, bare_all;
  long rate_hwm = 0, rate_kb = 0, echo_hwm = 0, echo_kb = 0;
  // The two sides take turns, so that a change in the machine's load falls on both.
  for (int run = 0; run < kRuns; ++run) {
    // Throughput.
    reset_peak(adapter.pid());
    {
      TermClient term(adapter.port(), target);
      term.type("stty -echo; echo re''ady\n");
      term.until("ready");
      auto t0 = Clock::now();
      term.type("cat " + file.string() + "; echo do''ne-$((6*7))\n");
      std::size_t got = term.until("done-42");
      adapter_rate.push_back(mib / (ms_since(t0) / 1000));
      rate_hwm = std::max(rate_hwm, proc_kb(adapter.pid(), "VmHWM:"));
      if (got < expected_output()) std::fprintf(stderr, "short output through the Adapter: %zu bytes\n", got);
      term.type("exit\n");
    }
    {
      auto t0 = Clock::now();
      auto s = start_script("cat " + file.string());
      std::size_t got = read_until(s.out, "\x01never");
      bare_rate.push_back(mib / (ms_since(t0) / 1000));
      rate_kb = std::max(rate_kb, finish_script(s));
      if (got < expected_output()) std::fprintf(stderr, "short output through script: %zu bytes\n", got);
    }

    // Keystroke echo: each side's client writes one byte and reads until it is back, with nothing else in flight.
    std::vector<double> rtt;
    reset_peak(adapter.pid());
    {
      TermClient term(adapter.port(), target);
      term.type("stty -echo -icanon min 1; echo re''ady; exec cat\n");
      term.until("ready");
      for (int i = 0; i < kKeystrokes; ++i) {
        auto t0 = Clock::now();
        term.type("x");
        term.until("x");
        rtt.push_back(ms_since(t0) * 1000);
      }
      echo_hwm = std::max(echo_hwm, proc_kb(adapter.pid(), "VmHWM:"));
    }
    adapter_echo.push_back(median(rtt));
    adapter_all.insert(adapter_all.end(), rtt.begin(), rtt.end());
    rtt.clear();
    {
      auto s = start_script("stty -echo -icanon min 1; echo re''ady; exec cat");
      read_until(s.out, "ready");
      char c;
      for (int i = 0; i < kKeystrokes; ++i) {
        auto t0 = Clock::now();
        if (::write(s.in, "x", 1) != 1) break;
        while (::read(s.out, &c, 1) == 1 && c != 'x') {
        }
        rtt.push_back(ms_since(t0) * 1000);
      }
      ::kill(s.pid, SIGTERM);
      echo_kb = std::max(echo_kb, finish_script(s));
    }
    bare_echo.push_back(median(rtt));
    bare_all.insert(bare_all.end(), rtt.begin(), rtt.end());
  }
  std::printf("  median of %d runs (lowest-highest run)\n", kRuns);
  print_row("output throughput (cat)", adapter_rate, bare_rate, "MiB/s", rate_hwm, rate_kb);
  print_row("keystroke echo, median", adapter_echo, bare_echo, "us", echo_hwm, echo_kb);
  std::vector<double> adapter_p99{percentile(adapter_all, 0.99)}, bare_p99{percentile(bare_all, 0.99)};
  print_row("keystroke echo, p99 all", adapter_p99, bare_p99, "us", echo_hwm, echo_kb);
  std::printf("  load after: %.2f\n", load_average());

  adapter.stop();
  fs::remove_all(dir);
  return 0;
}
