/*
 * Keeps the registered mounts as shared pointers to const records under the state's lock, and each
 * change replaces or drops whole entries instead of editing one in place, so a reader still
 * holding an earlier copy of the list sees its records unchanged. Lookups hand back a copy of the
 * record.
 */
#include "volumes/remote/remote_registry.hpp"

#include <algorithm>
#include <memory>

namespace corvane {

void register_remote_mount(VolumeState& state, RemoteMount mount) {
  auto entry = std::make_shared<const RemoteMount>(std::move(mount));
  auto mounts = state.remotes.lock();
  // Erasing first keeps each id at most once in the list.
  std::erase_if(*mounts, [&](const auto& m) { return m->id == entry->id; });
  mounts->push_back(std::move(entry));
}

bool remove_remote_mount(VolumeState& state, std::string_view id) {
  auto mounts = state.remotes.lock();
  return std::erase_if(*mounts, [&](const auto& m) { return m->id == id; }) > 0;
}

void set_remote_reachability(VolumeState& state, std::string_view id, bool unreachable) {
  auto mounts = state.remotes.lock();
  auto it = std::find_if(mounts->begin(), mounts->end(), [&](const auto& m) { return m->id == id; });
  // No copy is made when the id is gone or the flag already holds the wanted value.
  if (it == mounts->end() || (*it)->unreachable == unreachable) return;
  // Entries are shared with readers that copied the list, so the flag changes on a fresh copy.
  auto updated = std::make_shared<RemoteMount>(**it);
  updated->unreachable = unreachable;
  *it = std::move(updated);
}

std::optional<RemoteMount> find_remote_mount_by_id(VolumeState& state, std::string_view id) {
  auto mounts = state.remotes.read();
  for (const auto& m : *mounts)
    if (m->id == id) return *m;
  return std::nullopt;
}

}  // namespace corvane
