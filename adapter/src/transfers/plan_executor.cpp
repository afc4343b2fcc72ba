#include "transfers/plan_executor.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "json/json_strict.hpp"
#include "json/outbound.hpp"
#include "async/blocking.hpp"
#include "core/logging.hpp"
#include "transfers/plan_log.hpp"
#include "tree/self_copy.hpp"
#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "volumes/remote/sftp_pool.hpp"

namespace corvane {

boost::json::value transfer_progress_to_value(const TransferProgress& progress) {
  boost::json::object o;
  o["bytesTransferred"] = progress.bytes_transferred;
  if (progress.message) o["message"] = *progress.message;
  o["opId"] = progress.op_id;
  o["status"] = transfer_status_name(progress.status);
  o["totalBytes"] = progress.total_bytes;
  return json::sorted(std::move(o));
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kExecutorLog = "corvane_adapter::plan_executor";

IoError invalid(std::string message) {
  return IoError{ErrorKind::InvalidInput, std::move(message)};
}

Result<void> unless_cancelled(const CancelToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(copy_cancelled());
  return {};
}

// Resolution may wait on the disk (a git view looks for its repository) or, for remote volumes, on a connection:
// the token is looked at on both sides of it.
asio::awaitable<Result<Resolution>> resolve_for_operation(std::shared_ptr<VolumeState> state, std::string path,
                                                          CancelToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(copy_cancelled());
  auto resolved = co_await resolve_provider(std::move(state), std::move(path));
  if (resolved && cancel.is_cancelled()) co_return std::unexpected(copy_cancelled());
  co_return resolved;
}

asio::awaitable<Result<std::uint64_t>> run_move(std::shared_ptr<VolumeState> state, rpc::ExecutionOp op,
                                                std::optional<Sender<TransferProgress>> progress, CancelToken cancel,
                                                bool interrupted) {
  if (!op.source) co_return std::unexpected(invalid("move requires source"));
  if (!op.dest) co_return std::unexpected(invalid("move requires dest"));
  auto src = co_await resolve_for_operation(state, *op.source, cancel);
  if (!src) co_return std::unexpected(std::move(src.error()));
  auto dst = co_await resolve_for_operation(state, *op.dest, cancel);
  if (!dst) co_return std::unexpected(std::move(dst.error()));
  if (auto ok = require_capability(src->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
  if (auto ok = require_capability(dst->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
  // A move ends by removing its source: one that can't be removed (a bucket) is refused before anything is copied.
  if (auto refused = src->provider->removable(src->relative_path); !refused)
    co_return std::unexpected(std::move(refused.error()));
  // "lnk/" would make every step below act on the folder the link points to (the rename, the copy, the removal
  // of the source); the link itself is what moves.
  src->relative_path = without_trailing_separators(src->relative_path);

  auto source_meta = co_await src->provider->stat(src->relative_path);
  if (!source_meta && source_meta.error().kind == ErrorKind::NotFound) {
    // Only a move that began before a crash and never logged its end may have renamed already: its source gone and
    // its destination there mean it is done. Anywhere else a missing source is a failure, whatever is at the
    // destination.
    if (interrupted && co_await dst->provider->stat(dst->relative_path)) co_return std::uint64_t{0};
    co_return std::unexpected(std::move(source_meta.error()));
  }

  auto made = co_await create_dir_all(dst->provider, parent_path(dst->relative_path), cancel);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto src_volume = co_await src->provider->volume_id(parent_path(src->relative_path));
  auto dst_volume = co_await dst->provider->volume_id(parent_path(dst->relative_path));
  if (src_volume && dst_volume && *src_volume == *dst_volume) {
    if (auto go_on = unless_cancelled(cancel); !go_on) co_return std::unexpected(std::move(go_on.error()));
    // A server may take a rename of a file onto itself through a link as done, or move a folder into itself; only
    // its own resolution of the paths tells (the copy below checks the same).
    if (auto refused = co_await check_linked_self_copy(src->provider, src->relative_path, dst->provider,
                                                       dst->relative_path);
        !refused)
      co_return std::unexpected(std::move(refused.error()));
    auto renamed = co_await src->provider->rename(src->relative_path, dst->relative_path);
    if (renamed) co_return std::uint64_t{0};
  }
  // Entry by entry, each source file removed only once its copy is found whole (tree/tree_ops.hpp).
  co_return co_await move_by_copy(src->provider, src->relative_path, dst->provider, dst->relative_path, op.id,
                                  progress, cancel);
}

asio::awaitable<Result<std::uint64_t>> run_write(std::shared_ptr<VolumeState> state, rpc::ExecutionOp op,
                                                 CancelToken cancel) {
  if (!op.dest) co_return std::unexpected(invalid("write requires dest"));
  if (!op.content) co_return std::unexpected(invalid("write requires content"));
  auto dst = co_await resolve_for_operation(state, *op.dest, cancel);
  if (!dst) co_return std::unexpected(std::move(dst.error()));
  if (auto ok = require_capability(dst->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
  auto made = co_await create_dir_all(dst->provider, parent_path(dst->relative_path), cancel);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The last point where stopping leaves the destination as it was.
  if (auto go_on = unless_cancelled(cancel); !go_on) co_return std::unexpected(std::move(go_on.error()));
  auto writer = co_await dst->provider->open_write(dst->relative_path);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  const std::uint64_t size = op.content->size();
  if (size > 0) {
    auto written = co_await (*writer)->write(std::move(*op.content));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  auto closed = co_await (*writer)->shutdown();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return size;
}

void notify(const Sender<WsMessage>& outbound, const TransferProgress& p) {
  send_notification(outbound, rpc::JsonRpcNotification{"execution.progress", transfer_progress_to_value(p)});
}

TransferProgress failed_report(const std::string& op_id, std::string message) {
  TransferProgress p;
  p.op_id = op_id;
  p.status = TransferStatus::Failed;
  p.message = std::move(message);
  return p;
}

// Progress from the plan's task reaches the connection through here, so the plan never waits on the client.
asio::awaitable<void> forward_progress(Receiver<TransferProgress> rx, Sender<WsMessage> outbound) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    notify(outbound, *next);
  }
}

// Cancels `op_cancel` when the plan is cancelled or the operation's time runs out, whichever comes first; a
// `done` timer cancelled by the plan ends the watch once the operation has finished.
asio::awaitable<void> watch_operation(CancelToken plan_cancel, CancelToken op_cancel, std::shared_ptr<bool> timed_out,
                                      std::shared_ptr<asio::steady_timer> limit) {
  auto cancelled = plan_cancel.cancelled();
  auto raced = co_await (std::move(cancelled) || limit->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    auto [ec] = std::get<1>(raced);
    if (ec) co_return;  // the operation finished first
    *timed_out = true;
  }
  op_cancel.cancel();
}

// Every append ends in a data sync: it runs on the blocking pool, never on an event-loop thread.
asio::awaitable<bool> append_record(std::shared_ptr<PlanLog> log, LogRecord record) {
  auto work = [log, record = std::move(record)] { return log->append(record); };
  co_return co_await run_blocking(blocking_pool(), std::move(work));
}

asio::awaitable<void> finish_log(std::shared_ptr<PlanLog> log) {
  auto work = [log] { log->finish(); };
  co_await run_blocking(blocking_pool(), std::move(work));
}

// Takes a plan out of the running list when its task ends, however it ends.
struct RunningEntry {
  std::shared_ptr<PlanStore> store;
  std::uint64_t id;
  RunningEntry(std::shared_ptr<PlanStore> s, std::uint64_t i) : store(std::move(s)), id(i) {}
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  ~RunningEntry() { remove_running_plan(*store, id); }
};

asio::awaitable<void> run_plan(std::shared_ptr<VolumeState> state, std::vector<rpc::ExecutionOp> ops,
                               std::shared_ptr<PlanLog> log, Sender<TransferProgress> progress, CancelToken cancel,
                               std::set<std::string> interrupted_ids,
                               [[maybe_unused]] std::shared_ptr<RunningEntry> running) {
  auto ex = co_await asio::this_coro::executor;
  for (auto& op : ops) {
    if (cancel.is_cancelled()) {
      progress.send(failed_report(op.id, "Cancelled"));
      co_await finish_log(log);
      co_return;
    }
    std::string failure;
    std::optional<std::uint64_t> done;
    LogRecord started{OpStart{op.id}};
    if (!co_await append_record(log, std::move(started))) {
      failure = "the plan log could not be written; stopped so that a resume can't repeat finished steps";
    } else {
      CancelToken op_cancel;
      auto timed_out = std::make_shared<bool>(false);
      auto limit = std::make_shared<asio::steady_timer>(ex, kOperationLimit);
      asio::co_spawn(ex, watch_operation(cancel, op_cancel, timed_out, limit), asio::detached);
      Result<std::uint64_t> result = std::unexpected(IoError{});
      try {
        result = co_await run_operation(state, op, progress, op_cancel, interrupted_ids.contains(op.id));
      } catch (const std::exception& e) {
        result = std::unexpected(IoError::other(e.what()));
      }
      limit->cancel();
      if (*timed_out) {
        // The operation may have hung on a pooled remote connection that went stale.
        co_await sftp_pool_invalidate_all(state);
        failure = kOperationTimedOut;
      } else if (cancel.is_cancelled() && (!result || result.error().kind == ErrorKind::Interrupted)) {
        failure = "Cancelled";
      } else if (!result) {
        failure = result.error().kind == ErrorKind::Interrupted ? "Cancelled" : result.error().message;
      } else if (LogRecord finished{OpDone{op.id}}; !co_await append_record(log, std::move(finished))) {
        failure = "the plan log could not be written; stopped so that a resume can't repeat finished steps";
      } else {
        done = *result;
      }
    }
    if (done) {
      TransferProgress p;
      p.op_id = op.id;
      p.bytes_transferred = *done;
      p.total_bytes = *done;
      p.status = TransferStatus::Done;
      progress.send(std::move(p));
      continue;
    }
    LogRecord failed{OpFailed{op.id, failure}};
    co_await append_record(log, std::move(failed));
    progress.send(failed_report(op.id, std::move(failure)));
    co_await finish_log(log);
    co_return;
  }
  co_await finish_log(log);
}

}  // namespace

std::string new_plan_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

Result<void> require_capability(const std::optional<CapabilityGrant>& grant, std::string_view action) {
  if (!grant) return {};
  bool allowed = action == "executeMove"     ? grant->permissions.execute_move
                 : action == "executeDelete" ? grant->permissions.execute_delete
                                             : false;
  if (allowed) return {};
  return std::unexpected(IoError{ErrorKind::PermissionDenied,
                                 "Your team permissions on this shared connection don't allow this action (" +
                                     std::string(action) + ")."});
}

std::optional<std::string> unregistered_remote_volume(VolumeState& volumes, const std::vector<rpc::ExecutionOp>& ops) {
  for (const auto& op : ops) {
    for (const auto* path : {&op.source, &op.dest}) {
      if (!*path || !is_remote_path(**path) || find_remote_mount(volumes, **path)) continue;
      auto parsed = parse_remote_url(**path);
      if (!parsed) return "no registered remote mount matches this path";
      const std::string_view text = **path;
      const auto scheme = text.substr(0, text.find("://") + 3);
      const auto user = std::string_view(parsed->user).substr(0, parsed->user.find(':'));
      return "register the remote volume " + std::string(scheme) + std::string(user) + "@" + parsed->host + ":" +
             std::to_string(parsed->port) + " first";
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<std::uint64_t>> run_operation(std::shared_ptr<VolumeState> state, rpc::ExecutionOp op,
                                                     std::optional<Sender<TransferProgress>> progress,
                                                     CancelToken cancel, bool interrupted) {
  switch (op.type) {
    case rpc::ExecutionOpType::move: co_return co_await run_move(state, std::move(op), progress, cancel, interrupted);
    case rpc::ExecutionOpType::copy: {
      if (!op.source) co_return std::unexpected(invalid("copy requires source"));
      if (!op.dest) co_return std::unexpected(invalid("copy requires dest"));
      auto src = co_await resolve_for_operation(state, *op.source, cancel);
      if (!src) co_return std::unexpected(std::move(src.error()));
      auto dst = co_await resolve_for_operation(state, *op.dest, cancel);
      if (!dst) co_return std::unexpected(std::move(dst.error()));
      if (auto ok = require_capability(src->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
      if (auto ok = require_capability(dst->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
      auto copied = co_await copy_path(src->provider, src->relative_path, dst->provider, dst->relative_path,
                                       op.exclude_paths.value_or(std::vector<std::string>{}), op.id, progress, cancel);
      if (!copied || !dst->provider->is_local()) co_return copied;
      // The copy's new files are on the disk before the log says it is done: unsynced, a power cut could leave
      // them empty under their final names. One syncfs of the destination's file system per operation.
      auto sync = [where = parent_path(dst->relative_path)] { return sync_local_filesystem(where); };
      if (auto synced = co_await run_blocking(blocking_pool(), std::move(sync)); !synced)
        co_return std::unexpected(std::move(synced.error()));
      co_return copied;
    }
    case rpc::ExecutionOpType::remove: {
      if (!op.source) co_return std::unexpected(invalid("delete requires source"));
      auto src = co_await resolve_for_operation(state, *op.source, cancel);
      if (!src) co_return std::unexpected(std::move(src.error()));
      if (auto ok = require_capability(src->grant, "executeDelete"); !ok) co_return std::unexpected(ok.error());
      if (interrupted) {
        // As for a move: only a delete that began before a crash and never logged its end may have finished
        // already; its target gone means it is done. Its own status, not a link's target's.
        auto target = co_await src->provider->stat(without_trailing_separators(src->relative_path));
        if (!target && target.error().kind == ErrorKind::NotFound) co_return std::uint64_t{0};
      }
      if (auto refused = src->provider->removable(src->relative_path); !refused)
        co_return std::unexpected(std::move(refused.error()));
      auto removed = co_await remove_all(src->provider, src->relative_path, cancel);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return std::uint64_t{0};
    }
    case rpc::ExecutionOpType::mkdir: {
      if (!op.dest) co_return std::unexpected(invalid("mkdir requires dest"));
      auto dst = co_await resolve_for_operation(state, *op.dest, cancel);
      if (!dst) co_return std::unexpected(std::move(dst.error()));
      if (auto ok = require_capability(dst->grant, "executeMove"); !ok) co_return std::unexpected(ok.error());
      auto made = co_await create_dir_all(dst->provider, dst->relative_path, cancel);
      if (!made) co_return std::unexpected(std::move(made.error()));
      co_return std::uint64_t{0};
    }
    case rpc::ExecutionOpType::write: co_return co_await run_write(state, std::move(op), cancel);
  }
  co_return std::unexpected(invalid("unknown operation"));
}

asio::awaitable<bool> start_plan(PlanContext state, Sender<WsMessage> outbound, std::uint64_t session,
                                 std::vector<rpc::ExecutionOp> ops, std::optional<std::string> resumed_plan_id,
                                 std::set<std::string> interrupted_ids) {
  auto executor = co_await asio::this_coro::executor;
  CancelToken cancel;
  // Running from here: a cancel that comes while the log opens already reaches it.
  auto running = std::make_shared<RunningEntry>(
      state.plans, add_running_plan(*state.plans, session, std::make_shared<CancelToken>(cancel)));
  // The log holds the plan before the client hears "accepted": a crash right after the answer still leaves a
  // plan to resume.
  auto open = [resumed_plan_id, ops]() {
    if (resumed_plan_id) return std::make_shared<PlanLog>(PlanLog::open_existing(*resumed_plan_id));
    auto log = std::make_shared<PlanLog>(PlanLog::open_new(new_plan_id()));
    log->append(LogRecord{PlanStart{ops}});
    return log;
  };
  std::shared_ptr<PlanLog> log = co_await run_blocking(blocking_pool(), std::move(open));
  // Another Adapter process of the same profile holds this log: it is running the plan right now.
  if (log->held_elsewhere()) co_return false;
  LOG_DEBUG(kExecutorLog, "plan started", log::field("plan_id", log->plan_id()),
            log::field("count", static_cast<long long>(ops.size())));
  auto [tx, rx] = make_channel<TransferProgress>();
  asio::co_spawn(executor, forward_progress(std::move(rx), std::move(outbound)), asio::detached);
  asio::co_spawn(executor,
                 run_plan(std::move(state.volumes), std::move(ops), std::move(log), std::move(tx), cancel,
                          std::move(interrupted_ids), std::move(running)),
                 asio::detached);
  co_return true;
}

}  // namespace corvane
