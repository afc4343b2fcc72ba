#pragma once
// The parts of the application state a relay session runs with (mesh/relay_session), taken from `AppState`.

#include <memory>

#include "app/app_state.hpp"
#include "mesh/relay_client.hpp"
#include "mesh/relay_session.hpp"
#include "rpc/method_registry.hpp"

namespace corvane {

// The session loop of a relayed session uses `methods`, the registry local sessions use.
std::shared_ptr<RelayContext> make_relay_context(std::shared_ptr<AppState> state,
                                                 std::shared_ptr<const MethodRegistry> methods);

// What the tunnel does with an announced bridge: its ticket read, verified with the built-in relay-ticket key and
// matched to this Adapter and session; then a relay session on it. The state is held weakly, as the tunnel holds
// it: a session takes it (and a registry of its own) only while it runs.
RelayBridgeHooks relay_bridge_hooks(std::weak_ptr<AppState> state);

}  // namespace corvane
