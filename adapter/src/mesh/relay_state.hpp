#pragma once
// What a relay session runs with: the parts of the application state it uses and the limits on its waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/identity.hpp"
#include "index/index_state.hpp"
#include "mesh/relay_ticket.hpp"
#include "rpc/method_registry.hpp"
#include "system/service_state.hpp"
#include "transfers/transfer_log.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

struct RelayLimits {
  // From the start of the session to the ClientHello.
  std::chrono::milliseconds hello{std::chrono::seconds(30)};
  // Each later step of the handshake (verification, key agreement and signature, sending the answer).
  std::chrono::milliseconds step{std::chrono::seconds(30)};
  // A transfer's wait for its next frame.
  std::chrono::milliseconds transfer_idle{std::chrono::seconds(60)};
  // Sending: connecting to the web service for a delegated session, then each step of that exchange.
  std::chrono::milliseconds grant_connect{std::chrono::seconds(10)};
  std::chrono::milliseconds grant_idle{std::chrono::seconds(30)};
  // Sending: from the ClientHello to the answering Adapter's hello. The acknowledgement waits `transfer_idle`.
  std::chrono::milliseconds adapter_hello{std::chrono::seconds(30)};
};

// The parts of the application state a relay session uses.
struct RelayContext {
  std::shared_ptr<const MethodRegistry> methods;
  std::shared_ptr<VolumeState> volumes;  // path resolution, drives, and the fingerprint the scope check uses
  std::shared_ptr<NotificationBroadcast> notifications;  // forwarded to owner sessions; none when null
  std::shared_ptr<ServiceState> service;                 // the account verifier
  std::shared_ptr<TransferLog> transfers;                // `received` records
  std::shared_ptr<const IdentityKeyPair> identity;
  // Tickets already used; the process's guard when null.
  std::shared_ptr<TicketReplayGuard> replay_guard;
  RelayLimits limits;
  // The clock for ticket expiry in whole Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> now;
};

}  // namespace corvane
