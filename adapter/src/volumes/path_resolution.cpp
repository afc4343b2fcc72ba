#include "volumes/path_resolution.hpp"

#include <charconv>

#include "async/blocking.hpp"
#include "volumes/git/git_repo.hpp"
#include "base/path_text.hpp"
#include "base/percent.hpp"
#include "volumes/archive/archive_provider.hpp"
#include "volumes/git/git_provider.hpp"
#include "volumes/local/local_provider.hpp"
#include "volumes/remote/remote_connect.hpp"
#include "async/runtime.hpp"
#include "base/utf8.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kGitRef = "git-ref://";
constexpr std::string_view kArchiveRef = "archive-ref://";
}  // namespace

bool is_remote_path(std::string_view t) {
  return t.starts_with("sftp://") || t.starts_with("webdav://") || t.starts_with("smb://") || t.starts_with("s3://");
}

bool is_webdav_or_smb_path(std::string_view t) {
  return t.starts_with("webdav://") || t.starts_with("smb://");
}

bool is_git_ref_path(std::string_view t) {
  return t.starts_with(kGitRef);
}

std::optional<ParsedRemoteUrl> parse_remote_url(std::string_view text) {
  static constexpr std::pair<std::string_view, rpc::RemoteProtocol> kSchemes[] = {
      {"sftp://", rpc::RemoteProtocol::sftp},
      {"webdav://", rpc::RemoteProtocol::webdav},
      {"smb://", rpc::RemoteProtocol::smb},
      {"s3://", rpc::RemoteProtocol::s3},
  };
  ParsedRemoteUrl out;
  std::string_view rest;
  bool matched = false;
  for (const auto& [prefix, protocol] : kSchemes) {
    if (text.starts_with(prefix)) {
      rest = text.substr(prefix.size());
      out.protocol = protocol;
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  out.user = std::string(rest.substr(0, at));
  auto after = rest.substr(at + 1);
  auto slash = after.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host_port = after.substr(0, slash);
  out.path = std::string(after.substr(slash));
  auto colon = host_port.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.host = std::string(host_port.substr(0, colon));
  auto port_text = host_port.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  out.port = port;
  return out;
}

std::optional<std::pair<std::string, std::string>> split_view_url(std::string_view text, std::string_view scheme) {
  if (!text.starts_with(scheme)) return std::nullopt;
  auto rest = text.substr(scheme.size());
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto decoded = percent::decode(rest.substr(0, at));
  if (!utf8::is_valid(decoded)) return std::nullopt;
  return std::pair{std::move(decoded), std::string(rest.substr(at + 1))};
}

std::optional<RemoteMount> find_remote_mount(VolumeState& state, std::string_view text) {
  auto parsed = parse_remote_url(text);
  if (!parsed) return std::nullopt;
  auto mounts = state.remotes.read();
  for (const auto& m : *mounts) {
    if (m->protocol == parsed->protocol && m->host == parsed->host && m->port == parsed->port &&
        m->username == parsed->user)
      return *m;
  }
  return std::nullopt;
}

namespace {

// The rules of base/path_text.hpp for the part of a path that a provider takes as a path on the machine (a local
// path, the working tree of a git view, the archive file of an archive view): absolute, no NUL, no "..".
std::optional<IoError> local_part_refusal(std::string_view path) {
  if (has_nul_byte(path)) return nul_in_path();
  if (!path.starts_with('/')) return path_refused(kRelativePath);
  if (has_dot_dot_component(path)) return path_refused(kDotDotInPath);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Resolution>> resolve_provider(std::shared_ptr<VolumeState> state, std::string path) {
  // Every path a client or a portal names passes here first: one refusal covers methods, routes, plans and portal
  // targets alike, before any provider is made. What a provider then receives is the path normalised once.
  // A path listed in its bytes-path form (its bytes are not UTF-8) names those very bytes again.
  auto plain = plain_path_text(std::move(path));
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  path = std::move(*plain);
  if (auto refused = path_text_refusal(path)) co_return std::unexpected(path_refused(*refused));
  if (auto git = split_view_url(path, kGitRef)) {
    if (has_nul_byte(git->first)) co_return std::unexpected(nul_in_path());
    if (auto refused = local_part_refusal(git->second)) co_return std::unexpected(std::move(*refused));
    auto where = normalise_path_text(git->second);
    auto find = [where] { return find_git_repo(where); };
    auto repo = co_await run_blocking(blocking_pool(), std::move(find));
    if (!repo) co_return std::unexpected(IoError{ErrorKind::NotFound, "not inside a git repository"});
    co_return Resolution{std::move(where), std::nullopt,
                         std::make_shared<GitProvider>(std::move(repo->repo_root), std::move(git->first))};
  }
  if (auto archive = split_view_url(path, kArchiveRef)) {
    // The archive's own path arrives percent-encoded: "%00" decodes to the NUL the raw text could not carry.
    if (auto refused = local_part_refusal(archive->first)) co_return std::unexpected(std::move(*refused));
    co_return Resolution{normalise_path_text(archive->second), std::nullopt,
                         std::make_shared<ArchiveProvider>(normalise_path_text(archive->first))};
  }
  if (auto mount = find_remote_mount(*state, path)) {
    auto parsed = parse_remote_url(path);
    if (!parsed) co_return std::unexpected(IoError{ErrorKind::InvalidInput, "malformed remote path"});
    auto grant = mount->capability;
    auto provider = co_await connect_remote_provider(std::move(state), std::move(*mount));
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    co_return Resolution{normalise_path_text(parsed->path), std::move(grant), std::move(*provider)};
  }
  if (is_remote_path(path))
    co_return std::unexpected(IoError{ErrorKind::NotFound, "no registered remote mount matches this path"});
  // A view URL that is no view ("git-ref://" without an "@") would be a relative local path.
  if (auto refused = local_part_refusal(path)) co_return std::unexpected(std::move(*refused));
  co_return Resolution{normalise_path_text(path), std::nullopt, std::make_shared<LocalProvider>()};
}

}  // namespace corvane
