#include "api/service_methods.hpp"

#include "base/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "system/discovery.hpp"
#include "system/service_state.hpp"
#include "core/env_profile.hpp"
#include "core/private_file.hpp"
#include "base/hex.hpp"
#include "base/path_text.hpp"
#include "core/logging.hpp"
#include "system/os_actions.hpp"
#include "core/provenance.hpp"
#include "base/utf8.hpp"
#include "base/fd.hpp"

namespace corvane::methods {

namespace {

namespace fs = std::filesystem;

rpc::JsonRpcError error(std::int32_t code, std::string message) {
  return rpc::JsonRpcError{code, std::move(message)};
}

boost::json::value ok_object() {
  boost::json::object o;
  o["ok"] = true;
  return o;
}

// A start that fails gives no handle (it has logged why), and the setting keeps reporting false.
std::shared_ptr<DiscoveryHandle> start_discovery(ServiceState& state) {
  return corvane::start_discovery(DiscoveryOptions{state.discovery_fingerprint, state.tls_port, {}, {}}).handle;
}

// A null `updateManifestUrl` clears the URL; the record can't tell it from an absent key, the raw params can.
bool manifest_url_is_null(const json::Node& raw_params) {
  constexpr std::size_t kUrlPosition = 3;
  if (raw_params.kind == json::Kind::object) {
    const json::Node* url = raw_params.find("updateManifestUrl");
    return url && url->is_null();
  }
  if (raw_params.kind == json::Kind::array)
    return raw_params.items.size() > kUrlPosition && raw_params.items[kUrlPosition].is_null();
  return false;
}

std::expected<void, std::string> read_exact(int fd, char* out, std::size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(corvane::errno_text(errno));
    }
    // The file shrank under us; a log file is only ever appended to, so this is someone else's doing.
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// "\n" ends a line and a "\r" right before it belongs to the line end; a final line end adds no empty line.
std::string join_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<fs::path> newest_log_file(const fs::path& dir) {
  UniqueDir stream(::opendir(dir.c_str()));
  if (!stream) return std::nullopt;
  std::vector<LogCandidate> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    // A failing directory read can't be resumed past; what was listed so far still counts.
    if (!entry) break;
    if (!log::is_log_file_name(entry->d_name)) continue;
    LogCandidate candidate{entry->d_name, std::nullopt};
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) candidate.mtime = st.st_mtim;
    candidates.push_back(std::move(candidate));
  }
  auto index = newest_log_index(candidates);
  if (!index) return std::nullopt;
  return dir / candidates[*index].name;
}

std::string now_unix_seconds_text() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return "";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

bool is_remote_path(std::string_view path) {
  return path.starts_with("sftp://") || path.starts_with("webdav://") || path.starts_with("smb://") ||
         path.starts_with("s3://");
}

std::optional<std::size_t> newest_log_index(std::span<const LogCandidate> candidates) {
  auto not_older = [](const std::timespec& a, const std::timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
  };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!best) {
      best = i;
      continue;
    }
    const auto& held = candidates[*best].mtime;
    const auto& seen = candidates[i].mtime;
    // Ties go to the later entry: `not_older`, and two missing times count as equal.
    if (seen ? (!held || not_older(*seen, *held)) : !held) best = i;
  }
  return best;
}

