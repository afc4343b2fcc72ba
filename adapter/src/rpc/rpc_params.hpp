#pragma once
// The params records of the API's methods (the records nested in them are json/shared_records.hpp). Each `decode` takes the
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

#include "json/shared_records.hpp"

namespace corvane::rpc {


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

}  // namespace corvane::rpc
