#pragma once
// Turns any path or URL a client sends into the provider that serves it and the path that provider takes.
// The rules of base/path_text.hpp hold for every path: a NUL byte, a relative path or a ".." component is refused
// (kind invalid input), and the provider receives the path normalised once ("//", "." and trailing "/" dropped).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/shared_records.hpp"
#include "volumes/provider.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

struct Resolution {
  std::string relative_path;
  std::optional<CapabilityGrant> grant;
  ProviderPtr provider;
};

struct ParsedRemoteUrl {
  std::string user;
  std::string host;
  std::string path;  // begins with "/"
  std::uint16_t port = 0;
  rpc::RemoteProtocol protocol = rpc::RemoteProtocol::sftp;
};

boost::asio::awaitable<Result<Resolution>> resolve_provider(std::shared_ptr<VolumeState> state, std::string path);

std::optional<ParsedRemoteUrl> parse_remote_url(std::string_view text);
// A copy of the first registered mount whose protocol, host, port and user name are the URL's.
std::optional<RemoteMount> find_remote_mount(VolumeState& state, std::string_view text);
bool is_remote_path(std::string_view text);
bool is_webdav_or_smb_path(std::string_view text);
bool is_git_ref_path(std::string_view text);

// Splits "{scheme}{encoded}@{rest}" into the percent-decoded first part and the rest; nothing when there is no
// "@" or the decoded part is not UTF-8.
std::optional<std::pair<std::string, std::string>> split_view_url(std::string_view text, std::string_view scheme);

}  // namespace corvane
