/*
 * Handles adding, testing and removing remote volumes over a shared VolumeState that every handler
 * captures. An add checks the host, builds a mount record from the params, attaches a verified
 * capability grant when a token is given, registers the mount and sends the drive list to the
 * calling session. For SFTP and S3 it then starts a detached probe that records the outcome under
 * the mount's id and sends the list again. A test probes the given settings without registering
 * anything, and a remove drops the mount and re-sends the list.
 */
#include "api/remote_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "rpc/capability.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/ws_session.hpp"
#include "volumes/drives.hpp"
#include "volumes/remote/remote_connect.hpp"
#include "volumes/remote/remote_registry.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using Session = std::shared_ptr<SessionContext>;

// Lists the drives once and both notifies the session and returns that same list, so a caller's
// reply matches the notification it follows.
asio::awaitable<boost::json::value> announce_drives(std::shared_ptr<VolumeState> state, Sender<WsMessage> outbound) {
  auto drives = co_await list_drives(std::move(state));
  // A connection that has gone drops the notification.
  send_notification(outbound, rpc::JsonRpcNotification{"drives.update", drives});
  co_return drives;
}

asio::awaitable<rpc::JsonRpcResponse> remote_add_call(std::shared_ptr<VolumeState> state, rpc::RemoteAddParams params,
                                                      Session session) {
  // The host is checked first, so a refused host never reaches the registry or the drive list.
  if (auto host = check_remote_host(params.host); !host)
    co_return reply_error(rpc::kInvalidParams, std::move(host.error().message));
  RemoteMount mount = remote_mount_from_params(params);
  // The token is optional, but one that fails verification rejects the whole add and nothing is
  // registered.
  if (params.capability_token) {
    auto grant = verify_capability_token(*params.capability_token);
    if (!grant) co_return reply_error(rpc::kOperationFailed, std::move(grant.error()));
    mount.capability = std::move(*grant);
  }
  // Only SFTP and S3 are probed; any other protocol is registered and stays with the unreachable
  // flag the record starts with.
  const bool probe = mount.protocol == rpc::RemoteProtocol::sftp || mount.protocol == rpc::RemoteProtocol::s3;
  register_remote_mount(*state, mount);
  // Listed after registration, so the reply and the notification already include the new mount.
  auto drives = co_await announce_drives(state, session->outbound);
  // Spawned detached after the list is sent, so the call answers without waiting on the network;
  // the task sends a second drives.update when its probe ends.
  if (probe)
    asio::co_spawn(co_await asio::this_coro::executor, drives_update_task(state, session->outbound, std::move(mount)),
                   asio::detached);
  co_return reply(std::move(drives));
}

asio::awaitable<rpc::JsonRpcResponse> remote_test_call(std::shared_ptr<VolumeState> state,
                                                       rpc::RemoteAddParams params) {
  RemoteMount mount = remote_mount_from_params(params);
  boost::json::object result;
  // These protocols answer a normal result with ok false rather than a JSON-RPC error, and no
  // connection is tried.
  if (mount.protocol == rpc::RemoteProtocol::webdav || mount.protocol == rpc::RemoteProtocol::smb) {
    result.emplace("ok", false);
    result.emplace("error", std::string(rpc::remote_protocol_name(mount.protocol)) +
                                " isn't implemented in this build yet");
    co_return reply(std::move(result));
  }
  // Always the settings given here: a pooled connection made with other credentials must not answer for them.
  auto failure = co_await probe_remote_endpoint(std::move(state), std::move(mount), true);
  // ok is true exactly when the probe returns no failure text.
  result.emplace("ok", !failure);
  if (failure) result.emplace("error", std::move(*failure));
  co_return reply(std::move(result));
}

asio::awaitable<rpc::JsonRpcResponse> remote_remove_call(std::shared_ptr<VolumeState> state,
                                                         rpc::RemoteRemoveParams params, Session session) {
  // An unknown id gives removed false, not an error, and the drive list is still sent.
  const bool removed = remove_remote_mount(*state, params.volume_id);
  co_await announce_drives(state, session->outbound);
  boost::json::object result;
  result.emplace("removed", removed);
  co_return reply(std::move(result));
}

}  // namespace

RemoteMount remote_mount_from_params(const rpc::RemoteAddParams& params) {
  RemoteMount mount;
  mount.protocol = params.protocol;
  mount.host = params.host;
  mount.port = params.port;
  mount.username = params.username;
  mount.root = params.root;
  mount.password = params.password;
  mount.private_key = params.private_key;
  mount.private_key_passphrase = params.private_key_passphrase;
  mount.private_key_path = params.private_key_path;
  mount.region = params.region;
  mount.proxy = params.proxy;
  mount.unreachable = true;
  complete_remote_mount(mount, params.label);
  return mount;
}

asio::awaitable<void> drives_update_task(std::shared_ptr<VolumeState> state, Sender<WsMessage> outbound,
                                         RemoteMount mount) {
  // Copied first because the mount is moved into the probe on the next line.
  const std::string id = mount.id;
  auto failure = co_await probe_remote_endpoint(state, std::move(mount));
  set_remote_reachability(*state, id, failure.has_value());
  co_await announce_drives(std::move(state), std::move(outbound));
}

void register_remote_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes) {
  // remote.test ignores its session: it sends no notification.
  registry.add<rpc::RemoteAddParams>("remote.add", {}, [volumes](rpc::RemoteAddParams p, Session session) {
    return remote_add_call(volumes, std::move(p), std::move(session));
  });
  registry.add<rpc::RemoteAddParams>("remote.test", {}, [volumes](rpc::RemoteAddParams p, Session) {
    return remote_test_call(volumes, std::move(p));
  });
  registry.add<rpc::RemoteRemoveParams>("remote.remove", {}, [volumes](rpc::RemoteRemoveParams p, Session session) {
    return remote_remove_call(volumes, std::move(p), std::move(session));
  });
}

}  // namespace corvane
