#include "transfers/plan_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>


namespace corvane {

PlanStore::PlanStore(std::vector<std::shared_ptr<PendingPlan>> pending) {
  *pending_plans.lock() = std::move(pending);
}

boost::json::value plan_pending(PlanStore& state) {
  std::vector<std::shared_ptr<PendingPlan>> plans;
  {
    auto list = state.pending_plans.lock();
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
  remove_plan_log(plan_id);
}

}  // namespace corvane
