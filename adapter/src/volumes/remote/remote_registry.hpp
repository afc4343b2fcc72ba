#pragma once
// The registered remote volumes, kept in memory only (the web app registers them again after every start). The
// registry's lock is held only to search, insert, remove, copy or flip a flag, never across an await.

#include <optional>
#include <string_view>

#include "volumes/remote/remote_mount.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// Removes every mount with the new mount's id, then appends it: re-adding a volume replaces its settings and its
// grant and puts it last.
void register_remote_mount(VolumeState& state, RemoteMount mount);
// Removes every mount with this id; true when one was there.
bool remove_remote_mount(VolumeState& state, std::string_view id);
// Sets the `unreachable` flag of the first mount with this id; a mount removed meanwhile is left alone.
void set_remote_reachability(VolumeState& state, std::string_view id, bool unreachable);
// A copy of the first mount with exactly this id.
std::optional<RemoteMount> find_remote_mount_by_id(VolumeState& state, std::string_view id);

}  // namespace corvane
