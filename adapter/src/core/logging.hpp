#pragma once
// Structured logging: a reloadable directive filter, a console output and a daily UTC log file fed by a
// background writer. Events are a level, a target, a fixed message and named fields.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/panic.hpp"

namespace corvane::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

inline Field field(std::string_view name, std::string_view value) {
  return {name, std::string(value)};
}
inline Field field(std::string_view name, const std::string& value) {
  return {name, value};
}
inline Field field(std::string_view name, const char* value) {
  return {name, std::string(value)};
}
inline Field field(std::string_view name, bool value) {
  return {name, value ? "true" : "false"};
}
template <std::integral I>
requires(!std::same_as<I, bool>) Field field(std::string_view name, I value) {
  return {name, std::to_string(value)};
}

// One directive: an optional target prefix and the most verbose level let through for it.
struct Directive {
  std::optional<std::string> target;
  Level level = Level::Info;
  bool operator==(const Directive&) const = default;
};

// Parses "info,corvane_adapter=debug" style texts. Entries that don't parse are returned in `rejected`.
struct ParsedFilter {
  std::vector<Directive> directives;
  std::vector<std::string> rejected;
};
ParsedFilter parse_filter(std::string_view text);

// The filter the service starts with: the directives of `env_text` whose target is set, plus the global
// level "info" in place of any global level the text gave.
std::vector<Directive> startup_directives(std::string_view env_text, std::vector<std::string>* rejected = nullptr);

// Most specific matching target first; without a match, the global directive; without one, Off.
bool directives_allow(const std::vector<Directive>& directives, Level level, std::string_view target);

class ReloadableFilter;

// A weak handle: it does not keep logging alive. Reload replaces the whole filter.
class LogFilterHandle {
 public:
  LogFilterHandle() = default;
  explicit LogFilterHandle(std::weak_ptr<ReloadableFilter> filter) : filter_(std::move(filter)) {}
  // Returns false when the logging system has gone.
  bool reload(std::string_view filter_text) const;

 private:
  std::weak_ptr<ReloadableFilter> filter_;
};

// Keeps the background writer alive; destroying it writes out the queued lines.
class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(bool active) : active_(active) {}
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  ~WriterGuard();

 private:
  bool active_ = false;
};

struct LoggingSetup {
  LogFilterHandle handle;
  WriterGuard guard;
  std::optional<std::filesystem::path> logs_dir;  // set when the daily file is active
};

// Name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterEnvVar = "CORVANE_LOG";
// The filter that `verboseLogging` switches between.
inline constexpr const char* kVerboseFilter = "info,corvane_adapter=debug";
inline constexpr const char* kQuietFilter = "info";

// Builds filter and outputs, starts the writer and installs the failure hook. Called once.
LoggingSetup setup();

// Whether a file of the logs directory is a log file.
bool is_log_file_name(std::string_view file_name);
// "adapter.log.YYYY-MM-DD" for the UTC day of `when`.
std::string log_file_name_for(std::chrono::system_clock::time_point when);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
// A line of a security event (refused tokens and tickets, throttled peers): the log file writes it from an allowance
// of its own (`kDailyReservedBytes`), so a day whose file other lines have filled still records it. The log tally
// writes its lines this way.
void write_security(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
void write_security(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields);

// Formats one line (no colour, no trailing newline). Exposed for tests.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

// The size a day's log file may reach; past it the day's further lines are counted, and the count is written when
// the day (or the run) ends. A flood the tally doesn't catch still can't fill the disk.
inline constexpr std::uint64_t kDailyFileCap = 32ull << 20;
// Past that cap, security lines still have this much more of the day's file.
inline constexpr std::uint64_t kDailyReservedBytes = 4ull << 20;

// Appends lines to the file of their UTC day in `dir`, up to `cap` bytes a day, and security lines (`reserved`) up to
// `cap` + `reserve`. Used by one thread (the writer).
class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, std::uint64_t cap = kDailyFileCap, std::uint64_t reserve = 0);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  bool open_for(std::chrono::system_clock::time_point when);
  void write(std::chrono::system_clock::time_point when, const std::string& line, bool reserved = false);
  // Writes the count of the lines the cap held back (at the stop).
  void close();

 private:
  void note_withheld();

  std::filesystem::path dir_;
  std::uint64_t cap_;
  std::uint64_t reserve_;
  std::string current_name_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t withheld_ = 0;
};
// Escapes a field value so a peer-controlled text cannot forge or split a log line.
std::string escape_value(std::string_view value);

// Lines that belong on standard output but not in the log (the banner), kept whole among log lines.
void print_stdout_line(std::string_view line);

}  // namespace corvane::log

#define CORVANE_LOG_AT(lvl, target, message, ...)                                                         \
  do {                                                                                                    \
    if (::corvane::log::enabled(lvl, target)) ::corvane::log::write(lvl, target, message, {__VA_ARGS__}); \
  } while (0)

#define LOG_DEBUG(target, message, ...) \
  CORVANE_LOG_AT(::corvane::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  CORVANE_LOG_AT(::corvane::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  CORVANE_LOG_AT(::corvane::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
// A security event that is rare by nature (the tally counts the ones a peer can repeat at will).
#define LOG_SECURITY_WARN(target, message, ...)                                                       \
  do {                                                                                                \
    if (::corvane::log::enabled(::corvane::log::Level::Warn, target))                                 \
      ::corvane::log::write_security(::corvane::log::Level::Warn, target, message, {__VA_ARGS__});    \
  } while (0)
#define LOG_ERROR(target, message, ...) \
  CORVANE_LOG_AT(::corvane::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
