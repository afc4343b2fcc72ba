/*
 * Derives a remote mount's host_port, id and label from its host, port, user, protocol and root,
 * and checks a host name's length and characters before it is used.
 */
#include "volumes/remote/remote_mount.hpp"

#include "volumes/remote/remote_limits.hpp"

namespace corvane {

// Gives "{protocol}://{username}@{host_port}", e.g. "{protocol}://bob@h:22"; mounts that differ
// only in root share this key.
std::string remote_endpoint_key(const RemoteMount& mount) {
  std::string key(rpc::remote_protocol_name(mount.protocol));
  key += "://";
  key += mount.username;
  key += '@';
  key += mount.host_port;
  return key;
}

void complete_remote_mount(RemoteMount& mount, const std::optional<std::string>& given_label) {
  // Assigned first because remote_endpoint_key reads host_port.
  mount.host_port = mount.host + ":" + std::to_string(mount.port);
  mount.id = remote_endpoint_key(mount) + mount.root;
  if (given_label) {
    mount.label = *given_label;
  } else {
    mount.label = mount.host + " (" + std::string(rpc::remote_protocol_name(mount.protocol)) + ")";
  }
}

Result<void> check_remote_host(std::string_view host) {
  if (host.empty()) return std::unexpected(IoError{ErrorKind::InvalidInput, "invalid host: the host name is empty"});
  if (host.size() > kRemoteHostMaxBytes)
    return std::unexpected(IoError{ErrorKind::InvalidInput, "invalid host: the host name is longer than " +
                                                                std::to_string(kRemoteHostMaxBytes) + " bytes"});
  for (char c : host) {
    // ':', '[', ']' and '%' let IPv6 literals with a zone through; only single characters are
    // checked, not the address's structure.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!allowed)
      return std::unexpected(IoError{ErrorKind::InvalidInput,
                                     "invalid host: a host name holds only letters, digits, '-', '.' and '_', or is "
                                     "an IP address"});
  }
  return {};
}

}  // namespace corvane
