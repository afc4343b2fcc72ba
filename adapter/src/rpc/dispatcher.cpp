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
// leads, resolved beneath the scope's root and held for the method. It owns its data, as blocking work must.
struct ScopePin {
  PathScope scope;
  std::vector<std::string> paths;
  std::string own_fingerprint;

  Result<PinnedPaths> operator()() const { return pin_in_scope(scope, paths, own_fingerprint); }
};

const PathScope* path_scope_of(const SessionContext& ctx) {
  const auto* relayed = std::get_if<RelayedAuth>(&ctx.auth);
  return relayed && relayed->path_scope ? &*relayed->path_scope : nullptr;
}

// The paths to pin: none for a method without paths or params that don't decode (the handler's -32602 answers
// those).
std::vector<std::string> paths_to_pin(const MethodRegistry::Entry* entry,
                                      const std::optional<rpc::Decoded<MethodRegistry::Record>>& record) {
  if (!entry || !entry->paths || !record || !*record) return {};
  return entry->paths(record->value().get());
}

// A path that breaks the rules of base/path_text.hpp (a NUL byte that would cut it short, a relative path the
// working folder would complete, a ".." component) is refused for every method alike, before the scope check or the
// handler sees it.
std::optional<const char*> refused_path(const MethodRegistry::Entry* entry,
                                        const std::optional<rpc::Decoded<MethodRegistry::Record>>& record) {
  if (!entry || !entry->paths || !record || !*record) return std::nullopt;
  for (const auto& path : entry->paths(record->value().get()))
    if (auto refused = path_text_refusal(path)) return refused;
  return std::nullopt;
}

}  // namespace

asio::awaitable<JsonRpcResponse> dispatch_rpc(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx) {
  const MethodRegistry::Entry* entry = ctx->methods->find(req.method);
  if (!gate_allows_method(ctx->auth, req.method, entry ? &entry->spec : nullptr))
    co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  // Decoded once: the scope check reads the record's paths, the handler takes the record.
  std::optional<rpc::Decoded<MethodRegistry::Record>> record;
  if (entry && entry->decode) record = entry->decode(req.params);
  // A session limited to a path scope is answered by its scope for a relative or ".." path, which the scope never
  // allows (as for any path it refuses, the method is not found); a NUL byte is refused before it looks.
  const auto refused = refused_path(entry, record);
  if (refused && (*refused == kNulInPath || !path_scope_of(*ctx))) co_return rpc::rpc_invalid_params(req.id, *refused);
  if (const PathScope* scope = path_scope_of(*ctx)) {
    // Resolved once, here: the call gets the places checked, and a path it was not given is refused to it.
    auto paths = paths_to_pin(entry, record);
    Result<PinnedPaths> pinned{PinnedPaths{}};
    if (!paths.empty()) {
      ScopePin pin{*scope, std::move(paths), ctx->volumes->own_fingerprint};
      pinned = co_await run_blocking(blocking_pool(), std::move(pin));
    }
    if (!pinned) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
    auto call = std::make_shared<SessionContext>(*ctx);
    call->pinned = std::make_shared<const PinnedPaths>(std::move(*pinned));
    ctx = std::move(call);
  }
  if (!entry) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, "unknown method: " + req.method);
  if (refused) co_return rpc::rpc_invalid_params(req.id, *refused);
  if (record && !*record) co_return rpc::rpc_invalid_params(req.id, record->error());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  MethodRegistry::Record decoded = record ? std::move(**record) : nullptr;
  auto run = entry->run(std::move(decoded), ctx);
  auto response = co_await std::move(run);
  response.id = req.id;
  co_return response;
}

}  // namespace corvane
