// The dispatcher: the permission gate, then the method table in its order, then the method's arm.

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "app_state.hpp"
#include "blocking.hpp"
#include "drives.hpp"
#include "fs_methods.hpp"
#include "index_cache.hpp"
#include "index_scan.hpp"
#include "path_resolution.hpp"
#include "plan_executor.hpp"
#include "plan_log.hpp"
#include "json_strict.hpp"
#include "path_scope.hpp"
#include "logging.hpp"
#include "rpc_params.hpp"
#include "runtime.hpp"
#include "scoped_tokens.hpp"
#include "service_methods.hpp"
#include "transfer_log.hpp"
#include "ws_session.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using rpc::JsonRpcRequest;
using rpc::JsonRpcResponse;

// The same text answers a gate refusal, a failed scope look-up and a non-master call to a
// master-only method, so those refusals all read alike.
constexpr const char* kMethodNotFound = "Method not found";
// Sent with kRelayedPermissionDenied when any operation of an execution.dispatch call lacks its
// executeDelete or executeMove permission.
constexpr const char* kRelayedDenied =
    "Your permissions on this relayed connection don't allow one or more of the requested operations.";

// Decoding only: the dispatcher needs to know whether params decode (for the -32602 answer) before an arm
// exists that uses them.
template <class Record>
std::optional<std::string> decode_error(const json::Node& params) {
  // Only whether decoding fails matters; the decoded record itself is discarded.
  auto r = Record::decode(params);
  if (r) return std::nullopt;
  return r.error();
}

using DecodeCheck = std::optional<std::string> (*)(const json::Node&);

// One row of the method table: a name, and the params check used for a method that has no arm of
// its own.
struct MethodEntry {
  std::string_view name;
  DecodeCheck decode;  // null for methods without a params record
};

// This order is the order method_names reports and the order the lookup scans. Some methods share
// a params record, such as remote.test with remote.add's.
const std::vector<MethodEntry>& method_table() {
  static const std::vector<MethodEntry> table = {
      {"mesh.connect_peer", &decode_error<rpc::MeshConnectPeerParams>},
      {"ping", nullptr},
      {"auth.mint_scoped_token", &decode_error<rpc::MintScopedTokenParams>},
      {"mesh.set_account_verifier", &decode_error<rpc::MeshSetAccountVerifierParams>},
      {"mesh.connect_relay", &decode_error<rpc::MeshConnectRelayParams>},
      {"index.scan", &decode_error<rpc::IndexScanParams>},
      {"index.cancel", &decode_error<rpc::IndexCancelParams>},
      {"fs.list", &decode_error<rpc::ListDirParams>},
      {"fs.search", &decode_error<rpc::FsSearchParams>},
      {"fs.statBatch", &decode_error<rpc::FsStatBatchParams>},
      {"drives.list", nullptr},
      {"discovery.list", nullptr},
      {"transfers.list", nullptr},
      {"settings.get", nullptr},
      {"settings.update", &decode_error<rpc::SettingsUpdateParams>},
      {"update.check", nullptr},
      {"update.apply", nullptr},
      {"git.status", &decode_error<rpc::GitStatusParams>},
      {"logs.info", nullptr},
      {"logs.tail", &decode_error<rpc::LogsTailParams>},
      {"cache.list", nullptr},
      {"cache.delete", &decode_error<rpc::CacheDeleteParams>},
      {"os.reveal", &decode_error<rpc::OsRevealParams>},
      {"remote.add", &decode_error<rpc::RemoteAddParams>},
      {"remote.test", &decode_error<rpc::RemoteAddParams>},
      {"remote.remove", &decode_error<rpc::RemoteRemoveParams>},
      {"remote.detect_adapter", &decode_error<rpc::RemoteRemoveParams>},
      {"remote.install_adapter", &decode_error<rpc::RemoteRemoveParams>},
      {"identity.set_provenance", &decode_error<rpc::SetProvenanceParams>},
      {"identity.clear_provenance", nullptr},
      {"execution.dispatch", &decode_error<rpc::ExecutionDispatchParams>},
      {"transfer.push_to_peer", &decode_error<rpc::PushToPeerParams>},
      {"transfer.mkdir_on_peer", &decode_error<rpc::MkdirOnPeerParams>},
      {"execution.cancel", nullptr},
      {"plan.pending", nullptr},
      {"plan.resume", &decode_error<rpc::PlanIdParams>},
      {"plan.discard", &decode_error<rpc::PlanIdParams>},
  };
  return table;
}

