// The plan log left behind by a crash: the input is the log file's bytes, read as the start-up scan reads them.
// Each line that reads as a record reads the same from the text the log writes for it; the pending plan is
// what a plain reading of the lines gives (the last "planStart"'s operations without the done ones); and the
// records a resumed plan appends (after the torn line's repair) act on it as they should.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "transfers/plan_log.hpp"

namespace {

using namespace corvane;

bool same_ops(const std::vector<rpc::ExecutionOp>& a, const std::vector<rpc::ExecutionOp>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (boost::json::value(rpc::to_json(a[i])) != boost::json::value(rpc::to_json(b[i]))) return false;
  return true;
}

// What open_existing does before the first new record.
std::string repaired(std::string_view bytes) {
  std::string out(bytes);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The plain reading, line by line.
  std::optional<std::vector<rpc::ExecutionOp>> ops;
  std::set<std::string> done;
  bool finished = false;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto record = parse_log_record(line);
    if (!record) {
      FUZZ_CHECK(!record.error().empty());
      continue;
    }
    const std::string text = serialize_log_record(*record);
    FUZZ_CHECK(text.find('\n') == std::string::npos);
    auto again = parse_log_record(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->index() == record->index());
    FUZZ_CHECK(serialize_log_record(*again) == text);
    if (auto* start = std::get_if<PlanStart>(&*record))
      ops = start->ops;
    else if (auto* op_done = std::get_if<OpDone>(&*record))
      done.insert(op_done->op_id);
    else if (std::holds_alternative<PlanDone>(*record))
      finished = true;
  }
  std::vector<rpc::ExecutionOp> expected_remaining;
  if (ops && !finished)
    for (const auto& op : *ops)
      if (!done.count(op.id)) expected_remaining.push_back(op);

  auto plan = pending_plan_from_log("plan", bytes);
  FUZZ_CHECK(plan.has_value() == !expected_remaining.empty());
  if (!plan) return 0;
  FUZZ_CHECK(plan->plan_id == "plan");
  FUZZ_CHECK(same_ops(plan->remaining_ops, expected_remaining));
  FUZZ_CHECK(plan->total_count == ops->size());
  FUZZ_CHECK(plan->completed_count + plan->remaining_ops.size() == plan->total_count);

  // A resumed plan: starting an operation changes nothing, finishing each remaining one (or the plan) ends it.
  std::string resumed = repaired(bytes);
  resumed += serialize_log_record(OpStart{plan->remaining_ops.front().id}) + "\n";
  auto started = pending_plan_from_log("plan", resumed);
  FUZZ_CHECK(started.has_value() && same_ops(started->remaining_ops, plan->remaining_ops));
  std::string all_done = resumed;
  for (const auto& op : plan->remaining_ops) all_done += serialize_log_record(OpDone{op.id}) + "\n";
  FUZZ_CHECK(!pending_plan_from_log("plan", all_done).has_value());
  FUZZ_CHECK(!pending_plan_from_log("plan", resumed + serialize_log_record(PlanDone{}) + "\n").has_value());
  return 0;
}
