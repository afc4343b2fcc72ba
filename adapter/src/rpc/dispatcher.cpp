// The dispatcher: the permission gate, then the method's entry in the registry.

#include <boost/json.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "base/path_text.hpp"
#include "rpc/path_scope.hpp"
#include "rpc/ws_session.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using rpc::JsonRpcRequest;
using rpc::JsonRpcResponse;

constexpr const char* kMethodNotFound = "Method not found";

// The part of the gate that looks at the disk: where each path of a path-scoped relayed session's call really
// leads. It owns its data, as blocking work must.
struct ScopeCheck {
  PathScope scope;
  std::vector<std::string> paths;
  std::string own_fingerprint;

  bool operator()() const { return path_scope_allows_all(scope, paths, own_fingerprint); }
};

// None when the call needs no look-up: other rights, no path scope, a method without paths, params that don't
// decode (the handler's -32602 answers those) or an empty `paths`.
std::optional<ScopeCheck> scope_check(const SessionContext& ctx, const MethodRegistry::Entry* entry,
                                      const std::optional<rpc::Decoded<MethodRegistry::Record>>& record) {
  const auto* relayed = std::get_if<RelayedAuth>(&ctx.auth);
  if (!relayed || !relayed->path_scope || !entry || !entry->paths || !record || !*record) return std::nullopt;
  auto paths = entry->paths(record->value().get());
  if (paths.empty()) return std::nullopt;
  return ScopeCheck{*relayed->path_scope, std::move(paths), ctx.volumes->own_fingerprint};
}

// A path that would reach the system cut short at a NUL byte is refused for every method alike, before the scope
// check or the handler sees it.
bool carries_nul_path(const MethodRegistry::Entry* entry,
                      const std::optional<rpc::Decoded<MethodRegistry::Record>>& record) {
  if (!entry || !entry->paths || !record || !*record) return false;
  for (const auto& path : entry->paths(record->value().get()))
    if (has_nul_byte(path)) return true;
  return false;
}

}  // namespace

asio::awaitable<JsonRpcResponse> dispatch_rpc(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx) {
  const MethodRegistry::Entry* entry = ctx->methods->find(req.method);
  if (!gate_allows_method(ctx->auth, req.method, entry ? &entry->spec : nullptr))
    co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  // Decoded once: the scope check reads the record's paths, the handler takes the record.
  std::optional<rpc::Decoded<MethodRegistry::Record>> record;
  if (entry && entry->decode) record = entry->decode(req.params);
  if (carries_nul_path(entry, record)) co_return rpc::rpc_invalid_params(req.id, kNulInPath);
  if (auto check = scope_check(*ctx, entry, record)) {
    const bool allowed = co_await run_blocking(blocking_pool(), std::move(*check));
    if (!allowed) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  }
  if (!entry) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, "unknown method: " + req.method);
  if (record && !*record) co_return rpc::rpc_invalid_params(req.id, record->error());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  MethodRegistry::Record decoded = record ? std::move(**record) : nullptr;
  auto run = entry->run(std::move(decoded), ctx);
  auto response = co_await std::move(run);
  response.id = req.id;
  co_return response;
}

}  // namespace corvane
