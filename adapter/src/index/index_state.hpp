#pragma once
// What indexing keeps in the service state: the cancel tokens of running scans by root, the watched roots,
// and the broadcast that a rescan's tree.index goes out on (every master session forwards it). Functions of
// this floor take an `IndexContext`: this part and the volumes it resolves through.

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

template <class T>
class Broadcast;
class CancelToken;
struct WatchEntry;

using NotificationBroadcast = Broadcast<std::string>;
inline constexpr std::size_t kNotificationSlots = 64;

struct WatchRegistry {
  Guarded<std::vector<std::shared_ptr<WatchEntry>>> entries{"watch registry lock poisoned"};
  Guarded<std::set<std::string>> roots{"watched roots lock poisoned"};
};

struct IndexState {
  explicit IndexState(std::shared_ptr<NotificationBroadcast> notifications)
      : notifications(std::move(notifications)) {}
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;

  const std::shared_ptr<NotificationBroadcast> notifications;
  Guarded<std::map<std::string, std::shared_ptr<CancelToken>>> scan_tokens{"scan token lock poisoned"};
  WatchRegistry watches;
};

// The two parts of the state a scan or a watch works with. Any state that holds both converts to it.
struct IndexContext {
  std::shared_ptr<VolumeState> volumes;
  std::shared_ptr<IndexState> index;

  IndexContext(std::shared_ptr<VolumeState> volumes, std::shared_ptr<IndexState> index)
      : volumes(std::move(volumes)), index(std::move(index)) {}
  template <class State>
    requires std::derived_from<State, VolumeState> && std::derived_from<State, IndexState>
  IndexContext(std::shared_ptr<State> state) : volumes(state), index(std::move(state)) {}
};

}  // namespace corvane
