#include "core/log_tally.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::log {

namespace {

constexpr const char* kTallyLog = "corvane_adapter::logging";

TallyLine overflow_line(std::uint64_t events, std::uint64_t keys) {
  TallyLine line;
  line.level = Level::Warn;
  line.target = kTallyLog;
  line.message = "more refused or failed requests than the log shows one by one";
  line.count = events;
  if (keys > 0) line.key.emplace_back("keys", std::to_string(keys));
  return line;
}

void keep_peak(std::optional<std::pair<std::string, std::uint64_t>>& held,
               const std::optional<std::pair<std::string, std::uint64_t>>& seen) {
  if (seen && (!held || held->second < seen->second)) held = seen;
}

}  // namespace

std::optional<TallyLine> Tally::count(const TallyLine& event, Clock::time_point now) {
  if (!ends_) {
    ends_ = now + options_.interval;
    lines_ = 0;
  }
  Key key{event.target, event.message, event.key};
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++it->second.unwritten;
    keep_peak(it->second.peak, event.peak);
    return std::nullopt;
  }
  if (entries_.size() >= options_.max_keys) {
    ++overflow_events_;
    return std::nullopt;
  }
  auto& entry = entries_[std::move(key)];
  entry.level = event.level;
  if (lines_ < options_.max_lines) {
    ++lines_;
    TallyLine line = event;
    line.count = 1;
    return line;
  }
  entry.unwritten = 1;
  entry.peak = event.peak;
  return std::nullopt;
}

std::optional<Tally::Clock::time_point> Tally::due() const {
  return ends_;
}

std::vector<TallyLine> Tally::flush(Clock::time_point now, bool force) {
  std::vector<TallyLine> out;
  if (!ends_ || (!force && now < *ends_)) return out;
  // The lines written here count against the interval that follows: a flood gets no more lines for being steady.
  lines_ = 0;
  std::uint64_t spilled_keys = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& [key, entry] = *it;
    if (entry.unwritten == 0) {
      // Quiet for a whole interval: its next event is written at once again.
      it = entries_.erase(it);
      continue;
    }
    if (lines_ < options_.max_lines) {
      ++lines_;
      TallyLine line;
      line.level = entry.level;
      line.target = std::get<0>(key);
      line.message = std::get<1>(key);
      line.key = std::get<2>(key);
      line.count = entry.unwritten;
      line.peak = entry.peak;
      out.push_back(std::move(line));
    } else {
      overflow_events_ += entry.unwritten;
      ++spilled_keys;
    }
    entry.unwritten = 0;
    entry.peak.reset();
    ++it;
  }
  if (overflow_events_ > 0) out.push_back(overflow_line(overflow_events_, spilled_keys));
  overflow_events_ = 0;
  if (entries_.empty() || force) {
    if (force) entries_.clear();
    ends_.reset();
  } else {
    ends_ = now + options_.interval;
  }
  return out;
}

namespace {

void write_line(const TallyLine& line) {
  std::vector<Field> fields;
  fields.reserve(line.key.size() + 2);
  for (const auto& [name, value] : line.key) fields.push_back(Field{name, value});
  fields.push_back(field("count", line.count));
  if (line.peak) fields.push_back(field(line.peak->first, line.peak->second));
  // Counted events are the ones a peer causes at will (refusals, failed checks, throttling): they keep a place in
  // the day's file however full other lines made it.
  write_security(line.level, line.target, line.message, std::span<const Field>(fields));
}

// The shared tally and the thread that writes what it counted when an interval ends. Never destroyed: threads may
// count events while the process goes down.
class TallyWriter {
 public:
  void count(TallyLine event) {
    std::optional<TallyLine> now_line;
    bool opened = false;
    {
      std::lock_guard lock(mutex_);
      opened = !tally_.due();
      now_line = tally_.count(event, Tally::Clock::now());
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // Only a new interval changes when the thread must wake; a flood doesn't wake it per event.
    if (opened) wake_.notify_one();
    if (now_line) write_line(*now_line);
  }

  void flush_all() {
    std::vector<TallyLine> lines;
    {
      std::lock_guard lock(mutex_);
      lines = tally_.flush(Tally::Clock::now(), true);
    }
    for (const auto& line : lines) write_line(line);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto due = tally_.due()) {
        wake_.wait_until(lock, *due);
      } else {
        wake_.wait(lock);
      }
      auto lines = tally_.flush(Tally::Clock::now());
      if (lines.empty()) continue;
      lock.unlock();
      for (const auto& line : lines) write_line(line);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Tally tally_;
  bool thread_started_ = false;
};

TallyWriter& tally_writer() {
  static TallyWriter* writer = new TallyWriter();
  return *writer;
}

}  // namespace

void tally(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> key,
           std::optional<std::pair<std::string_view, std::uint64_t>> peak) {
  if (!enabled(level, target)) return;
  TallyLine event;
  event.level = level;
  event.target = std::string(target);
  event.message = std::string(message);
  for (const auto& f : key) event.key.emplace_back(std::string(f.name), f.value);
  if (peak) event.peak = std::pair<std::string, std::uint64_t>(std::string(peak->first), peak->second);
  tally_writer().count(std::move(event));
}

void flush_tallies() {
  tally_writer().flush_all();
}

}  // namespace corvane::log
