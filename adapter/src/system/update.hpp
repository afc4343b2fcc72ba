#pragma once
// Self-update: a check fetches this build's entry of the publisher's manifest and remembers it as the pending
// update; an apply verifies the entry's Ed25519 signature over the executable's SHA-256 with the built-in update
// key, downloads the executable, checks its digest and that it is built for the processor this one runs on, puts it
// in place of the running executable and starts it, and ends this process once the new one answers.
//
// The apply, step by step, and what each failure leaves:
// - the running executable's path and arguments are read first, before anything on disk changes;
// - the download is held in memory (capped) and checked before anything is written;
// - the new executable goes to a fresh "update-tmp" beside the running one, synced, and is run there with
//   "--version" (no environment, a short time limit): a version not newer than this one is refused (a signed older
//   build under a newer label), as is one that gives no version; the temporary is removed;
// - the running one is kept as "update-old" (a second link to the same file), then the new one is renamed over its
//   path, synced with its folder;
// - the listeners are closed (so the new process can bind the same ports), the new process is started with the same
//   arguments and environment, and its plain listener's /healthz is asked until it answers;
// - it answers: "update-old" is removed and this process ends at once with status 0. It does not answer (or ends,
//   or can't be started): it is stopped, "update-old" is put back, the listeners open again and the apply fails.
//   A later apply in the same process works as the first (the running file is found again under its path).
// One apply runs at a time in a process; a second is refused while the first runs. Disk work, hashing and the
// signature check run on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "system/update_fetch.hpp"

namespace corvane {

struct ServiceState;

namespace update {

inline constexpr std::string_view kCurrentVersion = "0.1.0";
inline constexpr const char* kTempFileName = "update-tmp";
inline constexpr const char* kKeptFileName = "update-old";
// A file of further CA certificates the manifest and download requests trust (tests make their own CA).
inline constexpr const char* kCaFileVariable = "CORVANE_UPDATE_CA_FILE";
// What a manifest entry and a downloaded executable may weigh.
inline constexpr std::size_t kManifestCap = 64 << 10;
inline constexpr std::size_t kDownloadCap = std::size_t{512} << 20;
// How much of a new executable's answer to "--version" is read, and how long it has to give it.
inline constexpr std::size_t kVersionAnswerCap = 4096;
inline constexpr std::chrono::milliseconds kVersionAnswerLimit{10'000};

// "linux-x64" or "linux-arm64", from the processor this build was compiled for; none on any other.
std::optional<std::string> build_key();

// Dotted decimal versions, compared part by part; a part that is not a number counts as 0, a missing one too.
bool is_newer(std::string_view candidate, std::string_view current);
bool is_newer_than_current(std::string_view candidate);

struct UpdateManifest {
  std::string version;
  std::string download_url;
  std::string sha256;
  std::string signature;
};

std::expected<UpdateManifest, std::string> parse_manifest(std::string_view text);
// The manifest URL without its trailing "/"s, "/", the build key.
std::string manifest_request_url(std::string_view manifest_url, std::string_view key);

// What an ELF header says a program runs on.
struct ElfTarget {
  std::uint8_t elf_class = 0;  // 1: 32-bit, 2: 64-bit
  std::uint8_t byte_order = 0; // 1: little-endian, 2: big-endian
  std::uint16_t machine = 0;
  bool operator==(const ElfTarget&) const = default;
};
// The first bytes of a file (at least 20); an error when they are not the header of an ELF executable.
std::expected<ElfTarget, std::string> elf_target(std::string_view head);
std::string describe(const ElfTarget& target);

// Where the requests go: limits and the CA file of `kCaFileVariable`.
FetchOptions fetch_options_from_env();

boost::asio::awaitable<std::expected<UpdateManifest, std::string>> check_for_update(std::string manifest_url,
                                                                                    FetchOptions options);

// What the running service lends an apply: closing and reopening its listeners, and the plain port the new
// process answers on.
struct ListenerControl {
  std::function<boost::asio::awaitable<void>()> close;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> reopen;
  std::uint16_t health_port = 0;
};
// Set once the listeners exist; an apply before that fails.
void set_listener_control(std::shared_ptr<const ListenerControl> control);

struct ApplyOptions {
  std::array<std::uint8_t, 32> key{};
  FetchOptions fetch;
  std::size_t max_download = kDownloadCap;
  // How long the new process has to answer.
  std::chrono::milliseconds answer_limit{30'000};
  // How long the new executable has to tell its version.
  std::chrono::milliseconds version_limit = kVersionAnswerLimit;
};
ApplyOptions default_apply_options();

// Returns only on failure, with its text; on success this process has ended.
boost::asio::awaitable<std::string> apply_update(UpdateManifest entry, ApplyOptions options);

// The service-level steps, for `update.check`, `update.apply` and the tray.
struct UpdateFailure {
  std::int32_t code = 0;
  std::string message;
};
struct VersionCheckResult {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
};

boost::asio::awaitable<std::expected<VersionCheckResult, UpdateFailure>> check_and_remember(
    std::shared_ptr<ServiceState> state);
// The entry the last successful check found, if any.
std::optional<UpdateManifest> pending_update(ServiceState& state);
// The apply of the pending entry; returns only on failure.
boost::asio::awaitable<UpdateFailure> apply_pending_update(std::shared_ptr<ServiceState> state);

}  // namespace update

// What `ServiceState::pending_update` points to.
struct UpdateEntry {
  update::UpdateManifest manifest;
};

}  // namespace corvane
