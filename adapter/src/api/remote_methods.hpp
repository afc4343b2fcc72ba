#pragma once
// remote.add, remote.test and remote.remove: registering the web app's remote volumes (in memory only), trying
// connection settings, and the drive list that follows every change.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "json/outbound.hpp"
#include "rpc/rpc_params.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/volume_state.hpp"
#include "async/channel.hpp"

namespace corvane {

class MethodRegistry;

// The record the params describe: no grant, unreachable until a probe says otherwise.
RemoteMount remote_mount_from_params(const rpc::RemoteAddParams& params);

// Probes the mount's endpoint, records the outcome in the registry, and sends the new drive list on `outbound`.
boost::asio::awaitable<void> drives_update_task(std::shared_ptr<VolumeState> state, Sender<WsMessage> outbound,
                                                RemoteMount mount);

void register_remote_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes);

}  // namespace corvane
