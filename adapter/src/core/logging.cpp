/*
 * Turns log calls into text lines and sends each one to stdout and, once `setup` finds a log
 * folder, to a per-day file. Lines pass a reloadable filter of target/level directives. They are
 * formatted with a UTC timestamp and escaped `name=value` fields, then queued to one background
 * thread that owns the `DailyLogFile`. Shared state lives in a `Logging` object that is never
 * destroyed, and starts with a global Info filter and no file. `setup` must run first to load the
 * environment filter, colour choice and file. Destroying the active `WriterGuard` drains and joins
 * the writer, after which lines go only to the console.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/env_profile.hpp"
#include "base/utf8.hpp"
#include "base/file_io.hpp"
#include "base/fd.hpp"

namespace corvane::log {

namespace {

// The most lines `BackgroundWriter` holds waiting; past this, each new line pushes out the oldest
// one, which is counted as dropped.
constexpr size_t kQueueLines = 128000;

// Lowercases ASCII letters only, so "WARNING" and "Warn" both give Warn; any other text, empty
// included, gives none, so `parse_filter` can try it as a target.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// Matches only whole `::` segments: directive "corvane_adapter" matches "corvane_adapter" and
// "corvane_adapter::net", but not "corvane_adapter_x".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Padded to five characters so the targets after them line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "?";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: return "";
  }
  return "";
}

// Control characters in a free-form text (a panic message) must not split the line.
std::string escape_controls(std::string_view text) {
  // Bytes of 0x80 and above pass through, so multi-byte characters survive; a lone ESC byte
  // becomes the four characters `\x1b`, so a message can't inject terminal sequences.
  std::string out;
  for (unsigned char c : utf8::lossy(text)) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// Splits on commas and trims each entry. A bare level is a global directive, a bare target means
// Trace for it, and `target=level` sets that target. Anything else goes to `rejected` without
// stopping the parse. Example: "info, net=debug,,a b" gives global Info and net=Debug, skips the
// empty entry and rejects "a b".
ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter out;
  size_t start = 0;
  // `<=` lets the text after the last comma be read; after it, `start` is one past the end and the
  // loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        out.directives.push_back({std::nullopt, *level});
      } else if (valid_target(entry)) {
        out.directives.push_back({std::string(entry), Level::Trace});
      } else {
        out.rejected.emplace_back(entry);
      }
      continue;
    }
    auto target = trim(entry.substr(0, eq));
    auto level = parse_level(trim(entry.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      out.rejected.emplace_back(entry);
      continue;
    }
    out.directives.push_back({std::string(target), *level});
  }
  return out;
}

// Global levels from the environment are dropped and a global Info is always appended. Example:
// "debug,net=trace" yields [net=Trace, global Info].
std::vector<Directive> startup_directives(std::string_view env_text, std::vector<std::string>* rejected) {
  auto parsed = parse_filter(env_text);
  if (rejected) *rejected = parsed.rejected;
  std::vector<Directive> out;
  for (auto& d : parsed.directives)
    if (d.target) out.push_back(std::move(d));
  out.push_back({std::nullopt, Level::Info});
  return out;
}

// The longest matching target wins; without one, the last global directive applies. With neither,
// or with Off, nothing passes. Otherwise it relies on Level's order from Trace up to Off. Example:
// [net=Debug, net::tls=Warn, Info] refuses Info for "net::tls::x".
bool directives_allow(const std::vector<Directive>& directives, Level level, std::string_view target) {
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (const auto& d : directives) {
    if (!d.target) {
      global = &d;  // the last global directive wins
      continue;
    }
    if (target_matches(*d.target, target) && (!best || d.target->size() > best->target->size())) best = &d;
  }
  const Directive* chosen = best ? best : global;
  if (!chosen || chosen->level == Level::Off) return false;
  return level >= chosen->level;
}

class ReloadableFilter {
 public:
  explicit ReloadableFilter(std::vector<Directive> d) { set(std::move(d)); }

  bool allows(Level level, std::string_view target) const {
    // `most_verbose_` is the lowest level in any directive, so a level below it can't pass and is
    // refused without taking the lock. A call racing `set` may still see the previous threshold.
    if (static_cast<int>(level) < most_verbose_.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(mutex_);
    return directives_allow(directives_, level, target);
  }

  void set(std::vector<Directive> d) {
    // Starts at Off, so an empty directive list refuses every level here; `directives_allow` would
    // refuse them too.
    int most_verbose = static_cast<int>(Level::Off);
    for (const auto& x : d) most_verbose = std::min(most_verbose, static_cast<int>(x.level));
    std::unique_lock lock(mutex_);
    directives_ = std::move(d);
    most_verbose_.store(most_verbose, std::memory_order_relaxed);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Directive> directives_;
  std::atomic<int> most_verbose_{0};
};

// The handle holds the filter weakly and reports false once it is gone. Unlike startup, global
// directives in the text are kept, rejected entries are dropped silently and no default Info is
// added; text with no valid directive leaves nothing logged.
bool LogFilterHandle::reload(std::string_view filter_text) const {
  auto filter = filter_.lock();
  if (!filter) return false;
  filter->set(parse_filter(filter_text).directives);
  return true;
}

// The date is taken in UTC, so the file changes at UTC midnight, giving names like
// "adapter.log.YYYY-MM-DD".
std::string log_file_name_for(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "adapter.log.%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool is_log_file_name(std::string_view file_name) {
  return file_name.starts_with("adapter.log");
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::uint64_t cap, std::uint64_t reserve)
    : dir_(std::move(dir)), cap_(cap), reserve_(reserve) {}

DailyLogFile::~DailyLogFile() {
  close();
}

// Reopens only when the date-derived name differs. The new file is opened before the old one is
// closed, so a failed open keeps writing to the current day. `size_` is read back with fstat so a
// restart continues the day's count, falling back to 0 if fstat fails.
bool DailyLogFile::open_for(std::chrono::system_clock::time_point when) {
  auto name = log_file_name_for(when);
  if (fd_.get() >= 0 && name == current_name_) return true;
  // Lines name paths and peers: the file is its owner's alone (0600 before the umask can only narrow it).
  UniqueFd fd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // The day that ended says what it held back, in its own file.
  close();
  fd_ = std::move(fd);
  current_name_ = std::move(name);
  struct stat st {};
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void DailyLogFile::write(std::chrono::system_clock::time_point when, const std::string& line, bool reserved) {
  if (!open_for(when)) return;
  // Security lines get `reserve_` bytes beyond `cap_`. Example: cap 100, reserve 20, size 95: a
  // 10-byte ordinary line is withheld, but a 10-byte security line is written (105 ≤ 120).
  const std::uint64_t limit = reserved ? cap_ + reserve_ : cap_;
  if (size_ + line.size() > limit) {
    // Only the first withheld line of an open file writes the note, itself past the limit, and
    // `size_` grows by its length. The count is written and reset by `note_withheld` when the file
    // closes.
    if (withheld_++ == 0) {
      std::string note = "(the log file reached its size limit of " + std::to_string(cap_) +
                         " bytes: further lines of the day are counted, not written)\n";
      (void)file_io::write_all(fd_.get(), note);
      size_ += note.size();
    }
    return;
  }
  // A line the disk refuses is lost; there is nowhere left to report it.
  (void)file_io::write_all(fd_.get(), line);
  size_ += line.size();
}

void DailyLogFile::note_withheld() {
  if (withheld_ == 0 || fd_.get() < 0) return;
  (void)file_io::write_all(fd_.get(), "(" + std::to_string(withheld_) +
                                          " log lines not written: the day's log file had reached its size limit)\n");
  withheld_ = 0;
}

void DailyLogFile::close() {
  note_withheld();
  fd_.reset();
  current_name_.clear();
}

namespace {

// One thread that owns the file, fed through a bounded queue. The queue holds only the lines waiting,
// so an idle service pays nothing for its capacity.
class BackgroundWriter {
 public:
  // `thread_` is declared last, so members initialise in order and the thread starts only after
  // the file, mutex and queue exist.
  explicit BackgroundWriter(std::unique_ptr<DailyLogFile> file) : file_(std::move(file)), thread_([this] { run(); }) {}
  // `run` returns only once the queue is empty and `stopping_` is set, so every line pushed before
  // this is written before the join returns.
  ~BackgroundWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Never waits on the disk: when the queue is full the oldest waiting line gives way, and the
  // number lost is written in its place.
  void push(std::chrono::system_clock::time_point when, std::string line, bool reserved) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kQueueLines) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(Queued{when, std::move(line), reserved});
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The whole queue is taken in one swap and the lock is released while writing, so `push`
      // never waits on the disk.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) return;
      std::deque<Queued> batch;
      batch.swap(queue_);
      std::uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      // `batch` can't be empty here: an empty queue after the wait means stopping, handled above.
      // The note takes the first line's time, so it lands in that line's day file.
      if (dropped > 0)
        file_->write(batch.front().when,
                     "(" + std::to_string(dropped) + " log lines dropped: the log writer fell behind)\n");
      for (auto& queued : batch) file_->write(queued.when, queued.line, queued.reserved);
      lock.lock();
    }
  }

  std::unique_ptr<DailyLogFile> file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Queued {
    std::chrono::system_clock::time_point when;
    std::string line;
    bool reserved = false;  // a security line, written from the reserved allowance
  };
  std::deque<Queued> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

struct Logging {
  std::shared_ptr<ReloadableFilter> filter =
      std::make_shared<ReloadableFilter>(std::vector<Directive>{{std::nullopt, Level::Info}});
  std::atomic<bool> colour{true};
  std::mutex console_mutex;
  std::mutex file_mutex;
  std::shared_ptr<BackgroundWriter> file;
};

// Leaked on purpose so that logging from other threads during exit never reaches a destroyed mutex
// or filter.
Logging& state() {
  // Never destroyed: threads may log while the process is going down.
  static Logging* s = new Logging();
  return *s;
}

// One lock per line keeps lines from different threads whole; each is flushed so it shows at once.
void write_console(std::string_view line) {
  auto& s = state();
  std::lock_guard lock(s.console_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns a copy of the pointer, so a push already under way keeps the writer alive even if
// `WriterGuard` takes it away meanwhile.
std::shared_ptr<BackgroundWriter> file_writer() {
  auto& s = state();
  std::lock_guard lock(s.file_mutex);
  return s.file;
}

std::terminate_handler g_previous_terminate = nullptr;

// Recovers the message of the exception in flight, logs it as a PANIC, then runs the previous
// handler. The abort follows in case that handler returns.
void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += " after throwing: ";
      what += ex.what();
    } catch (...) {
      what += " after throwing an unknown exception";
    }
  }
  LOG_ERROR("corvane_adapter::logging", "PANIC: " + escape_controls(what));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// A value stays bare only when non-empty and free of spaces, controls, quotes, backslashes and
// '='. Otherwise it is quoted with escapes, so `a b` becomes `"a b"` and the empty value `""`,
// keeping fields splittable on spaces.
std::string escape_value(std::string_view value) {
  std::string text = utf8::lossy(value);
  bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=';
  });
  if (plain) return text;
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  return format_line(when, level, target, message, std::span<const Field>(fields.begin(), fields.size()), colour);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The sub-second remainder, printed as six digits after the seconds.
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  std::string line;
  line.reserve(96 + message.size());
  if (colour) line += "\x1b[2m";
  line += stamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  // The message and field values are escaped, but the target and field names are copied as given.
  line += escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    line += escape_value(f.value);
  }
  return line;
}

bool enabled(Level level, std::string_view target) {
  return state().filter->allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

namespace {

void emit_line(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
               bool reserved) {
  // One timestamp serves both outputs so console and file agree. The file copy is always
  // uncoloured and carries its own newline; `write_console` adds the console one.
  auto now = std::chrono::system_clock::now();
  auto& s = state();
  write_console(format_line(now, level, target, message, fields, s.colour.load(std::memory_order_relaxed)));
  if (auto file = file_writer()) {
    auto plain = format_line(now, level, target, message, fields, false);
    plain.push_back('\n');
    file->push(now, std::move(plain), reserved);
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  emit_line(level, target, message, fields, false);
}

void write_security(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  emit_line(level, target, message, fields, true);
}

void write_security(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) {
  emit_line(level, target, message, std::span<const Field>(fields.begin(), fields.size()), true);
}

void print_stdout_line(std::string_view line) {
  write_console(line);
}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
// Swapping means the moved-from guard takes over this guard's former flag, and its destructor acts
// on it.
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  std::swap(active_, other.active_);
  return *this;
}
WriterGuard::~WriterGuard() {
  if (!active_) return;
  auto& s = state();
  std::shared_ptr<BackgroundWriter> file;
  {
    std::lock_guard lock(s.file_mutex);
    // Taking the writer out under the lock sends later lines to the console only. The join waits
    // for any thread still holding a copy from `file_writer`.
    file = std::move(s.file);
  }
  file.reset();  // joins the writer after it has written every queued line
}

// Order: the environment filter, then its rejected entries on stderr, then colour, then the file.
// Colour is off when NO_COLOR is set and non-empty. The terminate handler goes in last, keeping
// the previous one to chain to.
LoggingSetup setup() {
  auto& s = state();
  LoggingSetup out;

  std::vector<std::string> rejected;
  auto env_text = env::var(kFilterEnvVar).value_or("");
  s.filter->set(startup_directives(env_text, &rejected));
  for (const auto& r : rejected)
    std::fprintf(stderr, "ignoring log filter directive %s: not a level or target=level\n", escape_value(r).c_str());
  out.handle = LogFilterHandle(s.filter);

  auto no_colour = env::var("NO_COLOR");
  s.colour.store(!(no_colour && !no_colour->empty()), std::memory_order_relaxed);

  if (auto dir = env::logs_dir()) {
    std::error_code ec;
    // The data folder and the log folder in it are the service's own: made 0700.
    const bool made = file_io::create_dirs(*dir, 0700).has_value();
    // A folder that can't be made leaves logging on the console only; a file that can't be opened
    // in a good folder is fatal.
    if (made && std::filesystem::is_directory(*dir, ec)) {
      auto file = std::make_unique<DailyLogFile>(*dir, kDailyFileCap, kDailyReservedBytes);
      if (!file->open_for(std::chrono::system_clock::now()))
        panic("couldn't open the log file in " + dir->string() + ": " + errno_text(errno));
      auto writer = std::make_shared<BackgroundWriter>(std::move(file));
      {
        std::lock_guard lock(s.file_mutex);
        s.file = std::move(writer);
      }
      out.guard = WriterGuard(true);
      out.logs_dir = *dir;
    }
  }

  g_previous_terminate = std::set_terminate(on_terminate);
  return out;
}

}  // namespace corvane::log

namespace corvane {

// The message is logged and also written straight to stderr, so it shows even when the filter
// refuses errors, before `Panic` is thrown.
void panic(std::string message, std::source_location where) {
  std::string file = where.file_name();
  // Trims the build path to start at "adapter/": "/build/adapter/src/main.cpp" becomes
  // "adapter/src/main.cpp".
  if (auto pos = file.find("adapter/"); pos != std::string::npos) file = file.substr(pos);
  std::string description = "panicked at " + file + ":" + std::to_string(where.line()) + ": " + message;
  LOG_ERROR("corvane_adapter::logging", "PANIC: " + description);
  std::fprintf(stderr, "corvane-adapter %s\n", description.c_str());
  std::fflush(stderr);
  throw Panic(std::move(message));
}

}  // namespace corvane
