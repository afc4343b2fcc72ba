#pragma once
// The API methods that read or change the service's own settings and state rather than files. Each takes its
// decoded params record and the application state and answers the method's result or its JSON-RPC error. They
// may block on disk, so the dispatcher runs them on the blocking pool. A poisoned state lock ends the call with
// a Panic, as every other user of that lock does.

#include <boost/json/value.hpp>

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "json/json_rpc.hpp"
#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"

namespace corvane {

struct ServiceState;
class MethodRegistry;

namespace methods {

using MethodResult = std::expected<boost::json::value, rpc::JsonRpcError>;

inline constexpr const char* kAdapterVersion = CORVANE_VERSION;
inline constexpr std::uint64_t kDefaultTailLines = 500;

MethodResult ping(ServiceState& state);

// AdapterSettings: adapterVersion, mdnsEnabled, relayConnected, relayEnabled, updateManifestUrl, verboseLogging.
boost::json::object settings_to_json(ServiceState& state);
MethodResult settings_get(ServiceState& state);

// The record reads an explicit null `updateManifestUrl` as absent, which would leave the URL unchanged. The
// dispatcher passes the request's raw params too, so that a null clears the URL while an absent key keeps it.
MethodResult settings_update(const rpc::SettingsUpdateParams& params, const json::Node& raw_params, ServiceState& state);
// Without the raw params a missing URL means "unchanged".
MethodResult settings_update(const rpc::SettingsUpdateParams& params, ServiceState& state);

MethodResult logs_info(ServiceState& state);
// At most `kMaxTailLines` lines, whatever `maxLines` asks: the answer is one message, built in memory.
inline constexpr std::uint64_t kMaxTailLines = 10000;
MethodResult logs_tail(const rpc::LogsTailParams& params, ServiceState& state);
MethodResult os_reveal(const rpc::OsRevealParams& params, ServiceState& state);
MethodResult discovery_list(ServiceState& state);
MethodResult mesh_set_account_verifier(const rpc::MeshSetAccountVerifierParams& params, ServiceState& state);
// The master-only check is the dispatcher's.
MethodResult mesh_connect_relay(const rpc::MeshConnectRelayParams& params, ServiceState& state);
MethodResult identity_set_provenance(const rpc::SetProvenanceParams& params, ServiceState& state);
MethodResult identity_clear_provenance(ServiceState& state);

// ---- Helpers exposed for tests ----

// sftp://, webdav://, smb:// and s3:// name places the desktop can't open.
bool is_remote_path(std::string_view path);

// One directory entry that passed the log-file name test, in directory-reading order; no time when its metadata
// couldn't be read.
struct LogCandidate {
  std::string name;
  std::optional<std::timespec> mtime;
};
// The newest by modification time to the nanosecond; ties, and entries without a time, go to the one listed
// last. None for an empty list.
std::optional<std::size_t> newest_log_index(std::span<const LogCandidate> candidates);

// The last `max_lines` lines of a file, read from its end, joined with "\n" without a final one; "\r\n" counts as a
// line end. The error is the read error's text.
std::expected<std::string, std::string> tail_file_lines(const std::string& path, std::uint64_t max_lines);

}  // namespace methods
}  // namespace corvane