// True only for the rights a pairing token grants; scoped and relayed sessions are not master.
bool is_master(const ConnectionAuth& auth) {
  return std::holds_alternative<MasterAuth>(auth);
}

// The path a path-bearing method is checked with; none when params don't decode (the arm reports that).
std::optional<std::vector<std::string>> scoped_paths(std::string_view method, const json::Node& params) {
  // Builds a one-element list from one member of a decoded record, or none when decoding failed;
  // member is a pointer to a data member.
  auto one = [](auto decoded, auto member) -> std::optional<std::vector<std::string>> {
    if (!decoded) return std::nullopt;
    return std::vector<std::string>{(*decoded).*member};
  };
  if (method == "fs.list") return one(rpc::ListDirParams::decode(params), &rpc::ListDirParams::path);
  if (method == "fs.search") return one(rpc::FsSearchParams::decode(params), &rpc::FsSearchParams::root);
  if (method == "index.scan") return one(rpc::IndexScanParams::decode(params), &rpc::IndexScanParams::root);
  // A scan's root names it: cancelling one outside the scope is refused like starting it.
  if (method == "index.cancel") return one(rpc::IndexCancelParams::decode(params), &rpc::IndexCancelParams::root);
  if (method == "git.status") return one(rpc::GitStatusParams::decode(params), &rpc::GitStatusParams::path);
  // fs.statBatch is the one method carrying several paths, and each of them is checked.
  if (method == "fs.statBatch") {
    auto decoded = rpc::FsStatBatchParams::decode(params);
    if (!decoded) return std::nullopt;
    return decoded->paths;
  }
  // Any other method carries no path that this step checks.
  return std::nullopt;
}

// The part of the gate that looks at the disk: where each path of a path-scoped relayed session's call really
// leads. It owns its data, as blocking work must.
struct ScopeCheck {
  // Scope, paths and fingerprint are held by value so the functor can run on a pool thread after
  // the dispatching frame has moved on.
  PathScope scope;
  std::vector<std::string> paths;
  std::string own_fingerprint;

  // One path outside the scope refuses the whole call; path_scope_allows decides each path, given
  // the Adapter's own fingerprint.
  bool operator()() const {
    for (const auto& p : paths)
      if (!path_scope_allows(scope, p, own_fingerprint)) return false;
    return true;
  }
};

// None when the call needs no look-up: other rights, no path scope, a method without paths, params that don't
// decode (the arm answers those) or an empty `paths`.
std::optional<ScopeCheck> scope_check(const SessionContext& ctx, const JsonRpcRequest& req) {
  const auto* relayed = std::get_if<RelayedAuth>(&ctx.auth);
  if (!relayed || !relayed->path_scope) return std::nullopt;
  // This decodes the params a first time; the method's arm decodes them again itself.
  auto paths = scoped_paths(req.method, req.params);
  // An empty statBatch list needs no look-up, since it has nothing to refuse.
  if (!paths || paths->empty()) return std::nullopt;
  return ScopeCheck{*relayed->path_scope, std::move(*paths), ctx.state->identity.fingerprint};
}

