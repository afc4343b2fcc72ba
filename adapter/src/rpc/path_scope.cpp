#include "rpc/path_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "volumes/path_resolution.hpp"
#include "base/percent.hpp"
#include "volumes/portal.hpp"
#include "volumes/local/local_provider.hpp"
#include "base/fd.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace {

constexpr std::string_view kGitRef = "git-ref://";
constexpr std::string_view kArchiveRef = "archive-ref://";
constexpr std::string_view kFingerprintScheme = "corvane-fingerprint://";
constexpr std::string_view kFsVolume = ".fsvolume";

bool text_in_scope(const PathScope& scope, std::string_view path) {
  return path_in_scope(ConnectionAuth{RelayedAuth{{}, scope}}, path);
}

bool is_view_or_remote(std::string_view path) {
  return split_view_url(path, kGitRef) || split_view_url(path, kArchiveRef) || is_remote_path(path);
}

// Components of a path; repeated and trailing slashes name no component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Where a local path really leads: the real path of its longest existing prefix, then the components that don't
// exist yet (a directory about to be made, a copy's destination). Nothing when an entry exists but can't be
// resolved: a dangling link would be followed by a later create, a looping one or an unsearchable directory
// hides where it leads.
std::optional<std::string> real_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const bool absolute = path.front() == '/';
  const auto parts = components(path);
  for (std::size_t keep = parts.size();; --keep) {
    std::string prefix = absolute ? "/" : "";
    for (std::size_t i = 0; i < keep; ++i) {
      if (i > 0) prefix += '/';
      prefix += parts[i];
    }
    if (prefix.empty()) prefix = ".";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (real) {
      std::string out(real.get());
      for (std::size_t i = keep; i < parts.size(); ++i) {
        // Not resolvable lexically without the entries that would hold them.
        if (parts[i] == "." || parts[i] == "..") return std::nullopt;
        if (out.back() != '/') out += '/';
        out += parts[i];
      }
      return out;
    }
    struct ::stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) return std::nullopt;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (keep == 0) return std::nullopt;
  }
}

bool real_within(const std::string& root, const std::string& path, bool subtree) {
  if (path == root) return true;
  if (!subtree) return false;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool real_path_allows(const PathScope& scope, std::string_view path) {
  auto real = real_path(path);
  if (!real) return false;
  auto root = real_path(scope.path);
  return root && real_within(*root, *real, scope.subtree);
}

bool local_allows(const PathScope& scope, std::string_view path) {
  return text_in_scope(scope, path) && real_path_allows(scope, path);
}

// The target of a local portal file, read as the local provider's portal reading does; nothing when the file is no
// usable portal.
std::optional<std::string> local_portal_target(const std::string& path) {
  static const LocalProvider kLocal;
  if (!may_be_portal(kLocal, path)) return std::nullopt;
  auto meta = local_fs::stat(path);
  if (!meta || meta->is_dir || meta->is_symlink) return std::nullopt;
  if (!path.ends_with(kFsVolume)) return "archive-ref://" + percent::encode(path) + "@/";
  if (meta->size > kMaxPortalFileBytes) return std::nullopt;
  auto fd = local_fs::open_regular_for_read(path);
  if (!fd) return std::nullopt;
  auto bytes = file_io::read_all(fd->get(), kMaxPortalFileBytes);
  if (!bytes) return std::nullopt;
  return parse_portal_target(*bytes);
}

// Follows the portals that resolution would follow from the local path `current`, in the same order and as many
// times; every place on the way must be in scope.
bool portal_hops_allowed(const PathScope& scope, std::string current, std::string_view own_fingerprint) {
  for (int hop = 0; hop < kMaxPortalHops; ++hop) {
    auto target = local_portal_target(current);
    if (!target) return true;
    std::string next = std::move(*target);
    if (std::string_view(next).starts_with(kFingerprintScheme)) {
      auto rest = std::string_view(next).substr(kFingerprintScheme.size());
      auto slash = rest.find('/');
      if (rest.substr(0, slash) != own_fingerprint) return false;
      next = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    }
    // A target is whatever the portal's author wrote, not what the client named: only where it really leads
    // counts (a ".." in it is resolved as the system will resolve it). A portal inside a view or on a remote
    // volume can't be read from here: a target that could be one is refused.
    if (auto git = split_view_url(next, kGitRef))
      return real_path_allows(scope, git->second) && !git->second.ends_with(kFsVolume);
    if (auto archive = split_view_url(next, kArchiveRef))
      return real_path_allows(scope, archive->first) && !archive->second.ends_with(kFsVolume);
    if (is_remote_path(next)) return text_in_scope(scope, next) && !next.ends_with(kFsVolume);
    if (!real_path_allows(scope, next)) return false;
    current = std::move(next);
  }
  // A longer chain fails in resolution itself.
  return true;
}

}  // namespace

bool path_scope_allows(const PathScope& scope, std::string_view path, std::string_view own_fingerprint) {
  if (!text_in_scope(scope, path)) return false;
  if (is_view_or_remote(path)) return !path.ends_with(kFsVolume);
  if (!local_allows(scope, path)) return false;
  return portal_hops_allowed(scope, std::string(path), own_fingerprint);
}

bool path_scope_allows_all(const PathScope& scope, const std::vector<std::string>& paths,
                           std::string_view own_fingerprint) {
  for (const auto& p : paths)
    if (!path_scope_allows(scope, p, own_fingerprint)) return false;
  return true;
}

}  // namespace corvane
