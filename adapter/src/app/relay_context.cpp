/*
 * Builds what a relayed session runs with from AppState, and supplies the tunnel's hooks for an
 * announced bridge. check_ticket parses the ticket, verifies it, then matches its role, session id
 * and adapter fingerprint against this Adapter and the announced session. The session hook returns
 * a runner that, per bridge, locks the weak state, builds a fresh registry and relay context, then
 * hands over to run_relay_session. Both hooks hold the state only weakly, so a pending tunnel
 * never keeps it alive.
 */
#include "app/relay_context.hpp"

#include "app/methods.hpp"
#include "mesh/relay_ticket.hpp"
#include "async/channel.hpp"

namespace corvane {

std::shared_ptr<RelayContext> make_relay_context(std::shared_ptr<AppState> state,
                                                 std::shared_ptr<const MethodRegistry> methods) {
  auto context = std::make_shared<RelayContext>();
  context->methods = std::move(methods);
  context->volumes = state;
  context->notifications = state->notifications;
  context->service = state;
  context->transfers = state;
  // The identity lives as long as the state it belongs to.
  context->identity = std::shared_ptr<const IdentityKeyPair>(state, &state->identity);
  return context;
}

namespace {

boost::asio::awaitable<void> run_bridge(std::weak_ptr<AppState> weak, std::string session_id,
                                        Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                                        Receiver<WsMessage> inbound) {
  auto state = weak.lock();
  // With the state already gone the bridge ends at once, with no session.
  if (!state) co_return;
  auto context = make_relay_context(state, build_method_registry(state));
  // The context holds its own references to the state; dropping this local one leaves the context
  // as the session's owner of it.
  state.reset();
  co_await run_relay_session(std::move(context), std::move(session_id), std::move(outbound), std::move(inbound_tx),
                             std::move(inbound));
}

}  // namespace

RelayBridgeHooks relay_bridge_hooks(std::weak_ptr<AppState> state) {
  RelayBridgeHooks hooks;
  hooks.check_ticket = [state](const std::string& ticket_text, const std::string& session_id) {
    auto ticket = read_relay_ticket(ticket_text);
    if (!ticket) return BridgeTicketVerdict::malformed(ticket.error());
    auto payload = verify_relay_ticket(*ticket);
    if (!payload) return BridgeTicketVerdict::failed_verification(payload.error());
    // The state is locked only after parsing and verification, so a malformed or invalid ticket is
    // reported as such even while stopping.
    auto owner = state.lock();
    if (!owner) return BridgeTicketVerdict::failed_verification("the service is stopping");
    // Any role other than adapter is matched as "client".
    const char* role = payload->role == RelayTicketRole::adapter ? "adapter" : "client";
    return match_bridge_ticket(role, payload->session_id, payload->adapter_fingerprint, session_id,
                               owner->identity.fingerprint);
  };
  hooks.session = [state](const std::string& session_id) -> WsSessionRun {
    // Nothing runs until the tunnel calls this with the bridge's three channels; each call starts
    // its own run_bridge.
    return [state, session_id](Sender<WsMessage> outbound, Sender<WsMessage> inbound_tx,
                               Receiver<WsMessage> inbound) {
      return run_bridge(state, session_id, std::move(outbound), std::move(inbound_tx), std::move(inbound));
    };
  };
  return hooks;
}

}  // namespace corvane
