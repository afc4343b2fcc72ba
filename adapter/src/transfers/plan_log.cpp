#include "base/fd.hpp"
#include "transfers/plan_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <set>
#include <type_traits>
#include <utility>

#include "core/env_profile.hpp"
#include "json/json_strict.hpp"
#include "core/logging.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlanRecordLog = "corvane_adapter::plan_log";
constexpr std::string_view kExtension = ".jsonl";
constexpr std::array<std::string_view, 5> kEvents = {"planStart", "opStart", "opDone", "opFailed", "planDone"};

bool sync_data(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

enum class LockResult { Locked, HeldElsewhere, Unsupported };

// Only a conflicting holder counts as "held": on a file system without flock the log is used unlocked,
// as it would be without this protection, rather than never being found again.
LockResult try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::HeldElsewhere : LockResult::Unsupported;
  }
}

// Plan logs carry the contents of write operations, so the folder is for its owner only. A folder that an
// earlier build (or a wide umask) left open is tightened too, as long as it is ours to change.
bool ensure_private_dir(const fs::path& dir) {
  if (!file_io::create_dirs(dir, 0700)) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  return true;
}

json::Error tagged_error(const json::Node& node) {
  return json::invalid_type(node, "internally tagged enum LogRecord");
}

// What one log says about its plan.
struct LogSummary {
  std::optional<std::vector<rpc::ExecutionOp>> ops;
  std::set<std::string> completed;
  std::set<std::string> started;
  bool finished = false;
};

LogSummary summarise(std::string_view bytes) {
  LogSummary summary;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    // A line cut off by the crash (or otherwise unreadable) says nothing; its operation stays remaining.
    auto record = parse_log_record(line);
    if (!record) continue;
    if (auto* start = std::get_if<PlanStart>(&*record))
      summary.ops = std::move(start->ops);
    else if (auto* begun = std::get_if<OpStart>(&*record))
      summary.started.insert(std::move(begun->op_id));
    else if (auto* done = std::get_if<OpDone>(&*record))
      summary.completed.insert(std::move(done->op_id));
    else if (std::holds_alternative<PlanDone>(*record))
      summary.finished = true;
  }
  return summary;
}

// One file of the scan. Anything that keeps it from being read now leaves it in place for the next start:
// a passing I/O error must not cost the user an interrupted plan.
void scan_log(int dir_fd, const std::string& name, std::string plan_id,
              std::vector<std::shared_ptr<PendingPlan>>& out) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A running plan (of another process sharing this data directory) holds its log locked.
  if (try_lock(fd.get()) == LockResult::HeldElsewhere) return;
  auto bytes = file_io::read_all(fd.get());
  if (!bytes) return;

  auto plan = pending_plan_from_log(std::move(plan_id), *bytes);
  if (!plan) {
    // Removed while still locked, so no other process can take it for a plan of its own meanwhile.
    ::unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  out.push_back(std::make_shared<PendingPlan>(std::move(*plan)));
}

// Not empty, no separator, not "." or "..", and no NUL (which would cut the path short).
bool is_single_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------------

std::string serialize_log_record(const LogRecord& record) {
  boost::json::object o;
  o["event"] = kEvents[record.index()];
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PlanStart>) {
          boost::json::array ops;
          ops.reserve(r.ops.size());
          for (const auto& op : r.ops) ops.push_back(rpc::to_json(op));
          o["ops"] = std::move(ops);
        } else if constexpr (std::is_same_v<R, OpStart> || std::is_same_v<R, OpDone>) {
          o["op_id"] = r.op_id;
        } else if constexpr (std::is_same_v<R, OpFailed>) {
          o["op_id"] = r.op_id;
          o["message"] = r.message;
        }
      },
      record);
  std::string out;
  out.reserve(128);
  json::write(boost::json::value(std::move(o)), out);
  return out;
}

