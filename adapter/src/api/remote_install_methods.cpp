/*
 * Registers remote.detect_adapter and remote.install_adapter, both keyed by a volume id. Detection
 * answers whether an Adapter is installed, the remote OS and whether it is running. Installation
 * runs the install alongside a forwarder that turns each progress event from a channel into a
 * remote.install_progress notification on the calling connection. It answers a token and a URL
 * once both have ended.
 */
#include "api/remote_install_methods.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

#include "core/env_profile.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/rpc_params.hpp"
#include "rpc/ws_session.hpp"
#include "volumes/remote/remote_install.hpp"
#include "async/channel.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using Session = std::shared_ptr<SessionContext>;

// Sends each progress event as a notification on the connection, until every sender is gone; a connection that has
// gone drops them.
asio::awaitable<void> install_progress_forwarder(Receiver<InstallProgress> events, Sender<WsMessage> outbound) {
  // The loop ends only when recv yields nothing, that is once every sender is dropped and the
  // queue is drained.
  for (;;) {
    auto receiving = events.recv();
    auto event = co_await std::move(receiving);
    if (!event) co_return;
    boost::json::object params;
    params["message"] = event->message;
    params["step"] = install_step_name(event->step);
    params["volumeId"] = event->volume_id;
    send_notification(outbound, rpc::JsonRpcNotification{"remote.install_progress", std::move(params)});
  }
}

asio::awaitable<rpc::JsonRpcResponse> detect_adapter_call(std::shared_ptr<VolumeState> volumes,
                                                          rpc::RemoteRemoveParams params) {
  auto detecting = detect_remote_adapter(std::move(volumes), std::move(params.volume_id));
  auto status = co_await std::move(detecting);
  // A failed detection becomes kOperationFailed with the detector's own message.
  if (!status) co_return reply_error(rpc::kOperationFailed, std::move(status.error().message));
  boost::json::object result;
  result["installed"] = status->installed;
  result["os"] = remote_os_name(status->os);
  result["running"] = status->running;
  co_return reply(std::move(result));
}

asio::awaitable<rpc::JsonRpcResponse> install_adapter_call(std::shared_ptr<VolumeState> volumes,
                                                           rpc::RemoteRemoveParams params, Session session) {
  using namespace asio::experimental::awaitable_operators;
  // The sending half goes to the install and the receiving half to the forwarder, so the forwarder
  // ends when the install drops its sender.
  auto [progress, events] = make_channel<InstallProgress>();
  // The install drops its sender when it ends; the forwarder then drains what is queued and ends, so every
  // notification is queued before the answer.
  auto installing = install_remote_adapter(std::move(volumes), std::move(params.volume_id), env::install_base_url(),
                                           std::move(progress));
  auto forwarding = install_progress_forwarder(std::move(events), session->outbound);
  // With &&, the call waits for both coroutines, and installed is the install's result, since the
  // forwarder returns nothing.
  auto installed = co_await (std::move(installing) && std::move(forwarding));
  // An install error is answered only after the forwarder has ended, so its progress notifications
  // are still queued first.
  if (!installed) co_return reply_error(rpc::kOperationFailed, std::move(installed.error().message));
  boost::json::object result;
  result["token"] = installed->token;
  result["url"] = installed->url;
  co_return reply(std::move(result));
}

}  // namespace

void register_remote_install_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes) {
  // Both methods are registered with default options and name no paths.
  registry.add<rpc::RemoteRemoveParams>("remote.detect_adapter", {},
                                        [volumes](rpc::RemoteRemoveParams p, Session) {
                                          return detect_adapter_call(volumes, std::move(p));
                                        });
  registry.add<rpc::RemoteRemoveParams>("remote.install_adapter", {},
                                        [volumes](rpc::RemoteRemoveParams p, Session session) {
                                          return install_adapter_call(volumes, std::move(p), std::move(session));
                                        });
}

}  // namespace corvane
