#include "volumes/remote/ssh_connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive and ssh_execute_message_callbacks are declared only here
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd.hpp"
#include "core/logging.hpp"
#include "volumes/remote/socks5.hpp"
#include "volumes/remote/remote_text.hpp"
#include "volumes/remote/ssh_keys.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kSshLog = "corvane_adapter::ssh";

std::atomic<std::size_t> g_ssh_driver_threads{0};

IoError ssh_interrupted() { return IoError{ErrorKind::Interrupted, "the SSH connect was abandoned"}; }

// ---- Results from the driver thread to an awaiting coroutine.

template <class T>
class SshDriverReply {
 public:
  virtual ~SshDriverReply() = default;
  // The first call wins; later ones are dropped. Thread-safe.
  virtual void deliver(Result<T> result) = 0;
};

template <class T>
using SshDriverReplyPtr = std::shared_ptr<SshDriverReply<T>>;

// Holds the awaiting handler until the driver (or a cancellation) completes it. Never runs the handler in place:
// it is posted to the handler's own executor. Destroyed undelivered (a driver that ended without answering), it
// completes the wait with an error, so no coroutine waits forever.
template <class T, class Handler, class Work>
class PendingSshDriverReply final : public SshDriverReply<T> {
 public:
  PendingSshDriverReply(Handler handler, Work work, asio::cancellation_slot slot)
      : handler_(std::move(handler)), work_(std::move(work)), slot_(slot) {}
  ~PendingSshDriverReply() override { deliver(std::unexpected(IoError::other("the SSH connection ended"))); }

  void deliver(Result<T> result) override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!handler) return;
    auto executor = asio::get_associated_executor(*handler);
    // The caller's slot is cleared where the caller runs, before it resumes: its handler must not outlive the wait.
    asio::post(executor, [handler = std::move(*handler), result = std::move(result), work = work_,
                          slot = slot_]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(result));
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  Work work_;
  asio::cancellation_slot slot_;
};

template <class T>
struct SshDriverReplyCancel {
  SshDriverReplyCancel(std::weak_ptr<SshDriverReply<T>> r, std::function<void()> cancel)
      : reply(std::move(r)), on_cancel(std::move(cancel)) {}

  std::weak_ptr<SshDriverReply<T>> reply;
  std::function<void()> on_cancel;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto locked = reply.lock()) locked->deliver(std::unexpected(ssh_interrupted()));
    if (on_cancel) std::exchange(on_cancel, nullptr)();
  }
};

template <class T>
struct InitiateSshDriverCall {
  template <class Handler>
  void operator()(Handler handler, std::function<void(SshDriverReplyPtr<T>)> submit,
                  std::function<void()> on_cancel) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto pending = std::make_shared<PendingSshDriverReply<T, Handler, decltype(work)>>(std::move(handler),
                                                                                       std::move(work), slot);
    if (slot.is_connected()) slot.template emplace<SshDriverReplyCancel<T>>(pending, std::move(on_cancel));
    submit(std::move(pending));
  }
};

// Hands `submit` a reply to fill from the driver thread and awaits it. Cancelling the wait completes it at once
// with kind interrupted and runs `on_cancel`, which tells the driver to let go.
template <class T>
asio::awaitable<Result<T>> ssh_driver_call(std::function<void(SshDriverReplyPtr<T>)> submit,
                                       std::function<void()> on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      InitiateSshDriverCall<T>{}, asio::use_awaitable, std::move(submit), std::move(on_cancel));
}

// What the driver of one connection is asked to do.
struct SshConnectPlan {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string label;  // "{host}:{port}" or "jump host {host}:{port}"
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::optional<std::string> private_key_path;
  bool default_keys = false;  // the target may fall back to the default key files; a jump host never does
  std::optional<rpc::Socks5Proxy> socks;
  UniqueFd stream;  // an already connected stream (a jump host's channel)
  std::shared_ptr<SshConnection> jump;
  SshOptions options;
};

void ssh_wipe(std::optional<std::string>& secret) {
  if (secret) {
    ::explicit_bzero(secret->data(), secret->size());
    secret.reset();
  }
}

}  // namespace

// ---- The mailbox shared by the handles and the driver thread.

struct SshOpenChannelCommand {
  std::optional<SshChannelRequest> request;  // a session channel for this; empty for a direct-tcpip forward
  std::string forward_host;
  std::uint16_t forward_port = 0;
  UniqueFd forward_stream;  // the forward's bytes go to and come from this socket
  std::shared_ptr<SshChannel::Shared> channel;  // the session channel's stream
  SshDriverReplyPtr<bool> reply;
};

struct SshConnection::Core {
  Core() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  UniqueFd wake_fd;
  std::atomic<bool> open{false};

  std::mutex mutex;
  std::deque<SshOpenChannelCommand> commands;
  bool stop = false;   // nobody wants the connection any more
  bool ended = false;  // the driver has finished; nothing posted is served

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd.get(), &one, sizeof one);
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake();
  }
  // False when the driver has ended; the command is then given back untouched.
  bool post(SshOpenChannelCommand& command) {
    {
      std::lock_guard lock(mutex);
      if (ended || stop) return false;
      commands.push_back(std::move(command));
    }
    wake();
    return true;
  }
};

