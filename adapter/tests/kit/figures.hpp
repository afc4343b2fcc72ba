#pragma once
// What benchmarks share to turn runs into figures: clocks, medians and percentiles, a process's memory as the
// kernel reports it, the machine's load, and a watchdog so a hung peer cannot hang a bench. No Asio.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace corvane::testing {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0);

// The middle value (the upper one of an even count); 0 for no values.
double median(std::vector<double> values);
// The value at fraction `p` (0..1) of the sorted values, the largest for p = 1; 0 for no values.
double percentile(std::vector<double> values, double p);

// A field of /proc/PID/status (or of another file there with the same "Key:   N kB" lines, smaps_rollup) in
// KiB; -1 when the process or the field is not there.
long proc_kb(pid_t pid, const char* key, const char* file = "status");

// The 1-minute load average: the figures of a busy machine are read differently.
double load_average();

// Past the limit, `on_expiry` runs (it kills what the bench started), the bench says so and exits with status 2.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace corvane::testing