std::expected<LogRecord, std::string> parse_log_record(std::string_view line) {
  auto tree = json::parse(line);
  if (!tree) return std::unexpected(tree.error().text());
  const json::Node& node = *tree;
  if (node.kind != json::Kind::object) return std::unexpected(tagged_error(node).text());
  const json::Node* tag = nullptr;
  for (const auto& m : node.members) {
    if (m.key != "event") continue;
    if (tag) return std::unexpected(json::duplicate_field("event", m.key_end).text());
    tag = &m.value;
  }
  if (!tag) return std::unexpected(json::missing_field("event", node.end).text());
  auto index = json::read_variant(*tag, kEvents);
  if (!index) return std::unexpected(index.error().text());
  // "event" is not among any variant's keys, so the struct reader passes over it like any unknown key.
  switch (*index) {
    case 0: {
      PlanStart r;
      if (auto e = json::read_struct(node, "PlanStart", "", json::req("ops", r.ops))) return std::unexpected(e->text());
      return r;
    }
    case 1: {
      OpStart r;
      if (auto e = json::read_struct(node, "OpStart", "", json::req("op_id", r.op_id)))
        return std::unexpected(e->text());
      return r;
    }
    case 2: {
      OpDone r;
      if (auto e = json::read_struct(node, "OpDone", "", json::req("op_id", r.op_id)))
        return std::unexpected(e->text());
      return r;
    }
    case 3: {
      OpFailed r;
      if (auto e =
              json::read_struct(node, "OpFailed", "", json::req("op_id", r.op_id), json::req("message", r.message)))
        return std::unexpected(e->text());
      return r;
    }
    default: return PlanDone{};
  }
}

// ---- Files --------------------------------------------------------------------------------------------

std::optional<fs::path> plans_dir() {
  return env::plans_dir();
}

std::optional<fs::path> plan_log_path(std::string_view plan_id) {
  auto dir = plans_dir();
  if (!dir) return std::nullopt;
  std::string name(plan_id);
  name += kExtension;
  return *dir / name;
}

PlanLog::PlanLog(std::string plan_id, std::optional<fs::path> path, int fd)
    : plan_id_(std::move(plan_id)), path_(std::move(path)), fd_(fd) {}

