/*
 * Installs and inspects the Adapter on a remote machine reached through an SFTP volume's SSH
 * connection. collect_command opens an exec channel on the pooled connection, has the channel's
 * handlers post events into a queue, and gathers output until the channel closes, a caller's check
 * says stop, or one deadline shared with the connection wait passes. run_remote_command,
 * probe_remote_os and detect_remote_adapter build on it; install_remote_adapter checks the base
 * URL, probes the OS, runs the install script and watches its output with BannerScanner for the
 * pairing token and port that form its result. KeptOutput bounds what is kept of long output, and
 * hide_tokens masks tokens before output is shown.
 */
#include "volumes/remote/remote_install.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/abandon.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/logging.hpp"
#include "volumes/remote/remote_registry.hpp"
#include "volumes/remote/remote_text.hpp"
#include "volumes/remote/sftp_pool.hpp"
#include "volumes/remote/ssh_connection.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kRemoteInstallLog = "corvane_adapter::remote_install";
// The banner puts the token after this marker; hide_tokens masks the word after it too.
constexpr std::string_view kTokenMarker = "Pairing token: ";
// The port's digits follow this marker in the banner.
constexpr std::string_view kPortMarker = "wss://0.0.0.0:";
// Bounds the unfinished line BannerScanner holds between feeds.
constexpr std::size_t kBannerLineLimit = 64 * 1024;
constexpr const char* kUnknownOsText =
    "Couldn't determine the remote machine's OS — it didn't respond like a recognized POSIX or Windows shell.";

// The six ASCII whitespace bytes, tested without depending on the locale.
bool banner_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

bool install_text_has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string install_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The authority of "scheme://authority/…": the text up to the first "/", "?" or "#".
std::optional<std::string_view> url_authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view url_scheme(std::string_view url) {
  auto sep = url.find("://");
  // Empty when the text has no "://".
  return sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
}

// Hides the word after every "Pairing token: " and the value of every "token=".
std::string hide_tokens(std::string text) {
  // After each marker, spaces and tabs are skipped and the run up to an end byte becomes
  // "[hidden]"; the search resumes at the replacement, which holds no marker. "token=abc&x"
  // becomes "token=[hidden]&x"; a marker with no value is left as it is.
  auto hide_after = [&text](std::string_view marker, auto ends) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      std::size_t from = at + marker.size();
      while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
      std::size_t to = from;
      while (to < text.size() && !ends(text[to])) ++to;
      if (to > from) text.replace(from, to - from, "[hidden]");
      at = from;
    }
  };
  hide_after(kTokenMarker, [](char c) { return banner_space(c); });
  // A token= value also ends at "&", "#" or a quote, as it does inside a URL query or quoted text.
  hide_after("token=", [](char c) { return banner_space(c) || c == '&' || c == '#' || c == '"' || c == '\''; });
  return text;
}

// ---- Running one command.

struct ExecEvent {
  // Output bytes, or with closed set, the reason the channel closed.
  std::string data;
  bool closed = false;
};

struct CommandRun {
  KeptOutput output;
  std::uint32_t exit_status = 0;
  // Set when the deadline passed before the channel closed or the caller stopped.
  bool timed_out = false;
  // The connection ended under the command before it reported an exit status: an SSH failure, not the command's.
  std::optional<std::string> lost;
};

// Waits for the channel's next event, or nothing when the deadline passes first.
asio::awaitable<std::optional<std::optional<ExecEvent>>> next_exec_event(std::shared_ptr<Channel<ExecEvent>> box,
                                                                         asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever of the receive and the timer finishes first wins; the || operator cancels the other.
  // Index 1 is the timer, and the inner optional is what recv gave.
  auto received = box->recv();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(received) || std::move(expired));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Runs `command` on the connection and collects its output until the channel ends, `on_chunk` says the output is
