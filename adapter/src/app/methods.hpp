#pragma once
// The wiring of the JSON-RPC API: every method group added to one registry with its part of the application
// state, and the session context a connection runs with.

#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/ws_session.hpp"
#include "async/channel.hpp"

namespace corvane {

std::shared_ptr<const MethodRegistry> build_method_registry(std::shared_ptr<AppState> state);

std::shared_ptr<SessionContext> make_session(std::shared_ptr<AppState> state,
                                             std::shared_ptr<const MethodRegistry> methods,
                                             Sender<WsMessage> outbound, ConnectionAuth auth, std::string peer);

}  // namespace corvane
