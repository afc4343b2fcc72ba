/*
 * Keeps a bounded deque of transfer records behind a lock. record_transfer stamps each record with
 * the current Unix seconds, appends it and drops the oldest once the log is past capacity.
 * transfers_list copies the records out newest first and turns each into a JSON object with sorted
 * keys.
 */
#include "transfers/transfer_log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <vector>

#include "json/json_strict.hpp"
#include "base/utf8.hpp"

namespace corvane {

std::string_view transfer_kind_name(TransferKind kind) {
  switch (kind) {
    case TransferKind::Served: return "served";
    case TransferKind::Pushed: return "pushed";
    case TransferKind::Received: return "received";
  }
  // Reached only for a value outside the enum's three names, which is then reported as "served".
  return "served";
}

std::uint64_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count means the clock reads before the epoch, and it is clamped to 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void record_transfer(TransferLog& state, TransferKind kind, std::string path, std::string peer,
                     std::optional<std::uint64_t> bytes) {
  TransferRecord record{now_unix_secs(), kind, std::move(path), std::move(peer), bytes};
  auto log = state.transfer_log.lock();
  log->push_back(std::move(record));
  // One push can exceed the capacity by at most one, so a single pop suffices: 501 records become
  // 500.
  if (log->size() > kTransferLogCapacity) log->pop_front();
}

boost::json::value transfers_list(TransferLog& state) {
  std::vector<TransferRecord> records;
  {
    auto log = state.transfer_log.lock();
    // Reverse iterators give newest first, and the copy lets the conversion run after the lock is
    // released.
    records.assign(log->rbegin(), log->rend());
  }
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& r : records) {
    boost::json::object o;
    // A missing byte count becomes JSON null, so the key is always present.
    o["bytes"] = r.bytes ? boost::json::value(*r.bytes) : boost::json::value(nullptr);
    o["kind"] = transfer_kind_name(r.kind);
    // Paths and peers are bytes as the writer had them; JSON text must be UTF-8.
    o["path"] = utf8::lossy(r.path);
    o["peer"] = utf8::lossy(r.peer);
    o["timestamp"] = r.timestamp;
    out.push_back(json::sorted(std::move(o)));
  }
  return out;
}

}  // namespace corvane