// git.status looks for a repository at the path and then in every directory above it: for a path-scoped session a
// repository whose root lies outside the scope is none it may see (its root and branches would leak).
asio::awaitable<JsonRpcResponse> hide_repo_outside_scope(std::shared_ptr<SessionContext> ctx,
                                                         JsonRpcResponse response) {
  const auto* relayed = std::get_if<RelayedAuth>(&ctx->auth);
  // Only a successful object result for a path-scoped relayed session is inspected; errors and
  // every other kind of rights pass through unchanged.
  if (!relayed || !relayed->path_scope || !response.result || !response.result->is_object()) co_return response;
  auto& result = response.result->as_object();
  const auto* repo = result.if_contains("repo");
  if (!repo || !repo->is_object()) co_return response;
  const auto* root = repo->as_object().if_contains("repoRoot");
  if (!root || !root->is_string()) co_return response;
  // The repository root is checked with the same ScopeCheck as request paths, on the blocking pool
  // because it looks at the disk.
  ScopeCheck check{*relayed->path_scope, {std::string(root->as_string())}, ctx->state->identity.fingerprint};
  const bool visible = co_await run_blocking(blocking_pool(), std::move(check));
  // Only the repo member is nulled; the rest of the status answer is kept.
  if (!visible) result["repo"] = nullptr;
  co_return response;
}

boost::json::value empty_object() {
  return boost::json::object();
}

// Answers a table method that has no arm with kOperationFailed, naming it: "remote.add is not
// available yet".
JsonRpcResponse not_available_yet(const JsonRpcRequest& req) {
  return rpc::rpc_error_response(req.id, rpc::kOperationFailed, req.method + " is not available yet");
}

JsonRpcResponse mint(const JsonRpcRequest& req, SessionContext& ctx) {
  auto params = rpc::MintScopedTokenParams::decode(req.params);
  // Params are decoded before the rights check, so a non-master caller with bad params hears about
  // the params. The gate already refuses relayed sessions by name; a scoped token whose method set
  // lists this method is refused by the next line.
  if (!params) return rpc::rpc_invalid_params(req.id, params.error());
  if (!is_master(ctx.auth)) return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  auto minted = mint_scoped_token(ctx.state->scoped_tokens, params->methods, params->ttl_seconds);
  boost::json::object o;
  o["expiresAt"] = minted.expires_at;
  o["token"] = minted.token;
  // expiresAt and token go out in sorted key order through json::sorted.
  return rpc::rpc_result_response(req.id, json::sorted(std::move(o)));
}

asio::awaitable<JsonRpcResponse> execution_dispatch(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx) {
  auto params = rpc::ExecutionDispatchParams::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // Every operation is checked before any starts: one remove without executeDelete refuses the
  // whole batch. For master and scoped sessions auth_has_permission is always true, so this loop
  // never refuses them.
  for (const auto& op : params->ops) {
    auto needed = op.type == rpc::ExecutionOpType::remove ? "executeDelete" : "executeMove";
    if (!auth_has_permission(ctx->auth, needed))
      co_return rpc::rpc_error_response(req.id, rpc::kRelayedPermissionDenied, kRelayedDenied);
  }
  // The ops are moved into the new plan and no plan id is passed; the call answers accepted once
  // start_plan returns.
  co_await start_plan(ctx->state, ctx->outbound, std::move(params->ops), std::nullopt);
  boost::json::object o;
  o["accepted"] = true;
  co_return rpc::rpc_result_response(req.id, std::move(o));
}

JsonRpcResponse execution_cancel(const JsonRpcRequest& req, AppState& state) {
  std::shared_ptr<CancelToken> token;
  {
    // The token is copied under the lock and cancelled after the lock is released, so cancel never
    // runs while plan_cancel is held. With no plan running the slot is empty and the call still
    // succeeds.
    auto slot = state.plan_cancel.lock();
    token = *slot;
  }
  if (token) token->cancel();
  return rpc::rpc_result_response(req.id, empty_object());
}

