#include "volumes/remote/remote_connect.hpp"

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
  (void)endpoint_key;
  (void)connection;
  return nullptr;
}

asio::awaitable<Result<ProviderPtr>> s3_provider_for(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  (void)state;
  (void)mount;
  co_return std::unexpected(IoError::other("S3 is not available in this build"));
}

asio::awaitable<Result<void>> s3_probe(std::shared_ptr<VolumeState> state, RemoteMount mount) {
  (void)state;
  (void)mount;
  co_return std::unexpected(IoError::other("S3 is not available in this build"));
}

}  // namespace corvane
