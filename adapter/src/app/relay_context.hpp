#pragma once
// The parts of the application state a relay session runs with (mesh/relay_session), taken from `AppState`.

#include <memory>

#include "app/app_state.hpp"
#include "mesh/relay_session.hpp"
#include "rpc/method_registry.hpp"

namespace corvane {

// The session loop of a relayed session uses `methods`, the registry local sessions use.
std::shared_ptr<RelayContext> make_relay_context(std::shared_ptr<AppState> state,
                                                 std::shared_ptr<const MethodRegistry> methods);

}  // namespace corvane