namespace {

// Every driver's mailbox while its thread may run, so the process can stop them all before it ends: a driver still
// inside libssh or OpenSSL when the process's exit handlers free their global state crashes on what they freed.
struct SshDriverRegistry {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::weak_ptr<SshConnection::Core>> cores;  // guarded by mutex
};

SshDriverRegistry& ssh_driver_registry() {
  // Never destroyed: driver threads may still look at it while static destructors run.
  static auto* registry = new SshDriverRegistry();
  return *registry;
}

void ssh_driver_started(const std::shared_ptr<SshConnection::Core>& core) {
  auto& registry = ssh_driver_registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.cores, [](const auto& weak) { return weak.expired(); });
  registry.cores.push_back(core);
  ++g_ssh_driver_threads;
}

void ssh_driver_ended() {
  auto& registry = ssh_driver_registry();
  {
    std::lock_guard lock(registry.mutex);
    --g_ssh_driver_threads;
  }
  registry.ended.notify_all();
}

}  // namespace

struct SshChannel::Shared {
  explicit Shared(std::shared_ptr<SshConnection::Core> c) : core(std::move(c)) {}

  std::shared_ptr<SshConnection::Core> core;
  mutable std::mutex mutex;
  Handlers handlers;
  bool started = false;
  bool close_requested = false;
  bool ended = false;  // on_closed has run or will run at start()
  std::string end_reason;
  std::deque<std::string> outbound;
  std::atomic<bool> open{false};
  std::optional<std::uint32_t> exit_status;  // a command's, once the server has said it
  // Terminal channels: the size still to be told to the server, reads held back, the step an open failed at.
  std::optional<std::pair<int, int>> resize;
  std::atomic<bool> paused{false};
  int failed_stage = -1;
};

namespace {

// The driver's record of one channel.
struct SshChannelSlot {
  ssh_channel channel = nullptr;
  enum class Stage { Opening, Requesting, Shell, Open } stage = Stage::Opening;
  std::optional<SshChannelRequest> request;
  std::string forward_host;
  std::uint16_t forward_port = 0;
  std::shared_ptr<SshChannel::Shared> shared;
  SshDriverReplyPtr<bool> open_reply;
  sftp::Transport::Handlers handlers;  // copied once the channel is started
  bool started = false;
  std::string to_server;  // taken from the stream or the forward socket, not yet written
  // A forward's socket and what is waiting to go into it.
  UniqueFd stream;
  std::string to_stream;
  bool stream_eof = false;
  bool eof_sent = false;
  // Bytes taken from the channel since its receive window was last widened to kSshReceiveWindow; starts full so
  // the first read widens it.
  std::size_t read_since_widened = SIZE_MAX;
  // A command's: libssh hands its output to a callback, standard output and error in the order they arrived, and
  // its exit status (a channel request) only to a callback. Its address must stay put while the channel lives.
  std::unique_ptr<ssh_channel_callbacks_struct> exec_callbacks;
  std::string exec_received;  // taken by the callback, not yet passed to the stream

