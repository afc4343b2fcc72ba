#pragma once
// One line per figure into a shared summary file, so that `make bench` can print every bench's figures in one table
// (scripts/bench-table). Each bench still prints its own detailed report; this only adds rows. The file is named by
// CORVANE_BENCH_SUMMARY; without it nothing is written. Rows are appended with O_APPEND in one write, so benches
// run one after another (or even at once) never interleave a row. Header-only, standard library and POSIX only, so
// any bench can include it whatever floor it is built on.
//
// Columns (tab-separated): bench, workload, unit, runs, adapter median, min, max, reference tool, reference median,
// min, max, ratio, goal, verdict (met / missed / -), peak memory in MB, cores the bench may use.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::bench {

inline constexpr const char* kSummaryEnv = "CORVANE_BENCH_SUMMARY";

// Lowest, middle and highest of a figure's runs. The middle of an even count is the upper one, as the kit's
// median() takes it, so the table and the benches' own reports agree.
struct Spread {
  double min = 0, median = 0, max = 0;
  std::size_t runs = 0;

  static Spread of(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = values[values.size() / 2];
    s.runs = values.size();
    return s;
  }
  // A figure measured once (or already reduced by the bench to one number).
  static Spread one(double value, std::size_t runs = 1) { return {value, value, value, runs}; }
  bool empty() const { return runs == 0; }
};

namespace summary_detail {

inline std::string clean(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out.empty() ? "-" : out;
}

inline std::string number(double v) {
  if (!std::isfinite(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace summary_detail

// "<= 0.5x zip": a goal stated as a ratio to the reference.
inline std::string ratio_goal(std::string_view op, double ratio, std::string_view reference) {
  char text[32];
  std::snprintf(text, sizeof text, "%gx ", ratio);
  return std::string(op) + " " + text + std::string(reference);
}

// One figure: built up with the setters, written by emit().
//   SummaryRow("file_routes", "GET /archive 1 GiB tree", "s").adapter(a).reference("zip -r -6", z)
//       .goal("<= 0.5x zip", ratio <= 0.5).peak_mb(mb).emit();
class SummaryRow {
 public:
  // `bench` is the bench's short name ("file_routes"), `workload` says what was measured, `unit` the figure's.
  SummaryRow(std::string bench, std::string workload, std::string unit)
      : bench_(std::move(bench)), workload_(std::move(workload)), unit_(std::move(unit)) {}

  SummaryRow& adapter(Spread s) {
    adapter_ = s;
    return *this;
  }
  SummaryRow& adapter(std::vector<double> runs) { return adapter(Spread::of(std::move(runs))); }
  // The tool the figure is read beside, and its figure in the same unit.
  SummaryRow& reference(std::string tool, Spread s) {
    reference_ = std::move(tool);
    reference_figure_ = s;
    return *this;
  }
  SummaryRow& reference(std::string tool, std::vector<double> runs) {
    return reference(std::move(tool), Spread::of(std::move(runs)));
  }
  // As the goal states it; without it, the Adapter's median over the reference's.
  SummaryRow& ratio(double r) {
    ratio_ = r;
    return *this;
  }
  SummaryRow& goal(std::string text, bool met) {
    goal_ = std::move(text);
    met_ = met;
    return *this;
  }
  // The Adapter's peak resident memory over the workload.
  SummaryRow& peak_mb(double mb) {
    peak_mb_ = mb;
    return *this;
  }

  // Appends the row to CORVANE_BENCH_SUMMARY; nothing when it is not set.
  void emit() const {
    const char* path = std::getenv(kSummaryEnv);
    if (!path || !*path) return;
    using summary_detail::clean;
    using summary_detail::number;
    std::optional<double> ratio = ratio_;
    const bool has_ref = !reference_.empty() && !reference_figure_.empty();
    if (!ratio && has_ref && reference_figure_.median != 0) ratio = adapter_.median / reference_figure_.median;
    const std::string dash = "-";
    const std::string fields[] = {clean(bench_),
                                  clean(workload_),
                                  clean(unit_),
                                  std::to_string(adapter_.runs),
                                  adapter_.empty() ? dash : number(adapter_.median),
                                  adapter_.empty() ? dash : number(adapter_.min),
                                  adapter_.empty() ? dash : number(adapter_.max),
                                  clean(reference_),
                                  has_ref ? number(reference_figure_.median) : dash,
                                  has_ref ? number(reference_figure_.min) : dash,
                                  has_ref ? number(reference_figure_.max) : dash,
                                  ratio ? number(*ratio) : dash,
                                  clean(goal_),
                                  met_ ? std::string(*met_ ? "met" : "missed") : dash,
                                  peak_mb_ ? number(*peak_mb_) : dash,
                                  std::to_string(summary_detail::usable_cores())};
    std::string line;
    for (const auto& field : fields) {
      if (!line.empty()) line += '\t';
      line += field;
    }
    line += '\n';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "cannot append to the bench summary %s\n", path);
      return;
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::fprintf(stderr, "cannot append to the bench summary %s\n", path);
    ::close(fd);
  }

 private:
  std::string bench_, workload_, unit_;
  Spread adapter_;
  std::string reference_;
  Spread reference_figure_;
  std::optional<double> ratio_;
  std::string goal_;
  std::optional<bool> met_;
  std::optional<double> peak_mb_;
};

}  // namespace corvane::bench
