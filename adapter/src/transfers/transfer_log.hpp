#pragma once
// A small in-memory history of files that crossed the Adapter's boundary (served over /file, pushed to a peer,
// received through the relay), shown by `transfers.list`. Never written to disk; empty at every start.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"

namespace corvane {

enum class TransferKind { Served, Pushed, Received };

// "served", "pushed" or "received".
std::string_view transfer_kind_name(TransferKind kind);

struct TransferRecord {
  std::uint64_t timestamp = 0;  // Unix seconds when recorded
  TransferKind kind = TransferKind::Served;
  std::string path;  // as the writer gives it
  std::string peer;  // as the writer gives it
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

inline constexpr std::size_t kTransferLogCapacity = 500;

// The newest transfers, oldest first; part of the application state.
struct TransferLog {
  Guarded<std::deque<TransferRecord>> transfer_log{"transfer log lock poisoned"};
};

// The current time in whole Unix seconds; 0 when the clock reads earlier than the epoch.
std::uint64_t now_unix_secs();

// Appends one record stamped now; the oldest falls off once the log holds more than kTransferLogCapacity.
void record_transfer(TransferLog& state, TransferKind kind, std::string path, std::string peer,
                     std::optional<std::uint64_t> bytes);

// The `transfers.list` answer: every record, newest first, as an object with sorted keys.
boost::json::value transfers_list(TransferLog& state);

}  // namespace corvane
