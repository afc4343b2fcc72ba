#pragma once
// The path scope of a relayed session, applied to where a path really leads: the text test of `path_in_scope`,
// then symbolic links and volume portals followed on this machine's disk. A link or portal inside the scope that
// leads out of it must not carry the session along.

#include <string>
#include <string_view>
#include <vector>

#include "rpc/ws.hpp"

namespace corvane {

// Whether a session limited to `scope` may touch `path`. True only when
//  - the text is in scope (`path_in_scope`: no "." or ".." segment, byte-for-byte prefix test);
//  - for a local path, the real path (symbolic links resolved; for a path that doesn't exist yet, the real path of
//    its longest existing prefix followed by the rest) lies within the real path of the scope's root, in the
//    scope's mode (exact: the same place; subtree: that place or below it). An entry that exists but can't be
//    resolved (a dangling or looping link, no search permission) is refused;
//  - every volume portal the path passes through leads to a place whose real path passes the same containment
//    test: a local target itself, an archive view by its archive file, a git view by its path (a target's text is
//    the portal author's, so only where it really leads counts); a remote target by its text. A target on another
//    Adapter, and a portal file inside a view or on a remote volume (which can't be read here), are refused.
// Git views, archive views and remote URLs sent as the path itself are tested by their text only.
// `own_fingerprint` is this Adapter's identity fingerprint: portals that name it lead to this machine.
// Blocking (file-system calls): run it on the blocking pool.
bool path_scope_allows(const PathScope& scope, std::string_view path, std::string_view own_fingerprint);
// Every one of `paths` (an empty list passes). Blocking as well.
bool path_scope_allows_all(const PathScope& scope, const std::vector<std::string>& paths,
                           std::string_view own_fingerprint);

}  // namespace corvane
