#pragma once
// The API's method groups. Each adds its methods to the registry with the parts of the application state it
// works with; the application's wiring calls them once at start-up.

#include <memory>

#include "index/index_state.hpp"
#include "rpc/scoped_tokens.hpp"
#include "system/service_state.hpp"
#include "transfers/plan_executor.hpp"
#include "transfers/transfer_log.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

class MethodRegistry;

// mesh.connect_peer, ping, auth.mint_scoped_token, the mesh settings, discovery.list, settings.*, update.*,
// logs.*, os.reveal, remote.*, identity.* and transfer.*.
void register_service_methods(MethodRegistry& registry, std::shared_ptr<ServiceState> service,
                              std::shared_ptr<ScopedTokenRegistry> scoped_tokens, std::shared_ptr<VolumeState> volumes);
// index.scan, index.cancel, cache.list and cache.delete.
void register_index_methods(MethodRegistry& registry, IndexContext index);
// transfers.list, execution.dispatch, execution.cancel and plan.*.
void register_plan_methods(MethodRegistry& registry, PlanContext plans, std::shared_ptr<TransferLog> transfers);

}  // namespace corvane
