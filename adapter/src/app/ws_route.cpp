/*
 * Registers the /ws route. A request that is not an upgrade gets a 400; an upgrade request goes
 * through admission, and an admitted one becomes a WsUpgrade carrying its auth and peer address.
 * WsUpgrade runs the WebSocket over either a plain or a TLS upgrade with the same session runner
 * and a message limit chosen from its auth. Each session builds its context through make_session,
 * using the registry built once when the route is added.
 */
#include "app/ws_route.hpp"

#include "app/app_state.hpp"
#include "app/methods.hpp"
#include "http/http_upgrade.hpp"
#include "http/router.hpp"
#include "rpc/scoped_tokens.hpp"
#include "rpc/ws.hpp"
#include "rpc/ws_session.hpp"
#include "rpc/ws_transport.hpp"
#include "async/channel.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_session(std::shared_ptr<AppState> state, std::shared_ptr<const MethodRegistry> methods,
                                  ConnectionAuth auth, std::string peer, Sender<WsMessage> outbound,
                                  Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
  // The state, registry, outbound sender, auth and peer go into the session context; the inbound
  // ends go to handle_session.
  auto context = make_session(std::move(state), std::move(methods), std::move(outbound), std::move(auth),
                              std::move(peer));
  co_await handle_session(std::move(context), std::move(inbound_tx), std::move(inbound));
}

// An admitted connection: its rights, fixed at admission, and where its session finds the application.
class WsUpgrade final : public UpgradeSession {
 public:
  WsUpgrade(std::shared_ptr<AppState> state, std::shared_ptr<const MethodRegistry> methods, ConnectionAuth auth,
            std::string peer)
      : state_(std::move(state)), methods_(std::move(methods)), auth_(std::move(auth)), peer_(std::move(peer)) {}

  asio::awaitable<void> run(std::shared_ptr<PlainUpgrade> upgrade,
                            std::shared_ptr<ConnectionControl> control) override {
    // Both the auth label and the message ceiling derive from the auth fixed at admission, so
    // neither changes during the connection.
    return run_websocket(std::move(upgrade), std::move(control), session(), peer_, std::string(auth_kind(auth_)),
                         message_max_for(auth_));
  }
  asio::awaitable<void> run(std::shared_ptr<TlsUpgrade> upgrade, std::shared_ptr<ConnectionControl> control) override {
    return run_websocket(std::move(upgrade), std::move(control), session(), peer_, std::string(auth_kind(auth_)),
                         message_max_for(auth_));
  }

 private:
  WsSessionRun session() const {
    // The captures are copied into run_session on each call rather than moved, so the runner stays
    // usable after a call.
    return [state = state_, methods = methods_, auth = auth_, peer = peer_](
               Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
      return run_session(state, methods, auth, peer, std::move(outbound), std::move(inbound_tx), std::move(inbound));
    };
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<const MethodRegistry> methods_;
  ConnectionAuth auth_;
  std::string peer_;
};

}  // namespace

void add_ws_route(RouteTable& routes, std::shared_ptr<AppState> state) {
  auto expected_upgrade = [](const HttpRequest&) { return text_response(400, "expected a WebSocket upgrade"); };
  // One registry for every session of the service.
  auto admit = [state, methods = build_method_registry(state)](const HttpRequest& request) -> UpgradeDecision {
    // Scoped tokens are judged against the current Unix time at admission only; the status is
    // returned whether or not admission succeeds.
    auto admission = admit_websocket(request, *state, state->scoped_tokens, unix_now());
    // Without auth the decision carries only the status and a null session, so no upgrade takes
    // place.
    if (!admission.auth) return UpgradeDecision{admission.status, nullptr};
    return UpgradeDecision{admission.status,
                           std::make_shared<WsUpgrade>(state, methods, std::move(*admission.auth), request.remote)};
  };
  routes.add_upgrade("/ws", std::move(expected_upgrade), std::move(admit));
}

}  // namespace corvane