  bool is_forward() const { return !request.has_value(); }
  bool is_exec() const { return request && std::holds_alternative<SshExec>(*request); }
};

void ssh_exec_exit_status_cb(ssh_session, ssh_channel, int status, void* userdata) {
  auto* slot = static_cast<SshChannelSlot*>(userdata);
  std::lock_guard lock(slot->shared->mutex);
  slot->shared->exit_status = static_cast<std::uint32_t>(status);
}

// Runs on the driver thread, inside whatever libssh call took the packet in; the stream gets it on the next pump.
// libssh widens the window itself for data a callback takes.
int ssh_exec_data_cb(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* userdata) {
  auto* slot = static_cast<SshChannelSlot*>(userdata);
  slot->exec_received.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

constexpr std::size_t kSshForwardBuffer = 256 * 1024;
constexpr std::size_t kSshReadChunk = 64 * 1024;
// libssh opens a channel with a receive window of 64,000 bytes and later only tops it up to 1,280,000 once it has
// fallen under half of that, so a server may have little more than 1 MB on the way: 10 ms away that caps a
// download near 100 MB/s, and every refill waits for our next read. A read that asks for more than is buffered
// plus the window makes libssh widen the window to what was asked, so once half of this has been read since the
// last widening, the next read asks for all of it. 4 MiB carries the SFTP read-ahead (16 READs of 256 KiB) whole;
// it is also the most the server can make us buffer.
constexpr std::size_t kSshReceiveWindow = 4 * 1024 * 1024;

class SshDriver {
 public:
  SshDriver(std::shared_ptr<SshConnection::Core> core, SshConnectPlan plan,
            SshDriverReplyPtr<std::shared_ptr<SshConnection>> reply)
      : core_(std::move(core)), plan_(std::move(plan)), connect_reply_(std::move(reply)) {}
  SshDriver(const SshDriver&) = delete;
  SshDriver& operator=(const SshDriver&) = delete;

  ~SshDriver() {
    for (auto& slot : slots_) {
      if (!slot.channel) continue;
      if (slot.exec_callbacks) ssh_remove_channel_callbacks(slot.channel, slot.exec_callbacks.get());
      ssh_channel_free(slot.channel);
    }
    slots_.clear();
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
    }
  }

  void run() {
    auto connected = connect();
    ssh_wipe(plan_.password);
    ssh_wipe(plan_.private_key);
    ssh_wipe(plan_.passphrase);
    if (!connected) {
      finish(connected.error().message);
      connect_reply_->deliver(std::unexpected(std::move(connected.error())));
      connect_reply_.reset();
      return;
    }
    core_->open = true;
    // Delivered on this thread: when the caller has already given up, the handle dies here and its destructor asks
    // the loop below to stop.
    auto handle = std::make_shared<SshConnection>(core_, std::move(plan_.jump));
    connect_reply_->deliver(std::move(handle));
    connect_reply_.reset();
    bool ended_by_us = false;
    std::string reason = serve(ended_by_us);
    core_->open = false;
    if (!ended_by_us)
      LOG_INFO(kSshLog, "ssh: connection ended", log::field("peer", plan_.label), log::field("reason", reason));
    finish(reason);
  }

 private:
  // ---- connect, host key, authentication: one step after another, waiting on the socket in between.

  // Waits for the session's socket (as libssh wants it) or a wake-up; false when the connect was abandoned.
  bool wait_session() {
    int fd = ssh_get_fd(session_);
    int flags = ssh_get_poll_flags(session_);
    pollfd fds[2] = {{core_->wake_fd.get(), POLLIN, 0}, {fd, short(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0}};
    // Before the socket exists there is nothing to wait on but the wake-up; libssh is called again shortly.
    int rc = ::poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 10);
    if (rc < 0 && errno != EINTR) return false;
    if (fds[0].revents & POLLIN) drain_wake();
    std::lock_guard lock(core_->mutex);
    return !core_->stop;
  }

  // Calls `step` until it stops answering `again` (SSH_AGAIN, or SSH_AUTH_AGAIN for authentication).
  template <class Step>
  Result<int> drive(Step step, int again = SSH_AGAIN) {
    for (;;) {
      int rc = step();
      if (rc != again) return rc;
      if (!wait_session()) return std::unexpected(ssh_interrupted());
    }
  }

  // libssh's own text, or what was being done when it has none: no error goes out without words.
  std::string ssh_error_text() const {
    const char* text = session_ ? ssh_get_error(session_) : nullptr;
    if (text && *text) return text;
    return remote_text::format("{}: the SSH connection failed without a reason from the SSH client", plan_.label);
  }
  IoError ssh_failure() const { return IoError::other(ssh_error_text()); }

  Result<void> connect() {
    static std::once_flag init;
    std::call_once(init, [] { ssh_init(); });
    if (core_->wake_fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
    session_ = ssh_new();
    if (!session_) return std::unexpected(IoError::other("could not create an SSH session"));

    auto home = plan_.options.home ? plan_.options.home : user_home_directory();
    std::string known_hosts;
    if (plan_.options.known_hosts)
      known_hosts = *plan_.options.known_hosts;
    else if (home)
      known_hosts = *home + "/.ssh/known_hosts";
    else
      return std::unexpected(IoError{ErrorKind::NotFound, "no home directory for the known-hosts file"});
    known_hosts_ = known_hosts;

    unsigned int port = plan_.port;
    int verbosity = SSH_LOG_NOLOG;
    bool process_config = false;
    // The user's ~/.ssh/config and the system's known hosts stay out: what a mount says is all that counts.
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, plan_.host.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, plan_.username.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
      return std::unexpected(ssh_failure());
    ssh_set_blocking(session_, 0);

    UniqueFd stream = std::move(plan_.stream);
    if (plan_.socks) {
      auto proxied = socks5::socks5_connect(plan_.socks->host, plan_.socks->port, plan_.host, plan_.port,
                                            core_->wake_fd.get());
      if (!proxied) return std::unexpected(proxied.error());
      stream = std::move(*proxied);
    }
    if (stream.get() >= 0) {
      socket_t fd = stream.get();
      if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) return std::unexpected(ssh_failure());
      // libssh closes it from here on.
      stream.release();
    }
    auto connected = drive([this] { return ssh_connect(session_); });
    if (!connected) return std::unexpected(connected.error());
    if (*connected != SSH_OK) return std::unexpected(ssh_failure());

    if (auto checked = check_host_key(); !checked) return checked;

    std::optional<std::string> key_text = plan_.private_key;
    if (!key_text && plan_.private_key_path) {
      auto read = read_private_key_file(*plan_.private_key_path);
      if (!read) return std::unexpected(read.error());
      key_text = std::move(*read);
    } else if (!key_text && !plan_.password && plan_.default_keys) {
      for (const auto& file : default_key_files(home)) {
        if (auto read = read_private_key_file(file)) {
          key_text = std::move(*read);
          break;
        }
      }
    }
    auto authenticated = ssh_authenticate(key_text);
    ssh_wipe(key_text);
    return authenticated;
  }

  // The user's known-hosts file decides: same key accepts, another key refuses, no entry accepts and records it.
  Result<void> check_host_key() {
    switch (ssh_session_is_known_server(session_)) {
      case SSH_KNOWN_HOSTS_OK:
        return {};
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        return std::unexpected(IoError::other(
            remote_text::format("{}: the server's host key has changed: it does not match the key recorded for {} in {}; "
                        "refusing to connect",
                        plan_.label, known_hosts_entry_name(), known_hosts_)));
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        return record_host_key();
      case SSH_KNOWN_HOSTS_ERROR:
      default:
        return std::unexpected(ssh_failure());
    }
  }

  std::string known_hosts_entry_name() const {
    return plan_.port == 22 ? plan_.host : remote_text::format("[{}]:{}", plan_.host, plan_.port);
  }

  // Appends the server's entry, creating the folder (0700) and the file (0600) when missing.
  Result<void> record_host_key() {
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(session_, &entry) != SSH_OK || !entry)
      return std::unexpected(ssh_failure());
    std::string line(entry);
    ssh_string_free_char(entry);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line.push_back('\n');
    auto fail = [this](int err) {
      return std::unexpected(IoError{IoError::from_errno(err).kind,
                                     remote_text::format("recording the host key in {}: {}", known_hosts_, errno_text(err))});
    };
    if (auto slash = known_hosts_.rfind('/'); slash != std::string::npos && slash > 0) {
      std::string folder = known_hosts_.substr(0, slash);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    }
    UniqueFd fd(::open(known_hosts_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno);
    // A file whose last line lacks its end would otherwise swallow the new entry.
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      char last = '\n';
      if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    return {};
  }

  Result<void> ssh_authenticate(const std::optional<std::string>& key_text) {
    const std::string& label = plan_.label;
    Result<int> outcome = SSH_AUTH_ERROR;
    if (key_text) {
      ssh_key key = nullptr;
      const char* passphrase = plan_.passphrase ? plan_.passphrase->c_str() : nullptr;
      if (ssh_pki_import_privkey_base64(key_text->c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        return std::unexpected(
            IoError{ErrorKind::InvalidInput, remote_text::format("{}: invalid private key: {}", label, key_problem(*key_text))});
      }
      // The password is never tried after a key, refused or not: the mount chose the key.
      outcome = drive([this, key] { return ssh_userauth_publickey(session_, nullptr, key); }, SSH_AUTH_AGAIN);
      ssh_key_free(key);
    } else if (plan_.password) {
      outcome =
          drive([this] { return ssh_userauth_password(session_, nullptr, plan_.password->c_str()); }, SSH_AUTH_AGAIN);
    } else {
      return std::unexpected(
          IoError{ErrorKind::InvalidInput, remote_text::format("{}: no password or private key provided", label)});
    }
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
      case SSH_AUTH_SUCCESS:
        return {};
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:
        return std::unexpected(
            IoError{ErrorKind::PermissionDenied, remote_text::format("{}: authentication rejected", label)});
      default:
        return std::unexpected(ssh_failure());
    }
  }

  // Why a key text did not decode, in words that show nothing of the key.
  std::string key_problem(const std::string& text) const {
    bool encrypted = text.find("ENCRYPTED") != std::string::npos;
    if (text.find("-----BEGIN") == std::string::npos) return "not a PEM or OpenSSH private key";
    if (!plan_.passphrase && encrypted) return "the key is encrypted and no pass phrase was given";
    if (plan_.passphrase) return "the pass phrase is wrong or the key cannot be decoded";
    return "the key cannot be decoded (it may be encrypted: give its pass phrase)";
  }

  // ---- the connected session

  void drain_wake() {
    std::uint64_t count = 0;
    while (::read(core_->wake_fd.get(), &count, sizeof count) > 0) {
    }
  }

  // Runs until the connection ends or nobody wants it; returns why it ended.
  std::string serve(bool& ended_by_us) {
    using Clock = std::chrono::steady_clock;
    auto last_heard = Clock::now();  // the last data from the server
    auto last_tick = last_heard;     // the last keep-alive sent (or the start)
    int unanswered = 0;
    const auto interval = plan_.options.keepalive_interval;
    for (;;) {
      {
        std::deque<SshOpenChannelCommand> commands;
        {
          std::lock_guard lock(core_->mutex);
          if (core_->stop) {
            ended_by_us = true;
            return "the connection was closed";
          }
          commands.swap(core_->commands);
        }
        for (auto& command : commands) add_slot(std::move(command));
      }
      ssh_execute_message_callbacks(session_);
      service_slots();
      if (!ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        const char* text = ssh_get_error(session_);
        return text && *text ? std::string(text) : std::string("the server closed the connection");
      }

      auto now = Clock::now();
      auto next_tick = std::max(last_heard, last_tick) + interval;
      if (now >= next_tick) {
        if (unanswered > plan_.options.keepalive_limit)
          return remote_text::format("no data from the server for {} ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard).count());
        // A request still waiting for its answer is polled by the first call; the second then sends a new one.
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
        ++unanswered;
        last_tick = now;
        next_tick = now + interval;
        // Waiting for the answer may have taken channel data in from the socket: it is passed on before sleeping.
        service_slots();
      }

      std::vector<pollfd> fds;
      fds.push_back({core_->wake_fd.get(), POLLIN, 0});
      int flags = ssh_get_poll_flags(session_);
      fds.push_back({ssh_get_fd(session_), short(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0});
      std::vector<SshChannelSlot*> polled;
      for (auto& slot : slots_) {
        if (slot.stage != SshChannelSlot::Stage::Open || slot.stream.get() < 0) continue;
        short events = 0;
        if (!slot.stream_eof && slot.to_server.size() < kSshForwardBuffer) events |= POLLIN;
        if (!slot.to_stream.empty()) events |= POLLOUT;
        fds.push_back({slot.stream.get(), events, 0});
        polled.push_back(&slot);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count() + 1;
      // A command's output or end taken in while another channel was read: no new packet would wake us for it.
      for (const auto& slot : slots_)
        if (slot.is_exec() && slot.started && slot.channel &&
            (!slot.exec_received.empty() || ssh_channel_is_closed(slot.channel)))
          wait = 0;
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      if (rc < 0 && errno != EINTR) return remote_text::format("poll: {}", errno_text(errno));
      if (fds[0].revents & POLLIN) drain_wake();
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Anything from the server counts as a sign of life.
        last_heard = Clock::now();
        unanswered = 0;
      }
    }
  }

  void add_slot(SshOpenChannelCommand command) {
    SshChannelSlot slot;
    slot.request = std::move(command.request);
    slot.forward_host = std::move(command.forward_host);
    slot.forward_port = command.forward_port;
    slot.stream = std::move(command.forward_stream);
    slot.shared = std::move(command.channel);
    slot.open_reply = std::move(command.reply);
    slot.channel = ssh_channel_new(session_);
    if (!slot.channel) {
      slot.open_reply->deliver(std::unexpected(ssh_failure()));
      return;
    }
    slots_.push_back(std::move(slot));
    auto& added = slots_.back();
    if (added.is_exec() && added.shared) {
      added.exec_callbacks = std::make_unique<ssh_channel_callbacks_struct>();
      std::memset(added.exec_callbacks.get(), 0, sizeof(ssh_channel_callbacks_struct));
      added.exec_callbacks->userdata = &added;
      added.exec_callbacks->channel_exit_status_function = ssh_exec_exit_status_cb;
      added.exec_callbacks->channel_data_function = ssh_exec_data_cb;
      ssh_callbacks_init(added.exec_callbacks.get());
      ssh_set_channel_callbacks(added.channel, added.exec_callbacks.get());
    }
  }

  void service_slots() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (service(*it))
        ++it;
      else
        it = slots_.erase(it);
    }
  }

  // Ends a slot's channel and tells its user; false so the caller drops the slot.
  bool end_slot(SshChannelSlot& slot, const std::string& reason, bool failed_to_open) {
    if (failed_to_open && slot.shared) {
      std::lock_guard lock(slot.shared->mutex);
      slot.shared->failed_stage = static_cast<int>(slot.stage);
    }
    if (slot.open_reply) {
      slot.open_reply->deliver(std::unexpected(IoError::other(reason)));
      slot.open_reply.reset();
    }
    if (slot.channel) {
      // libssh keeps a freed channel until the server closes it too, and would still call back into the slot.
      if (slot.exec_callbacks) ssh_remove_channel_callbacks(slot.channel, slot.exec_callbacks.get());
      if (ssh_channel_is_open(slot.channel)) ssh_channel_close(slot.channel);
      ssh_channel_free(slot.channel);
      slot.channel = nullptr;
    }
    slot.stream.reset();
    if (slot.shared && !failed_to_open) end_stream(slot, reason);
    return false;
  }

  void end_stream(SshChannelSlot& slot, const std::string& reason) {
    bool call = false;
    {
      std::lock_guard lock(slot.shared->mutex);
      slot.shared->open = false;
      if (!slot.shared->ended) {
        slot.shared->ended = true;
        slot.shared->end_reason = reason;
        call = slot.shared->started;
      }
    }
    if (call && slot.handlers.on_closed) slot.handlers.on_closed(reason);
  }

  // One pass over a channel: opening steps, then bytes both ways. False when the slot is finished.
  bool service(SshChannelSlot& slot) {
    bool close_requested = false;
    if (slot.shared) {
      std::lock_guard lock(slot.shared->mutex);
      close_requested = slot.shared->close_requested;
    }
    if (close_requested) return end_slot(slot, "the channel was closed", slot.stage != SshChannelSlot::Stage::Open);

    if (slot.stage == SshChannelSlot::Stage::Opening) {
      int rc = slot.is_forward() ? ssh_channel_open_forward(slot.channel, slot.forward_host.c_str(),
                                                            slot.forward_port, "127.0.0.1", 0)
                                 : ssh_channel_open_session(slot.channel);
      if (rc == SSH_AGAIN) return true;
      if (rc != SSH_OK) return end_slot(slot, ssh_error_text(), true);
      slot.stage = slot.is_forward() ? SshChannelSlot::Stage::Open : SshChannelSlot::Stage::Requesting;
      if (slot.is_forward()) return opened(slot);
    }
    if (slot.stage == SshChannelSlot::Stage::Requesting) {
      int rc = std::visit(
          [&slot](const auto& what) {
            using What = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<What, SshSubsystem>)
              return ssh_channel_request_subsystem(slot.channel, what.name.c_str());
            else if constexpr (std::is_same_v<What, SshExec>)
              return ssh_channel_request_exec(slot.channel, what.command.c_str());
            else
              return ssh_channel_request_pty_size(slot.channel, what.term.c_str(), what.columns, what.rows);
          },
          *slot.request);
      if (rc == SSH_AGAIN) return true;
      if (rc != SSH_OK) return end_slot(slot, ssh_error_text(), true);
      if (std::holds_alternative<SshShell>(*slot.request)) {
        slot.stage = SshChannelSlot::Stage::Shell;
      } else {
        slot.stage = SshChannelSlot::Stage::Open;
        return opened(slot);
      }
    }
    if (slot.stage == SshChannelSlot::Stage::Shell) {
      int rc = ssh_channel_request_shell(slot.channel);
      if (rc == SSH_AGAIN) return true;
      if (rc != SSH_OK) return end_slot(slot, ssh_error_text(), true);
      slot.stage = SshChannelSlot::Stage::Open;
      return opened(slot);
    }
    return pump(slot);
  }