PlanLog::PlanLog(PlanLog&& other) noexcept
    : plan_id_(std::move(other.plan_id_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      held_elsewhere_(other.held_elsewhere_) {
  other.path_.reset();
}

PlanLog& PlanLog::operator=(PlanLog&& other) noexcept {
  if (this != &other) {
    close();
    plan_id_ = std::move(other.plan_id_);
    path_ = std::move(other.path_);
    other.path_.reset();
    fd_ = std::move(other.fd_);
    held_elsewhere_ = other.held_elsewhere_;
  }
  return *this;
}

PlanLog::~PlanLog() {
  close();
}

void PlanLog::close() {
  fd_.reset();  // also lets the lock go
}

PlanLog PlanLog::open_new(std::string plan_id) {
  auto path = plan_log_path(plan_id);
  PlanLog log(std::move(plan_id), path, -1);
  if (!path) return log;
  const fs::path dir = path->parent_path();
  if (!ensure_private_dir(dir)) return log;
  // The file is made and locked under a name the start-up scan ignores, then renamed into place: a scan in
  // another process must never see the new log before it is locked, or it would take the still empty file
  // for a dead plan and remove it.
  const fs::path temp = dir / ("." + path->filename().string() + ".new");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return log;
  ::fchmod(fd.get(), 0600);  // whatever the umask made of it
  if (try_lock(fd.get()) == LockResult::HeldElsewhere || ::rename(temp.c_str(), path->c_str()) != 0) {
    ::unlink(temp.c_str());
    return log;
  }
  file_io::sync_dir(dir);
  log.fd_ = std::move(fd);
  return log;
}

PlanLog PlanLog::open_existing(std::string plan_id) {
  auto path = plan_log_path(plan_id);
  PlanLog log(std::move(plan_id), path, -1);
  if (!path) return log;
  // Read access too: the last byte tells whether the crash tore the last line.
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return log;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return log;
  if (try_lock(fd.get()) == LockResult::HeldElsewhere) {
    log.held_elsewhere_ = true;
    return log;
  }
  if (::fstat(fd.get(), &st) != 0) return log;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return log;
    // Otherwise the first new record would be glued to the torn line and be lost with it.
    if (last != '\n' && !(file_io::write_all(fd.get(), "\n") && sync_data(fd.get()))) return log;
  }
  log.fd_ = std::move(fd);
  return log;
}

bool PlanLog::append(const LogRecord& record) {
  if (auto* r = std::get_if<OpStart>(&record))
    LOG_DEBUG(kPlanRecordLog, "plan log: op started", log::field("plan_id", plan_id_), log::field("op_id", r->op_id));
  else if (auto* r = std::get_if<OpDone>(&record))
    LOG_DEBUG(kPlanRecordLog, "plan log: op done", log::field("plan_id", plan_id_), log::field("op_id", r->op_id));
  else if (auto* r = std::get_if<OpFailed>(&record))
    LOG_DEBUG(kPlanRecordLog, "plan log: op failed", log::field("plan_id", plan_id_), log::field("op_id", r->op_id),
              log::field("message", r->message));
  if (fd_.get() < 0) return true;
  std::string line = serialize_log_record(record);
  line += '\n';
  return file_io::write_all(fd_.get(), line) && sync_data(fd_.get());
}

void PlanLog::finish() {
  LOG_DEBUG(kPlanRecordLog, "plan log: finished, log removed", log::field("plan_id", plan_id_));
  append(PlanDone{});
  // Removed before the handle closes, while the lock still keeps a scan elsewhere away from it.
  if (path_ && !held_elsewhere_) ::unlink(path_->c_str());
  path_.reset();
  close();
}

// ---- Interrupted plans --------------------------------------------------------------------------------

std::optional<PendingPlan> pending_plan_from_log(std::string plan_id, std::string_view bytes) {
  LogSummary summary = summarise(bytes);
  std::vector<rpc::ExecutionOp> remaining;
  if (summary.ops && !summary.finished) {
    for (const auto& op : *summary.ops)
      if (!summary.completed.count(op.id)) remaining.push_back(op);
  }
  if (remaining.empty()) return std::nullopt;
  PendingPlan plan;
  plan.plan_id = std::move(plan_id);
  plan.total_count = summary.ops->size();
  plan.completed_count = summary.ops->size() - remaining.size();
  for (const auto& id : summary.started)
    if (!summary.completed.count(id)) plan.interrupted_ids.insert(id);
  plan.remaining_ops = std::move(remaining);
  return plan;
}

boost::json::value pending_plan_to_value(const PendingPlan& plan) {
  boost::json::array ops;
  ops.reserve(plan.remaining_ops.size());
  for (const auto& op : plan.remaining_ops) ops.push_back(rpc::to_json(op));
  boost::json::object o;
  o["completedCount"] = plan.completed_count;
  o["planId"] = plan.plan_id;
  o["remainingOps"] = std::move(ops);
  o["totalCount"] = plan.total_count;
  return o;
}

std::vector<std::shared_ptr<PendingPlan>> load_pending_plans() {
  std::vector<std::shared_ptr<PendingPlan>> out;
  auto dir = plans_dir();
  if (!dir) return out;
  UniqueDir stream(::opendir(dir->c_str()));
  if (!stream) return out;
  // Names first, files after: removing entries while the listing is still being read may hide others.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream.get())) {
    std::string name = entry->d_name;
    if (fs::path(name).extension() == kExtension) names.push_back(std::move(name));
  }
  for (const auto& name : names) scan_log(::dirfd(stream.get()), name, fs::path(name).stem().string(), out);
  return out;
}

void remove_plan_log(std::string_view plan_id) {
  if (!is_single_component(plan_id)) return;
  if (auto path = plan_log_path(plan_id)) ::unlink(path->c_str());
}

}  // namespace corvane
