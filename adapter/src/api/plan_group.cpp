// Plans and transfers: execution.dispatch and execution.cancel, the interrupted plans' methods and
// transfers.list.

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <variant>

#include "api/method_groups.hpp"
#include "async/blocking.hpp"
#include "async/cancel_token.hpp"
#include "async/runtime.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/ws_session.hpp"
#include "transfers/plan_executor.hpp"
#include "transfers/plan_store.hpp"
#include "transfers/transfer_log.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using Session = std::shared_ptr<SessionContext>;

constexpr const char* kRelayedDenied =
    "Your permissions on this relayed connection don't allow one or more of the requested operations.";

boost::json::value accepted() {
  boost::json::object o;
  o["accepted"] = true;
  return o;
}

// Each operation needs the permission of its kind; the first one missing refuses the whole plan.
asio::awaitable<rpc::JsonRpcResponse> execution_dispatch(PlanContext plans, rpc::ExecutionDispatchParams p,
                                                         std::shared_ptr<SessionContext> session) {
  for (const auto& op : p.ops) {
    auto needed = op.type == rpc::ExecutionOpType::remove ? "executeDelete" : "executeMove";
    if (!auth_has_permission(session->auth, needed)) co_return reply_error(rpc::kRelayedPermissionDenied, kRelayedDenied);
  }
  co_await start_plan(std::move(plans), session->outbound, session->id, std::move(p.ops), std::nullopt);
  co_return reply(accepted());
}

asio::awaitable<rpc::JsonRpcResponse> plan_resume(PlanContext plans, rpc::PlanIdParams p,
                                                  std::shared_ptr<SessionContext> session) {
  constexpr const char* kNoSuchPlan = "no such pending plan (already resumed, discarded, or never existed)";
  // A plan on a remote volume that is not registered again yet would fail at once and be gone for good: it stays
  // pending, and the answer names the volume to register first.
  auto found = find_pending_plan(*plans.plans, p.plan_id);
  if (!found) co_return reply_error(rpc::kInvalidParams, kNoSuchPlan);
  if (auto missing = unregistered_remote_volume(*plans.volumes, (*found)->remaining_ops))
    co_return reply_error(rpc::kOperationFailed, std::move(*missing));
  auto plan = take_pending_plan(*plans.plans, p.plan_id);
  if (!plan) co_return reply_error(rpc::kInvalidParams, kNoSuchPlan);
  if (!co_await start_plan(std::move(plans), session->outbound, session->id, (*plan)->remaining_ops, (*plan)->plan_id,
                           (*plan)->interrupted_ids))
    co_return reply_error(rpc::kOperationFailed, "that plan is being run by another Adapter process");
  co_return reply(accepted());
}

std::vector<std::string> plan_paths(const std::vector<rpc::ExecutionOp>& ops) {
  std::vector<std::string> paths;
  for (const auto& op : ops) {
    if (op.source) paths.push_back(*op.source);
    if (op.dest) paths.push_back(*op.dest);
  }
  return paths;
}

}  // namespace

void register_plan_methods(MethodRegistry& registry, PlanContext plans, std::shared_ptr<TransferLog> transfers) {
  // Plans and transfers are the owner's, with paths and peers from anywhere: a session limited to one folder
  // neither reads nor stops them.
  registry.add_plain("transfers.list", {.whole_adapter = true, .owner_only = true},
                     [transfers](Session) { return reply(transfers_list(*transfers)); });
  // Its paths are named so that one with a NUL byte refuses the whole plan before anything starts; the path scope
  // never looks at them, as the method reaches the whole Adapter.
  registry.add<rpc::ExecutionDispatchParams>(
      "execution.dispatch", {.whole_adapter = true},
      [plans](rpc::ExecutionDispatchParams p, Session session) {
        return execution_dispatch(plans, std::move(p), std::move(session));
      },
      [](const rpc::ExecutionDispatchParams& p) { return plan_paths(p.ops); });
  // The newest running plan of the calling session; when it runs none, the newest running plan of any session
  // (a page reloaded during a copy is a new session and still stops it). A relayed session stops only its own.
  registry.add_plain("execution.cancel", {.whole_adapter = true}, [store = plans.plans](Session session) {
    const bool relayed = std::holds_alternative<RelayedAuth>(session->auth);
    cancel_newest_plan(*store, session->id, !relayed);
    return reply(boost::json::object());
  });
  registry.add_plain("plan.pending", {.whole_adapter = true, .owner_only = true},
                     [store = plans.plans](Session) { return reply(plan_pending(*store)); });
  registry.add<rpc::PlanIdParams>("plan.resume", {.whole_adapter = true}, [plans](rpc::PlanIdParams p, Session session) {
    return plan_resume(plans, std::move(p), std::move(session));
  });
  registry.add<rpc::PlanIdParams>("plan.discard", {.whole_adapter = true, .runs_on = RunsOn::blocking_pool},
                                  [store = plans.plans](rpc::PlanIdParams p, Session) {
                                    plan_discard(*store, p.plan_id);
                                    return reply(boost::json::object());
                                  });
}

}  // namespace corvane