  bool opened(SshChannelSlot& slot) {
    if (slot.shared) slot.shared->open = true;
    slot.open_reply->deliver(true);
    slot.open_reply.reset();
    return pump(slot);
  }

  bool pump(SshChannelSlot& slot) {
    // Toward the server: the stream's queue, or what the forward's socket has.
    if (slot.shared) {
      std::lock_guard lock(slot.shared->mutex);
      if (!slot.started && slot.shared->started) {
        slot.started = true;
        slot.handlers = slot.shared->handlers;
      }
      while (!slot.shared->outbound.empty()) {
        slot.to_server += slot.shared->outbound.front();
        slot.shared->outbound.pop_front();
      }
      if (slot.shared->resize) {
        // Without a reply wanted the request is only queued: it never waits here.
        ssh_channel_change_pty_size(slot.channel, slot.shared->resize->first, slot.shared->resize->second);
        slot.shared->resize.reset();
      }
    } else if (slot.stream.get() >= 0 && !slot.stream_eof) {
      while (slot.to_server.size() < kSshForwardBuffer) {
        ssize_t n = ::read(slot.stream.get(), buffer_.data(), kSshForwardBuffer - slot.to_server.size() < kSshReadChunk
                                                                   ? kSshForwardBuffer - slot.to_server.size()
                                                                   : kSshReadChunk);
        if (n > 0) {
          slot.to_server.append(buffer_.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) slot.stream_eof = true;
        break;
      }
    }
    // Written from an offset and compacted once in a while: erasing each chunk from the front of a large queue
    // would copy the rest every time.
    std::size_t sent = 0;
    while (sent < slot.to_server.size()) {
      std::size_t window = ssh_channel_window_size(slot.channel);
      if (window == 0) break;
      // Never more than the window: a write that has to wait for the window would wait in libssh.
      std::size_t n = std::min({slot.to_server.size() - sent, window, kSshReadChunk});
      int written = ssh_channel_write(slot.channel, slot.to_server.data() + sent, static_cast<std::uint32_t>(n));
      if (written < 0) return end_slot(slot, ssh_error_text(), false);
      if (written == 0) break;
      sent += static_cast<std::size_t>(written);
    }
    slot.to_server.erase(0, sent);
    if (slot.stream_eof && slot.to_server.empty() && !slot.eof_sent) {
      // The inner connection has let go of the forward: nothing more will come through it.
      slot.eof_sent = true;
      return end_slot(slot, "the forwarded stream was closed", false);
    }

    // Standard error is not passed on (a command's reaches its stream through the data callback), but must be read
    // so the window keeps moving. Read first: any read may take packets in from the socket, and standard output so
    // taken in after the last read of it would wait in libssh while the driver sleeps on a socket that has nothing
    // more to say.
    while (ssh_channel_read_nonblocking(slot.channel, buffer_.data(), kSshReadChunk, 1) > 0) {
    }
    // From the server: to the stream's handler once started, or into the forward's socket.
    bool eof = false;
    bool can_read = slot.shared ? slot.started && !slot.shared->paused : slot.stream.get() >= 0;
    while (can_read) {
      if (!slot.shared && slot.to_stream.size() >= kSshForwardBuffer) break;
      // The handler may have paused the stream in its last call.
      if (slot.shared && slot.shared->paused) break;
      // All that is buffered in one read, so the stream gets it in one call rather than packet by packet.
      const bool widen = slot.read_since_widened >= kSshReceiveWindow / 2;
      int n = widen ? ssh_channel_read_timeout(slot.channel, received_.get(), kSshReceiveWindow, 0, 0)
                    : ssh_channel_read_nonblocking(slot.channel, received_.get(), kSshReceiveWindow, 0);
      if (widen) {
        slot.read_since_widened = 0;
        // That read tells no end of the stream apart from no data yet: the next one does.
        if (n == 0) continue;
      }
      if (n > 0) {
        slot.read_since_widened += std::size_t(n);
        if (slot.shared) {
          if (slot.handlers.on_data) slot.handlers.on_data(std::string_view(received_.get(), std::size_t(n)));
        } else {
          slot.to_stream.append(received_.get(), std::size_t(n));
        }
        continue;
      }
      if (n == SSH_EOF) eof = true;
      else if (n < 0) return end_slot(slot, ssh_error_text(), false);
      break;
    }
    // What the reads above took in for a command, in arrival order.
    if (slot.started && !slot.exec_received.empty()) {
      std::string received = std::move(slot.exec_received);
      slot.exec_received.clear();
      if (slot.handlers.on_data) slot.handlers.on_data(received);
    }
    if (!slot.to_stream.empty() && slot.stream.get() >= 0) {
      ssize_t n = ::write(slot.stream.get(), slot.to_stream.data(), slot.to_stream.size());
      if (n > 0) slot.to_stream.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return end_slot(slot, "the forwarded stream was closed", false);
    }
    // A command ends with the server's close, not its end of output: the exit status comes between the two.
    const bool ended = slot.is_exec() ? ssh_channel_is_closed(slot.channel)
                                      : eof || ssh_channel_is_closed(slot.channel) || ssh_channel_is_eof(slot.channel);
    // A channel closed because the whole connection went is ended by `finish` with the connection's own reason, once
    // the connection is seen as ended: a command's user must not take it for a command that ran to its end.
    if (ended && (!ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))))
      return true;
    if (can_read && ended &&
        slot.to_stream.empty() && slot.exec_received.empty() && ssh_channel_poll(slot.channel, 0) <= 0)
      return end_slot(slot, "the server closed the channel", false);
    return true;
  }

  // The last word to everyone still waiting: open channels end, queued and pending opens fail.
  void finish(const std::string& reason) {
    std::deque<SshOpenChannelCommand> commands;
    {
      std::lock_guard lock(core_->mutex);
      core_->ended = true;
      commands.swap(core_->commands);
    }
    core_->open = false;
    for (auto& command : commands) command.reply->deliver(std::unexpected(IoError::other(reason)));
    for (auto& slot : slots_) end_slot(slot, reason, slot.stage != SshChannelSlot::Stage::Open);
    slots_.clear();
  }

  std::shared_ptr<SshConnection::Core> core_;
  SshConnectPlan plan_;
  SshDriverReplyPtr<std::shared_ptr<SshConnection>> connect_reply_;
  ssh_session session_ = nullptr;
  std::string known_hosts_;
  std::list<SshChannelSlot> slots_;
  std::array<char, kSshReadChunk> buffer_{};
  // Pages are touched only as far as one read fills it.
  std::unique_ptr<char[]> received_{new char[kSshReceiveWindow]};
};