std::expected<std::string, std::string> tail_file_lines(const std::string& path, std::uint64_t max_lines) {
  // O_NONBLOCK keeps a FIFO that happens to carry a log file's name from hanging the call.
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = owned.get();
  if (fd < 0) return std::unexpected(corvane::errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(corvane::errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(corvane::errno_text(EISDIR));
  if (max_lines == 0 || st.st_size <= 0) return std::string();

  // Read backwards in chunks until the start of the wanted first line is known, so a large log costs only
  // its tail.
  constexpr off_t kChunk = 64 * 1024;
  std::vector<std::string> chunks;  // newest first
  off_t position = st.st_size;
  off_t start = 0;
  std::uint64_t line_ends = 0;
  bool found = false;
  while (position > 0 && !found) {
    const off_t length = std::min(kChunk, position);
    position -= length;
    std::string chunk(static_cast<std::size_t>(length), '\0');
    if (auto read = read_exact(fd, chunk.data(), chunk.size(), position); !read) return std::unexpected(read.error());
    std::size_t i = chunk.size();
    // The file's own final line end closes the last line rather than starting another.
    if (chunks.empty() && chunk.back() == '\n') --i;
    while (i > 0) {
      --i;
      if (chunk[i] == '\n' && ++line_ends == max_lines) {
        start = position + static_cast<off_t>(i) + 1;
        found = true;
        break;
      }
    }
    chunks.push_back(std::move(chunk));
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size - position));
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  if (found) text.erase(0, static_cast<std::size_t>(start - position));
  if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return join_lines(text);
}

MethodResult ping(ServiceState& /*state*/) {
  return boost::json::object{};
}

boost::json::object settings_to_json(ServiceState& state) {
  bool mdns_enabled = false;
  {
    auto discovery = state.discovery.lock();
    mdns_enabled = *discovery != nullptr;
  }
  std::optional<std::string> manifest_url = *state.update_manifest_url.lock();

  boost::json::object o;
  o["adapterVersion"] = kAdapterVersion;
  o["mdnsEnabled"] = mdns_enabled;
  o["relayConnected"] = state.relay_connected.load();
  o["relayEnabled"] = state.relay_enabled.load();
  o["updateManifestUrl"] = manifest_url ? boost::json::value(*manifest_url) : boost::json::value(nullptr);
  o["verboseLogging"] = state.verbose_logging.load();
  return json::sorted(std::move(o));
}

MethodResult settings_get(ServiceState& state) {
  return settings_to_json(state);
}

MethodResult settings_update(const rpc::SettingsUpdateParams& params, const json::Node& raw_params, ServiceState& state) {
  if (params.mdns_enabled) {
    auto discovery = state.discovery.lock();
    if (!*params.mdns_enabled)
      discovery->reset();
    else if (!*discovery)
      *discovery = start_discovery(state);
  }
  if (params.verbose_logging) {
    // Logging may already be gone while the service shuts down; the flag still records the request.
    (void)state.log_filter.reload(*params.verbose_logging ? log::kVerboseFilter : log::kQuietFilter);
    state.verbose_logging.store(*params.verbose_logging);
  }
  if (params.update_manifest_url) {
    *state.update_manifest_url.lock() = *params.update_manifest_url;
  } else if (manifest_url_is_null(raw_params)) {
    state.update_manifest_url.lock()->reset();
  }
  if (params.relay_enabled) state.relay_enabled.store(*params.relay_enabled);
  return settings_to_json(state);
}

MethodResult settings_update(const rpc::SettingsUpdateParams& params, ServiceState& state) {
  return settings_update(params, json::Node{}, state);
}

MethodResult logs_info(ServiceState& /*state*/) {
  boost::json::object o;
  auto dir = env::logs_dir();
  o["logDir"] = dir ? boost::json::value(utf8::lossy(dir->native())) : boost::json::value(nullptr);
  return o;
}

MethodResult logs_tail(const rpc::LogsTailParams& params, ServiceState& /*state*/) {
  auto answer = [](std::string text) -> MethodResult {
    boost::json::object o;
    o["text"] = std::move(text);
    return o;
  };
  auto dir = env::logs_dir();
  if (!dir) return answer("");
  auto file = newest_log_file(*dir);
  if (!file) return answer("");
  auto text = tail_file_lines(file->native(), std::min(params.max_lines, kMaxTailLines));
  if (!text) return std::unexpected(error(rpc::kOperationFailed, text.error()));
  return answer(std::move(*text));
}

MethodResult os_reveal(const rpc::OsRevealParams& params, ServiceState& /*state*/) {
  const std::string& path = params.path;
  if (is_remote_path(path))
    return std::unexpected(error(rpc::kNotAvailableHere, "\"Open Explorer Here\" only works for local folders"));
  // An embedded NUL would make the system check, and open, a shorter path than the one asked about; a relative one
  // would name a place in the Adapter's working folder.
  if (auto refused = path_text_refusal(path))
    return std::unexpected(error(rpc::kInvalidParams, std::string("invalid params: ") + *refused));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(error(rpc::kOperationFailed, "no such folder"));
  // A relative path beginning with "-" would reach the opener as an option; "./" names the same place.
  const std::string argument = path.starts_with('-') ? "./" + path : path;
  if (auto started = os::spawn_detached("xdg-open", argument); !started)
    return std::unexpected(error(rpc::kOperationFailed, started.error()));
  return boost::json::object{};
}

MethodResult discovery_list(ServiceState& state) {
  PeerList peers;
  {
    auto discovery = state.discovery.lock();
    if (*discovery) peers = (*discovery)->current();
  }
  return peers_to_json(peers);
}

MethodResult mesh_set_account_verifier(const rpc::MeshSetAccountVerifierParams& params, ServiceState& state) {
  auto bytes = hex::decode(params.verifier_hex);
  if (!bytes || bytes->size() != 32)
    return std::unexpected(error(rpc::kInvalidParams, "verifierHex must be exactly 64 hex characters (32 bytes)"));
  std::array<std::uint8_t, 32> verifier{};
  std::copy(bytes->begin(), bytes->end(), verifier.begin());
  *state.account_verifier.lock() = verifier;
  return ok_object();
}

MethodResult mesh_connect_relay(const rpc::MeshConnectRelayParams& params, ServiceState& state) {
  // A repeated key keeps its last value, so the tunnel task's strict reader gets one unambiguous object.
  std::string ticket = json::write(json::to_boost(params.ticket));
  if (state.relay_ticket) state.relay_ticket->send(std::optional<std::string>(std::move(ticket)));
  return ok_object();
}

MethodResult identity_set_provenance(const rpc::SetProvenanceParams& params, ServiceState& /*state*/) {
  Provenance provenance{params.installed_via, params.installed_by, params.team_id, params.team_label,
                        now_unix_seconds_text()};
  auto root = env::data_root();
  auto path = env::provenance_path();
  // Storage failures are not the caller's concern: the answer is the same either way.
  if (root && path) env::write_private_file(*root, *path, provenance_to_file_json(provenance));
  return provenance_to_wire(provenance);
}

MethodResult identity_clear_provenance(ServiceState& /*state*/) {
  if (auto path = env::provenance_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
  return ok_object();
}

}  // namespace corvane::methods
