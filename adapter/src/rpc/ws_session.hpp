#pragma once
// One JSON-RPC session: the loop that reads requests one at a time, runs them through the dispatcher and
// queues the answers, plus the dispatcher itself (the gate, then the method's entry in the registry). A local WebSocket and (later) a relayed stream both feed
// it through the same two channels.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "json/json_rpc.hpp"
#include "json/outbound.hpp"
#include "index/index_state.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/ws.hpp"
#include "system/service_state.hpp"
#include "volumes/portal.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// A number no other session of this process has had.
std::uint64_t new_session_id();

struct SessionContext {
  std::shared_ptr<const MethodRegistry> methods;
  // drives.update at the start of a master session, and the Adapter's own fingerprint for the scope check.
  std::shared_ptr<VolumeState> volumes;
  // Broadcast notifications that master sessions forward; none forwarded when null.
  std::shared_ptr<NotificationBroadcast> notifications;
  Sender<WsMessage> outbound;
  ConnectionAuth auth;
  std::string peer;  // for logs only
  // For one call of a path-scoped session: where the call's paths lead, as the gate resolved and checked them.
  // The methods work on these places and resolve no path text of their own (`resolve_followed`).
  std::shared_ptr<const PinnedPaths> pinned = nullptr;
  // The discovery handle's peer list, which master sessions follow with `discovery.update`; none when null.
  std::shared_ptr<ServiceState> service = nullptr;
  // Which connection this is, for what a method keeps per session (the plans it started). A call's copy keeps it.
  std::uint64_t id = new_session_id();
};

// Never fails: every failure is an error response with the request's id.
boost::asio::awaitable<rpc::JsonRpcResponse> dispatch_rpc(rpc::JsonRpcRequest request,
                                                          std::shared_ptr<SessionContext> context);

// Runs until the inbound side closes (or delivers `Close`), a forward of a broadcast notification fails or the
// writer is gone. While `kOutboundQueueLimit` messages wait for the writer, no further message is taken.
// `inbound_tx` is a sender of the same inbound channel: master sessions feed broadcast notifications
// through it, so they wait their turn behind the request being handled.
boost::asio::awaitable<void> handle_session(std::shared_ptr<SessionContext> context, Sender<WsMessage> inbound_tx,
                                            Receiver<WsMessage> inbound);

}  // namespace corvane