// Starts a driver thread for `plan` and awaits its connect.
asio::awaitable<Result<std::shared_ptr<SshConnection>>> start_ssh_driver(SshConnectPlan plan) {
  auto core = std::make_shared<SshConnection::Core>();
  auto shared_plan = std::make_shared<SshConnectPlan>(std::move(plan));
  std::function<void(SshDriverReplyPtr<std::shared_ptr<SshConnection>>)> submit =
      [core, shared_plan](SshDriverReplyPtr<std::shared_ptr<SshConnection>> reply) {
        auto driver = std::make_shared<SshDriver>(core, std::move(*shared_plan), reply);
        ssh_driver_started(core);
        try {
          std::thread([driver = std::move(driver)]() mutable {
            ::pthread_setname_np(::pthread_self(), "ssh driver");
            driver->run();
            driver.reset();
            ssh_driver_ended();
          }).detach();
        } catch (const std::system_error& error) {
          ssh_driver_ended();
          reply->deliver(std::unexpected(IoError::other(remote_text::format("could not start a thread: {}", error.what()))));
        }
      };
  std::function<void()> on_cancel = [core] { core->request_stop(); };
  co_return co_await ssh_driver_call<std::shared_ptr<SshConnection>>(std::move(submit), std::move(on_cancel));
}

