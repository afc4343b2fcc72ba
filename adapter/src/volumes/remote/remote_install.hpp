#pragma once
// Finding out whether the Adapter is installed and running on the machine behind a registered SFTP volume, and
// installing it there: shell commands run over the volume's pooled SSH connection, each on a channel of its own.
//
// An install runs the web service's install script on the remote machine and reads the new Adapter's start-up
// banner from the command's output: its pairing token and its TLS port. The new Adapter keeps the command's output
// open, so the collection ends as soon as both are complete (then the channel is closed), or when the command ends,
// or when the install's overall limit passes.
//
// What the remote side writes is only ever shown with the pairing token and any "token=" value hidden, and the
// install base URL only without its user information: neither reaches a log line or an error text.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/channel.hpp"
#include "base/result.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

enum class RemoteOs { posix, windows, unknown };
std::string_view remote_os_name(RemoteOs os);

enum class InstallStep { probing_os, downloading, starting, done, failed };
std::string_view install_step_name(InstallStep step);

struct InstallProgress {
  std::string volume_id;
  InstallStep step = InstallStep::probing_os;
  std::string message;
};

struct RemoteAdapterStatus {
  RemoteOs os = RemoteOs::unknown;
  bool installed = false;
  bool running = false;
};

struct RemoteInstallResult {
  std::string url;  // "wss://{host}:{port}/ws", an IPv6 host in brackets
  std::string token;
};

// What a command left: its output (standard output and error as they arrived, raw bytes, at most about
// kKeptOutputLimit of it) and its exit status (0 when the server reported none).
struct RemoteCommandOutcome {
  std::string output;
  std::uint32_t exit_status = 0;
};

inline constexpr std::chrono::seconds kRemoteCommandLimit{8};
inline constexpr std::chrono::minutes kRemoteInstallLimit{10};
inline constexpr std::size_t kKeptOutputLimit = 1024 * 1024;

// ---- Pure parts.

// The host of a URL ("scheme://[user@]host[:port][/…]"), brackets of an IPv6 literal removed; none when the text
// has no "://" or no host.
std::optional<std::string> url_host(std::string_view url);
// Whether a host names this machine itself: "localhost" (any case, a trailing dot allowed), any 127.0.0.0/8 address,
// or ::1 and ::ffff:127.x.y.z in any IPv6 spelling. The host is parsed, brackets and a zone allowed; a text that
// merely contains such a name is not loopback.
bool is_loopback_host(std::string_view host);
// The base URL with any user information left out: what messages show of it.
std::string url_for_display(std::string_view url);

// Why the base URL can't be used for an install on `volume_host`, or none. A loopback base URL with another host is
// refused with the help message (the remote machine would reach itself); otherwise the URL must be https, or http
// from a loopback base to a loopback volume host; and it must be made of ASCII letters, digits and the punctuation
// below only, so that it stays one inert word in a POSIX shell, a cmd line and a PowerShell command alike ("$", "(",
// ")", "%", "!", quotes, spaces and the like are refused; "%" too, so a percent-encoded URL is refused).
inline constexpr const char* kInstallUrlPunctuation = "-._~:/[]@+,=";
bool is_install_url_char(unsigned char c);
std::optional<std::string> install_base_url_problem(std::string_view base_url, std::string_view volume_host);
// The install command for the OS, the script's URL as one single-quoted word. None for an unknown OS.
std::optional<std::string> install_command(RemoteOs os, std::string_view base_url);

// "wss://{host}:{port}/ws"; an IPv6 host goes in brackets (its zone's "%" as "%25").
std::string remote_adapter_url(std::string_view host, std::uint16_t port);

// Reads the start-up banner from output fed in pieces, line by line: the token is the word that follows the first
// "Pairing token: " on its line, the port the run of digits directly after the first "wss://0.0.0.0:" (1 to 65535;
// anything else counts as missing). A line counts once it has ended, or at `finish`, so a token or a port cut by a
// chunk boundary is never taken half.
class BannerScanner {
 public:
  void feed(std::string_view bytes);
  void finish();
  bool complete() const { return token_ && port_; }
  const std::optional<std::string>& token() const { return token_; }
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  void scan_line(std::string_view line);

  std::string line_;
  bool token_seen_ = false;
  bool port_seen_ = false;
  std::optional<std::string> token_;
  std::optional<std::uint16_t> port_;
};

// Keeps the first and the last half of kKeptOutputLimit of a stream, and says how much was left out between.
class KeptOutput {
 public:
  void append(std::string_view bytes);
  std::string text() const;

 private:
  std::string head_;
  std::string tail_;
  std::size_t total_ = 0;
};

// The output as text for messages: UTF-8 (invalid sequences replaced), pairing tokens and "token=" values hidden.
std::string output_for_display(std::string_view output);

// "{reason} — install may have failed:\n{output}" (kind other: the data the remote side gave was not what was wanted).
IoError install_failure_message(std::string_view reason, std::string_view output);
// The error of an install whose banner did not come complete, chosen from the exit status and the output (the
// output as shown, see output_for_display); `timed_out` when the overall limit ended the collection.
IoError classify_install_failure(std::uint32_t exit_status, std::string_view output, bool timed_out,
                                 std::chrono::seconds limit);

// ---- Over SSH.

// One command over the mount's pooled connection, all of it (connecting included) within `limit`: past it, kind
// timed out "remote command timed out after {}s".
boost::asio::awaitable<Result<RemoteCommandOutcome>> run_remote_command(
    std::shared_ptr<VolumeState> state, RemoteMount mount, std::string command,
    std::chrono::seconds limit = kRemoteCommandLimit);

boost::asio::awaitable<Result<RemoteOs>> probe_remote_os(std::shared_ptr<VolumeState> state, RemoteMount mount,
                                                         std::chrono::seconds limit = kRemoteCommandLimit);

// remote.detect_adapter: "no such volume", a probe's or a command's error text.
boost::asio::awaitable<Result<RemoteAdapterStatus>> detect_remote_adapter(
    std::shared_ptr<VolumeState> state, std::string volume_id, std::chrono::seconds limit = kRemoteCommandLimit);

// remote.install_adapter: the progress events go to `progress` (dropped when its receiver is gone); the sender is
// released when the install ends. `base_url` is the install base URL read for this install.
struct InstallLimits {
  std::chrono::seconds command = kRemoteCommandLimit;  // each OS probe command
  std::chrono::seconds install = kRemoteInstallLimit;  // the whole install
};
boost::asio::awaitable<Result<RemoteInstallResult>> install_remote_adapter(std::shared_ptr<VolumeState> state,
                                                                           std::string volume_id, std::string base_url,
                                                                           Sender<InstallProgress> progress,
                                                                           InstallLimits limits = {});

}  // namespace corvane
