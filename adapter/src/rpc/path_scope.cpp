#include "rpc/path_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/percent.hpp"
#include "volumes/archive/archive_provider.hpp"
#include "volumes/git/git_provider.hpp"
#include "volumes/git/git_repo.hpp"
#include "volumes/local/beneath.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/portal.hpp"

namespace corvane {

namespace {

constexpr std::string_view kScopeGitRef = "git-ref://";
constexpr std::string_view kScopeArchiveRef = "archive-ref://";
constexpr std::string_view kScopeFingerprint = "corvane-fingerprint://";
constexpr std::string_view kScopeFsVolume = ".fsvolume";

using Resolved = Result<std::optional<PortalResolution>>;

IoError refused(std::string why) {
  return {ErrorKind::PermissionDenied, std::move(why)};
}

bool text_in_scope(const PathScope& scope, std::string_view path) {
  return path_in_scope(ConnectionAuth{RelayedAuth{{}, scope}}, path);
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The scope's root, held open: the place the ticket names (the links of its own text followed).
struct ScopeRoot {
  SharedFd fd;
  std::string text;  // the ticket's text without trailing slashes ("" for "/")
  std::string real;  // what the held place is called now, for portal targets written with its real name
  bool subtree = false;
};

Result<ScopeRoot> open_scope_root(std::string_view root_text, bool subtree) {
  // A relative root would be resolved against the service's working directory: no place a ticket can mean.
  if (root_text.empty() || root_text.front() != '/') return std::unexpected(refused("scope root is not absolute"));
  ScopeRoot root;
  root.text = without_trailing_slashes(root_text);
  const char* name = root.text.empty() ? "/" : root.text.c_str();
  UniqueFd fd(::open(name, O_PATH | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A dangling link as the root: whatever a later create makes there lies where the link points.
    struct ::stat st {};
    if (::lstat(name, &st) == 0) return std::unexpected(refused("scope root can't be resolved"));
    return std::unexpected(IoError::from_errno(err));
  }
  root.real = without_trailing_slashes(current_path(fd.get()));
  root.fd = std::make_shared<const UniqueFd>(std::move(fd));
  root.subtree = subtree;
  return root;
}

// The part of `text` below `prefix` (a root's text without trailing slashes; "" is "/"), leading slashes removed.
std::optional<std::string> rest_under(std::string_view prefix, std::string_view text) {
  if (!text.starts_with(prefix)) return std::nullopt;
  auto tail = text.substr(prefix.size());
  if (!tail.empty() && tail.front() != '/') return std::nullopt;
  if (prefix.empty() && tail.empty()) return std::nullopt;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  return std::string(tail);
}

struct Below {
  std::string prefix;  // the text of the root as `text` spells it
  std::string rest;    // relative to the root; "" for the root itself
};

// Where `text` lies below the root by its text: the ticket's spelling first, then the held root's current name. An
// exact scope holds the root alone.
std::optional<Below> below_root(const ScopeRoot& root, std::string_view text) {
  for (const auto* prefix : {&root.text, &root.real}) {
    if (prefix != &root.text && prefix->empty() && !root.text.empty()) continue;  // an unreadable current name
    if (auto rest = rest_under(*prefix, text)) {
      if (!root.subtree && !rest->empty()) return std::nullopt;
      return Below{*prefix, std::move(*rest)};
    }
  }
  return std::nullopt;
}

// Absolute link targets that lead back below the root (by its text or its current name), relative to it.
RebaseAbsolute rebase_onto(const ScopeRoot& root) {
  return [root](std::string_view target) -> std::optional<std::string> {
    auto below = below_root(ScopeRoot{root.fd, root.text, root.real, true}, target);
    if (!below) return std::nullopt;
    return std::move(below->rest);
  };
}

// A local place beneath the root: the entry itself (for statuses and portal files) and, links followed, the place
// the method works on. Missing places resolve later, beneath the root, when the method uses them.
struct PinnedLocal {
  SharedFd place;
  SharedFd entry;
  std::string base_text;  // the text the provider maps: the path itself, or the root's for a missing place
  bool exists = false;
};

Result<PinnedLocal> pin_local(const ScopeRoot& root, std::string_view text) {
  auto below = below_root(root, text);
  if (!below) return std::unexpected(refused("outside the scope"));
  if (below->rest.empty()) return PinnedLocal{root.fd, root.fd, std::string(text), true};
  auto entry = open_beneath(root.fd->get(), below->rest, O_PATH | O_NOFOLLOW, rebase_onto(root));
  if (!entry) {
    // Nothing there yet (or a file where a folder would be): the method finds the same when it looks, beneath the
    // root. Any other failure (a link out, a loop, no search permission) hides where the path leads.
    if (entry.error().kind == ErrorKind::NotFound) return PinnedLocal{root.fd, root.fd, below->prefix, false};
    return std::unexpected(std::move(entry.error()));
  }
  auto held_entry = std::make_shared<const UniqueFd>(std::move(*entry));
  struct ::stat st {};
  if (::fstatat(held_entry->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (!S_ISLNK(st.st_mode)) return PinnedLocal{held_entry, held_entry, std::string(text), true};
  // A link must lead somewhere beneath the root: a dangling one would be followed by a later create.
  auto place = open_beneath(root.fd->get(), below->rest, O_PATH, rebase_onto(root));
  if (!place) return std::unexpected(std::move(place.error()));
  return PinnedLocal{std::make_shared<const UniqueFd>(std::move(*place)), held_entry, std::string(text), true};
}

ProviderPtr provider_of(const PinnedLocal& pinned) {
  return std::make_shared<BeneathProvider>(pinned.place, pinned.entry, pinned.base_text);
}

bool ends_with_zip(std::string_view path) {
  if (path.size() < 4) return false;
  auto tail = path.substr(path.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'z' && lower(tail[2]) == 'i' && lower(tail[3]) == 'p';
}

// The target of the pinned entry when it is a portal, read from the held entry (never from its name again).
std::optional<std::string> portal_target_of(const PinnedLocal& pinned, const std::string& text) {
  if (!pinned.exists) return std::nullopt;
  struct ::stat st {};
  if (::fstatat(pinned.entry->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  if (text.ends_with(kScopeFsVolume) && static_cast<std::uint64_t>(st.st_size) <= kMaxPortalFileBytes) {
    UniqueFd fd(::open(fd_path(pinned.entry->get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) {
      auto bytes = file_io::read_all(fd.get(), kMaxPortalFileBytes);
      if (bytes && bytes->size() <= kMaxPortalFileBytes)
        if (auto target = parse_portal_target(*bytes)) return target;
    }
  }
  if (ends_with_zip(text)) return "archive-ref://" + percent::encode(text) + "@/";
  return std::nullopt;
}

// A git view of `branch` whose path `text` lies beneath the root: the repository is looked for at the path and in
// the folders above it up to the root (never above); its ".git" and git folder must resolve beneath the root.
// `walk_up` false: the repository must be at the path itself.
struct FoundGit {
  std::string repo_root;  // the working tree's text, a prefix of the path's
  SharedFd git_dir;
};

Result<FoundGit> find_git_in_scope(const ScopeRoot& root, std::string_view text, bool walk_up) {
  auto below = below_root(root, text);
  if (!below) return std::unexpected(refused("outside the scope"));
  // The path itself must lead somewhere beneath the root (through no link out).
  if (!below->rest.empty()) {
    auto place = open_beneath(root.fd->get(), below->rest, O_PATH, rebase_onto(root));
    if (!place && place.error().kind != ErrorKind::NotFound) return std::unexpected(std::move(place.error()));
  }
  // Candidates: the path's text cut after each of its components, longest first, down to the root's text.
  std::vector<std::size_t> ends;
  const std::size_t base = text.size() - below->rest.size();
  for (std::size_t i = base; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '/')
      if (i > base && text[i - 1] != '/') ends.push_back(i);
  ends.insert(ends.begin(), below->prefix.size());
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    if (!walk_up && it != ends.rbegin()) break;
    const std::string candidate(text.substr(0, *it));
    const std::string rest = *it <= base ? std::string() : std::string(text.substr(base, *it - base));
    const std::string dot_git = rest.empty() ? ".git" : rest + "/.git";
    auto found = open_beneath(root.fd->get(), dot_git, O_PATH, rebase_onto(root));
    if (!found) {
      if (found.error().kind == ErrorKind::NotFound) continue;
      return std::unexpected(std::move(found.error()));
    }
    struct ::stat st {};
    if (::fstat(found->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    UniqueFd git_dir;
    if (S_ISDIR(st.st_mode)) {
      git_dir = std::move(*found);
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd file(::open(fd_path(found->get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) return std::unexpected(refused("unreadable .git file"));
      auto bytes = file_io::read_all(file.get(), 4096);
      if (!bytes) return std::unexpected(refused("unreadable .git file"));
      std::string_view line(*bytes);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      if (!line.starts_with("gitdir: ")) return std::unexpected(refused("not inside a git repository"));
      auto named = line.substr(8);
      std::optional<std::string> where;
      if (named.starts_with('/')) {
        if (auto b = below_root(ScopeRoot{root.fd, root.text, root.real, true}, named)) where = b->rest;
      } else {
        where = rest.empty() ? std::string(named) : rest + "/" + std::string(named);
      }
      if (!where) return std::unexpected(refused("git folder outside the scope"));
      auto dir = open_beneath(root.fd->get(), *where, O_PATH | O_DIRECTORY, rebase_onto(root));
      if (!dir) return std::unexpected(std::move(dir.error()));
      git_dir = std::move(*dir);
    } else {
      continue;
    }
    return FoundGit{candidate, std::make_shared<const UniqueFd>(std::move(git_dir))};
  }
  return std::unexpected(IoError{ErrorKind::NotFound, "not inside a git repository"});
}

// The view reads the held git folder, never the one the working tree's text would lead to by then.
Result<Resolution> pin_git(const ScopeRoot& root, std::string_view text, std::string branch, bool walk_up) {
  auto found = find_git_in_scope(root, text, walk_up);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string open_path = fd_path(found->git_dir->get());
  auto provider = std::make_shared<GitProvider>(std::move(found->repo_root), std::move(branch), open_path,
                                                std::shared_ptr<const void>(found->git_dir));
  return Resolution{std::string(text), std::nullopt, std::move(provider)};
}

// The archive file at `archive` beneath the root, held open, as its view.
Result<Resolution> pin_archive(const ScopeRoot& root, std::string_view archive, std::string inner) {
  auto below = below_root(root, archive);
  if (!below) return std::unexpected(refused("outside the scope"));
  Result<UniqueFd> file = below->rest.empty()
                              ? Result<UniqueFd>(UniqueFd(::open(fd_path(root.fd->get()).c_str(),
                                                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
                              : open_beneath(root.fd->get(), below->rest, O_RDONLY | O_NONBLOCK, rebase_onto(root));
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct ::stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(refused("archive is no file"));
  auto held = std::make_shared<const UniqueFd>(std::move(*file));
  auto view = std::make_shared<ArchiveProvider>(fd_path(held->get()));
  return Resolution{std::move(inner), std::nullopt, std::make_shared<HeldProvider>(std::move(view), held)};
}

// Follows the portals from a pinned local place as resolution does, each target pinned beneath the same root.
Resolved follow_local(const ScopeRoot& root, std::string text, std::string_view own_fingerprint) {
  for (int hops = 0;; ++hops) {
    auto pinned = pin_local(root, text);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    auto target = portal_target_of(*pinned, text);
    if (!target) {
      auto provider = provider_of(*pinned);
      return PortalResolution{Resolution{text, std::nullopt, std::move(provider)}, std::move(text)};
    }
    // A longer chain fails in resolution itself: the same here.
    if (hops + 1 >= kMaxPortalHops) return std::unexpected(IoError::other("too many nested volume portals (possible cycle)"));
    std::string next = std::move(*target);
    if (std::string_view(next).starts_with(kScopeFingerprint)) {
      auto rest = std::string_view(next).substr(kScopeFingerprint.size());
      auto slash = rest.find('/');
      if (rest.substr(0, slash) != own_fingerprint) return std::unexpected(refused("portal to another Adapter"));
      next = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    }
    // A portal inside a view can't be read here: a target that could be one is refused.
    if (auto git = split_view_url(next, kScopeGitRef)) {
      if (git->second.ends_with(kScopeFsVolume)) return std::unexpected(refused("portal inside a view"));
      auto view = pin_git(root, git->second, std::move(git->first), true);
      if (!view) return std::unexpected(std::move(view.error()));
      return PortalResolution{std::move(*view), std::move(next)};
    }
    if (auto archive = split_view_url(next, kScopeArchiveRef)) {
      if (archive->second.ends_with(kScopeFsVolume)) return std::unexpected(refused("portal inside a view"));
      auto view = pin_archive(root, archive->first, std::move(archive->second));
      if (!view) return std::unexpected(std::move(view.error()));
      return PortalResolution{std::move(*view), std::move(next)};
    }
    if (is_remote_path(next)) return std::unexpected(refused("portal to a remote volume"));
    text = std::move(next);
  }
}

// The scope and the path are views of the same kind: both must name the same branch (or archive) by the same text.
std::optional<std::pair<std::string, std::string>> same_view(std::string_view scope, std::string_view path,
                                                              std::string_view scheme) {
  auto s = split_view_url(scope, scheme);
  auto p = split_view_url(path, scheme);
  if (!s || !p) return std::nullopt;
  if (scope.substr(0, scope.find('@')) != path.substr(0, path.find('@'))) return std::nullopt;
  return std::pair{std::move(s->second), std::move(p->second)};
}

// The folders of `rest` (relative to the root) beneath the root, each made where it is missing: by name, in the
// folder held for the step before, so nothing is made outside. The last one held.
Result<SharedFd> make_dirs_beneath(const ScopeRoot& root, std::string_view rest) {
  SharedFd here = root.fd;
  std::string walked;
  for (std::size_t start = 0; start < rest.size();) {
    auto slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string name(rest.substr(start, slash - start));
    start = slash + 1;
    if (name.empty()) continue;
    walked = walked.empty() ? name : walked + "/" + name;
    auto opened = open_beneath(root.fd->get(), walked, O_PATH | O_DIRECTORY, rebase_onto(root));
    if (!opened && opened.error().kind == ErrorKind::NotFound) {
      if (::mkdirat(here->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno(errno));
      opened = open_beneath(root.fd->get(), walked, O_PATH | O_DIRECTORY, rebase_onto(root));
    }
    if (!opened) return std::unexpected(std::move(opened.error()));
    here = std::make_shared<const UniqueFd>(std::move(*opened));
  }
  return here;
}

}  // namespace

bool is_local_path_text(std::string_view path) {
  return !is_remote_path(path) && !path.starts_with(kScopeGitRef) && !path.starts_with(kScopeArchiveRef);
}

Result<PinnedWrite> pin_write_in_scope(const PathScope& scope, std::string_view path) {
  if (!text_in_scope(scope, path)) return std::unexpected(refused("outside the scope"));
  if (!is_local_path_text(path) || !is_local_path_text(scope.path))
    return std::unexpected(refused("outside the scope"));
  if (scope.path.empty() || scope.path.front() != '/') return std::unexpected(refused("scope root is not absolute"));
  const std::string root_text = without_trailing_slashes(scope.path);
  auto below = below_root(ScopeRoot{nullptr, root_text, "", scope.subtree}, path);
  if (!below) return std::unexpected(refused("outside the scope"));
  std::string rest = without_trailing_slashes(below->rest);

  if (rest.empty()) {
    // The root itself, by the ticket's text: its folder opened by that text, the entry replaced by name.
    if (root_text.empty()) return PinnedWrite{nullptr, std::string()};
    const auto cut = root_text.rfind('/');
    const std::string folder_text = cut == 0 ? std::string("/") : root_text.substr(0, cut);
    UniqueFd folder(::open(folder_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(IoError::from_errno(errno));
    return PinnedWrite{std::make_shared<const UniqueFd>(std::move(folder)), root_text.substr(cut + 1)};
  }

  auto root = open_scope_root(scope.path, scope.subtree);
  if (!root && root.error().kind == ErrorKind::NotFound) {
    // A root that doesn't exist yet is made by its text (the ticket's, links and all), then held.
    if (auto made = file_io::create_dirs(root_text, 0777); !made) return std::unexpected(std::move(made.error()));
    root = open_scope_root(scope.path, scope.subtree);
  }
  if (!root) return std::unexpected(std::move(root.error()));
  struct ::stat st {};
  if (::fstat(root->fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));

  const auto cut = rest.rfind('/');
  std::string name = cut == std::string::npos ? rest : rest.substr(cut + 1);
  const std::string_view above = cut == std::string::npos ? std::string_view() : std::string_view(rest).substr(0, cut);
  auto folder = make_dirs_beneath(*root, above);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return PinnedWrite{std::move(*folder), std::move(name)};
}

Resolved resolve_in_scope(const PathScope& scope, std::string_view path, std::string_view own_fingerprint) {
  if (!text_in_scope(scope, path)) return std::unexpected(refused("outside the scope"));
  if (split_view_url(path, kScopeGitRef)) {
    auto parts = same_view(scope.path, path, kScopeGitRef);
    if (!parts || path.ends_with(kScopeFsVolume)) return std::unexpected(refused("outside the scope"));
    auto root = open_scope_root(parts->first, scope.subtree);
    if (!root) return std::unexpected(std::move(root.error()));
    auto branch = split_view_url(path, kScopeGitRef)->first;
    auto view = pin_git(*root, parts->second, std::move(branch), true);
    if (!view) return std::unexpected(std::move(view.error()));
    return PortalResolution{std::move(*view), std::string(path)};
  }
  if (auto archive = split_view_url(path, kScopeArchiveRef)) {
    auto scope_archive = split_view_url(scope.path, kScopeArchiveRef);
    if (!scope_archive || !same_view(scope.path, path, kScopeArchiveRef) || path.ends_with(kScopeFsVolume))
      return std::unexpected(refused("outside the scope"));
    // The archive is the scope's root itself; its inner paths were held to the scope by the text test.
    auto root = open_scope_root(scope_archive->first, false);
    if (!root) return std::unexpected(std::move(root.error()));
    auto view = pin_archive(*root, root->text, std::move(archive->second));
    if (!view) return std::unexpected(std::move(view.error()));
    return PortalResolution{std::move(*view), std::string(path)};
  }
  if (is_remote_path(path)) {
    if (path.ends_with(kScopeFsVolume)) return std::unexpected(refused("portal on a remote volume"));
    return std::optional<PortalResolution>();
  }
  if (split_view_url(scope.path, kScopeGitRef) || split_view_url(scope.path, kScopeArchiveRef) ||
      is_remote_path(scope.path))
    return std::unexpected(refused("outside the scope"));
  auto root = open_scope_root(scope.path, scope.subtree);
  if (!root) {
    // No root (yet): nothing can lie beneath it, so the method finds nothing wherever the path points.
    if (root.error().kind != ErrorKind::NotFound) return std::unexpected(std::move(root.error()));
    if (!below_root(ScopeRoot{nullptr, without_trailing_slashes(scope.path), "", scope.subtree}, path))
      return std::unexpected(refused("outside the scope"));
    auto nothing = std::make_shared<BeneathProvider>(nullptr, nullptr, std::string(path));
    return PortalResolution{Resolution{std::string(path), std::nullopt, std::move(nothing)}, std::string(path)};
  }
  auto followed = follow_local(*root, std::string(path), own_fingerprint);
  if (!followed) return std::unexpected(std::move(followed.error()));
  return std::move(*followed);
}

Result<PinnedPaths> pin_in_scope(const PathScope& scope, const std::vector<std::string>& paths,
                                 std::string_view own_fingerprint) {
  PinnedPaths out;
  for (const auto& path : paths) {
    if (out.contains(path)) continue;
    auto resolved = resolve_in_scope(scope, path, own_fingerprint);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (*resolved) out.emplace(path, std::move(**resolved));
  }
  return out;
}

bool path_scope_allows(const PathScope& scope, std::string_view path, std::string_view own_fingerprint) {
  return resolve_in_scope(scope, path, own_fingerprint).has_value();
}

bool path_scope_allows_all(const PathScope& scope, const std::vector<std::string>& paths,
                           std::string_view own_fingerprint) {
  return pin_in_scope(scope, paths, own_fingerprint).has_value();
}

std::optional<GitRepoInfo> scoped_git_repo(const PathScope& scope, std::string_view repo_root) {
  if (!text_in_scope(scope, repo_root)) return std::nullopt;
  auto root = open_scope_root(scope.path, scope.subtree);
  if (!root) return std::nullopt;
  auto found = find_git_in_scope(*root, repo_root, false);
  if (!found) return std::nullopt;
  return read_git_repo(std::move(found->repo_root), fd_path(found->git_dir->get()), false);
}

}  // namespace corvane
