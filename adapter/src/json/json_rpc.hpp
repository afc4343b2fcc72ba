#pragma once
// The JSON-RPC 2.0 envelopes of the /ws API: reading a client's request, writing responses and
// notifications in their exact wire form.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_strict.hpp"

namespace corvane::rpc {

// The complete set of codes the API answers with.
inline constexpr std::int32_t kRelayedPermissionDenied = -32000;  // a relayed session lacks a permission
inline constexpr std::int32_t kOperationFailed = -32001;
inline constexpr std::int32_t kNotAvailableHere = -32002;  // not for this kind of location
inline constexpr std::int32_t kNoManifestUrl = -32003;
inline constexpr std::int32_t kNoPendingUpdate = -32004;
inline constexpr std::int32_t kAlreadyUpToDate = -32005;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;

struct JsonRpcRequest {
  std::string jsonrpc;  // kept as sent; never compared with "2.0"
  std::uint64_t id = 0;
  std::string method;
  json::Node params;  // null when absent; repeated keys kept so that params decoding can refuse them
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

// Written with "jsonrpc":"2.0"; the system fills exactly one of `result` and `error`.
struct JsonRpcResponse {
  std::uint64_t id = 0;
  std::optional<boost::json::value> result;
  std::optional<JsonRpcError> error;
  // A result already written as compact JSON, taking the place of `result`: a large listing goes straight from
  // its records to the wire text instead of through a tree of values first.
  std::optional<std::string> raw_result = std::nullopt;
};

// Written with "jsonrpc":"2.0"; `params` is always written, null included.
struct JsonRpcNotification {
  std::string method;
  boost::json::value params;
};

// A request as an object ({jsonrpc, id, method, params?}, other keys ignored) or as an array of three or
// four elements in that order. Any failure is the reader's text ending with " at line {} column {}"; the
// caller drops such a text without answering.
std::expected<JsonRpcRequest, std::string> parse_rpc_request(std::string_view text);
// The same reading without building `params` (always null here): the same texts fail with the same errors, but
// only the envelope's own values are kept, so a call that is refused by its name costs no more than one pass.
std::expected<JsonRpcRequest, std::string> peek_rpc_request(std::string_view text);

// Compact texts, keys in envelope order; `error` as {code, message}.
std::expected<std::string, std::string> write_rpc_response(const JsonRpcResponse& response);
// For params written in place: appends the envelope up to the params; the caller appends them and one '}'.
void begin_rpc_notification(std::string_view method, std::string& out);
std::expected<std::string, std::string> write_rpc_notification(const JsonRpcNotification& notification);

JsonRpcResponse rpc_error_response(std::uint64_t id, std::int32_t code, std::string message);
// `raw` must be one compact JSON value whose nesting stays within the writer's limit.
JsonRpcResponse rpc_raw_result_response(std::uint64_t id, std::string raw);
JsonRpcResponse rpc_result_response(std::uint64_t id, boost::json::value result);

// "invalid params: {}" around a params decoder's text, as -32602.
JsonRpcResponse rpc_invalid_params(std::uint64_t id, std::string_view decoder_text);

}  // namespace corvane::rpc
