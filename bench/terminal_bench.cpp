// The browser terminal of the real executable beside a bare pseudo-terminal (`script`, which copies a terminal's
// output to its own standard output with one process in between):
//   - output throughput: `cat` of a 256 MiB text file, through /terminal to a WebSocket client and through `script`
//     to a pipe;
//   - keystroke echo: one byte in, the same byte back from `cat` in non-canonical mode, as round-trip time.
// The peak resident memory of the Adapter (VmHWM) and of `script` (ru_maxrss) stands beside each figure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using corvane::testing::Clock;
using corvane::testing::ms_since;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kLine = 128;  // 127 letters and a line feed; the terminal turns it into CR LF
constexpr int kKeystrokes = 2000;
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

void print_row(const char* what, double adapter, double bare, const char* unit, long adapter_kb, long bare_kb) {
  std::printf("  %-34s %10.2f %-5s  bare pty %10.2f %-5s  ratio %.2f   peak RSS: Adapter %ld KiB, script %ld KiB\n",
              what, adapter, unit, bare, unit, bare > 0 ? adapter / bare : 0.0, adapter_kb, bare_kb);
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
  std::printf("terminal bench: cat of %zu MiB, %d keystrokes (load %.2f)\n", kFileBytes >> 20, kKeystrokes,
              load_average());

  // Throughput.
  double adapter_ms = 0;
  long adapter_hwm = 0;
  reset_peak(adapter.pid());
  {
    TermClient term(adapter.port(), target);
    term.type("stty -echo; echo re''ady\n");
    term.until("ready");
    auto t0 = Clock::now();
    term.type("cat " + file.string() + "; echo do''ne-$((6*7))\n");
    std::size_t got = term.until("done-42");
    adapter_ms = ms_since(t0);
    adapter_hwm = proc_kb(adapter.pid(), "VmHWM:");
    if (got < expected_output()) std::fprintf(stderr, "short output through the Adapter: %zu bytes\n", got);
    term.type("exit\n");
  }
  double bare_ms = 0;
  long bare_kb = 0;
  {
    auto t0 = Clock::now();
    auto s = start_script("cat " + file.string());
    std::size_t got = read_until(s.out, "\x01never");
    bare_ms = ms_since(t0);
    bare_kb = finish_script(s);
    if (got < expected_output()) std::fprintf(stderr, "short output through script: %zu bytes\n", got);
  }
  const double mib = static_cast<double>(expected_output()) / (1 << 20);
  print_row("output throughput (cat)", mib / (adapter_ms / 1000), mib / (bare_ms / 1000), "MiB/s", adapter_hwm,
            bare_kb);

  // Keystroke echo.
  std::vector<double> adapter_rtt, bare_rtt;
  reset_peak(adapter.pid());
  {
    TermClient term(adapter.port(), target);
    term.type("stty -echo -icanon min 1; echo re''ady; exec cat\n");
    term.until("ready");
    for (int i = 0; i < kKeystrokes; ++i) {
      auto t0 = Clock::now();
      term.type("x");
      term.until("x");
      adapter_rtt.push_back(ms_since(t0) * 1000);
    }
    adapter_hwm = proc_kb(adapter.pid(), "VmHWM:");
  }
  {
    auto s = start_script("stty -echo -icanon min 1; echo re''ady; exec cat");
    read_until(s.out, "ready");
    char c;
    for (int i = 0; i < kKeystrokes; ++i) {
      auto t0 = Clock::now();
      if (::write(s.in, "x", 1) != 1) break;
      while (::read(s.out, &c, 1) == 1 && c != 'x') {
      }
      bare_rtt.push_back(ms_since(t0) * 1000);
    }
    ::kill(s.pid, SIGTERM);
    bare_kb = finish_script(s);
  }
  print_row("keystroke echo, median", median(adapter_rtt), median(bare_rtt), "us", adapter_hwm, bare_kb);
  print_row("keystroke echo, p99", percentile(adapter_rtt, 0.99), percentile(bare_rtt, 0.99), "us", adapter_hwm,
            bare_kb);

  adapter.stop();
  fs::remove_all(dir);
  return 0;
}