// complete (it gets each chunk and answers true to stop), or `deadline` passes. An error only when the channel could
// not be opened (kind timed out when the deadline passed first).
template <class OnChunk>
asio::awaitable<Result<CommandRun>> collect_command(std::shared_ptr<SshConnection> ssh, std::string command,
                                                    std::chrono::steady_clock::time_point deadline, OnChunk on_chunk) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // One timer set to the absolute deadline serves both the channel open and every wait for output,
  // so the whole run has a single limit.
  asio::steady_timer timer(executor, deadline);
  SshChannelRequest request = SshExec{std::move(command)};
  auto opening = ssh->open_channel(std::move(request));
  auto expired = timer.async_wait(asio::use_awaitable);
  auto opened = co_await (std::move(opening) || std::move(expired));
  // The channel was not open when the deadline passed.
  if (opened.index() == 1) co_return std::unexpected(IoError{ErrorKind::TimedOut, "timed out"});
  auto channel_result = std::move(std::get<0>(opened));
  if (!channel_result) co_return std::unexpected(std::move(channel_result.error()));
  std::shared_ptr<SshChannel> channel = std::move(*channel_result);

  auto box = std::make_shared<Channel<ExecEvent>>();
  sftp::Transport::Handlers handlers;
  // The handlers only post into the queue, which they share, so it stays alive for them after this
  // coroutine returns; the loop below takes events in order.
  handlers.on_data = [box](std::string_view bytes) { box->send(ExecEvent{std::string(bytes), false}); };
  handlers.on_closed = [box](std::string reason) { box->send(ExecEvent{std::move(reason), true}); };
  channel->start(std::move(handlers));

  CommandRun run;
  for (;;) {
    auto waiting = next_exec_event(box, timer);
    auto event = co_await std::move(waiting);
    if (!event) {
      run.timed_out = true;
      break;
    }
    // A receive that yields nothing ends the loop like a close.
    if (!*event) break;
    if ((*event)->closed) {
      // A close with no exit status while the SSH connection is down counts as lost, with the
      // close reason kept; with the connection still open the close is the command ending.
      if (!channel->exit_status() && !ssh->is_open()) run.lost = std::move((*event)->data);
      break;
    }
    run.output.append((*event)->data);
    // A true answer stops collecting while the command may still run; the channel is closed below.
    if (on_chunk(std::string_view((*event)->data))) break;
  }
  // A missing exit status reads as 0, so callers look at timed_out and lost before the status.
  run.exit_status = channel->exit_status().value_or(0);
  // Also what ends a command whose output stays open (the new Adapter holds it), and one that overran.
  channel->close();
  co_return run;
}

// One message for every way a command outruns its limit.
IoError command_timed_out(std::chrono::seconds limit) {
  return IoError{ErrorKind::TimedOut, remote_text::format("remote command timed out after {}s", limit.count())};
}

// The pooled connection, within what is left before `deadline`; none when it passed.
asio::awaitable<std::optional<Result<std::shared_ptr<SftpConnection>>>> pooled_connection(
    std::shared_ptr<VolumeState> state, RemoteMount mount, std::chrono::steady_clock::time_point deadline) {
  // The wait gets what remains before the absolute deadline, so connecting and the command share
  // one budget.
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  auto getting = sftp_pool_get(std::move(state), std::move(mount));
  // within_or_abandon gives nothing when the remaining time runs out.
  co_return co_await within_or_abandon(std::move(getting), left);
}

Result<RemoteMount> mount_for_install(VolumeState& state, const std::string& volume_id) {
  auto mount = find_remote_mount_by_id(state, volume_id);
  if (!mount) return std::unexpected(IoError{ErrorKind::NotFound, "no such volume"});
  // Commands need the SSH connection under an SFTP session, so other protocols are refused.
  if (mount->protocol != rpc::RemoteProtocol::sftp)
    return std::unexpected(
        IoError{ErrorKind::Unsupported, "commands run only on SFTP volumes: this volume has no SSH connection"});
  return std::move(*mount);
}

void send_install_progress(const Sender<InstallProgress>& progress, const std::string& volume_id, InstallStep step,
                           std::string message) {
  // Each call posts one event to the progress receiver.
  progress.send(InstallProgress{volume_id, step, std::move(message)});
}

