/*
 * Joins the remote providers to their transports: an SFTP connection is an SSH connection with an
 * SFTP channel opened and a session started on it, held together in one SftpConnection, and S3
 * providers and probes sit on the client build_s3_client returns. Each step's error passes through
 * unchanged and stops the steps after it.
 */
#include <boost/asio/this_coro.hpp>

#include "volumes/remote/remote_connect.hpp"
#include "volumes/remote/s3_provider.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/remote/sftp_session.hpp"
#include "volumes/remote/ssh_connection.hpp"

// The remote providers joined to the pool and the cache: the SSH connection carries the SFTP session, the S3
// client cache serves the S3 provider and the probe.
namespace corvane {

namespace asio = boost::asio;

// The order is fixed: SSH connection, then the SFTP channel on it, then the session on the
// channel.
asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_connect(RemoteMount mount) {
  auto ssh = co_await ssh_connect(std::move(mount));
  if (!ssh) co_return std::unexpected(std::move(ssh.error()));
  auto channel = co_await (*ssh)->open_sftp_channel();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto session = co_await sftp::Session::start(std::move(*channel));
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The connection holds the SSH connection beside the session built on it.
  co_return std::make_shared<SftpConnection>(SftpConnection{std::move(*session), std::move(*ssh)});
}

// A null SSH connection or session counts as closed, as does either one reporting itself closed.
bool sftp_connection_open(const SftpConnection& connection) {
  return connection.ssh && connection.ssh->is_open() && connection.session && connection.session->is_open();
}

ProviderPtr make_sftp_provider(std::string endpoint_key, std::shared_ptr<SftpConnection> connection) {
  // The session is copied out first because the connection is moved in the same call, and the
  // order in which arguments are evaluated is unspecified.
  auto session = connection->session;
  return std::make_shared<SftpProvider>(std::move(endpoint_key), std::move(session), std::move(connection));
}

asio::awaitable<Result<ProviderPtr>> s3_provider_for(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  std::string key = remote_endpoint_key(mount);
  auto client = co_await build_s3_client(std::move(state), std::move(mount));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return make_s3_provider(std::move(key), std::move(*client));
}

asio::awaitable<Result<void>> s3_probe(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  // The root is copied before the mount is moved into build_s3_client.
  std::string root = mount.root;
  auto client = co_await build_s3_client(std::move(state), std::move(mount));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await s3_probe_bucket(std::move(*client), std::move(root));
}

}  // namespace corvane
