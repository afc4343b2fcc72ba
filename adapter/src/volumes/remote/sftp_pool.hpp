#pragma once
// One live SSH connection with an SFTP session per endpoint ("sftp://user@host:port"), shared by every volume,
// terminal and install that reaches that server. The pool's lock is held only to look up, insert or remove,
// never while connecting, so one slow server does not hold up the others.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

namespace sftp {
class Session;
}
class SshConnection;

// The SFTP session and the SSH connection that carries it (terminals and installs open further channels on it).
// Shared: the pool holds one reference and every user another; the connection closes with the last.
struct SftpConnection {
  std::shared_ptr<sftp::Session> session;
  std::shared_ptr<SshConnection> ssh;
};

inline constexpr std::chrono::seconds kRemoteConnectLimit{15};

// The endpoint's live connection, or a new one (the connect runs under kRemoteConnectLimit; a connect still
// running when it passes is abandoned and ends on its own).
boost::asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_pool_get(std::shared_ptr<VolumeState> state,
                                                                              RemoteMount mount);
// Always a new connection with the mount's own settings (a pooled one may have been made with other credentials);
// once made it replaces the pool's entry, as a connect of `sftp_pool_get` does.
boost::asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_pool_connect_fresh(std::shared_ptr<VolumeState> state,
                                                                                        RemoteMount mount);
// Drops the entry of that endpoint; its users keep it until they let go.
boost::asio::awaitable<void> sftp_pool_invalidate(std::shared_ptr<VolumeState> state, std::string endpoint_key);
// Empties the pool: after an operation overran its limit, every pooled connection may have gone stale.
boost::asio::awaitable<void> sftp_pool_invalidate_all(std::shared_ptr<VolumeState> state);

// The connect sequence: transport, authentication, the "sftp" subsystem, the session's start. No limit of its own.
boost::asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_connect(RemoteMount mount);
// False once the SSH connection has ended (server close, transport failure, keep-alive limit).
bool sftp_connection_open(const SftpConnection& connection);

// "timed out connecting to {host}:{port} after 15s"
IoError remote_connect_timed_out(const RemoteMount& mount);

}  // namespace corvane
