/*
 * Keeps the two plan lists behind their locks. Running plans get an id from a counter when they
 * start and are dropped by that id when they end; cancellation scans from the back for a session's
 * newest entry. Pending plans are listed, looked up, taken out or discarded by plan id, and a
 * discard also removes the plan's log once the lock is released.
 */
#include "transfers/plan_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "async/channel.hpp"

namespace corvane {

// Only the pending list is seeded here; the running list starts empty and running ids start at 1.
PlanStore::PlanStore(std::vector<std::shared_ptr<PendingPlan>> pending) {
  *pending_plans.lock() = std::move(pending);
}

std::uint64_t add_running_plan(PlanStore& state, std::uint64_t session, std::shared_ptr<CancelToken> cancel) {
  auto list = state.running_plans.lock();
  // Taken under the lock, so that the list stays in order of start.
  const auto id = state.next_running_id.fetch_add(1, std::memory_order_relaxed);
  list->push_back(RunningPlan{id, session, std::move(cancel)});
  return id;
}

void remove_running_plan(PlanStore& state, std::uint64_t id) {
  auto list = state.running_plans.lock();
  std::erase_if(*list, [id](const RunningPlan& plan) { return plan.id == id; });
}

bool cancel_newest_plan(PlanStore& state, std::uint64_t session, bool fall_back_to_any) {
  std::shared_ptr<CancelToken> token;
  {
    auto list = state.running_plans.lock();
    auto own =
        std::find_if(list->rbegin(), list->rend(), [session](const RunningPlan& p) { return p.session == session; });
    if (own != list->rend())
      token = own->cancel;
    else if (fall_back_to_any && !list->empty())
      token = list->back().cancel;
  }
  // The token is copied out so that cancel runs after the lock is released; the shared_ptr keeps
  // it alive even if the plan is removed meanwhile.
  if (!token) return false;
  token->cancel();
  return true;
}

std::optional<std::shared_ptr<PendingPlan>> find_pending_plan(PlanStore& state, std::string_view plan_id) {
  auto list = state.pending_plans.lock();
  for (const auto& plan : *list)
    if (plan->plan_id == plan_id) return plan;
  return std::nullopt;
}

boost::json::value plan_pending(PlanStore& state) {
  std::vector<std::shared_ptr<PendingPlan>> plans;
  {
    auto list = state.pending_plans.lock();
    // Copying the shared pointers lets the JSON conversion run without holding the lock.
    plans = *list;
  }
  boost::json::array items;
  items.reserve(plans.size());
  for (const auto& plan : plans) items.push_back(pending_plan_to_value(*plan));
  boost::json::object o;
  o["plans"] = std::move(items);
  return o;
}

std::optional<std::shared_ptr<PendingPlan>> take_pending_plan(PlanStore& state, std::string_view plan_id) {
  auto list = state.pending_plans.lock();
  for (auto it = list->begin(); it != list->end(); ++it) {
    if ((*it)->plan_id != plan_id) continue;
    // Only the first match is taken; any later entry with the same id stays pending.
    auto plan = std::move(*it);
    list->erase(it);
    return plan;
  }
  return std::nullopt;
}

void plan_discard(PlanStore& state, std::string_view plan_id) {
  {
    auto list = state.pending_plans.lock();
    std::erase_if(*list, [&](const auto& plan) { return plan->plan_id == plan_id; });
  }
  // Runs outside the lock, and whether or not the id was pending.
  remove_plan_log(plan_id);
}

}  // namespace corvane