// The URL is shown through url_for_display, so any user and password in it are left out.
std::string loopback_help(std::string_view base_url, std::string_view host) {
  return remote_text::format(
      "CORVANE_INSTALL_BASE_URL is unset or still the loopback default ({}), but the volume's host {} is a different "
      "machine: it can never reach that URL, because 127.0.0.1 on the remote machine means the remote machine "
      "itself. Set CORVANE_INSTALL_BASE_URL to a URL the remote machine can reach (a deployed site, or, when testing "
      "locally, this machine's LAN address with the install-script server bound to more than 127.0.0.1) and try "
      "again.",
      url_for_display(base_url), host);
}

}  // namespace

// Values outside the enum also end at "unknown".
std::string_view remote_os_name(RemoteOs os) {
  switch (os) {
    case RemoteOs::posix:
      return "posix";
    case RemoteOs::windows:
      return "windows";
    case RemoteOs::unknown:
      break;
  }
  return "unknown";
}

// Values outside the enum also end at "failed".
std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::probing_os:
      return "probing_os";
    case InstallStep::downloading:
      return "downloading";
    case InstallStep::starting:
      return "starting";
    case InstallStep::done:
      return "done";
    case InstallStep::failed:
      break;
  }
  return "failed";
}

std::optional<std::string> url_host(std::string_view url) {
  auto authority = url_authority(url);
  if (!authority) return std::nullopt;
  auto host = *authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // An opening bracket without a closing one gives no host.
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool is_loopback_host(std::string_view host) {
  std::string text = install_lowercase(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  if (text == "localhost" || text == "localhost.") return true;
  in_addr v4{};
  // The top byte of the address in host order must be 127.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Text that is neither an IPv4 nor an IPv6 address, such as another host name, is not loopback.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 is the first byte of the IPv4 address inside a mapped IPv6 one.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string url_for_display(std::string_view url) {
  auto authority = url_authority(url);
  if (!authority) return std::string(url);
  auto at = authority->rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // start is where the authority begins; the part up to and including the last '@' is skipped.
  std::size_t start = static_cast<std::size_t>(authority->data() - url.data());
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool is_install_url_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // NUL is refused outright; other bytes pass only when kInstallUrlPunctuation lists them.
  return c != 0 && std::string_view(kInstallUrlPunctuation).find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> install_base_url_problem(std::string_view base_url, std::string_view volume_host) {
  const std::string shown = url_for_display(base_url);
  // The URL goes into a POSIX shell command, and into a cmd line that runs PowerShell (whose own shell may be
  // PowerShell too): quoting rules differ between the three, and "$(...)", "%VAR%" or "!VAR!" expand inside some of
  // their quotes. So only characters that none of them acts on are allowed, listed here rather than the ones to
  // refuse.
  for (unsigned char c : base_url) {
    if (!is_install_url_char(c))
      return remote_text::format(
          "The install base URL {} can't be used: it may hold only printable ASCII letters, digits and the "
          "characters {} (no spaces, quotes, backslashes, or characters such as $ ( ) % that a shell acts on).",
          utf8::lossy(shown), kInstallUrlPunctuation);
  }
  auto host = url_host(base_url);
  if (!host)
    return remote_text::format("The install base URL {} can't be used: it is not a URL with a host.", shown);
  const bool base_loopback = is_loopback_host(*host);
  const bool volume_loopback = is_loopback_host(volume_host);
  // A loopback base URL is of no use to a machine other than this one.
  if (base_loopback && !volume_loopback) return loopback_help(base_url, volume_host);
  const std::string scheme = install_lowercase(url_scheme(base_url));
  if (scheme == "https") return std::nullopt;
  // Plain http passes only when both the base URL and the volume's host are loopback.
  if (scheme == "http" && base_loopback && volume_loopback) return std::nullopt;
  return remote_text::format(
      "The install base URL {} can't be used: it must be an https:// URL (plain http:// only when both it and the "
      "volume's host are this machine itself).",
      shown);
}

// An unknown OS has no command, and the caller reports it as such.
std::optional<std::string> install_command(RemoteOs os, std::string_view base_url) {
  // The URL is refused unless free of quotes, backslashes and spaces (install_base_url_problem), so single quotes
  // keep it one literal word in both shells.
  switch (os) {
    case RemoteOs::posix:
      return remote_text::format("curl -fsSL '{}/install.sh' | sh", base_url);
    case RemoteOs::windows:
      return remote_text::format("powershell -NoProfile -Command \"iwr '{}/install.ps1' -UseBasicParsing | iex\"",
                                 base_url);
    case RemoteOs::unknown:
      break;
  }
  return std::nullopt;
}

std::string remote_adapter_url(std::string_view host, std::uint16_t port) {
  std::string shown(host);
  if (shown.find(':') != std::string::npos && !shown.starts_with('[')) {
    std::string escaped;
    for (char c : shown) {
      if (c == '%')
        escaped += "%25";
      else
        escaped += c;
    }
    shown = "[" + escaped + "]";
  }
  return "wss://" + shown + ":" + std::to_string(port) + "/ws";
}

// Splits the output into lines across chunks: bytes before a '\n' finish the held line, which is
// scanned and cleared, and a tail without '\n' waits for the next feed.
void BannerScanner::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      // With kBannerLineLimit 65536, a held line past 65536 bytes is cut to its last 32768, so it
      // grows a while before the next cut.
      line_.append(bytes);
      // A line that never ends keeps only its latest part: enough for either marker and what follows it.
      if (line_.size() > kBannerLineLimit) line_.erase(0, line_.size() - kBannerLineLimit / 2);
      return;
    }
    line_.append(bytes.substr(0, end));
    scan_line(line_);
    line_.clear();
    bytes.remove_prefix(end + 1);
  }
}

