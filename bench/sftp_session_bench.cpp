// Moving 1 GiB through our SFTP session to OpenSSH's sftp-server over a socket pair (the pipelined reader and
// writer of the provider's files), beside OpenSSH's own client doing the same get and put with
// `sftp -D /usr/lib/openssh/sftp-server` (client and server joined by a pipe, no SSH on either side). Peak
// resident memory beside each: this process's VmHWM over the transfer for ours (with the service's allocator
// settings), the sftp client's maxrss for theirs. The source file is made once under /tmp; our reads are dropped as
// they come, theirs go to /dev/null.
// CORVANE_BENCH_RUNS sets how many timed runs each median is taken over (5 by default), CORVANE_SFTP_DEPTH the
// session's window of requests in flight (its default when unset).

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/sftp_test_server.hpp"

namespace sftp_session_bench {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using corvane::testing::median;
using corvane::testing::ms_since;
using corvane::testing::proc_kb;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 1 << 20;

std::string piece_bytes() {
  std::string out(kPiece, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void reset_own_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One transfer through the session: a put of kFileBytes to `to`, or a get of `from`. The milliseconds, or -1.
asio::awaitable<double> ours(std::string from, std::string to) {
  corvane::sftp_test_server::ServerProcess server;
  corvane::sftp::SessionOptions options;
  if (const char* depth = std::getenv("CORVANE_SFTP_DEPTH")) options.pipeline_depth = std::atoi(depth);
  auto session = co_await corvane::sftp::Session::start(server.transport(), options);
  if (!session) co_return -1;
  corvane::SftpProvider provider("sftp://bench@local:0", *session, nullptr);
  const auto t0 = Clock::now();
  if (!to.empty()) {
    auto writer = co_await provider.open_write(to);
    if (!writer) co_return -1;
    const std::string piece = piece_bytes();
    for (std::uint64_t done = 0; done < kFileBytes; done += kPiece) {
      std::string copy = piece;
      if (!co_await (*writer)->write(std::move(copy))) co_return -1;
    }
    if (!co_await (*writer)->shutdown()) co_return -1;
  } else {
    auto reader = co_await provider.open_read(from, 0);
    if (!reader) co_return -1;
    std::uint64_t got = 0;
    for (;;) {
      auto chunk = co_await (*reader)->read_chunk(kPiece);
      if (!chunk) co_return -1;
      if (chunk->empty()) break;
      got += chunk->size();
    }
    if (got != kFileBytes) co_return -1;
  }
  co_return ms_since(t0);
}

double run_ours(const std::string& from, const std::string& to) {
  asio::io_context io;
  auto future = asio::co_spawn(io, ours(from, to), asio::use_future);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

// `sftp -D` with one batch command; the wall time in ms and the client's peak RSS in KiB, or -1.
std::pair<double, long> run_openssh(const fs::path& dir, const std::string& command) {
  const fs::path batch = dir / "batch";
  std::ofstream(batch) << command << "\n";
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execlp("sftp", "sftp", "-q", "-b", batch.c_str(), "-D", corvane::sftp_test_server::kSftpServer,
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {-1, -1};
  return {ms_since(t0), usage.ru_maxrss};
}

// A child's peak RSS counts what it held before exec, the anonymous memory it shares with its parent at fork. The
// sftp clients are therefore started by a helper forked first thing, while this process is still small, rather than
// by the bench once it holds its buffers. It reads a folder and a batch command per line and answers "ms kb".
struct Spawner {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  static Spawner start() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    Spawner s;
    s.pid = ::fork();
    if (s.pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      FILE* in = ::fdopen(down[0], "r");
      FILE* out = ::fdopen(up[1], "w");
      char line[4096];
      while (std::fgets(line, sizeof line, in)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto tab = text.find('\t');
        auto [ms, kb] = run_openssh(text.substr(0, tab), text.substr(tab + 1));
        std::fprintf(out, "%f %ld\n", ms, kb);
        std::fflush(out);
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    s.to = ::fdopen(down[1], "w");
    s.from = ::fdopen(up[0], "r");
    return s;
  }

  std::pair<double, long> run(const fs::path& dir, const std::string& command) {
    std::fprintf(to, "%s\t%s\n", dir.c_str(), command.c_str());
    std::fflush(to);
    double ms = -1;
    long kb = -1;
    if (std::fscanf(from, "%lf %ld", &ms, &kb) != 2) return {-1, -1};
    return {ms, kb};
  }

  void stop() {
    std::fclose(to);
    std::fclose(from);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace sftp_session_bench

int main(int, char** argv) {
  using namespace sftp_session_bench;
  corvane::testing::enter_private_network(argv);
  std::fflush(stdout);
  Spawner spawner = Spawner::start();
  // The allocator settings of the service's main, so the session's packet buffers behave as they would there.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  const int runs = std::getenv("CORVANE_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("CORVANE_BENCH_RUNS"))) : 5;
  const fs::path dir = fs::temp_directory_path() / ("corvane-sftp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    const std::string piece = piece_bytes();
    for (std::uint64_t done = 0; done < kFileBytes; done += kPiece) out.write(piece.data(), kPiece);
  }
  const fs::path put_target = dir / "put.bin";

  std::vector<double> our_get, our_put, their_get, their_put;
  long our_get_kb = 0, our_put_kb = 0, their_get_kb = 0, their_put_kb = 0;
  const long rss_before_kb = proc_kb(::getpid(), "VmRSS:");
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    reset_own_peak();
    our_get.push_back(run_ours(source.string(), ""));
    our_get_kb = std::max(our_get_kb, proc_kb(::getpid(), "VmHWM:"));
    reset_own_peak();
    our_put.push_back(run_ours("", put_target.string()));
    our_put_kb = std::max(our_put_kb, proc_kb(::getpid(), "VmHWM:"));
    ok = ok && our_get.back() >= 0 && our_put.back() >= 0 && fs::file_size(put_target) == kFileBytes;
    fs::remove(put_target);

    auto [g_ms, g_kb] = spawner.run(dir, "get " + source.string() + " /dev/null");
    auto [p_ms, p_kb] = spawner.run(dir, "put " + source.string() + " " + put_target.string());
    ok = ok && g_ms >= 0 && p_ms >= 0;
    their_get.push_back(g_ms);
    their_put.push_back(p_ms);
    their_get_kb = std::max(their_get_kb, g_kb);
    their_put_kb = std::max(their_put_kb, p_kb);
    fs::remove(put_target);
  }
  spawner.stop();
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  auto line = [](const char* what, double ms, long kb) {
    std::printf("  %-28s %8.0f ms  %6.2f GiB/s  peak RSS %6.1f MiB\n", what, ms, 1000.0 / ms, kb / 1024.0);
  };
  std::printf("1 GiB over a pipe to sftp-server, median of %d runs (load %.2f):\n", runs,
              corvane::testing::load_average());
  line("session read (get)", median(our_get), our_get_kb);
  line("sftp -D get", median(their_get), their_get_kb);
  line("session write (put)", median(our_put), our_put_kb);
  line("sftp -D put", median(their_put), their_put_kb);
  std::printf("  (this process held %.1f MiB before the transfers)\n", rss_before_kb / 1024.0);
  auto spread = [](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    const auto o = corvane::bench::Spread::of(ours), t = corvane::bench::Spread::of(theirs);
    std::printf("  %-28s ours %.0f-%.0f ms, sftp -D %.0f-%.0f ms (lowest-highest)\n", what, o.min, o.max, t.min, t.max);
  };
  spread("spread, get", our_get, their_get);
  spread("spread, put", our_put, their_put);
  corvane::bench::SummaryRow("sftp_session", "SFTP session read 1 GiB over a pipe", "ms")
      .adapter(our_get)
      .reference("sftp -D get", their_get)
      .peak_mb(our_get_kb / 1024.0)
      .emit();
  corvane::bench::SummaryRow("sftp_session", "SFTP session write 1 GiB over a pipe", "ms")
      .adapter(our_put)
      .reference("sftp -D put", their_put)
      .peak_mb(our_put_kb / 1024.0)
      .emit();
  return 0;
}
