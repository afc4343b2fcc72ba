#pragma once
// Reaching a registered remote volume: the provider that serves it (path resolution), and the probe that tells
// whether its server answers (`remote.add`, `remote.test`).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "volumes/provider.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/remote/sftp_pool.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// The pooled SFTP session or the cached S3 client of the mount, each within kRemoteConnectLimit
// ("timed out connecting to {}:{} after 15s"); WebDAV and SMB: Unsupported "protocol not implemented".
boost::asio::awaitable<Result<ProviderPtr>> connect_remote_provider(std::shared_ptr<VolumeState> state,
                                                                    RemoteMount mount);

// Nothing when the endpoint answers, else why not. One unit under a limit of 15 s that starts with the probe
// ("Timed out connecting to {}:{} after 15s").
// With `fresh`, an SFTP probe connects anew with the mount's own settings instead of reusing the pooled connection,
// and an S3 probe never uses a cached client of other credentials (no S3 client is reused across credentials).
boost::asio::awaitable<std::optional<std::string>> probe_remote_endpoint(std::shared_ptr<VolumeState> state,
                                                                         RemoteMount mount, bool fresh = false);

// The providers' own halves.
ProviderPtr make_sftp_provider(std::string endpoint_key, std::shared_ptr<SftpConnection> connection);
// The mount's S3 provider over its client from the cache (built when absent or when its credentials differ).
boost::asio::awaitable<Result<ProviderPtr>> s3_provider_for(std::shared_ptr<VolumeState> state, RemoteMount mount);
// The client of the mount, then HeadBucket of the first segment of its root.
boost::asio::awaitable<Result<void>> s3_probe(std::shared_ptr<VolumeState> state, RemoteMount mount);

}  // namespace corvane
