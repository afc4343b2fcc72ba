/*
 * Every SFTP attempt fails, and no connection counts as open. The S3 entry points build a client
 * from the mount, then wrap it as a provider or probe the mount's root with it.
 */
#include "volumes/remote/remote_connect.hpp"
#include "volumes/remote/s3_provider.hpp"
#include "volumes/remote/sftp_provider.hpp"

// Placeholders until the SSH client and the S3 client land: no remote server can be reached yet.
namespace corvane {

namespace asio = boost::asio;

asio::awaitable<Result<std::shared_ptr<SftpConnection>>> sftp_connect(RemoteMount mount) {
  (void)mount;
  co_return std::unexpected(IoError::other("SFTP is not available in this build"));
}

bool sftp_connection_open(const SftpConnection& connection) {
  (void)connection;
  return false;
}

ProviderPtr make_sftp_provider(std::string endpoint_key, std::shared_ptr<SftpConnection> connection) {
  // The session is taken out first: the order in which call arguments are evaluated is
  // unspecified, so reading it beside the moved connection could read a moved-from pointer.
  auto session = connection->session;
  return std::make_shared<SftpProvider>(std::move(endpoint_key), std::move(session), std::move(connection));
}

asio::awaitable<Result<ProviderPtr>> s3_provider_for(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  // The key is taken before the mount is moved into the client builder.
  std::string key = remote_endpoint_key(mount);
  auto client = co_await build_s3_client(std::move(state), std::move(mount));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return make_s3_provider(std::move(key), std::move(*client));
}

asio::awaitable<Result<void>> s3_probe(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  // The root is copied out for the same reason: the mount is moved away on the next line.
  std::string root = mount.root;
  auto client = co_await build_s3_client(std::move(state), std::move(mount));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await s3_probe_bucket(std::move(*client), std::move(root));
}

}  // namespace corvane