asio::awaitable<JsonRpcResponse> plan_resume(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx) {
  auto params = rpc::PlanIdParams::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // A plan that take_pending_plan does not yield becomes kInvalidParams, with one message covering
  // resumed, discarded and unknown ids.
  auto plan = take_pending_plan(*ctx->state, params->plan_id);
  if (!plan)
    co_return rpc::rpc_error_response(req.id, rpc::kInvalidParams,
                                      "no such pending plan (already resumed, discarded, or never existed)");
  // A false from start_plan is reported as the plan being run by another Adapter process.
  if (!co_await start_plan(ctx->state, ctx->outbound, (*plan)->remaining_ops, (*plan)->plan_id))
    co_return rpc::rpc_error_response(req.id, rpc::kOperationFailed,
                                      "that plan is being run by another Adapter process");
  boost::json::object o;
  o["accepted"] = true;
  co_return rpc::rpc_result_response(req.id, std::move(o));
}

// A value becomes a result response; an error keeps its own code and message.
JsonRpcResponse from_result(std::uint64_t id, methods::MethodResult result) {
  if (result) return rpc::rpc_result_response(id, std::move(*result));
  return rpc::rpc_error_response(id, result.error().code, std::move(result.error().message));
}

// An arm with a params record: decode, then run `fn(params, state)` on the blocking pool (these arms
// touch the disk, spawn processes or reload the log filter).
template <class Record, class F>
asio::awaitable<JsonRpcResponse> blocking_arm(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx, F fn) {
  auto params = Record::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // The closure copies the state pointer and the raw params and moves the decoded record in, so
  // the work owns everything it touches on the pool thread; fn also receives the raw params, which
  // settings.update uses.
  auto work = [state = ctx->state, params = std::move(*params), raw = req.params, fn] {
    return fn(params, raw, *state);
  };
  co_return from_result(req.id, co_await run_blocking(blocking_pool(), std::move(work)));
}

template <class F>
asio::awaitable<JsonRpcResponse> blocking_arm_no_params(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx, F fn) {
  // Like blocking_arm without decoding: the work holds its own copy of the state pointer.
  auto work = [state = ctx->state, fn] { return fn(*state); };
  co_return from_result(req.id, co_await run_blocking(blocking_pool(), std::move(work)));
}

// An arm with a params record whose method is a coroutine of (state, params).
template <class Record>
asio::awaitable<JsonRpcResponse> async_arm(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx,
                                           asio::awaitable<methods::MethodResult> (*fn)(std::shared_ptr<AppState>,
                                                                                        Record)) {
  auto params = Record::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // The method coroutine runs on the session's executor rather than the blocking pool; its
  // MethodResult goes through from_result.
  co_return from_result(req.id, co_await fn(ctx->state, std::move(*params)));
}

// The cache jobs fail only when the pool could not run them; that is the one failure the client hears of.
asio::awaitable<JsonRpcResponse> cache_list(JsonRpcRequest req) {
  auto job = [] { return cache_list_job(); };
  try {
    auto entries = co_await run_blocking(blocking_pool(), std::move(job));
    boost::json::array list;
    list.reserve(entries.size());
    for (const auto& e : entries) list.push_back(cache_entry_to_value(e));
    boost::json::object o;
    o["entries"] = std::move(list);
    co_return rpc::rpc_result_response(req.id, std::move(o));
  } catch (const std::exception& e) {
    co_return rpc::rpc_error_response(req.id, rpc::kOperationFailed, e.what());
  }
}

asio::awaitable<JsonRpcResponse> cache_delete(JsonRpcRequest req) {
  auto params = rpc::CacheDeleteParams::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // The root string is moved into the job so it outlives this frame.
  auto job = [root = std::move(params->root)] { return cache_delete_job(root); };
  try {
    // deleted is the job's own answer, passed through unchanged.
    const bool deleted = co_await run_blocking(blocking_pool(), std::move(job));
    boost::json::object o;
    o["deleted"] = deleted;
    co_return rpc::rpc_result_response(req.id, std::move(o));
  } catch (const std::exception& e) {
    co_return rpc::rpc_error_response(req.id, rpc::kOperationFailed, e.what());
  }
}

