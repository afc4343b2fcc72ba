#pragma once
// The params records of the API's methods and the records nested in them. Each `decode` takes the
// request's params value and gives the record or the reader's text (missing field, invalid type, invalid
// length, duplicate field, unknown variant), which the dispatcher answers as "invalid params: {}".
// Object form: keys matched by name, unknown keys ignored, null counts as absent for optional keys.
// Array form: values by position; missing trailing elements are allowed only where the keys are optional.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_strict.hpp"

namespace corvane::rpc {

template <class T>
using Decoded = std::expected<T, std::string>;

// ---- Records nested in params ----

enum class ExecutionOpType { move, copy, remove, mkdir, write };  // wire names: move copy delete mkdir write

std::string_view execution_op_type_name(ExecutionOpType type);

struct ExecutionOp {
  std::string id;
  ExecutionOpType type = ExecutionOpType::move;
  std::optional<std::string> source;
  std::optional<std::string> dest;
  std::optional<std::vector<std::string>> exclude_paths;
  std::optional<std::string> content;

  static Decoded<ExecutionOp> decode(const json::Node& value);
};

// All six keys in wire order, absent values as null.
boost::json::object to_json(const ExecutionOp& op);

struct Socks5Proxy {
  std::string host;
  std::uint16_t port = 0;
};

struct JumpHostProxy {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
};

// Tagged by `kind` ("socks5" or "jumpHost"); its inner keys are snake_case. Object form only.
struct SshProxyConfig {
  std::variant<Socks5Proxy, JumpHostProxy> proxy;

  static Decoded<SshProxyConfig> decode(const json::Node& value);
};

struct CapabilityPermissions {
  bool index = false;
  bool browse = false;
  bool view = false;
  bool stage = false;
  bool execute_move = false;
  bool execute_delete = false;

  static Decoded<CapabilityPermissions> decode(const json::Node& value);
};

// The claims inside a capability token's `payload` text. Read only after the signature holds.
struct CapabilityPayload {
  std::int64_t team_id = 0;
  std::int64_t member_id = 0;
  CapabilityPermissions permissions;
  std::uint64_t expires_at = 0;  // Unix seconds

  static Decoded<CapabilityPayload> decode(const json::Node& value);
  // From the payload text itself; failures end with " at line {} column {}".
  static Decoded<CapabilityPayload> decode_text(std::string_view text);
};

// The signed envelope; the signature is checked elsewhere, over `payload` exactly as received.
struct CapabilityToken {
  std::string payload;
  std::string signature;  // hex

  static Decoded<CapabilityToken> decode(const json::Node& value);
};

enum class PathScopeMode { exact, subtree };

struct PathScopeClaim {
  std::string path;
  PathScopeMode mode = PathScopeMode::exact;

  static Decoded<PathScopeClaim> decode(const json::Node& value);
};

enum class RemoteProtocol { sftp, webdav, smb, s3 };

std::string_view remote_protocol_name(RemoteProtocol protocol);

// ---- Params records ----

struct PlanIdParams {
  std::string plan_id;
  static Decoded<PlanIdParams> decode(const json::Node& params);
};

struct ListDirParams {
  std::string path;
  static Decoded<ListDirParams> decode(const json::Node& params);
};

struct FsSearchParams {
  std::string root;
  std::string query;
  static Decoded<FsSearchParams> decode(const json::Node& params);
};

struct FsStatBatchParams {
  std::vector<std::string> paths;
  static Decoded<FsStatBatchParams> decode(const json::Node& params);
};

struct GitStatusParams {
  std::string path;
  static Decoded<GitStatusParams> decode(const json::Node& params);
};

struct IndexScanParams {
  std::string root;
  std::uint64_t max_depth = 64;
  static Decoded<IndexScanParams> decode(const json::Node& params);
};

struct IndexCancelParams {
  std::string root;
  static Decoded<IndexCancelParams> decode(const json::Node& params);
};

struct CacheDeleteParams {
  std::string root;
  static Decoded<CacheDeleteParams> decode(const json::Node& params);
};

struct OsRevealParams {
  std::string path;
  static Decoded<OsRevealParams> decode(const json::Node& params);
};

struct LogsTailParams {
  std::uint64_t max_lines = 500;
  static Decoded<LogsTailParams> decode(const json::Node& params);
};

struct SettingsUpdateParams {
  std::optional<bool> mdns_enabled;
  std::optional<bool> verbose_logging;
  std::optional<bool> relay_enabled;
  std::optional<std::string> update_manifest_url;
  static Decoded<SettingsUpdateParams> decode(const json::Node& params);
};

struct MintScopedTokenParams {
  std::vector<std::string> methods;
  std::optional<std::uint64_t> ttl_seconds;
  static Decoded<MintScopedTokenParams> decode(const json::Node& params);
};

struct MeshSetAccountVerifierParams {
  std::string verifier_hex;
  static Decoded<MeshSetAccountVerifierParams> decode(const json::Node& params);
};

struct MeshConnectRelayParams {
  json::Node ticket;  // the relay ticket as sent, any JSON value (null included)
  static Decoded<MeshConnectRelayParams> decode(const json::Node& params);
};

struct MeshConnectPeerParams {
  std::string peer_fingerprint;
  std::string peer_token;
  static Decoded<MeshConnectPeerParams> decode(const json::Node& params);
};

struct ExecutionDispatchParams {
  std::vector<ExecutionOp> ops;
  static Decoded<ExecutionDispatchParams> decode(const json::Node& params);
};

struct PushToPeerParams {
  std::string source_path;
  std::string dest_url;
  std::string dest_token;
  std::string dest_fingerprint;
  std::string dest_path;
  static Decoded<PushToPeerParams> decode(const json::Node& params);
};

struct MkdirOnPeerParams {
  std::string dest_url;
  std::string dest_token;
  std::string dest_fingerprint;
  std::string dest_path;
  static Decoded<MkdirOnPeerParams> decode(const json::Node& params);
};

struct SetProvenanceParams {
  std::string installed_via;
  std::optional<std::string> installed_by;
  std::optional<std::int64_t> team_id;
  std::optional<std::string> team_label;
  static Decoded<SetProvenanceParams> decode(const json::Node& params);
};

struct RemoteAddParams {
  RemoteProtocol protocol = RemoteProtocol::sftp;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::string> private_key_path;
  std::optional<SshProxyConfig> proxy;
  std::string root = "/";
  std::optional<std::string> label;
  std::optional<std::string> region;
  std::optional<CapabilityToken> capability_token;
  static Decoded<RemoteAddParams> decode(const json::Node& params);
};

struct RemoteRemoveParams {
  std::string volume_id;
  static Decoded<RemoteRemoveParams> decode(const json::Node& params);
};

// Readers for nesting these records inside others (found by argument-dependent lookup from json::).
json::ReadResult read_into(const json::Node& node, ExecutionOpType& out);
json::ReadResult read_into(const json::Node& node, ExecutionOp& out);
json::ReadResult read_into(const json::Node& node, SshProxyConfig& out);
json::ReadResult read_into(const json::Node& node, CapabilityPermissions& out);
json::ReadResult read_into(const json::Node& node, CapabilityPayload& out);
json::ReadResult read_into(const json::Node& node, CapabilityToken& out);
json::ReadResult read_into(const json::Node& node, PathScopeMode& out);
json::ReadResult read_into(const json::Node& node, PathScopeClaim& out);
json::ReadResult read_into(const json::Node& node, RemoteProtocol& out);

}  // namespace corvane::rpc
