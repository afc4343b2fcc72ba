// How fast can someone guess the pairing token? Wrong tokens sent to /file as fast as the Adapter lets them through,
// from many connections at once: from one LAN address and from four (over TLS, as a machine on the network would),
// and from the loopback (plain). Prints the checks per second each got and what that makes of the token's 40 bits:
// the expected time to hit it is half the token space divided by the rate.
//
// The LAN addresses are extra addresses of the private namespace's loopback, so nothing leaves the machine.
// CORVANE_BENCH_ADAPTER_BIN compares another build (say one without the throttle).

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/http_client.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

using namespace corvane::testing;

namespace {

struct Figures {
  long checks = 0;  // answered 401: each a token the Adapter compared
  long refused = 0;  // connections closed before a request was read (over a limit)
  double seconds = 0;
};

Figures flood(const AdapterProcess& a, const std::vector<std::string>& from, int threads_per_address, bool tls,
              std::chrono::seconds length) {
  std::atomic<long> checks{0}, refused{0};
  const auto t0 = Clock::now();
  const auto until = t0 + length;
  std::vector<std::thread> threads;
  for (const auto& address : from)
    for (int i = 0; i < threads_per_address; ++i)
      threads.emplace_back([&, address, i] {
        long n = 0;
        while (Clock::now() < until) {
          // Every guess differs, as a real one would.
          char token[16];
          std::snprintf(token, sizeof token, "G%03d-%04ld", i % 1000, n++ % 10000);
          const auto sent = Clock::now();
          try {
            auto r = http(tls ? a.tls_port() : a.port(),
                          HttpCall{.target = std::string("/file?path=%2Fnothing&token=") + token,
                                   .tls = tls,
                                   .host = address,
                                   .address = address});
            // No answer within the client's 15 s: the Adapter read the request and holds its answer back, so the
            // token was compared all the same.
            if (r.status == 401 || (r.status == 0 && ms_since(sent) >= 14000))
              ++checks;
            else
              ++refused;
          } catch (const std::exception&) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
  for (auto& t : threads) t.join();
  return Figures{checks.load(), refused.load(), ms_since(t0) / 1000.0};
}

// The case's windows, one after another on the same Adapter: their sum is reported as before, each window's rate
// gives the spread.
constexpr int kWindows = 5;

void report(const char* what, const std::vector<Figures>& windows) {
  Figures f;
  std::vector<double> rates;
  for (const auto& w : windows) {
    f.checks += w.checks;
    f.refused += w.refused;
    f.seconds += w.seconds;
    rates.push_back(w.seconds > 0 ? w.checks / w.seconds : 0);
  }
  const auto spread = corvane::bench::Spread::of(rates);
  const double rate = f.checks / f.seconds;
  // 32 letters, 8 of them: 2^40 tokens; on average half of them are tried before the right one.
  const double expected_seconds = std::ldexp(1.0, 39) / rate;
  const double years = expected_seconds / (365.25 * 24 * 3600);
  std::printf("%-44s %8ld checks in %5.1f s = %9.2f/s (refused connections: %ld)  expected time to guess: %.3g years\n",
              what, f.checks, f.seconds, rate, f.refused, years);
  std::printf("%-44s %d windows: %.2f-%.2f/s, median %.2f/s\n", "", kWindows, spread.min, spread.max, spread.median);
  corvane::bench::SummaryRow("token_guess", std::string("wrong tokens checked, ") + what, "/s").adapter(spread).emit();
}

std::vector<Figures> flood_windows(const AdapterProcess& a, const std::vector<std::string>& addresses,
                                   int connections, bool tls, std::chrono::seconds length) {
  std::vector<Figures> out;
  const auto window = std::max(std::chrono::seconds(1), length / kWindows);
  for (int i = 0; i < kWindows; ++i) out.push_back(flood(a, addresses, connections, tls, window));
  return out;
}

}  // namespace

int main(int, char** argv) {
  enter_private_network(argv);
  // A TLS write into a connection the Adapter closed (over a limit) must fail, not end the bench.
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = std::getenv("CORVANE_BENCH_SECONDS") ? std::atoi(std::getenv("CORVANE_BENCH_SECONDS")) : 30;
  const std::vector<std::string> lan = {"10.99.0.1", "10.99.0.2", "10.99.0.3", "10.99.0.4"};
  for (const auto& address : lan)
    if (!add_loopback_address(address)) {
      std::fprintf(stderr, "could not add %s to the private loopback\n", address.c_str());
      return 1;
    }
  const auto length = std::chrono::seconds(seconds);
  std::printf("token guessing: %d s per case in %d windows; the fault report measured ~32,000/s over TLS and ~82,000/s over the "
              "loopback without a throttle\n",
              seconds, kWindows);
  {
    AdapterProcess a(AdapterOptions::for_bench());
    report("LAN, one address, 64 connections (TLS)", flood_windows(a, {lan[0]}, 64, true, length));
  }
  {
    AdapterProcess a(AdapterOptions::for_bench());
    report("LAN, four addresses, 64 connections each (TLS)", flood_windows(a, lan, 64, true, length));
  }
  {
    AdapterProcess a(AdapterOptions::for_bench());
    report("loopback, 256 connections (plain)", flood_windows(a, {"127.0.0.1"}, 256, false, length));
  }
  return 0;
}
