#pragma once
// The plans the service knows of: those running (each with the session that started it and its cancel token)
// and those a crash cut short (pending until resumed or discarded). Part of the application state.

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "transfers/plan_log.hpp"
#include "async/cancel_token.hpp"

namespace corvane {

class CancelToken;

// A plan between its start and its end. `session` names the connection that started (or resumed) it.
struct RunningPlan {
  std::uint64_t id = 0;  // in order of start: a larger one started later
  std::uint64_t session = 0;
  std::shared_ptr<CancelToken> cancel;
};

struct PlanStore {
  explicit PlanStore(std::vector<std::shared_ptr<PendingPlan>> pending = {});

  // In order of start.
  Guarded<std::vector<RunningPlan>> running_plans{"plan cancel lock poisoned"};
  std::atomic<std::uint64_t> next_running_id{1};
  Guarded<std::vector<std::shared_ptr<PendingPlan>>> pending_plans{"pending plans lock poisoned"};
};

// Records a plan that starts now; its id for `remove_running_plan` when it ends.
std::uint64_t add_running_plan(PlanStore& state, std::uint64_t session, std::shared_ptr<CancelToken> cancel);
void remove_running_plan(PlanStore& state, std::uint64_t id);
// `execution.cancel`: cancels the newest running plan that `session` started; when it runs none and
// `fall_back_to_any`, the newest running plan of any session (a reloaded page still stops the copy it started
// before the reload). False when nothing was cancelled.
bool cancel_newest_plan(PlanStore& state, std::uint64_t session, bool fall_back_to_any);

// `plan.pending`: {"plans": [...]}.
boost::json::value plan_pending(PlanStore& state);
// The entry of `plan_id` in the pending list, left there; none when it isn't there.
std::optional<std::shared_ptr<PendingPlan>> find_pending_plan(PlanStore& state, std::string_view plan_id);
// `plan.resume`'s first half: takes the entry out of the pending list; none when it isn't there.
std::optional<std::shared_ptr<PendingPlan>> take_pending_plan(PlanStore& state, std::string_view plan_id);
// `plan.discard`: drops the id from the pending list and removes its log when the id is a single file name
// component. An id that is not pending is no error, and its log goes even if a resumed plan is running.
void plan_discard(PlanStore& state, std::string_view plan_id);

}  // namespace corvane
