#pragma once
// Volume portals: ".fsvolume" files that stand for another place, and local ".zip" files that open as their
// archive view.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "volumes/path_resolution.hpp"

namespace corvane {

inline constexpr std::size_t kMaxPortalFileBytes = 16384;
inline constexpr int kMaxPortalHops = 8;

// Whether the name alone could make the entry a portal; cheap, so walks ask it before any I/O.
bool may_be_portal(const Provider& provider, std::string_view path);
// The two halves of that rule. A path and its last component agree on both, as the component follows a "/".
bool ends_with_fsvolume(std::string_view path);
bool ends_with_zip_any_case(std::string_view path);
// The target of a usable portal, or nothing. Never fails.
boost::asio::awaitable<std::optional<std::string>> read_portal_file(ProviderPtr provider, std::string path);
boost::asio::awaitable<bool> probe_portal(ProviderPtr provider, std::string path);
// The portal's target from a file's bytes; nothing when they are no usable portal.
std::optional<std::string> parse_portal_target(std::string_view bytes);

struct PortalResolution {
  Resolution resolution;
  std::string path;  // the client's path, or the last target followed
};

boost::asio::awaitable<Result<PortalResolution>> resolve_portal(std::shared_ptr<VolumeState> state,
                                                                Resolution resolution, std::string path);

// Where the paths of one call lead, resolved (portals followed) before the call ran: a session limited to a scope
// gets them from its gate, so that the call works on the places the gate checked instead of resolving their text
// a second time.
using PinnedPaths = std::map<std::string, PortalResolution>;

// `path` resolved and its portals followed; with `pinned`, the resolution it holds for the path. A path the pins
// lack is refused (kind permission denied), except a remote URL, which names no place on this machine.
boost::asio::awaitable<Result<PortalResolution>> resolve_followed(std::shared_ptr<VolumeState> state, std::string path,
                                                                  std::shared_ptr<const PinnedPaths> pinned);

std::string cross_adapter_portal_text(std::string_view fingerprint);

// The part of `client_path` in front of the provider's path (a view's "git-ref://{branch}@", a remote URL's scheme
// and authority, nothing for a local path): what display paths start with.
std::string display_prefix(std::string_view client_path);

}  // namespace corvane