// The same for methods whose answers are large trees, written as text straight from their records.
template <class Record>
asio::awaitable<JsonRpcResponse> raw_arm(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx,
                                         asio::awaitable<methods::RawMethodResult> (*fn)(std::shared_ptr<AppState>,
                                                                                         Record)) {
  auto params = Record::decode(req.params);
  if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
  // A raw result is already serialised text, so it goes out through rpc_raw_result_response
  // without being parsed into a JSON value.
  auto result = co_await fn(ctx->state, std::move(*params));
  if (!result) co_return rpc::rpc_error_response(req.id, result.error().code, std::move(result.error().message));
  co_return rpc::rpc_raw_result_response(req.id, std::move(*result));
}

}  // namespace

// Names in method_table order, built once on the first call.
const std::vector<std::string_view>& method_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& m : method_table()) out.push_back(m.name);
    return out;
  }();
  return names;
}

asio::awaitable<JsonRpcResponse> dispatch_rpc(JsonRpcRequest req, std::shared_ptr<SessionContext> ctx) {
  // Order: the name gate, then the path look-up, then the table, then the arm. Because the gate
  // comes first, a refused name reads "Method not found" while an unknown name reads "unknown
  // method: X", both with the kMethodNotFound code.
  if (!gate_allows_method(ctx->auth, req.method))
    co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  if (auto check = scope_check(*ctx, req)) {
    // The disk look-up runs on the blocking pool; a path outside the scope is refused with the
    // same text as a refused name.
    const bool allowed = co_await run_blocking(blocking_pool(), std::move(*check));
    if (!allowed) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
  }

  // entry points into the static table, so it stays valid for the rest of the call.
  const MethodEntry* entry = nullptr;
  for (const auto& m : method_table())
    if (m.name == req.method) {
      entry = &m;
      break;
    }
  if (!entry) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, "unknown method: " + req.method);

  const auto& name = entry->name;
  auto& state = *ctx->state;
  // The arms below test names in sequence and each returns, so at most one of them runs.
  if (name == "ping") co_return rpc::rpc_result_response(req.id, empty_object());
  if (name == "auth.mint_scoped_token") co_return mint(req, *ctx);
  if (name == "execution.dispatch") co_return co_await execution_dispatch(std::move(req), ctx);
  if (name == "execution.cancel") co_return execution_cancel(req, state);
  if (name == "plan.pending") co_return rpc::rpc_result_response(req.id, plan_pending(state));
  if (name == "plan.resume") co_return co_await plan_resume(std::move(req), ctx);
  if (name == "plan.discard") {
    auto params = rpc::PlanIdParams::decode(req.params);
    if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
    // plan_discard runs on the blocking pool, and the call answers an empty object whatever the
    // discard found.
    auto discard = [state = ctx->state, id = params->plan_id] { plan_discard(*state, id); };
    co_await run_blocking(blocking_pool(), std::move(discard));
    co_return rpc::rpc_result_response(req.id, empty_object());
  }
  // These arms run inline on the session's coroutine without the blocking pool.
  if (name == "settings.get") co_return from_result(req.id, methods::settings_get(state));
  if (name == "discovery.list") co_return from_result(req.id, methods::discovery_list(state));
  if (name == "transfers.list") co_return rpc::rpc_result_response(req.id, transfers_list(state));
  if (name == "mesh.set_account_verifier") {
    auto params = rpc::MeshSetAccountVerifierParams::decode(req.params);
    if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
    co_return from_result(req.id, methods::mesh_set_account_verifier(*params, state));
  }
  if (name == "mesh.connect_relay") {
    auto params = rpc::MeshConnectRelayParams::decode(req.params);
    if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
    // As in mint, params come first, then only a master session may connect a relay; others hear
    // Method not found.
    if (!is_master(ctx->auth)) co_return rpc::rpc_error_response(req.id, rpc::kMethodNotFound, kMethodNotFound);
    co_return from_result(req.id, methods::mesh_connect_relay(*params, state));
  }
  // settings.update is the one blocking arm whose function also sees the raw params.
  if (name == "settings.update")
    co_return co_await blocking_arm<rpc::SettingsUpdateParams>(
        std::move(req), ctx,
        [](const auto& p, const json::Node& raw, AppState& s) { return methods::settings_update(p, raw, s); });
  if (name == "logs.tail")
    co_return co_await blocking_arm<rpc::LogsTailParams>(
        std::move(req), ctx, [](const auto& p, const json::Node&, AppState& s) { return methods::logs_tail(p, s); });
  if (name == "os.reveal")
    co_return co_await blocking_arm<rpc::OsRevealParams>(
        std::move(req), ctx, [](const auto& p, const json::Node&, AppState& s) { return methods::os_reveal(p, s); });
  if (name == "identity.set_provenance")
    co_return co_await blocking_arm<rpc::SetProvenanceParams>(
        std::move(req), ctx,
        [](const auto& p, const json::Node&, AppState& s) { return methods::identity_set_provenance(p, s); });
  if (name == "logs.info")
    co_return co_await blocking_arm_no_params(std::move(req), ctx, [](AppState& s) { return methods::logs_info(s); });
  if (name == "identity.clear_provenance")
    co_return co_await blocking_arm_no_params(std::move(req), ctx,
                                              [](AppState& s) { return methods::identity_clear_provenance(s); });

  if (name == "drives.list") {
    auto drives = co_await list_drives(ctx->state);
    // The drive list is also sent as a drives.update notification on the session's outbound
    // channel before the response returns.
    send_notification(ctx->outbound, rpc::JsonRpcNotification{"drives.update", drives});
    co_return rpc::rpc_result_response(req.id, std::move(drives));
  }
  // fs.list and fs.search answer with raw text; fs.statBatch and git.status answer with a JSON
  // value.
  if (name == "fs.list") co_return co_await raw_arm<rpc::ListDirParams>(std::move(req), ctx, &methods::fs_list);
  if (name == "fs.search") co_return co_await raw_arm<rpc::FsSearchParams>(std::move(req), ctx, &methods::fs_search);
  if (name == "fs.statBatch")
    co_return co_await async_arm<rpc::FsStatBatchParams>(std::move(req), ctx, &methods::fs_stat_batch);
  if (name == "git.status") {
    auto response = co_await async_arm<rpc::GitStatusParams>(std::move(req), ctx, &methods::git_status);
    // The git.status answer is then filtered, and it changes only for path-scoped relayed
    // sessions.
    co_return co_await hide_repo_outside_scope(ctx, std::move(response));
  }

  if (name == "index.scan") {
    auto params = rpc::IndexScanParams::decode(req.params);
    if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
    // WebDAV and SMB roots are refused with kNotAvailableHere before any scan starts; other roots
    // go to handle_index_scan along with the session's outbound channel.
    if (is_webdav_or_smb_path(params->root))
      co_return rpc::rpc_error_response(
          req.id, rpc::kNotAvailableHere,
          "Remote scanning for WebDAV/SMB isn't implemented in this build yet — see adapter/src/drives");
    auto result = co_await handle_index_scan(ctx->state, ctx->outbound, std::move(*params));
    co_return rpc::rpc_result_response(req.id, std::move(result));
  }
  if (name == "index.cancel") {
    auto params = rpc::IndexCancelParams::decode(req.params);
    if (!params) co_return rpc::rpc_invalid_params(req.id, params.error());
    // index.cancel answers inline with the value index_cancel returns.
    co_return rpc::rpc_result_response(req.id, index_cancel(state, *params));
  }
  if (name == "cache.list") co_return co_await cache_list(std::move(req));
  if (name == "cache.delete") co_return co_await cache_delete(std::move(req));

  // Table methods with no arm reach here, such as update.check, the remote.* methods and
  // transfer.push_to_peer. When the row has a check, bad params get -32602; otherwise, and for
  // good params, the answer is "not available yet".
  if (entry->decode)
    if (auto error = entry->decode(req.params)) co_return rpc::rpc_invalid_params(req.id, *error);
  co_return not_available_yet(req);
}

}  // namespace corvane
