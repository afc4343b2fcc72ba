#include "app/relay_context.hpp"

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

}  // namespace corvane