// Opens a channel described by `command` on the connection of `core` and awaits the server's answer.
asio::awaitable<Result<bool>> open_ssh_channel_on(std::shared_ptr<SshConnection::Core> core,
                                      std::shared_ptr<SshOpenChannelCommand> command) {
  std::function<void(SshDriverReplyPtr<bool>)> submit = [core, command](SshDriverReplyPtr<bool> reply) {
    command->reply = reply;
    if (!core->post(*command)) reply->deliver(std::unexpected(IoError::other("the SSH connection has ended")));
  };
  std::weak_ptr<SshChannel::Shared> weak_channel = command->channel;
  std::function<void()> on_cancel = [weak_channel, core] {
    if (auto channel = weak_channel.lock()) {
      std::lock_guard lock(channel->mutex);
      channel->close_requested = true;
    }
    core->wake();
  };
  co_return co_await ssh_driver_call<bool>(std::move(submit), std::move(on_cancel));
}

}  // namespace

// ---- SshChannel

SshChannel::SshChannel(std::shared_ptr<Shared> shared, std::shared_ptr<SshConnection> connection)
    : shared_(std::move(shared)), connection_(std::move(connection)) {}

SshChannel::~SshChannel() { close(); }

void SshChannel::start(Handlers handlers) {
  std::string ended_reason;
  bool ended = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started) return;
    shared_->handlers = std::move(handlers);
    shared_->started = true;
    ended = shared_->ended;
    ended_reason = shared_->end_reason;
  }
  // Ended before it was started: the driver could not tell anyone, so the end is told here.
  if (ended) {
    if (shared_->handlers.on_closed) shared_->handlers.on_closed(ended_reason);
    return;
  }
  shared_->core->wake();
}

