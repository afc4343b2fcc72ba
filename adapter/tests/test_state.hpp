#pragma once
// An application state for tests: a fresh in-memory identity, the token "ABCD-EFGH", the channels and
// the default manifest URL. Tests change the fields they care about before building it.

#include <memory>

#include "app/app_state.hpp"
#include "core/env_profile.hpp"

namespace corvane::testing {

inline AppStateInit test_state_init() {
  AppStateInit init;
  init.allowed_origins = {"http://localhost:5173"};
  init.identity = load_or_create_identity(std::nullopt, {}, std::nullopt);
  init.pairing_token = "ABCD-EFGH";
  init.notifications = std::make_shared<NotificationBroadcast>(kNotificationSlots);
  init.relay_ticket = std::make_shared<RelayTicketWatch>(std::optional<std::string>{});
  init.update_manifest_url = env::update_manifest_url();
  init.tls_port = 7778;
  return init;
}

inline std::shared_ptr<AppState> make_test_state(AppStateInit init = test_state_init()) {
  return std::make_shared<AppState>(std::move(init));
}

}  // namespace corvane::testing
