#pragma once
// The path scope of a relayed session, applied where a path really leads, and resolved once: the gate opens the
// scope's root, resolves each path of the call beneath that descriptor (symbolic links followed only while they
// stay beneath it, volume portals followed the same way) and hands the places it checked to the method, which
// works on them instead of resolving the text again. Nothing renamed or swapped for a link between the check and
// the use can carry the session out of its scope.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/ws.hpp"
#include "volumes/git/git_repo.hpp"
#include "volumes/local/beneath.hpp"
#include "volumes/portal.hpp"

namespace corvane {

// Where `path` leads for a session limited to `scope`; an error (the session is refused) when it leads out, or
// when where it leads can't be told from here. In detail:
//  - the text must be in scope (`path_in_scope`: no "." or ".." segment, byte-for-byte prefix test), and the raw
//    text must name the place below the scope's root (a backslash is a byte of a name here);
//  - a local path is resolved beneath the scope's root, opened once (the root's own text is the ticket's, so its
//    links are followed). A link inside that leads out, an absolute link, a dangling or looping link, or a place
//    that can't be searched is refused; a place that doesn't exist yet is resolved beneath the root when the method
//    uses it;
//  - a volume portal on the way is followed as resolution follows it, each target resolved beneath the same root
//    (a target's text is the portal author's: it counts when it names the root, by the ticket's text or by what
//    the held root is called now, or a place below it). A portal to another Adapter, to a remote volume, or into a
//    view where it can't be read (a ".fsvolume" inside a git or archive view) is refused;
//  - a git view (the scope a git view of the same branch): its path is resolved beneath the scope's path part and
//    the repository is looked for from there up to that root, never above it; the working tree's ".git" and the
//    git folder a ".git" file names must lie beneath the root as well. The view reads the held git folder;
//  - an archive view (the scope a view of the same archive): the archive file the scope names, opened once;
//  - a remote URL: by its text (nothing of it is on this machine).
// Nothing, for a remote URL: it is resolved as usual when the method runs. `own_fingerprint` is this Adapter's
// identity fingerprint: portals that name it lead to this machine. Blocking: run it on the blocking pool.
Result<std::optional<PortalResolution>> resolve_in_scope(const PathScope& scope, std::string_view path,
                                                         std::string_view own_fingerprint);
// Every one of `paths`; an error when any one is refused. An empty list gives an empty table.
Result<PinnedPaths> pin_in_scope(const PathScope& scope, const std::vector<std::string>& paths,
                                 std::string_view own_fingerprint);

// Whether `resolve_in_scope` succeeds.
bool path_scope_allows(const PathScope& scope, std::string_view path, std::string_view own_fingerprint);
bool path_scope_allows_all(const PathScope& scope, const std::vector<std::string>& paths,
                           std::string_view own_fingerprint);

// Where a write to the local `path` lands for a session limited to `scope`, resolved once: the folder that holds
// the entry, opened beneath the scope's root (links followed only while they stay beneath it) with the folders
// missing above the entry made there one by one, and the entry's name in that folder. The write then goes into
// that held folder alone: a new file linked or renamed in under the name (whatever is there, a link included, is
// replaced, never followed), a new folder made by name in it. Nothing renamed or swapped for a link after this
// can carry the write out of the scope. The root itself (an exact scope, or a path that names the root) is
// reached by the ticket's text, as the root always is: its folder is opened by that text. A root that doesn't
// exist yet is made by its text. Portals are not followed: a write goes to the path's own place. Refused (kind
// permission denied) for a text out of scope, a remote URL or a view, and where the path leads out. Blocking.
struct PinnedWrite {
  SharedFd folder;
  std::string name;  // a single component; empty only for the machine's root
};
Result<PinnedWrite> pin_write_in_scope(const PathScope& scope, std::string_view path);
// Whether `path` names a place on this machine's disk: neither a remote URL nor a git or archive view.
bool is_local_path_text(std::string_view path);

// The repository whose working tree is `repo_root`, when it lies inside the scope: its root and its git folder (the
// ".git" folder, or the folder a ".git" file names) each resolved beneath the scope's root, and its branches read
// from that held folder (a linked worktree's main repository is not read: it may lie anywhere). Blocking.
std::optional<GitRepoInfo> scoped_git_repo(const PathScope& scope, std::string_view repo_root);

}  // namespace corvane
