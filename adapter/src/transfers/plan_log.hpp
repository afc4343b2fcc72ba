#pragma once
// The write-ahead log of a running plan and the interrupted plans found from it at start-up.
//
// Every plan the executor runs is written, one JSON line per event, to "{plan id}.jsonl" in the plans
// directory and synced after each line. A plan that ends removes its file; a file still there at the next
// start belongs to a plan that a crash cut short, and the start-up scan turns it into a `PendingPlan` that
// the web app can resume or discard.
//
// A log that a plan holds open is locked (flock) for as long as it is open, so that a second Adapter
// process using the same data directory never mistakes a running plan for an interrupted one.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/shared_records.hpp"
#include "base/fd.hpp"

namespace corvane {

// ---- Records ------------------------------------------------------------------------------------------

struct PlanStart {
  std::vector<rpc::ExecutionOp> ops;  // the whole plan, in order
};
struct OpStart {
  std::string op_id;
};
struct OpDone {
  std::string op_id;
};
struct OpFailed {
  std::string op_id;
  std::string message;
};
struct PlanDone {};

// One line of a plan log, tagged by "event".
using LogRecord = std::variant<PlanStart, OpStart, OpDone, OpFailed, PlanDone>;

// Compact JSON without the line end: "event" first, then the variant's keys in declared order.
std::string serialize_log_record(const LogRecord& record);
// Strict reading of one line (without its "\n"); the error is the reader's text with its position.
std::expected<LogRecord, std::string> parse_log_record(std::string_view line);

// ---- Files --------------------------------------------------------------------------------------------

// "plans" under the data directory; none when the data directory can't be determined.
std::optional<std::filesystem::path> plans_dir();
// "{plan_id}.jsonl" in the plans directory. The id is joined as given: callers pass ids the Adapter made.
std::optional<std::filesystem::path> plan_log_path(std::string_view plan_id);

// The open log of one plan. A log that could not be opened has no handle; the plan then runs without one.
class PlanLog {
 public:
  PlanLog() = default;
  // Adopts `fd` as is (no lock is taken). For tests that need a handle with particular failures.
  PlanLog(std::string plan_id, std::optional<std::filesystem::path> path, int fd);
  PlanLog(PlanLog&& other) noexcept;
  PlanLog& operator=(PlanLog&& other) noexcept;
  PlanLog(const PlanLog&) = delete;
  PlanLog& operator=(const PlanLog&) = delete;
  // Closes without removing: a log dropped before `finish` stays behind as an interrupted plan.
  ~PlanLog();

  // A new plan: the plans directory (0700) and a fresh, locked 0600 log file, synced into the directory.
  static PlanLog open_new(std::string plan_id);
  // A resumed plan: its existing log, locked and opened for appending; a torn last line is closed with "\n"
  // first so that the new records start on a line of their own. No handle when the file is missing, when
  // it can't be opened or repaired, or when another process holds it (`held_elsewhere`).
  static PlanLog open_existing(std::string plan_id);

  // Writes one record and its "\n" and syncs the data. False when the write or the sync failed, so the
  // caller can stop trusting the log; true when written, and when there is no handle (nothing is kept).
  bool append(const LogRecord& record);
  // Appends "planDone", removes the file and closes. A log that another process holds is never removed.
  void finish();

  bool has_handle() const { return fd_.get() >= 0; }
  bool held_elsewhere() const { return held_elsewhere_; }
  const std::string& plan_id() const { return plan_id_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void close();

  std::string plan_id_;
  std::optional<std::filesystem::path> path_;
  UniqueFd fd_;
  bool held_elsewhere_ = false;
};

// ---- Interrupted plans --------------------------------------------------------------------------------

struct PendingPlan {
  std::string plan_id;                          // the log file's name without ".jsonl"
  std::vector<rpc::ExecutionOp> remaining_ops;  // not completed, in plan order
  std::uint64_t completed_count = 0;            // total_count minus the remaining ones
  std::uint64_t total_count = 0;                // operations in the "planStart" record
  // Remaining operations the log shows as begun ("opStart") and never completed: one of them may have done its
  // work before the crash kept "opDone" from the log. Not part of the wire form.
  std::set<std::string> interrupted_ids;
};

// Keys sorted: completedCount, planId, remainingOps, totalCount.
boost::json::value pending_plan_to_value(const PendingPlan& plan);

// What the bytes of a log left behind say about its plan: none when nothing is left to do (no readable
// "planStart", a "planDone", or every operation done). A line that can't be read says nothing.
std::optional<PendingPlan> pending_plan_from_log(std::string plan_id, std::string_view bytes);

// The start-up scan, in directory order. Logs with nothing left to do are removed; a log that can't be
// read now, or that a running plan holds, is left in place and not listed.
std::vector<std::shared_ptr<PendingPlan>> load_pending_plans();

// Removes the log of `plan_id` when the id is a single file name component; anything else names no log.
void remove_plan_log(std::string_view plan_id);

}  // namespace corvane