void SshChannel::send(std::string bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->close_requested) return;
    shared_->outbound.push_back(std::move(bytes));
  }
  shared_->core->wake();
}

void SshChannel::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->close_requested) return;
    shared_->close_requested = true;
  }
  shared_->core->wake();
}

bool SshChannel::is_open() const { return shared_->open && connection_->is_open(); }

std::optional<std::uint32_t> SshChannel::exit_status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->exit_status;
}

void SshChannel::resize(int columns, int rows) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->close_requested) return;
    shared_->resize = std::pair{columns, rows};
  }
  shared_->core->wake();
}

void SshChannel::pause_reading(bool paused) {
  if (shared_->paused.exchange(paused) == paused) return;
  if (!paused) shared_->core->wake();
}

// ---- SshConnection

SshConnection::SshConnection(std::shared_ptr<Core> core, std::shared_ptr<SshConnection> jump)
    : core_(std::move(core)), jump_(std::move(jump)) {}

SshConnection::~SshConnection() { core_->request_stop(); }

bool SshConnection::is_open() const { return core_->open; }

asio::awaitable<Result<std::shared_ptr<SshChannel>>> SshConnection::open_channel(SshChannelRequest request) {
  auto shared = std::make_shared<SshChannel::Shared>(core_);
  auto command = std::make_shared<SshOpenChannelCommand>();
  command->request = std::move(request);
  command->channel = shared;
  auto opened = co_await open_ssh_channel_on(core_, command);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_shared<SshChannel>(std::move(shared), shared_from_this());
}

