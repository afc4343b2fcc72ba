/*
 * Builds the single shared state by handing each base part its share of the init record.
 */
#include "app/app_state.hpp"


namespace corvane {

// Bases are constructed in declaration order, so AccessState, and with it identity, exists before
// VolumeState reads its fingerprint.
AppState::AppState(AppStateInit init)
    : AccessState{std::move(init.allowed_origins), std::move(init.identity),
                  PairingState(std::move(init.pairing_token), init.dev_mode)},
      VolumeState(identity.fingerprint),
      IndexState(std::move(init.notifications)),
      PlanStore(std::move(init.pending_plans)),
      ServiceState(std::move(init.log_filter), std::move(init.relay_ticket), std::move(init.discovery),
                   std::move(init.update_manifest_url), init.tls_port) {
  discovery_fingerprint = identity.fingerprint;
}

AppState::~AppState() = default;

}  // namespace corvane
