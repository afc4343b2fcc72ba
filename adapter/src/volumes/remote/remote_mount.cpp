#include "volumes/remote/remote_mount.hpp"

namespace corvane {

std::string remote_endpoint_key(const RemoteMount& mount) {
  std::string key(rpc::remote_protocol_name(mount.protocol));
  key += "://";
  key += mount.username;
  key += '@';
  key += mount.host_port;
  return key;
}

void complete_remote_mount(RemoteMount& mount, const std::optional<std::string>& given_label) {
  mount.host_port = mount.host + ":" + std::to_string(mount.port);
  mount.id = remote_endpoint_key(mount) + mount.root;
  if (given_label) {
    mount.label = *given_label;
  } else {
    mount.label = mount.host + " (" + std::string(rpc::remote_protocol_name(mount.protocol)) + ")";
  }
}

}  // namespace corvane
