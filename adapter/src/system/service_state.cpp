/*
 * Builds the service state. The log filter, relay ticket and TLS port are fixed at construction,
 * while discovery and the manifest URL are stored through their guarded locks so later setters can
 * replace them.
 */
#include "system/service_state.hpp"

#include "system/discovery.hpp"

namespace corvane {

ServiceState::ServiceState(log::LogFilterHandle log_filter, std::shared_ptr<RelayTicketWatch> relay_ticket,
                           std::shared_ptr<DiscoveryHandle> discovery, std::optional<std::string> update_manifest_url,
                           std::uint16_t tls_port)
    : log_filter(std::move(log_filter)), relay_ticket(std::move(relay_ticket)), tls_port(tls_port) {
  *this->discovery.lock() = std::move(discovery);
  *this->update_manifest_url.lock() = std::move(update_manifest_url);
}

ServiceState::~ServiceState() = default;

}  // namespace corvane
