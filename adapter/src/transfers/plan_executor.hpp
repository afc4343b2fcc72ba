#pragma once
// Runs plans: ordered file operations (move, copy, delete, mkdir, write) that a client dispatches as one unit.
// Each plan runs as its own task, one operation at a time, each under a time limit and the plan's cancellation,
// recorded in a plan log so that a crash leaves enough behind to resume.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "volumes/path_resolution.hpp"
#include "json/shared_records.hpp"
#include "transfers/plan_store.hpp"
#include "tree/tree_ops.hpp"

namespace corvane {

struct WsMessage;

// What a plan works with: the volumes it resolves through and the plan store that holds its cancel token.
// Any state that holds both converts to it.
struct PlanContext {
  std::shared_ptr<VolumeState> volumes;
  std::shared_ptr<PlanStore> plans;

  template <class State>
    requires std::derived_from<State, VolumeState> && std::derived_from<State, PlanStore>
  PlanContext(std::shared_ptr<State> state) : volumes(state), plans(std::move(state)) {}
};

inline constexpr std::chrono::seconds kOperationLimit{600};
inline constexpr const char* kOperationTimedOut =
    "Operation timed out \xE2\x80\x94 the connection may have gone stale. Try again.";

// The execution.progress record. Keys sorted: bytesTransferred, message (only when present), opId, status,
// totalBytes.
boost::json::value transfer_progress_to_value(const TransferProgress& progress);

// A new version-4 UUID, lowercase and hyphenated.
std::string new_plan_id();

// "executeMove" or "executeDelete" on a shared volume's grant; always allowed where there is no grant.
Result<void> require_capability(const std::optional<CapabilityGrant>& grant, std::string_view action);

// What keeps a resumed plan from running for now: the first remote volume one of `ops` names that no registered
// mount serves (registered volumes live in memory: after a restart they come back only when the client registers
// them again). "register the remote volume sftp://user@host:22 first", without the path or anything after a
// ":" in the user name; none when every path has its volume.
std::optional<std::string> unregistered_remote_volume(VolumeState& volumes, const std::vector<rpc::ExecutionOp>& ops);

// Runs one operation to its byte count. `cancel` (the plan's cancellation and the operation's time limit) is
// looked at before every step: each resolution, folder made, rename, entry removed and chunk copied.
// `interrupted` marks an operation of a resumed plan that the log shows as begun and never completed; only such a
// move counts as done when its source is gone and its destination is there (its rename happened, its "opDone"
// never reached the log), and only such a delete counts as done when its target is gone. A delete, or a move,
// whose source its provider can't remove (`Provider::removable`) is refused before anything changes.
boost::asio::awaitable<Result<std::uint64_t>> run_operation(std::shared_ptr<VolumeState> state, rpc::ExecutionOp op,
                                                            std::optional<Sender<TransferProgress>> progress,
                                                            CancelToken cancel, bool interrupted = false);

// Starts a plan (a fresh one, or the remaining operations of a resumed one): opens its log, then runs it as a
// task of its own and returns. Progress reports go to `outbound` as `execution.progress` notifications. The plan
// is in the store's running list, as `session`'s, until its task ends. False when the plan's log is held by
// another Adapter process, which is running it: nothing is started then.
// `interrupted_ids`: of a resumed plan, the operations its log shows as begun and never completed.
boost::asio::awaitable<bool> start_plan(PlanContext state, Sender<WsMessage> outbound, std::uint64_t session,
                                        std::vector<rpc::ExecutionOp> ops, std::optional<std::string> resumed_plan_id,
                                        std::set<std::string> interrupted_ids = {});

}  // namespace corvane
