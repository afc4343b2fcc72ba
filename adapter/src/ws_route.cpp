/*
 * Registers the "/ws" upgrade route: a plain request to it answers 400, and an upgrade request
 * goes through admit_websocket with the app state and the current Unix time. An admitted request
 * yields a WsUpgrade that holds the state, the connection's auth and the peer address. The upgrade
 * layer then calls the run overload for a plain or TLS stream, and either one hands run_websocket
 * a session callback. That callback builds a SessionContext from the held values plus the writer's
 * sender, then runs handle_session on the inbound channel.
 */
#include "ws_route.hpp"

#include "app_state.hpp"
#include "http_upgrade.hpp"
#include "router.hpp"
#include "scoped_tokens.hpp"
#include "ws.hpp"
#include "ws_session.hpp"
#include "ws_transport.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Packs the values fixed at admission and the writer's sender into one shared SessionContext, then
// awaits the session loop until it ends. inbound_tx travels with the receiver so that broadcasts
// can be queued on the same channel.
asio::awaitable<void> run_session(std::shared_ptr<AppState> state, ConnectionAuth auth, std::string peer,
                                  Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                  Receiver<WsMessage> inbound) {
  auto context = std::make_shared<SessionContext>(
      SessionContext{std::move(state), std::move(outbound), std::move(auth), std::move(peer)});
  co_await handle_session(std::move(context), std::move(inbound_tx), std::move(inbound));
}

// An admitted connection: its rights, fixed at admission, and where its session finds the application.
class WsUpgrade final : public UpgradeSession {
 public:
  WsUpgrade(std::shared_ptr<AppState> state, ConnectionAuth auth, std::string peer)
      : state_(std::move(state)), auth_(std::move(auth)), peer_(std::move(peer)) {}

  asio::awaitable<void> run(std::shared_ptr<PlainUpgrade> upgrade,
                            std::shared_ptr<ConnectionControl> control) override {
    // The two overloads differ only in the stream type they forward; the auth kind is copied into
    // an owned string for run_websocket.
    return run_websocket(std::move(upgrade), std::move(control), session(), peer_, std::string(auth_kind(auth_)));
  }
  asio::awaitable<void> run(std::shared_ptr<TlsUpgrade> upgrade, std::shared_ptr<ConnectionControl> control) override {
    return run_websocket(std::move(upgrade), std::move(control), session(), peer_, std::string(auth_kind(auth_)));
  }

 private:
  WsSessionRun session() const {
    // Captures copies of the three fields rather than `this`, so the callback does not depend on
    // the WsUpgrade object's lifetime.
    return [state = state_, auth = auth_, peer = peer_](Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                                        Receiver<WsMessage> inbound) {
      return run_session(state, auth, peer, std::move(outbound), std::move(inbound_tx), std::move(inbound));
    };
  }

  std::shared_ptr<AppState> state_;
  ConnectionAuth auth_;
  std::string peer_;
};

}  // namespace

void add_ws_route(RouteTable& routes, std::shared_ptr<AppState> state) {
  auto expected_upgrade = [](const HttpRequest&) { return text_response(400, "expected a WebSocket upgrade"); };
  // The lambda holds its own shared_ptr to the state. Without auth the admission status is
  // returned with no session, so nothing is upgraded. Otherwise the auth is moved out and the
  // request's remote address becomes the peer.
  auto admit = [state](const HttpRequest& request) -> UpgradeDecision {
    auto admission = admit_websocket(request, *state, unix_now());
    if (!admission.auth) return UpgradeDecision{admission.status, nullptr};
    return UpgradeDecision{admission.status,
                           std::make_shared<WsUpgrade>(state, std::move(*admission.auth), request.remote)};
  };
  routes.add_upgrade("/ws", std::move(expected_upgrade), std::move(admit));
}

}  // namespace corvane
