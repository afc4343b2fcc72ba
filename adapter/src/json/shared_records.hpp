#pragma once
// The records that params carry and that more than the API uses: plan operations, SSH proxies, capability
// tokens and their claims, path scopes, remote protocols. Each `decode` gives the record or the strict reader's
// text (missing field, invalid type, invalid length, duplicate field, unknown variant).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_strict.hpp"

namespace corvane::rpc {

template <class T>
using Decoded = std::expected<T, std::string>;

// The record `T` from a value through its `read_into` (found by argument-dependent lookup).
template <class T>
Decoded<T> decode_record(const json::Node& node) {
  T value{};
  if (auto e = read_into(node, value)) return std::unexpected(std::move(e->message));
  return value;
}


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
