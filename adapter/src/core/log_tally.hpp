#pragma once
// Counted log events: what a peer can cause as often as it likes (refused upgrades, failed token checks, malformed
// requests, connections over a limit) is counted instead of written line by line, so a flood can't fill the disk or
// bury the log. Each kind of event and its key (the peer's address, for instance) gets its first line at once, then,
// while the events go on, one line per interval with the count of what came since. An interval writes at most
// `max_lines` lines in all; what does not fit is summed into one line.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/logging.hpp"

namespace corvane::log {

// One line's worth of counted events.
struct TallyLine {
  Level level = Level::Warn;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> key;  // fields that tell this line's events apart
  std::uint64_t count = 0;
  // The largest value seen among the counted events (a delay, say), when the kind has one.
  std::optional<std::pair<std::string, std::uint64_t>> peak;
};

// The counting, without a clock or an output of its own: `count` and `flush` are told the time. Not thread-safe; the
// process-wide tally below guards it.
class Tally {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration interval = std::chrono::seconds(5);
    std::size_t max_lines = 12;   // per interval, first lines and counted lines together
    std::size_t max_keys = 4096;  // distinct keys held; further ones are only summed
  };

  Tally() = default;
  explicit Tally(Options options) : options_(options) {}

  // Counts one event; returns the line to write now when it is the first of its key and the interval has room.
  std::optional<TallyLine> count(const TallyLine& event, Clock::time_point now);
  // When the running interval ends; none while nothing is counted.
  std::optional<Clock::time_point> due() const;
  // The lines of an interval that has ended by `now` (all that is counted when `force`), with the summary of what did
  // not fit. Keys that had events go on being counted into the next interval.
  std::vector<TallyLine> flush(Clock::time_point now, bool force = false);

 private:
  using Key = std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>;
  struct Entry {
    Level level = Level::Warn;
    std::uint64_t unwritten = 0;
    std::optional<std::pair<std::string, std::uint64_t>> peak;
  };

  Options options_;
  std::map<Key, Entry> entries_;
  std::optional<Clock::time_point> ends_;
  std::size_t lines_ = 0;
  // What found no key or line of its own: events and the keys they came under.
  std::uint64_t overflow_events_ = 0;
  std::uint64_t overflow_keys_ = 0;
};

// The process-wide tally: counts an event of `target` with the given key fields (when the filter lets the level
// through) and writes its lines through the log. A thread of its own writes the counted lines when their interval
// ends.
void tally(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> key,
           std::optional<std::pair<std::string_view, std::uint64_t>> peak = std::nullopt);
// Writes everything counted so far (at the stop, before the log file closes).
void flush_tallies();

}  // namespace corvane::log