asio::awaitable<std::expected<std::shared_ptr<SshChannel>, SshConnection::ShellError>> SshConnection::open_shell(
    SshShell shell) {
  auto shared = std::make_shared<SshChannel::Shared>(core_);
  auto command = std::make_shared<SshOpenChannelCommand>();
  command->request = std::move(shell);
  command->channel = shared;
  auto opened = co_await open_ssh_channel_on(core_, command);
  if (!opened) {
    int stage = -1;
    {
      std::lock_guard lock(shared->mutex);
      stage = shared->failed_stage;
    }
    auto step = stage == static_cast<int>(SshChannelSlot::Stage::Requesting) ? ShellStep::Pty
                : stage == static_cast<int>(SshChannelSlot::Stage::Shell)    ? ShellStep::Shell
                                                                             : ShellStep::Channel;
    co_return std::unexpected(ShellError{step, std::move(opened.error())});
  }
  co_return std::make_shared<SshChannel>(std::move(shared), shared_from_this());
}

asio::awaitable<Result<std::shared_ptr<sftp::Transport>>> SshConnection::open_sftp_channel() {
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  SshChannelRequest request = SshSubsystem{"sftp"};
  auto channel = co_await open_channel(std::move(request));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return std::shared_ptr<sftp::Transport>(std::move(*channel));
}

asio::awaitable<Result<std::shared_ptr<SshConnection>>> ssh_connect(RemoteMount mount, SshOptions options) {
  std::shared_ptr<SshConnection> jump;
  UniqueFd inner_stream;
  if (mount.proxy && std::holds_alternative<rpc::JumpHostProxy>(mount.proxy->proxy)) {
    const auto& hop = std::get<rpc::JumpHostProxy>(mount.proxy->proxy);
    SshConnectPlan jump_plan;
    jump_plan.host = hop.host;
    jump_plan.port = hop.port;
    jump_plan.username = hop.username;
    jump_plan.label = remote_text::format("jump host {}:{}", hop.host, hop.port);
    jump_plan.password = hop.password;
    jump_plan.private_key = hop.private_key;
    jump_plan.passphrase = hop.private_key_passphrase;
    jump_plan.options = options;
    auto jumped = co_await start_ssh_driver(std::move(jump_plan));
    if (!jumped) co_return std::unexpected(std::move(jumped.error()));
    jump = std::move(*jumped);

    // The inner connection's socket: one end for it, the other pumped through the jump host's channel.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
      co_return std::unexpected(IoError::from_errno(errno));
    inner_stream = UniqueFd(pair[0]);
    auto command = std::make_shared<SshOpenChannelCommand>();
    command->forward_host = mount.host;
    command->forward_port = mount.port;
    command->forward_stream = UniqueFd(pair[1]);
    auto opened = co_await open_ssh_channel_on(jump->core(), command);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }

  SshConnectPlan plan;
  plan.host = mount.host;
  plan.port = mount.port;
  plan.username = mount.username;
  plan.label = remote_text::format("{}:{}", mount.host, mount.port);
  plan.password = std::move(mount.password);
  plan.private_key = std::move(mount.private_key);
  plan.passphrase = std::move(mount.private_key_passphrase);
  plan.private_key_path = std::move(mount.private_key_path);
  plan.default_keys = true;
  if (mount.proxy && std::holds_alternative<rpc::Socks5Proxy>(mount.proxy->proxy))
    plan.socks = std::get<rpc::Socks5Proxy>(mount.proxy->proxy);
  plan.stream = std::move(inner_stream);
  plan.jump = std::move(jump);
  plan.options = std::move(options);
  co_return co_await start_ssh_driver(std::move(plan));
}

std::size_t ssh_driver_threads() { return g_ssh_driver_threads.load(); }

bool ssh_stop_all_drivers(std::chrono::milliseconds wait) {
  auto& registry = ssh_driver_registry();
  std::vector<std::shared_ptr<SshConnection::Core>> cores;
  {
    std::lock_guard lock(registry.mutex);
    for (auto& weak : registry.cores)
      if (auto core = weak.lock()) cores.push_back(std::move(core));
  }
  for (auto& core : cores) core->request_stop();
  cores.clear();
  std::unique_lock lock(registry.mutex);
  return registry.ended.wait_for(lock, wait, [] { return g_ssh_driver_threads.load() == 0; });
}

}  // namespace corvane
