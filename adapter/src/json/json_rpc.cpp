/*
 * Reads JSON-RPC requests from text and writes responses and notifications as text. Requests are
 * decoded with the strict field reader. `peek_rpc_request` reads with a keep depth of zero and
 * then empties `params`. Responses and notifications are built by appending to one string that
 * starts with the shared `"jsonrpc":"2.0"` prefix. A result or params value nested past
 * `kMaxWriteDepth` is refused before anything is written.
 */
#include "json/json_rpc.hpp"

namespace corvane::rpc {

namespace {

// Nothing the API builds nests this deep; a value that does is refused rather than risking the stack.
constexpr std::size_t kMaxWriteDepth = 4096;

// Depth starts at 0 for the top value and grows by one per array or object level. The check
// recurses once per level and returns true at the first branch that goes past 4096.
bool too_deep(const boost::json::value& value, std::size_t depth = 0) {
  if (depth > kMaxWriteDepth) return true;
  if (value.is_array()) {
    for (const auto& item : value.get_array())
      if (too_deep(item, depth + 1)) return true;
  } else if (value.is_object()) {
    for (const auto& kv : value.get_object())
      if (too_deep(kv.value(), depth + 1)) return true;
  }
  return false;
}

void write_envelope_start(std::string& out) {
  out += "{\"jsonrpc\":\"2.0\"";
}

void write_u64(std::uint64_t v, std::string& out) {
  out += std::to_string(v);
}

}  // namespace

namespace {

// The order of `fields` fixes the visitor's indices: 0 is jsonrpc, 1 is id, 2 is method, and
// anything else is params. A missing jsonrpc, id or method fails the read, while an absent params
// leaves `request.params` as default-constructed.
std::expected<JsonRpcRequest, std::string> read_request(std::string_view text, std::size_t keep_depth) {
  auto tree = json::parse_bounded(text, {.keep_depth = keep_depth});
  if (!tree) return std::unexpected(tree.error().text());
  JsonRpcRequest request;
  // Params can be large (file contents of a write plan); they are moved out of the tree, not copied.
  const json::Node* params = nullptr;
  const json::FieldDecl fields[] = {{"jsonrpc", true}, {"id", true}, {"method", true}, {"params", false}};
  auto read_field = [&](std::size_t index, const json::Node& value) -> json::ReadResult {
    switch (index) {
      case 0: return json::read_into(value, request.jsonrpc);
      case 1: return json::read_into(value, request.id);
      case 2: return json::read_into(value, request.method);
      default: params = &value; return std::nullopt;
    }
  };
  if (auto e = json::read_struct_fields(*tree, "JsonRpcRequest", "struct JsonRpcRequest with 4 elements", fields,
                                        read_field))
    return std::unexpected(e->text());
  // The node lives in the local `tree`, which is dropped on return, so moving out of it through
  // `const_cast` affects nothing outside this function.
  if (params) request.params = std::move(const_cast<json::Node&>(*params));
  return request;
}

}  // namespace

std::expected<JsonRpcRequest, std::string> parse_rpc_request(std::string_view text) {
  return read_request(text, json::kMaxDepthKept);
}

std::expected<JsonRpcRequest, std::string> peek_rpc_request(std::string_view text) {
  auto head = read_request(text, 0);
  if (head) head->params = json::Node{};
  return head;
}

// When both a built result and raw text are set, only the built result is written; raw text is
// appended as is. The error object follows any result. For example, id 7 with code -1 and message
// "bad" gives {"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"bad"}}.
std::expected<std::string, std::string> write_rpc_response(const JsonRpcResponse& response) {
  if (response.result && too_deep(*response.result)) return std::unexpected("recursion limit exceeded");
  std::string out;
  out.reserve(128 + (response.raw_result ? response.raw_result->size() : 0));
  write_envelope_start(out);
  out += ",\"id\":";
  write_u64(response.id, out);
  if (response.raw_result && !response.result) {
    out += ",\"result\":";
    out += *response.raw_result;
  }
  if (response.result) {
    out += ",\"result\":";
    json::write(*response.result, out);
  }
  if (response.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.error->code);
    out += ",\"message\":";
    json::write_string(response.error->message, out);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// The text is left open after `"params":`, and the caller must append the params value and the
// closing `}`.
void begin_rpc_notification(std::string_view method, std::string& out) {
  write_envelope_start(out);
  out += ",\"method\":";
  json::write_string(method, out);
  out += ",\"params\":";
}

std::expected<std::string, std::string> write_rpc_notification(const JsonRpcNotification& notification) {
  if (too_deep(notification.params)) return std::unexpected("recursion limit exceeded");
  std::string out;
  out.reserve(128);
  write_envelope_start(out);
  out += ",\"method\":";
  json::write_string(notification.method, out);
  out += ",\"params\":";
  json::write(notification.params, out);
  out.push_back('}');
  return out;
}

JsonRpcResponse rpc_error_response(std::uint64_t id, std::int32_t code, std::string message) {
  return JsonRpcResponse{id, std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse rpc_raw_result_response(std::uint64_t id, std::string raw) {
  return JsonRpcResponse{id, std::nullopt, std::nullopt, std::move(raw)};
}

JsonRpcResponse rpc_result_response(std::uint64_t id, boost::json::value result) {
  return JsonRpcResponse{id, std::move(result), std::nullopt};
}

// The decoder's text follows a fixed prefix, for example "invalid params: missing field `path`".
JsonRpcResponse rpc_invalid_params(std::uint64_t id, std::string_view decoder_text) {
  return rpc_error_response(id, kInvalidParams, "invalid params: " + std::string(decoder_text));
}

}  // namespace corvane::rpc