// Scans a last line that never got its '\n'.
void BannerScanner::finish() {
  scan_line(line_);
  line_.clear();
}

// Each marker is taken once, from the first line that holds it. A token marker with no word after
// it still counts as seen, so later lines are not searched for a token.
void BannerScanner::scan_line(std::string_view line) {
  if (!token_seen_) {
    if (auto at = line.find(kTokenMarker); at != std::string_view::npos) {
      token_seen_ = true;
      auto rest = line.substr(at + kTokenMarker.size());
      std::size_t from = 0;
      while (from < rest.size() && banner_space(rest[from])) ++from;
      std::size_t to = from;
      while (to < rest.size() && !banner_space(rest[to])) ++to;
      if (to > from) token_ = std::string(rest.substr(from, to - from));
    }
  }
  if (!port_seen_) {
    if (auto at = line.find(kPortMarker); at != std::string_view::npos) {
      port_seen_ = true;
      auto rest = line.substr(at + kPortMarker.size());
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
      if (digits > 0 && digits <= 5 && ec == std::errc() && value >= 1 && value <= 65535)
        port_ = static_cast<std::uint16_t>(value);
    }
  }
}

// The first kHalf bytes go to head_ and the rest to tail_, while total_ counts every byte so
// text() can report the gap.
void KeptOutput::append(std::string_view bytes) {
  constexpr std::size_t kHalf = kKeptOutputLimit / 2;
  total_ += bytes.size();
  if (head_.size() < kHalf) {
    auto take = std::min(kHalf - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  // Trimmed in stretches, not per chunk: each trim copies what stays.
  if (tail_.size() > 2 * kHalf) tail_.erase(0, tail_.size() - kHalf);
}

// The tail shown is at most its last kHalf bytes. With total 3*kHalf+10, head_ and the tail show
// kHalf each and the note reports kHalf+10 bytes left out.
std::string KeptOutput::text() const {
  constexpr std::size_t kHalf = kKeptOutputLimit / 2;
  std::string_view tail = tail_;
  if (tail.size() > kHalf) tail.remove_prefix(tail.size() - kHalf);
  const std::size_t left_out = total_ - head_.size() - tail.size();
  if (left_out == 0) return head_ + std::string(tail);
  return head_ + remote_text::format("\n[… {} bytes of output left out …]\n", left_out) + std::string(tail);
}

// Made valid text first so that the masking works on the text that will be shown.
std::string output_for_display(std::string_view output) { return hide_tokens(utf8::lossy(output)); }

IoError install_failure_message(std::string_view reason, std::string_view output) {
  return IoError::other(remote_text::format("{} — install may have failed:\n{}", reason, output));
}

// Checked in order: timeout, exit 0, then the output's phrases, where the first match picks the
// pattern; each pattern takes the exit status and the output.
IoError classify_install_failure(std::uint32_t exit_status, std::string_view output, bool timed_out,
                                 std::chrono::seconds limit) {
  // A command still running when the limit passed has no exit status to go by.
  if (timed_out)
    return install_failure_message(
        remote_text::format("the install was still running after {}s and the Adapter's startup banner never showed up",
                            limit.count()),
        output);
  if (exit_status == 0)
    return install_failure_message(
        "the install script finished but the Adapter's startup banner never showed up — it may have started and "
        "crashed right away, or its port may be blocked",
        output);
  const char* pattern = "The install script exited with an error (exit {}):\n{}";
  // Permission phrases are tested before network ones, so output holding both gets the permission
  // message.
  if (install_text_has(output, "Permission denied") || install_text_has(output, "mkdir: cannot create"))
    pattern = "No permission to install into the target directory on the remote machine (exit {}):\n{}";
  else if (install_text_has(output, "Could not resolve host") || install_text_has(output, "Name or service not known") ||
           install_text_has(output, "curl: (6)") || install_text_has(output, "curl: (7)"))
    pattern =
        "The remote machine couldn't reach the download URL (this is a network/DNS problem on *that* machine, not "
        "this one) (exit {}):\n{}";
  else if (install_text_has(output, "command not found") && install_text_has(output, "curl"))
    pattern = "`curl` isn't available on the remote machine, so the install script couldn't even start downloading "
              "(exit {}):\n{}";
  else if (install_text_has(output, "Unsupported OS") || install_text_has(output, "Unsupported architecture"))
    pattern = "The remote machine's OS/architecture isn't one Corvane has a build for yet (exit {}):\n{}";
  return IoError::other(remote_text::format(pattern, exit_status, output));
}

asio::awaitable<Result<RemoteCommandOutcome>> run_remote_command(std::shared_ptr<VolumeState> state,
                                                                 RemoteMount mount, std::string command,
                                                                 std::chrono::seconds limit) {
  // One deadline covers both the connection wait and the command.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto connecting = pooled_connection(std::move(state), std::move(mount), deadline);
  auto pooled = co_await std::move(connecting);
  // A connection wait that outlasts the limit gets the same error as a slow command.
  if (!pooled) co_return std::unexpected(command_timed_out(limit));
  if (!*pooled) co_return std::unexpected(std::move(pooled->error()));
  auto ssh = (**pooled)->ssh;
  // Never stops early: output is collected until the channel closes or the deadline passes.
  auto never_done = [](std::string_view) { return false; };
  auto collecting = collect_command(std::move(ssh), std::move(command), deadline, never_done);
  auto run = co_await std::move(collecting);
  if (!run) {
    // A channel that could not open before the deadline gets the same timeout message.
    if (run.error().kind == ErrorKind::TimedOut) co_return std::unexpected(command_timed_out(limit));
    co_return std::unexpected(std::move(run.error()));
  }
  if (run->timed_out) co_return std::unexpected(command_timed_out(limit));
  // The connection's close reason becomes the error text.
  if (run->lost) co_return std::unexpected(IoError::other(std::move(*run->lost)));
  // A non-zero exit status is no error here; callers judge it.
  co_return RemoteCommandOutcome{run->output.text(), run->exit_status};
}

// uname goes first: exit 0 with any non-space output means POSIX; otherwise a PowerShell echo
// decides. Each command gets the full limit of its own, so the probe can take up to twice the
// limit.
asio::awaitable<Result<RemoteOs>> probe_remote_os(std::shared_ptr<VolumeState> state, RemoteMount mount,
                                                  std::chrono::seconds limit) {
  std::string uname_command = "uname -s 2>/dev/null";
  auto uname_run = run_remote_command(state, mount, std::move(uname_command), limit);
  auto uname = co_await std::move(uname_run);
  if (!uname) co_return std::unexpected(std::move(uname.error()));
  const auto& said = uname->output;
  const bool has_word = std::any_of(said.begin(), said.end(), [](char c) { return !banner_space(c); });
  // A shell that runs uname yet prints nothing does not count as POSIX.
  if (uname->exit_status == 0 && has_word) co_return RemoteOs::posix;
  std::string windows_command = "powershell -NoProfile -Command \"Write-Output WINDOWS_PROBE_OK\"";
  auto windows_run = run_remote_command(std::move(state), std::move(mount), std::move(windows_command), limit);
  auto windows = co_await std::move(windows_run);
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  // Both exit 0 and the marker in the output are needed for Windows.
  if (windows->exit_status == 0 && install_text_has(windows->output, "WINDOWS_PROBE_OK")) co_return RemoteOs::windows;
  co_return RemoteOs::unknown;
}

asio::awaitable<Result<RemoteAdapterStatus>> detect_remote_adapter(std::shared_ptr<VolumeState> state,
                                                                   std::string volume_id, std::chrono::seconds limit) {
  auto mount = mount_for_install(*state, volume_id);
  if (!mount) co_return std::unexpected(std::move(mount.error()));
  RemoteAdapterStatus status;
  auto probing = probe_remote_os(state, *mount, limit);
  auto os = co_await std::move(probing);
  if (!os) co_return std::unexpected(std::move(os.error()));
  status.os = *os;
  // With an unknown OS, installed and running stay as RemoteAdapterStatus initialises them.
  if (*os == RemoteOs::unknown) co_return status;
  if (*os == RemoteOs::posix) {
    // The command prints a marker either way, so the answer is read from the output rather than
    // the exit status.
    std::string installed_command =
        "command -v corvane-adapter >/dev/null 2>&1 && echo INSTALLED=1 || echo INSTALLED=0";
    auto installed_run = run_remote_command(state, *mount, std::move(installed_command), limit);
    auto installed = co_await std::move(installed_run);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    status.installed = install_text_has(installed->output, "INSTALLED=1");
    // The bracket keeps the pattern from matching the shell command line that contains it, which
    // holds "[c]orvane-adapter" literally.
    std::string running_command =
        "pgrep -f \"[c]orvane-adapter\" >/dev/null 2>&1 && echo RUNNING=1 || echo RUNNING=0";
    auto running_run = run_remote_command(state, *mount, std::move(running_command), limit);
    auto running = co_await std::move(running_run);
    if (!running) co_return std::unexpected(std::move(running.error()));
    status.running = install_text_has(running->output, "RUNNING=1");
    co_return status;
  }
  // On Windows a single PowerShell run answers both questions.
  std::string both_command =
      "powershell -NoProfile -Command \"if (Get-Command corvane-adapter -ErrorAction SilentlyContinue) {Write-Output "
      "'INSTALLED=1'} else {Write-Output 'INSTALLED=0'}; if (Get-Process corvane-adapter -ErrorAction "
      "SilentlyContinue) {Write-Output 'RUNNING=1'} else {Write-Output 'RUNNING=0'}\"";
  auto both_run = run_remote_command(state, *mount, std::move(both_command), limit);
  auto both = co_await std::move(both_run);
  if (!both) co_return std::unexpected(std::move(both.error()));
  status.installed = install_text_has(both->output, "INSTALLED=1");
  status.running = install_text_has(both->output, "RUNNING=1");
  co_return status;
}

asio::awaitable<Result<RemoteInstallResult>> install_remote_adapter(std::shared_ptr<VolumeState> state,
                                                                    std::string volume_id, std::string base_url,
                                                                    Sender<InstallProgress> progress,
                                                                    InstallLimits limits) {
  auto mount = mount_for_install(*state, volume_id);
  if (!mount) co_return std::unexpected(std::move(mount.error()));
  // Set before the OS probe, so the probe's time counts against limits.install as well as against
  // its own limits.command.
  const auto deadline = std::chrono::steady_clock::now() + limits.install;
  const std::string endpoint = remote_endpoint_key(*mount);
  // Logs the failure, posts a failed step carrying its message and gives back the error.
  auto fail = [&](IoError error) {
    LOG_WARN(kRemoteInstallLog, "remote install: failed", log::field("endpoint", endpoint),
             log::field("error", error.message));
    send_install_progress(progress, volume_id, InstallStep::failed, error.message);
    return std::unexpected(std::move(error));
  };
  LOG_INFO(kRemoteInstallLog, "remote install: starting", log::field("endpoint", endpoint));
  send_install_progress(progress, volume_id, InstallStep::probing_os, "Checking the remote machine's OS…");
  // Before any command: a base URL the remote machine can't (or mustn't) use fails without touching it.
  if (auto problem = install_base_url_problem(base_url, mount->host)) co_return fail(IoError::other(*problem));

  auto probing = probe_remote_os(state, *mount, limits.command);
  auto os = co_await std::move(probing);
  if (!os) {
    LOG_WARN(kRemoteInstallLog, "remote install: OS probe failed", log::field("endpoint", endpoint),
             log::field("error", os.error().message));
    co_return std::unexpected(std::move(os.error()));
  }
  auto command = install_command(*os, base_url);
  // No install command exists for an unknown OS.
  if (!command) co_return fail(IoError::other(kUnknownOsText));

  send_install_progress(progress, volume_id, InstallStep::downloading,
                        "Downloading the Adapter onto the remote machine…");
  auto unreachable = [](std::string why) {
    return IoError::other("Couldn't reach or run commands on the remote machine over SSH: " + std::move(why));
  };
  // The connection wait gets only what remains of the install deadline.
  auto connecting = pooled_connection(state, *mount, deadline);
  auto pooled = co_await std::move(connecting);
  if (!pooled)
    co_return fail(unreachable(remote_text::format("no connection within {}s", limits.install.count())));
  if (!*pooled) co_return fail(unreachable(std::move(pooled->error().message)));

  BannerScanner banner;
  bool starting_sent = false;
  // Posts the starting step once, when a chunk shows one of three phrases, then feeds the scanner;
  // it answers true as soon as the banner is complete, so collecting stops while the new Adapter
  // keeps running.
  auto on_chunk = [&](std::string_view chunk) {
    if (!starting_sent) {
      const std::string text = utf8::lossy(chunk);
      if (install_text_has(text, "Pairing token:") || install_text_has(text, "already running") ||
          install_text_has(text, "Corvane Local Adapter starting")) {
        starting_sent = true;
        send_install_progress(progress, volume_id, InstallStep::starting,
                              "Starting the Adapter and waiting for it to report ready…");
      }
    }
    banner.feed(chunk);
    return banner.complete();
  };
  auto ssh = (**pooled)->ssh;
  auto collecting = collect_command(std::move(ssh), std::move(*command), deadline, on_chunk);
  auto run = co_await std::move(collecting);
  if (!run) {
    if (run.error().kind == ErrorKind::TimedOut)
      co_return fail(unreachable(remote_text::format("the command did not start within {}s", limits.install.count())));
    co_return fail(unreachable(std::move(run.error().message)));
  }
  // A lost connection still counts as success when the banner was already complete.
  if (run->lost && !banner.complete()) co_return fail(unreachable(std::move(*run->lost)));
  // The held last line is scanned only when the run did not time out.
  if (!run->timed_out) banner.finish();
  if (banner.complete()) {
    send_install_progress(progress, volume_id, InstallStep::done, "Adapter installed and reachable.");
    LOG_INFO(kRemoteInstallLog, "remote install: done", log::field("endpoint", endpoint),
             log::field("port", *banner.port()));
    // The URL uses the volume's host with the banner's port, as the banner names the wildcard
    // address 0.0.0.0.
    co_return RemoteInstallResult{remote_adapter_url(mount->host, *banner.port()), *banner.token()};
  }
  // The output is shown through output_for_display, so any tokens in it are masked.
  co_return fail(classify_install_failure(run->exit_status, output_for_display(run->output.text()), run->timed_out,
                                          limits.install));
}

}  // namespace corvane
