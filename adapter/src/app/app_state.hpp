#pragma once
// The one service-wide state record, built once at start-up and shared by every handler, connection and
// task. It is made of the parts that each floor owns and takes as a narrow handle: who may come in (http),
// the volumes (volumes), indexing (index), plans and the transfer history (transfers), the settings
// (system) and the scoped tokens (rpc). Each part that changes at run time has its own lock, except the
// three flags (atomic) and the two channels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/access.hpp"
#include "index/index_state.hpp"
#include "rpc/scoped_tokens.hpp"
#include "system/service_state.hpp"
#include "transfers/plan_store.hpp"
#include "transfers/transfer_log.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

struct AppStateInit {
  std::vector<std::string> allowed_origins;
  IdentityKeyPair identity;
  std::string pairing_token;
  bool dev_mode = false;
  log::LogFilterHandle log_filter;
  std::shared_ptr<NotificationBroadcast> notifications;
  std::shared_ptr<RelayTicketWatch> relay_ticket;
  std::shared_ptr<DiscoveryHandle> discovery;
  std::vector<std::shared_ptr<PendingPlan>> pending_plans;
  std::optional<std::string> update_manifest_url;
  std::uint16_t tls_port = 0;
};

struct AppState : AccessState, VolumeState, IndexState, PlanStore, TransferLog, ServiceState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  ScopedTokenRegistry scoped_tokens{"scoped token registry lock poisoned"};
};

}  // namespace corvane
