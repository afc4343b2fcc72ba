#pragma once
// The plans the service knows of beyond the one running: those a crash cut short (pending until resumed or
// discarded) and the cancel token of the newest running plan. Part of the application state.

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "transfers/plan_log.hpp"
#include "async/cancel_token.hpp"

namespace corvane {

class CancelToken;

struct PlanStore {
  explicit PlanStore(std::vector<std::shared_ptr<PendingPlan>> pending = {});

  Guarded<std::shared_ptr<CancelToken>> plan_cancel{"plan cancel lock poisoned"};
  Guarded<std::vector<std::shared_ptr<PendingPlan>>> pending_plans{"pending plans lock poisoned"};
};

// `plan.pending`: {"plans": [...]}.
boost::json::value plan_pending(PlanStore& state);
// `plan.resume`'s first half: takes the entry out of the pending list; none when it isn't there.
std::optional<std::shared_ptr<PendingPlan>> take_pending_plan(PlanStore& state, std::string_view plan_id);
// `plan.discard`: drops the id from the pending list and removes its log when the id is a single file name
// component. An id that is not pending is no error, and its log goes even if a resumed plan is running.
void plan_discard(PlanStore& state, std::string_view plan_id);

}  // namespace corvane
