/*
 * Finds and follows volume portals: a ".fsvolume" file whose JSON names a target, or, on a local
 * provider only, a ".zip" file that stands for the root of its archive view. read_fsvolume reads a
 * bounded file and hands its bytes to parse_portal_target. read_portal_file tries the ".fsvolume"
 * rule first and the zip rule after. resolve_portal repeats read_portal_file and resolve_provider
 * until the place reached is no portal, giving up after kMaxPortalHops. resolve_followed is the
 * entry for a client path: it checks the pins first, then decodes the text, resolves it and
 * follows its portals.
 */
#include "volumes/portal.hpp"

#include <boost/json.hpp>

#include <cctype>

#include "base/path_text.hpp"
#include "base/percent.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Compared byte for byte, so the match is case-sensitive, unlike the zip rule.
constexpr std::string_view kFsVolume = ".fsvolume";
// A target with this scheme carries an Adapter fingerprint up to the first "/" and a path after
// it.
constexpr std::string_view kFingerprintScheme = "corvane-fingerprint://";

// Reads the file only when stat shows a non-directory, non-symlink entry of at most
// kMaxPortalFileBytes; any stat, open or read failure gives nothing rather than an error.
asio::awaitable<std::optional<std::string>> read_fsvolume(ProviderPtr provider, std::string path) {
  auto meta = co_await provider->stat(path);
  if (!meta || meta->is_dir || meta->is_symlink || meta->size > kMaxPortalFileBytes) co_return std::nullopt;
  auto reader = co_await provider->open_read(path, 0);
  if (!reader) co_return std::nullopt;
  std::string bytes;
  for (;;) {
    // Asks for at most one byte past what the limit still allows, so growth shows up as one byte
    // too many: with 16380 bytes held the request is 5, and a total of 16385 trips the check
    // below.
    auto chunk = co_await (*reader)->read_chunk(kMaxPortalFileBytes + 1 - bytes.size());
    if (!chunk) co_return std::nullopt;
    // An empty chunk is the reader's end of file.
    if (chunk->empty()) break;
    bytes += *chunk;
    // The file grew since the status: it is no portal any more.
    if (bytes.size() > kMaxPortalFileBytes) co_return std::nullopt;
  }
  // Content that is not a valid portal document also gives nothing.
  co_return parse_portal_target(bytes);
}

}  // namespace

// Tests the last four bytes: the dot exactly, the letters through tolower, so "a.ZIP" and "b.Zip"
// match and "zip" (three bytes) does not. The unsigned char cast keeps bytes above 0x7F valid
// arguments for tolower.
bool ends_with_zip_any_case(std::string_view path) {
  if (path.size() < 4) return false;
  auto tail = path.substr(path.size() - 4);
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'z' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'i' &&
         std::tolower(static_cast<unsigned char>(tail[3])) == 'p';
}

bool ends_with_fsvolume(std::string_view path) {
  return path.ends_with(kFsVolume);
}

// A name-only test with no I/O; the zip half needs a local provider, so a ".zip" on a remote
// provider never counts.
bool may_be_portal(const Provider& provider, std::string_view path) {
  return path.ends_with(kFsVolume) || (provider.is_local() && ends_with_zip_any_case(path));
}

asio::awaitable<std::optional<std::string>> read_portal_file(ProviderPtr provider, std::string path) {
  if (path.ends_with(kFsVolume)) {
    if (auto target = co_await read_fsvolume(provider, path)) co_return target;
  }
  if (provider->is_local() && ends_with_zip_any_case(path)) {
    auto meta = co_await provider->stat(path);
    if (meta && !meta->is_dir && !meta->is_symlink) co_return "archive-ref://" + percent::encode(path) + "@/";
  }
  co_return std::nullopt;
}

// The name test runs first so that names which cannot be portals cost no stat.
asio::awaitable<bool> probe_portal(ProviderPtr provider, std::string path) {
  if (!may_be_portal(*provider, path)) co_return false;
  co_return (co_await read_portal_file(std::move(provider), std::move(path))).has_value();
}

std::string cross_adapter_portal_text(std::string_view fingerprint) {
  return "portal target is on a different Adapter (" + std::string(fingerprint) + "), not resolvable server-side";
}

// Each turn reads the current place as a portal; when it is none, the current resolution and the
// path that led there are the answer. With kMaxPortalHops 8 the turn where hops reaches 8 fails,
// so a chain follows at most 8 portals and a cycle such as a to b to a stops there.
asio::awaitable<Result<PortalResolution>> resolve_portal(std::shared_ptr<VolumeState> state, Resolution resolution,
                                                         std::string path) {
  for (int hops = 0;; ++hops) {
    if (hops >= kMaxPortalHops)
      co_return std::unexpected(IoError::other("too many nested volume portals (possible cycle)"));
    // Reads through the current resolution's provider-relative path, not the client's text.
    auto target = co_await read_portal_file(resolution.provider, resolution.relative_path);
    if (!target) co_return PortalResolution{std::move(resolution), std::move(path)};
    std::string next = std::move(*target);
    if (std::string_view(next).starts_with(kFingerprintScheme)) {
      auto rest = std::string_view(next).substr(kFingerprintScheme.size());
      auto slash = rest.find('/');
      std::string fingerprint(rest.substr(0, slash));
      std::string target_path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
      // Another Adapter's fingerprint ends resolution with an error carrying CrossAdapterPortal
      // (fingerprint and path); a matching one continues with the plain path.
      if (fingerprint != state->own_fingerprint) {
        IoError error = IoError::other(cross_adapter_portal_text(fingerprint));
        error.portal = CrossAdapterPortal{std::move(fingerprint), std::move(target_path)};
        co_return std::unexpected(std::move(error));
      }
      next = std::move(target_path);
    }
    // The target text is resolved like any client path, and its error ends the walk.
    auto resolved = co_await resolve_provider(state, next);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    resolution = std::move(*resolved);
    // The path becomes the last target followed, which PortalResolution.path reports.
    path = std::move(next);
  }
}

asio::awaitable<Result<PortalResolution>> resolve_followed(std::shared_ptr<VolumeState> state, std::string path,
                                                           std::shared_ptr<const PinnedPaths> pinned) {
  // A pinned path is answered from the pins exactly as stored, without resolving its text or
  // following portals again.
  if (pinned) {
    if (auto it = pinned->find(path); it != pinned->end()) co_return it->second;
    if (!is_remote_path(path))
      co_return std::unexpected(IoError{ErrorKind::PermissionDenied, "path was not checked against the scope"});
  }
  // Display paths are built from the bytes the path names, a bytes-path decoded.
  auto plain = plain_path_text(std::move(path));
  // A path text that cannot be decoded fails with plain_path_text's error.
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  auto resolved = co_await resolve_provider(state, *plain);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return co_await resolve_portal(std::move(state), std::move(*resolved), std::move(*plain));
}

std::string display_prefix(std::string_view client_path) {
  // Read from the text's form, as resolution reads it: the provider's path is normalised, so the client's text need
  // not end with it.
  if (split_view_url(client_path, "git-ref://") || split_view_url(client_path, "archive-ref://"))
    return std::string(client_path.substr(0, client_path.find('@') + 1));
  if (parse_remote_url(client_path)) {
    auto at = client_path.find('@');
    return std::string(client_path.substr(0, client_path.find('/', at)));
  }
  // A local path has no prefix.
  return {};
}

}  // namespace corvane
