#pragma once
// remote.detect_adapter and remote.install_adapter: the Adapter on the machine behind a registered SFTP volume.

#include <memory>

#include "volumes/volume_state.hpp"

namespace corvane {

class MethodRegistry;

void register_remote_install_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes);

}  // namespace corvane
