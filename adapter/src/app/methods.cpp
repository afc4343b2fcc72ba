/*
 * Builds the one JSON-RPC method registry from the application state, and the context one
 * connection's session runs with. Each method group receives the state itself, or an aliasing
 * pointer into it, so all groups share the state's lifetime. Peer transfers get a context whose
 * relay factory builds a fresh relay context from the state on each call. make_session bundles a
 * registry, the state, its notification broadcast and one outbound sender.
 */
#include "app/methods.hpp"

#include "api/fs_methods.hpp"
#include "api/method_groups.hpp"
#include "mesh/peer_transfer.hpp"

namespace corvane {

namespace {

std::shared_ptr<const PeerTransferContext> peer_transfer_context(std::shared_ptr<AppState> state) {
  auto context = std::make_shared<PeerTransferContext>();
  context->volumes = state;
  context->transfers = state;
  // What a relay session runs with, less the registry, which the sender doesn't use (app/relay_context builds
  // the same, but includes this module). The state is held weakly: the registry is part of what it keeps alive.
  context->relay = [weak = std::weak_ptr<AppState>(state)]() -> std::shared_ptr<const RelayContext> {
    // Once the state is gone the factory yields null rather than keeping the state alive.
    auto owner = weak.lock();
    if (!owner) return nullptr;
    auto relay = std::make_shared<RelayContext>();
    relay->volumes = owner;
    relay->notifications = owner->notifications;
    relay->service = owner;
    relay->transfers = owner;
    // Aliasing constructor: this points at the identity member but shares ownership of the whole
    // state, so whoever holds it keeps the state alive.
    relay->identity = std::shared_ptr<const IdentityKeyPair>(owner, &owner->identity);
    return relay;
  };
  return context;
}

}  // namespace

std::shared_ptr<const MethodRegistry> build_method_registry(std::shared_ptr<AppState> state) {
  auto registry = std::make_shared<MethodRegistry>();
  // Points at the state's scoped_tokens member while owning the whole state, so the token table
  // cannot outlive it.
  std::shared_ptr<ScopedTokenRegistry> scoped_tokens(state, &state->scoped_tokens);
  register_service_methods(*registry, state, std::move(scoped_tokens), state);
  register_peer_transfer_methods(*registry, peer_transfer_context(state));
  methods::register_fs_methods(*registry, state);
  register_index_methods(*registry, state);
  register_plan_methods(*registry, state, state);
  return registry;
}

std::shared_ptr<SessionContext> make_session(std::shared_ptr<AppState> state,
                                             std::shared_ptr<const MethodRegistry> methods,
                                             Sender<WsMessage> outbound, ConnectionAuth auth, std::string peer) {
  // Taken before the state is moved into the context below, where reading state->notifications
  // would read a moved-from pointer.
  auto notifications = state->notifications;
  std::shared_ptr<ServiceState> service = state;
  return std::make_shared<SessionContext>(SessionContext{std::move(methods), std::move(state), std::move(notifications),
                                                         std::move(outbound), std::move(auth), std::move(peer), nullptr,
                                                         std::move(service)});
}

}  // namespace corvane
