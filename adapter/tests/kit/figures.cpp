/*
 * Implements the bench figures: elapsed time, order statistics taken over copies of the samples,
 * reads of /proc, and a watchdog thread that ends the process when a bench runs too long.
 */
#include "kit/figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::testing {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With four values this takes index 2, the upper of the two middle ones.
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // k is floor(p·n) capped at n−1. With 10 values, p = 0.95 gives k 9, and p = 1 gives 10, capped
  // to 9. nth_element orders only as much as one rank needs.
  auto k = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

long proc_kb(pid_t pid, const char* key, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const std::size_t key_len = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, key_len, key) == 0) return std::atol(line.c_str() + key_len);
  return -1;
}

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::function<void()> on_expiry) {
  thread_ = std::thread([this, limit, on_expiry = std::move(on_expiry)] {
    auto until = Clock::now() + limit;
    while (!done_.load()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the bench did not finish within %lld s; stopping\n", static_cast<long long>(limit.count()));
        if (on_expiry) on_expiry();
        // _Exit skips destructors and atexit handlers, so a join hung elsewhere cannot delay the
        // exit. The limit is checked about every 100 ms.
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

Watchdog::~Watchdog() {
  // The thread notices done_ within one 100 ms sleep, so the join returns about that quickly.
  done_ = true;
  thread_.join();
}

}  // namespace corvane::testing
