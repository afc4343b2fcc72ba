/*
 * Turns a registered remote mount into a provider and probes whether its server answers. Both
 * entries check the host with check_remote_host first, then branch on the protocol: SFTP goes
 * through the shared connection pool, S3 through s3_provider_for or s3_probe, and WebDAV and SMB
 * are refused. Each remote wait runs under within_or_abandon with kRemoteConnectLimit; when it
 * expires the answer is a timeout error built beforehand, and the unfinished work is left to the
 * abandon helper.
 */
#include "volumes/remote/remote_connect.hpp"

#include "async/abandon.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<ProviderPtr>> sftp_provider_for(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  // The key is taken before the mount is moved into the pool call.
  std::string key = remote_endpoint_key(mount);
  auto connection = co_await sftp_pool_get(std::move(state), std::move(mount));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return make_sftp_provider(std::move(key), std::move(*connection));
}

// Gives nothing when the endpoint answered and otherwise the reason as text; `fresh` chooses a new
// SFTP connection over the pooled one.
asio::awaitable<std::optional<std::string>> probe_once(std::shared_ptr<VolumeState> state, RemoteMount mount,
                                                       bool fresh) {
  // A refused host yields its error's message as the reason.
  if (auto host = check_remote_host(mount.host); !host) co_return std::move(host.error().message);
  switch (mount.protocol) {
    case rpc::RemoteProtocol::webdav:
    case rpc::RemoteProtocol::smb:
      co_return std::string("protocol not implemented");
    case rpc::RemoteProtocol::sftp: {
      // Two statements, not a conditional expression: g++ 12 mishandles co_await inside one.
      Result<std::shared_ptr<SftpConnection>> connection = std::unexpected(IoError{});
      if (fresh)
        connection = co_await sftp_pool_connect_fresh(std::move(state), std::move(mount));
      else
        connection = co_await sftp_pool_get(std::move(state), std::move(mount));
      // Only the failure's message is kept; a successful connection is not otherwise used here.
      if (!connection) co_return std::move(connection.error().message);
      co_return std::nullopt;
    }
    case rpc::RemoteProtocol::s3: {
      auto answered = co_await s3_probe(std::move(state), std::move(mount));
      if (!answered) co_return std::move(answered.error().message);
      co_return std::nullopt;
    }
  }
  // Reached only for a protocol value outside the cases above.
  co_return std::string("protocol not implemented");
}

}  // namespace

asio::awaitable<Result<ProviderPtr>> connect_remote_provider(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  if (auto host = check_remote_host(mount.host); !host) co_return std::unexpected(std::move(host.error()));
  switch (mount.protocol) {
    case rpc::RemoteProtocol::webdav:
    case rpc::RemoteProtocol::smb:
      break;
    case rpc::RemoteProtocol::sftp: {
      // The pool keeps its own 15 s limit on the connect; this one also covers waiting for the pool's lock.
      auto timed_out = remote_connect_timed_out(mount);
      auto work = sftp_provider_for(std::move(state), std::move(mount));
      auto provider = co_await within_or_abandon(std::move(work), kRemoteConnectLimit);
      // An empty result from within_or_abandon means the limit passed before a provider came back.
      if (!provider) co_return std::unexpected(std::move(timed_out));
      co_return std::move(*provider);
    }
    case rpc::RemoteProtocol::s3: {
      auto timed_out = remote_connect_timed_out(mount);
      auto work = s3_provider_for(std::move(state), std::move(mount));
      auto provider = co_await within_or_abandon(std::move(work), kRemoteConnectLimit);
      if (!provider) co_return std::unexpected(std::move(timed_out));
      co_return std::move(*provider);
    }
  }
  // WebDAV and SMB leave the switch and end here.
  co_return std::unexpected(IoError{ErrorKind::Unsupported, "protocol not implemented"});
}

asio::awaitable<std::optional<std::string>> probe_remote_endpoint(std::shared_ptr<VolumeState> state,
                                                                  RemoteMount mount, bool fresh) {
  // Both texts are made while the mount is still whole, before it is moved into the probe.
  const std::string host_port = mount.host + ":" + std::to_string(mount.port);
  std::string timed_out = "Timed out connecting to " + host_port + " after " +
                          std::to_string(kRemoteConnectLimit.count()) + "s";
  auto work = probe_once(std::move(state), std::move(mount), fresh);
  // The limit covers the whole probe, including the host check and any wait for the pool.
  auto outcome = co_await within_or_abandon(std::move(work), kRemoteConnectLimit);
  if (!outcome) co_return std::move(timed_out);
  // Every failure goes out with words, whatever the layer below gave.
  if (*outcome && (*outcome)->empty())
    co_return "could not reach " + host_port + ": the connection failed without a reason";
  // Nothing means the endpoint answered; anything else is a non-empty reason.
  co_return std::move(*outcome);
}

}  // namespace corvane
