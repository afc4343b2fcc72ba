#pragma once
// One SSH connection to a remote volume's server, with the channels opened on it (the "sftp" subsystem today;
// command and terminal channels use the same machinery).
//
// Concurrency contract. libssh sessions are not thread-safe, so each connection has ONE driver thread of its own
// that owns the libssh session and every channel on it. The session runs non-blocking; the driver sleeps in poll()
// on the session's socket and an eventfd through which other threads hand it work (open a channel, bytes to send,
// close). No SSH work runs on the blocking pool or an event-loop thread: awaited results are posted to the awaiting
// coroutine's executor. The driver owns everything it touches, so a caller that stops waiting (a connect abandoned
// after its time limit) only tells the driver, which ends and frees what it holds on its own.
//
// Lifetime. `SshConnection` is shared: the connection ends when the last handle (or the last channel opened on it)
// is gone, or earlier when the server closes it, the transport fails or the keep-alive limit passes (then
// `is_open()` turns false and every open channel reports its end). A connection through a jump host keeps the jump
// host's connection for as long as it lives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "volumes/remote/remote_mount.hpp"
#include "volumes/remote/sftp_transport.hpp"
#include "async/channel.hpp"

namespace corvane {

struct SshOptions {
  // The user's home directory: default key files and, unless `known_hosts` is set, "{home}/.ssh/known_hosts".
  // Unset: `HOME`, else the account database.
  std::optional<std::string> home;
  // The OpenSSH known-hosts file that decides about host keys (created on the first new host). The system-wide
  // file is never consulted.
  std::optional<std::string> known_hosts;
  // After every interval without data from the server a keep-alive request goes out; data of any kind resets the
  // count; when the interval passes again with more than `keepalive_limit` unanswered, the connection ends.
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(15)};
  int keepalive_limit = 3;
};

// What a session channel is opened for.
struct SshSubsystem {
  std::string name;  // "sftp"
};
// A command: its standard error reaches the channel's stream with its standard output, in the order they arrived,
// and its exit status is kept (`SshChannel::exit_status`). The channel ends with the server's close, which follows
// the exit status. What arrives before start() is held in memory, so a command's stream is started at once.
struct SshExec {
  std::string command;
};
struct SshShell {  // a terminal: a pty of this size and type, then the login shell
  std::string term = "xterm-256color";
  int columns = 80;
  int rows = 24;
};
using SshChannelRequest = std::variant<SshSubsystem, SshExec, SshShell>;

class SshConnection;

// A channel's byte stream (a command's standard output and error; a subsystem's or terminal's output). It keeps its
// connection alive. on_data and on_closed run on the connection's driver thread; data that arrives before start()
// waits in the channel (the server's window holds it back).
class SshChannel : public sftp::Transport {
 public:
  struct Shared;
  SshChannel(std::shared_ptr<Shared> shared, std::shared_ptr<SshConnection> connection);
  ~SshChannel() override;

  void start(Handlers handlers) override;
  void send(std::string bytes) override;
  void close() override;
  bool is_open() const override;

  // The exit status a command's server reported, once it has; set before on_closed runs. None for other channels
  // and for a command that ended without one (killed by a signal, or the connection lost).
  std::optional<std::uint32_t> exit_status() const;
  // A terminal channel's new size (a window-change request, pixel sizes 0); the latest size wins.
  void resize(int columns, int rows);
  // While paused the channel's data stays with the SSH client and the server's window closes, so a reader that
  // falls behind holds the remote program back instead of piling its output up here.
  void pause_reading(bool paused);

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SshConnection> connection_;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  struct Core;
  SshConnection(std::shared_ptr<Core> core, std::shared_ptr<SshConnection> jump);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // False once the connection has ended: closed by the server, a transport error, the keep-alive limit.
  bool is_open() const;

  // A session channel with the subsystem "sftp" (reply wanted). Errors are kind other with libssh's text.
  boost::asio::awaitable<Result<std::shared_ptr<sftp::Transport>>> open_sftp_channel();

  // A session channel for a subsystem, a command or a terminal.
  boost::asio::awaitable<Result<std::shared_ptr<SshChannel>>> open_channel(SshChannelRequest request);

  // A terminal channel, telling which of its three steps failed.
  enum class ShellStep { Channel, Pty, Shell };
  struct ShellError {
    ShellStep step;
    IoError error;
  };
  boost::asio::awaitable<std::expected<std::shared_ptr<SshChannel>, ShellError>> open_shell(SshShell shell);

  // The driver's mailbox, for the connect sequence (a jump host's forwarding channel).
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<SshConnection> jump_;  // the connection a jump host's channel runs over, kept while this lives
};

// Connects to the mount's server through its proxy (none, SOCKS5 or a jump host), checks the host key against the
// known-hosts file and authenticates with the mount's key material or password. Errors carry the texts of the
// connection table: "SOCKS5 proxy {}:{}: {}", "reading private key {}: {}", "{label}: invalid private key: {}",
// "{label}: no password or private key provided", "{label}: authentication rejected", a changed host key naming the
// host, and libssh's own text otherwise. A caller that stops waiting (its limit passed) abandons the connect: it
// gets kind interrupted at once and the driver frees everything on its own.
boost::asio::awaitable<Result<std::shared_ptr<SshConnection>>> ssh_connect(RemoteMount mount, SshOptions options = {});

// How many connection driver threads are running in this process (each ends soon after its connection has).
std::size_t ssh_driver_threads();

// Tells every connection driver to stop (a connect under way is abandoned, a connection closed) and waits up to
// `wait` for their threads to end; false when some are still running then. For the end of the process: no driver
// may be inside libssh or OpenSSL once their exit handlers free what they hold.
bool ssh_stop_all_drivers(std::chrono::milliseconds wait);

}  // namespace corvane
