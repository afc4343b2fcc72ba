// How soon an Adapter hears of a neighbour: the time from the start of a second Adapter to the `discovery.update`
// naming it on a session with the first, each Adapter in a namespace of its own joined by a virtual cable
// (kit/netns_link.hpp), a fresh pair of namespaces per run. Beside it, the same figure for a python3-zeroconf
// peer, the reference responder: its start, probes and announcement until the same update.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/netns_link.hpp"
#include "kit/rpc_client.hpp"
#include "summary.hpp"

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 5;
constexpr double kGoalMs = 1000;
const std::filesystem::path kZeroconfPeer =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "adapter/tests/integration/peers/zeroconf_peer.py";

// The first Adapter and a session on it; `wait_for` reads on a thread of its own so that the arrival is timed as
// it happens, whatever the main thread is doing.
struct Listener {
  std::unique_ptr<AdapterProcess> adapter;
  RpcClient client;
  std::thread reader;
  Clock::time_point arrived{};
  bool seen = false;

  void open(const NetnsLink& link) {
    InNamespace inside(link.name(0));
    AdapterOptions options = AdapterOptions::for_bench();
    adapter = std::make_unique<AdapterProcess>(options);
    std::string why;
    RpcClient::Options client_options;
    client_options.read_timeout = 20s;
    if (!client.open(adapter->port(), adapter->token(), why, client_options)) throw std::runtime_error(why);
  }

  void wait_for(std::string fingerprint) {
    reader = std::thread([this, fingerprint] {
      for (;;) {
        auto message = client.next_view();
        if (!message) return;
        if (message->find("\"discovery.update\"") != std::string_view::npos &&
            message->find(fingerprint) != std::string_view::npos) {
          arrived = Clock::now();
          seen = true;
          return;
        }
      }
    });
  }

  std::optional<double> since(Clock::time_point t0) {
    reader.join();
    if (!seen) return std::nullopt;
    return std::chrono::duration<double, std::milli>(arrived - t0).count();
  }
};

std::optional<double> adapter_run() {
  NetnsLink link;
  // The second Adapter's fingerprint is known only from its banner: its key is made by a first start over the same
  // HOME before the first Adapter runs (so nobody hears it), and the timed start reuses it.
  std::filesystem::path home;
  std::string fingerprint;
  {
    InNamespace inside(link.name(1));
    AdapterOptions options = AdapterOptions::for_bench();
    AdapterProcess warm(options);
    fingerprint = warm.fingerprint();
    home = warm.keep_home();
  }
  Listener first;
  first.open(link);
  first.wait_for(fingerprint);
  const auto t0 = Clock::now();
  std::unique_ptr<AdapterProcess> second;
  {
    InNamespace inside(link.name(1));
    AdapterOptions options = AdapterOptions::for_bench();
    options.home = home;
    options.wait_ready = false;
    second = std::make_unique<AdapterProcess>(options);
  }
  auto ms = first.since(t0);
  second.reset();
  std::filesystem::remove_all(home);
  return ms;
}

std::optional<double> zeroconf_run() {
  NetnsLink link;
  Listener first;
  first.open(link);
  const std::string fingerprint = "sha256:" + std::string(64, 'e');
  const std::string stop = "/tmp/corvane-discovery-bench-stop-" + std::to_string(::getpid());
  std::filesystem::remove(stop);
  first.wait_for(fingerprint);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  {
    InNamespace inside(link.name(1));
    std::vector<std::string> args = {"/usr/bin/python3", kZeroconfPeer.string(), NetnsLink::address(1), fingerprint,
                                     stop};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  auto ms = first.since(t0);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ms;
}

void report(const char* name, const std::vector<double>& runs, int failed, bool with_goal) {
  std::printf("%-34s %9.0f ms %9.0f ms %9.0f ms  %s%s\n", name, median(runs), percentile(runs, 0), percentile(runs, 1),
              with_goal ? (median(runs) <= kGoalMs ? "<= 1000 ms: met" : "<= 1000 ms: MISSED") : "reference",
              failed ? "  (some runs saw no update)" : "");
}

}  // namespace

int main(int, char** argv) {
  enter_private_network(argv);
  Watchdog watchdog(300s, [] {});
  std::vector<double> ours, reference;
  int ours_failed = 0, reference_failed = 0;
  try {
    for (int i = 0; i < kRuns; ++i) {
      if (auto ms = adapter_run())
        ours.push_back(*ms);
      else
        ++ours_failed;
      if (auto ms = zeroconf_run())
        reference.push_back(*ms);
      else
        ++reference_failed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discovery bench: %s\n", e.what());
    return 1;
  }
  std::printf("LAN discovery: start of a neighbour until discovery.update on the first Adapter (%d runs, load %.2f)\n",
              kRuns, load_average());
  std::printf("%-34s %12s %12s %12s  %s\n", "figure", "median", "min", "max", "goal");
  report("second Adapter start -> update", ours, ours_failed, true);
  report("python3-zeroconf peer -> update", reference, reference_failed, false);
  corvane::bench::SummaryRow("discovery", "neighbour's start until discovery.update", "ms")
      .adapter(ours)
      .reference("python3-zeroconf peer", reference)
      .goal("<= 1000 ms", !ours.empty() && median(ours) <= kGoalMs)
      .emit();
  return ours_failed ? 1 : 0;
}
