// Start-up figures of the real executable: time from exec until both listeners accept (with an existing
// identity key), and resident memory once idle. Printed beside the goals and beside the cost of starting a
// trivial process, which bounds what any service could reach on this machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/ports.hpp"
#include "summary.hpp"

using corvane::testing::can_connect;
using corvane::testing::free_port;
using corvane::testing::median;
using corvane::testing::percentile;
using corvane::testing::proc_kb;

namespace {

using Clock = std::chrono::steady_clock;

// A bare spawn with both outputs to /dev/null, not the kit's launcher: the figure is the time from exec until both
// listeners accept, and nothing (no reader of the banner) may stand between the two.
pid_t spawn(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s) {
  std::vector<char*> argv, envp;
  auto args = argv_s;
  auto envs = env_s;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  const int runs = 15;
  std::string home = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  std::vector<double> ready_ms, rss_kb, pss_kb, true_ms;

  for (int i = 0; i <= runs; ++i) {
    auto port = free_port(), tls_port = free_port();
    std::vector<std::string> env = {"HOME=" + home, "NO_COLOR=1", "CORVANE_ADAPTER_PORT=" + std::to_string(port),
                                    "CORVANE_ADAPTER_TLS_PORT=" + std::to_string(tls_port)};
    auto start = Clock::now();
    pid_t pid = spawn({CORVANE_ADAPTER_BIN}, env);
    while (!(can_connect(port) && can_connect(tls_port))) {
      if (Clock::now() - start > std::chrono::seconds(20)) {
        std::fprintf(stderr, "the Adapter did not start\n");
        ::kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = proc_kb(pid, "VmRSS:");
    long pss = proc_kb(pid, "Pss:", "smaps_rollup");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (i == 0) continue;  // the first start makes the key; the goal is about later starts
    ready_ms.push_back(ms);
    rss_kb.push_back(static_cast<double>(rss));
    pss_kb.push_back(static_cast<double>(pss));

    auto t0 = Clock::now();
    pid_t t = spawn({"/bin/true"}, {});
    ::waitpid(t, nullptr, 0);
    true_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::filesystem::remove_all(home);

  std::printf("corvane-adapter start-up, %d starts with an existing identity key\n\n", runs);
  std::printf("%-44s %12s %12s %12s\n", "figure", "median", "p90", "goal");
  std::printf("%-44s %9.1f ms %9.1f ms %12s\n", "exec -> both listeners accept", median(ready_ms),
              percentile(ready_ms, 0.9), "<= 50 ms");
  std::printf("%-44s %9.1f ms %9.1f ms %12s\n", "exec -> exit of /bin/true (reference)", median(true_ms),
              percentile(true_ms, 0.9), "");
  std::printf("%-44s %9.1f MB %9.1f MB %12s\n", "idle resident memory (VmRSS)", median(rss_kb) / 1024,
              percentile(rss_kb, 0.9) / 1024, "<= 10 MB");
  std::printf("%-44s %9.1f MB %9.1f MB %12s\n", "idle proportional memory (Pss)", median(pss_kb) / 1024,
              percentile(pss_kb, 0.9) / 1024, "");

  using corvane::bench::SummaryRow;
  auto in_mb = [](std::vector<double> kb) {
    for (double& v : kb) v /= 1024;
    return kb;
  };
  SummaryRow("startup", "exec until both listeners accept", "ms")
      .adapter(ready_ms)
      .reference("exec of /bin/true", true_ms)
      .goal("<= 50 ms", median(ready_ms) <= 50)
      .emit();
  SummaryRow("startup", "idle resident memory (VmRSS)", "MB")
      .adapter(in_mb(rss_kb))
      .goal("<= 10 MB", median(rss_kb) <= 10 * 1024)
      .emit();
  return 0;
}
