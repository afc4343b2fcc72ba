// The methods on the service itself: settings, logs, OS actions, provenance, scoped tokens and the mesh
// settings, plus the names whose subsystems are still to come.

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "api/method_groups.hpp"
#include "api/method_replies.hpp"
#include "api/remote_install_methods.hpp"
#include "api/remote_methods.hpp"
#include "api/service_methods.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/scoped_tokens.hpp"
#include "rpc/ws_session.hpp"
#include "system/update.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using methods::from_result;
using Session = std::shared_ptr<SessionContext>;
constexpr const char* kMethodNotFound = "Method not found";

bool is_master(const ConnectionAuth& auth) {
  return std::holds_alternative<MasterAuth>(auth);
}

// settings.update reads an explicit null `updateManifestUrl` (clear it) apart from an absent one (keep it), which
// the record alone can't tell: it keeps the params as sent too.
struct SettingsUpdateCall {
  rpc::SettingsUpdateParams params;
  json::Node raw;
  static rpc::Decoded<SettingsUpdateCall> decode(const json::Node& node) {
    auto params = rpc::SettingsUpdateParams::decode(node);
    if (!params) return std::unexpected(std::move(params.error()));
    return SettingsUpdateCall{std::move(*params), node};
  }
};

// A method whose subsystem is not in this build: its params still decode (-32602 otherwise), then it fails.
template <class Params>
void add_not_available(MethodRegistry& registry, std::string name, MethodSpec spec = {}) {
  registry.add<Params>(name, spec, [name](Params, Session) {
    return reply_error(rpc::kOperationFailed, name + " is not available yet");
  });
}

asio::awaitable<rpc::JsonRpcResponse> update_check(std::shared_ptr<ServiceState> service) {
  auto checked = co_await update::check_and_remember(std::move(service));
  if (!checked) co_return reply_error(checked.error().code, std::move(checked.error().message));
  boost::json::object o;
  o["currentVersion"] = checked->current_version;
  o["latestVersion"] = checked->latest_version;
  o["updateAvailable"] = checked->update_available;
  co_return reply(std::move(o));
}

// Answers only a failure: a successful apply ends this process.
asio::awaitable<rpc::JsonRpcResponse> update_apply(std::shared_ptr<ServiceState> service) {
  auto failure = co_await update::apply_pending_update(std::move(service));
  co_return reply_error(failure.code, std::move(failure.message));
}

}  // namespace

void register_service_methods(MethodRegistry& registry, std::shared_ptr<ServiceState> service,
                              std::shared_ptr<ScopedTokenRegistry> scoped_tokens, std::shared_ptr<VolumeState> volumes) {
  constexpr MethodSpec kOnPool{.runs_on = RunsOn::blocking_pool};
  // The service's own settings and logs: they name paths and peers from anywhere, so a session limited to one
  // folder may not read them.
  constexpr MethodSpec kServiceWide{.whole_adapter = true};
  constexpr MethodSpec kServiceWideOnPool{.whole_adapter = true, .runs_on = RunsOn::blocking_pool};
  // Reading them is the owner's: a relayed session holds no permission that names the service's settings or logs.
  constexpr MethodSpec kOwnerRead{.whole_adapter = true, .owner_only = true};
  constexpr MethodSpec kOwnerReadOnPool{.whole_adapter = true, .owner_only = true, .runs_on = RunsOn::blocking_pool};

  // The pipe to another Adapter arrives with the peer mesh; until then no peer is ever visible.
  registry.add<rpc::MeshConnectPeerParams>("mesh.connect_peer", {.permission = "browse"},
                                           [](rpc::MeshConnectPeerParams, Session) {
                                             return reply_error(
                                                 rpc::kOperationFailed,
                                                 "that peer isn't currently visible on this Adapter's own LAN");
                                           });
  registry.add_plain("ping", {}, [](Session) { return reply(boost::json::object()); });
  registry.add<rpc::MintScopedTokenParams>(
      "auth.mint_scoped_token", {}, [scoped_tokens](rpc::MintScopedTokenParams p, Session session) {
        if (!is_master(session->auth)) return reply_error(rpc::kMethodNotFound, kMethodNotFound);
        auto minted = mint_scoped_token(*scoped_tokens, p.methods, p.ttl_seconds);
        boost::json::object o;
        o["expiresAt"] = minted.expires_at;
        o["token"] = minted.token;
        return reply(json::sorted(std::move(o)));
      });
  registry.add<rpc::MeshSetAccountVerifierParams>(
      "mesh.set_account_verifier", {}, [service](rpc::MeshSetAccountVerifierParams p, Session) {
        return from_result(methods::mesh_set_account_verifier(p, *service));
      });
  registry.add<rpc::MeshConnectRelayParams>(
      "mesh.connect_relay", {}, [service](rpc::MeshConnectRelayParams p, Session session) {
        if (!is_master(session->auth)) return reply_error(rpc::kMethodNotFound, kMethodNotFound);
        return from_result(methods::mesh_connect_relay(p, *service));
      });
  registry.add_plain("discovery.list", {.permission = "browse", .whole_adapter = true},
                     [service](Session) { return from_result(methods::discovery_list(*service)); });
  registry.add_plain("settings.get", kOwnerRead,
                     [service](Session) { return from_result(methods::settings_get(*service)); });
  registry.add<SettingsUpdateCall>("settings.update", kServiceWideOnPool, [service](SettingsUpdateCall call, Session) {
    return from_result(methods::settings_update(call.params, call.raw, *service));
  });
  registry.add_plain("update.check", kServiceWide, [service](Session) { return update_check(service); });
  registry.add_plain("update.apply", kServiceWide, [service](Session) { return update_apply(service); });
  registry.add_plain("logs.info", kOwnerReadOnPool,
                     [service](Session) { return from_result(methods::logs_info(*service)); });
  registry.add<rpc::LogsTailParams>("logs.tail", kOwnerReadOnPool, [service](rpc::LogsTailParams p, Session) {
    return from_result(methods::logs_tail(p, *service));
  });
  registry.add<rpc::OsRevealParams>("os.reveal", kOnPool, [service](rpc::OsRevealParams p, Session) {
    return from_result(methods::os_reveal(p, *service));
  });
  register_remote_methods(registry, volumes);
  register_remote_install_methods(registry, std::move(volumes));
  registry.add<rpc::SetProvenanceParams>("identity.set_provenance", kOnPool,
                                         [service](rpc::SetProvenanceParams p, Session) {
                                           return from_result(methods::identity_set_provenance(p, *service));
                                         });
  registry.add_plain("identity.clear_provenance", kOnPool,
                     [service](Session) { return from_result(methods::identity_clear_provenance(*service)); });
}

}  // namespace corvane
