#pragma once
// One registered remote volume (an SFTP server, an S3 bucket, or a WebDAV or SMB share this build cannot serve),
// as the registry keeps it in memory. The record holds the volume's secrets as the web app sent them: they are
// never logged, never written to disk and never put into an error text or a drive entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/shared_records.hpp"

namespace corvane {

// What a verified capability token leaves with the shared volume it was presented for.
struct CapabilityGrant {
  std::int64_t team_id = 0;
  std::int64_t member_id = 0;
  rpc::CapabilityPermissions permissions;
};

struct RemoteMount {
  std::string id;     // "{protocol}://{username}@{host_port}{root}"
  std::string label;  // the given label, else "{host} ({protocol})"
  rpc::RemoteProtocol protocol = rpc::RemoteProtocol::sftp;
  std::string host;
  std::uint16_t port = 0;
  std::string username;  // for S3 the access key id
  std::string root = "/";
  std::string host_port;  // "{host}:{port}"
  std::optional<std::string> password;  // for S3 the secret access key
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::string> private_key_path;
  std::optional<std::string> region;
  std::optional<rpc::SshProxyConfig> proxy;
  std::optional<CapabilityGrant> capability;
  bool unreachable = true;
};

// "{protocol}://{username}@{host_port}": the id without the root. Mounts that differ only in their root (or their
// proxy or credentials) share one SFTP connection and one S3 client under this key.
std::string remote_endpoint_key(const RemoteMount& mount);

// Fills id, host_port and (when no label was given) label from the other fields.
void complete_remote_mount(RemoteMount& mount, const std::optional<std::string>& given_label);

// Whether `host` can name a server: 1 to kRemoteHostMaxBytes bytes of letters, digits, '-', '.', '_', or an IP
// address (':' '[' ']' '%' for IPv6 and its zone). Fails with kind InvalidInput and a sentence saying what is wrong.
Result<void> check_remote_host(std::string_view host);

}  // namespace corvane
