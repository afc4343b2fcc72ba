#pragma once
// The /ws route: an upgrade admitted by the pairing or a scoped token (`admit_websocket`) becomes a JSON-RPC session
// (`handle_session`) over the WebSocket transport; a GET without an upgrade is told to ask for one.

#include <memory>

namespace corvane {

struct AppState;
class RouteTable;

// Registers GET /ws.
void add_ws_route(RouteTable& routes, std::shared_ptr<AppState> state);

}  // namespace corvane
