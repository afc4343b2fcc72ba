#include "terminal/terminal_serve.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "http/http_streams.hpp"
#include "http/http_upgrade.hpp"
#include "http/router.hpp"
#include "rpc/ws_stream.hpp"
#include "terminal/local_pty.hpp"
#include "terminal/terminal_input.hpp"
#include "transfers/file_routes.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/remote/sftp_pool.hpp"
#include "volumes/remote/ssh_connection.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// The longest message a terminal's client may send (a paste); a longer one closes the socket.
constexpr std::size_t kTerminalMessageMax = 1024 * 1024;
// Output chunks waiting for the socket. Past this the local reader stops reading the terminal and a remote channel
// stops taking data from the SSH client.
constexpr std::size_t kTerminalQueueLimit = 8;
// The most output one binary frame carries.
constexpr std::size_t kTerminalChunk = 64 * 1024;
// A read of the master this short took all the terminal held (an echo, a prompt): no second read is tried for more.
constexpr std::size_t kTerminalShortRead = 1024;
// After the shell has ended: how long the terminal may stay silent before what is left of it counts as drained
// (a background job may keep the slave open for ever).
constexpr auto kTerminalDrainIdle = 100ms;
// Between SIGHUP and SIGKILL.
constexpr auto kTerminalKillGrace = 2s;
// A client that does not answer the closing handshake is cut off after this.
constexpr auto kTerminalCloseWait = 2s;

// What the loop of a terminal waits for, from its tasks.
struct TerminalEvent {
  enum class Kind { Output, OutputEnded, ClientGone } kind;
  std::string bytes;
};

// Counts tasks that have ended, so that a terminal returns only once none of them touches it any more.
struct TerminalTasks {
  Channel<bool> ended;
  int started = 0;
  template <class Awaitable>
  void spawn(asio::any_io_executor ex, Awaitable task) {
    ++started;
    asio::co_spawn(ex, std::move(task), [done = &ended](std::exception_ptr) { done->send(true); });
  }
  asio::awaitable<void> join() {
    for (; started > 0; --started) co_await ended.recv();
  }
};

asio::awaitable<void> send_text(std::shared_ptr<WsStream> ws, std::string text) {
  co_await ws->write(asio::buffer(text), true);
}

// The closing handshake, bounded: a client that never answers it is cut off.
asio::awaitable<void> close_terminal_socket(std::shared_ptr<WsStream> ws) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, kTerminalCloseWait);
  timer->async_wait([ws](boost::system::error_code ec) {
    if (!ec) ws->cut();
  });
  co_await ws->close_going_away();
  timer->cancel();
  ws->cut();
}

// Frames from the client until it goes: text frames that are size messages go to `resize`, binary frames to
// `input` (false ends the loop).
template <class Resize, class Input>
asio::awaitable<void> read_client(std::shared_ptr<WsStream> ws, Sender<TerminalEvent> events, Resize resize,
                                  Input input) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->read(buffer);
    if (ec) break;
    if (ws->got_text()) {
      auto text = beast::buffers_to_string(buffer.data());
      if (auto size = parse_resize(text)) resize(*size);
    } else {
      bool passed = co_await input(buffer);
      if (!passed) break;
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  }
  events.send(TerminalEvent{TerminalEvent::Kind::ClientGone, {}});
}

// ---- local shells

struct LocalTerminal {
  LocalTerminal(asio::any_io_executor ex, PtyShell shell)
      : master(ex, shell.master.release()), pidfd(ex, shell.pidfd.release()), pid(shell.pid), drain_timer(ex) {}

  asio::posix::stream_descriptor master;
  asio::posix::stream_descriptor pidfd;
  pid_t pid;
  asio::steady_timer drain_timer;
  bool shell_ended = false;
  bool stopping = false;
  bool reader_done = false;
  bool waiting_room = false;
  std::uint64_t reads = 0;
};

asio::awaitable<void> read_local_output(std::shared_ptr<LocalTerminal> term, Sender<TerminalEvent> events) {
  // One buffer for every read; a frame takes only what was read (a keystroke's echo fits the string itself).
  auto buffer = std::make_unique_for_overwrite<char[]>(kTerminalChunk);
  for (;;) {
    if (events.queued() >= kTerminalQueueLimit) {
      term->waiting_room = true;
      bool room = co_await events.room(kTerminalQueueLimit);
      term->waiting_room = false;
      if (!room) break;
    }
    // EIO once no process holds the slave any more; operation_aborted when the terminal stops reading.
    auto [ec, n] = co_await term->master.async_read_some(asio::buffer(buffer.get(), kTerminalChunk), use_nothrow);
    if (ec) break;
    // The terminal hands over at most one line-discipline buffer (4 KiB) a read: after a long read, what it already
    // holds besides goes into the same frame, so a fast writer costs a frame per 64 KiB rather than per 4 KiB.
    // Nothing waits for more.
    bool ended = false;
    while (n >= kTerminalShortRead && n < kTerminalChunk) {
      ssize_t more = ::read(term->master.native_handle(), buffer.get() + n, kTerminalChunk - n);
      if (more > 0) {
        n += static_cast<std::size_t>(more);
        continue;
      }
      if (more < 0 && errno == EINTR) continue;
      ended = more == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    ++term->reads;
    // The loop, parked on this strand, takes it at once rather than after a trip through the scheduler.
    TerminalEvent output{TerminalEvent::Kind::Output, std::string(buffer.get(), n)};
    bool taken = co_await events.handoff(std::move(output));
    if (!taken) break;
    if (ended) break;
  }
  term->reader_done = true;
  events.send(TerminalEvent{TerminalEvent::Kind::OutputEnded, {}});
}

// The shell's end. What it wrote last is still read; once the terminal has been quiet for a moment (and not because
// the socket is behind), the rest of the output counts as done even if a background job keeps the slave open.
asio::awaitable<void> watch_local_shell(std::shared_ptr<LocalTerminal> term) {
  auto [ec] = co_await term->pidfd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
  if (ec || term->stopping) co_return;
  term->shell_ended = true;
  auto seen = term->reads;
  for (;;) {
    term->drain_timer.expires_after(kTerminalDrainIdle);
    auto [tec] = co_await term->drain_timer.async_wait(use_nothrow);
    if (tec || term->stopping || term->reader_done) co_return;
    if (!term->waiting_room && term->reads == seen) {
      term->master.cancel();
      co_return;
    }
    seen = term->reads;
  }
}

void signal_group(pid_t group, int sig) {
  if (group > 1) ::kill(-group, sig);
}

asio::awaitable<std::vector<SessionGroup>> live_session_groups(pid_t sid) {
  auto scan = [sid] { return session_process_groups(sid); };
  co_return co_await run_blocking(blocking_pool(), std::move(scan));
}

// The groups that the end of a terminal kills: the shell's own, and every other one that has not asked to outlive
// the hangup (`nohup`: every member ignores SIGHUP).
std::vector<pid_t> groups_to_kill(const std::vector<SessionGroup>& groups, pid_t shell) {
  std::vector<pid_t> out;
  for (const auto& g : groups)
    if (g.group == shell || !g.survives_hangup) out.push_back(g.group);
  return out;
}

// Ends what the terminal started, as the hangup of a real terminal does: SIGHUP to every process group of the
// shell's session (jobs that left it with a session of their own are the user's) and the master closed (the kernel
// hangs the terminal up). After the grace period SIGKILL to the shell, its process group (jobs started without job
// control) and every other group of its session still alive that did not ask to survive the hangup: a job that
// ignores SIGHUP in a group of its own (`nohup cmd &`) goes on. The shell is reaped last, so that its id, which
// names the session and its process group, cannot pass to another process meanwhile.
asio::awaitable<void> end_local_shell(std::shared_ptr<LocalTerminal> term) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kTerminalKillGrace;
  signal_group(term->pid, SIGHUP);
  if (term->master.is_open()) {
    pid_t foreground = ::tcgetpgrp(term->master.native_handle());
    if (foreground != term->pid) signal_group(foreground, SIGHUP);
  }
  auto groups = co_await live_session_groups(term->pid);
  for (const auto& group : groups)
    if (group.group != term->pid) signal_group(group.group, SIGHUP);
  boost::system::error_code ignored;
  term->master.close(ignored);

  if (!term->shell_ended) {
    asio::steady_timer grace(ex, deadline);
    grace.async_wait([term](boost::system::error_code ec) {
      if (!ec) term->pidfd.cancel();
    });
    auto [ec] = co_await term->pidfd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
    grace.cancel();
    if (ec) {
      signal_group(term->pid, SIGKILL);
      ::kill(term->pid, SIGKILL);
      auto [kec] = co_await term->pidfd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
      (void)kec;
    }
  }
  // Jobs that outlive the shell without having asked to (one that ignores SIGHUP inside the shell's group, a group
  // where only some members ignore it) get what is left of the grace period, then SIGKILL.
  auto doomed = groups_to_kill(co_await live_session_groups(term->pid), term->pid);
  if (!doomed.empty()) {
    asio::steady_timer rest(ex, deadline);
    auto [rec] = co_await rest.async_wait(use_nothrow);
    (void)rec;
    doomed = groups_to_kill(co_await live_session_groups(term->pid), term->pid);
    for (pid_t group : doomed) signal_group(group, SIGKILL);
  }
  int status = 0;
  while (::waitpid(term->pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
  term->pidfd.close(ignored);
}

asio::awaitable<void> run_local(std::shared_ptr<WsStream> ws, std::optional<std::string> folder) {
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env && *shell_env ? shell_env : "/bin/bash";
  auto spawn = [shell, folder] { return spawn_pty_shell(shell, folder, PtySize{80, 24}); };
  auto spawned = co_await run_blocking(blocking_pool(), std::move(spawn));
  if (!spawned) {
    const bool open = spawned.error().step == PtySpawnError::Step::Open;
    std::string what = open ? "failed to open a terminal: " : "failed to start a shell: ";
    auto notice = in_band_notice(what + spawned.error().text);
    co_await send_text(ws, std::move(notice));
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  auto term = std::make_shared<LocalTerminal>(ex, std::move(*spawned));
  auto [events_tx, events_rx] = make_channel<TerminalEvent>();
  auto events = std::make_optional(std::move(events_rx));

  TerminalTasks tasks;
  tasks.spawn(ex, read_local_output(term, events_tx));
  tasks.spawn(ex, watch_local_shell(term));
  auto resize = [term](PtySize size) {
    if (term->master.is_open()) resize_pty(term->master.native_handle(), size);
  };
  auto input = [term](beast::flat_buffer& buffer) -> asio::awaitable<bool> {
    if (!term->master.is_open()) co_return false;
    // Keystrokes nearly always fit at once: written straight away; a paste the terminal can't take yet waits for
    // room without holding a thread.
    auto data = buffer.data();
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(term->master.native_handle(), static_cast<const char*>(data.data()) + done,
                          data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      break;
    }
    if (done == data.size()) co_return true;
    auto rest = asio::buffer(static_cast<const char*>(data.data()) + done, data.size() - done);
    auto [ec, n] = co_await asio::async_write(term->master, rest, use_nothrow);
    co_return !ec;
  };
  tasks.spawn(ex, read_client(ws, std::move(events_tx), resize, input));

  bool exited = false;
  for (;;) {
    auto event = co_await events->recv();
    if (!event || event->kind == TerminalEvent::Kind::ClientGone) break;
    if (event->kind == TerminalEvent::Kind::OutputEnded) {
      exited = true;
      break;
    }
    auto [ec, n] = co_await ws->write(asio::buffer(event->bytes), false);
    if (ec) break;
  }

  term->stopping = true;
  if (exited) {
    std::string end_message(kTerminalExited);
    co_await send_text(ws, std::move(end_message));
    co_await close_terminal_socket(ws);
  } else {
    ws->cut();
  }
  // A reader waiting for room in the queue finds nobody to take it.
  events.reset();
  term->drain_timer.cancel();
  boost::system::error_code ignored;
  term->pidfd.cancel(ignored);
  auto ending = end_local_shell(term);
  co_await std::move(ending);
  co_await tasks.join();
}

// ---- remote shells

asio::awaitable<void> run_remote(std::shared_ptr<WsStream> ws, TerminalContext context, std::string url) {
  auto mount = find_remote_mount(*context.volumes, url);
  if (!mount) {
    auto notice = in_band_notice("no connection registered for this endpoint");
    co_await send_text(ws, std::move(notice));
    co_return;
  }
  if (mount->protocol != rpc::RemoteProtocol::sftp) {
    auto text = std::string(rpc::remote_protocol_name(mount->protocol)) + " doesn't support a terminal yet";
    auto notice = in_band_notice(text);
    co_await send_text(ws, std::move(notice));
    co_return;
  }
  auto parsed = parse_remote_url(url);
  if (!parsed || !remote_folder_typable(parsed->path)) {
    auto notice = in_band_notice("invalid remote path");
    co_await send_text(ws, std::move(notice));
    co_return;
  }
  auto connection = co_await sftp_pool_get(context.volumes, *mount);
  if (!connection) {
    auto notice = in_band_notice("failed to connect: " + connection.error().message);
    co_await send_text(ws, std::move(notice));
    co_return;
  }
  SshShell request{"xterm-256color", 80, 24};
  auto opened = co_await (*connection)->ssh->open_shell(std::move(request));
  if (!opened) {
    const auto step = opened.error().step;
    std::string what = step == SshConnection::ShellStep::Channel ? "failed to open a channel: "
                       : step == SshConnection::ShellStep::Pty   ? "failed to request a pty: "
                                                                 : "failed to start a shell: ";
    auto notice = in_band_notice(what + opened.error().error.message);
    co_await send_text(ws, std::move(notice));
    co_return;
  }
  std::shared_ptr<SshChannel> channel = std::move(*opened);
  connection->reset();

  auto ex = co_await asio::this_coro::executor;
  auto [events_tx, events_rx] = make_channel<TerminalEvent>();
  auto events = std::make_optional(std::move(events_rx));
  std::weak_ptr<SshChannel> weak = channel;
  sftp::Transport::Handlers handlers;
  handlers.on_data = [tx = events_tx, weak](std::string_view bytes) {
    tx.send(TerminalEvent{TerminalEvent::Kind::Output, std::string(bytes)});
    if (tx.queued() >= kTerminalQueueLimit)
      if (auto held = weak.lock()) held->pause_reading(true);
  };
  handlers.on_closed = [tx = events_tx](std::string) { tx.send(TerminalEvent{TerminalEvent::Kind::OutputEnded, {}}); };
  channel->start(std::move(handlers));
  if (!parsed->path.empty()) channel->send(remote_cd_line(parsed->path));

  TerminalTasks tasks;
  auto resize = [channel](PtySize size) { channel->resize(size.cols, size.rows); };
  auto input = [channel](beast::flat_buffer& buffer) -> asio::awaitable<bool> {
    if (!channel->is_open()) co_return false;
    channel->send(beast::buffers_to_string(buffer.data()));
    co_return true;
  };
  tasks.spawn(ex, read_client(ws, std::move(events_tx), resize, input));

  bool exited = false;
  for (;;) {
    auto event = co_await events->recv();
    if (!event || event->kind == TerminalEvent::Kind::ClientGone) break;
    if (event->kind == TerminalEvent::Kind::OutputEnded) {
      exited = true;
      break;
    }
    auto [ec, n] = co_await ws->write(asio::buffer(event->bytes), false);
    if (ec) break;
    if (events->size() < kTerminalQueueLimit / 2) channel->pause_reading(false);
  }
  channel->close();
  if (exited) {
    std::string end_message(kTerminalExited);
    co_await send_text(ws, std::move(end_message));
    co_await close_terminal_socket(ws);
  } else {
    ws->cut();
  }
  events.reset();
  co_await tasks.join();
}

asio::awaitable<void> serve_terminal(std::shared_ptr<WsStream> ws, std::shared_ptr<ConnectionControl> control,
                                     TerminalContext context, std::optional<std::string> path) {
  control->close_socket = [ws] { ws->cut(); };
  // At the listener's stop the terminal ends at once (its shell with it) rather than hold the stop up.
  control->begin_close = [ws] { ws->cut(); };
  if (control->closing) co_return;
  auto [aec] = co_await ws->accept();
  if (aec) co_return;
  if (path && is_git_ref_path(*path)) {
    auto notice = in_band_notice("Can't open a terminal in a virtual git branch view.");
    co_await send_text(ws, std::move(notice));
    co_await close_terminal_socket(ws);
  } else if (path && is_remote_path(*path)) {
    auto running = run_remote(ws, std::move(context), std::move(*path));
    co_await std::move(running);
  } else {
    auto running = run_local(ws, std::move(path));
    co_await std::move(running);
  }
  control->begin_close = nullptr;
  ws->cut();
}

// ---- a local terminal's own event loop

// One thread running an event loop that serves nothing but one local terminal: its socket, its master and its
// shell's pidfd. On the shared loop every keystroke and every echo woke a second thread to go on waiting while the
// first one ran it (about a third of a keystroke's round trip); here the thread that waits is the one that runs it.
struct TerminalLoop {
  asio::io_context io{1};
  std::thread thread;
  // Only the connection's task, which joins the thread, lets go of the last reference; this is for a process that
  // ends with a terminal still running.
  ~TerminalLoop() {
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
  }
};

// The upgraded connection's socket taken over by `io`; none when it could not be (then the socket is closed).
std::shared_ptr<PlainUpgrade> move_to_loop(std::shared_ptr<PlainUpgrade> upgrade, asio::io_context& io) {
  namespace ip = asio::ip;
  auto& socket = upgrade->stream.socket();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  const int fd = socket.release(ec);
  if (ec) return nullptr;
  ip::tcp::socket moved(io);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<PlainUpgrade>(PlainUpgrade{beast::tcp_stream(std::move(moved)), std::move(upgrade->request)});
}

asio::awaitable<void> run_local_on_loop(std::shared_ptr<WsStream> ws, std::optional<std::string> folder) {
  auto [aec] = co_await ws->accept();
  if (!aec) {
    auto running = run_local(ws, std::move(folder));
    co_await std::move(running);
  }
  ws->cut();
}

asio::awaitable<void> serve_local_terminal(std::shared_ptr<PlainUpgrade> upgrade,
                                           std::shared_ptr<ConnectionControl> control,
                                           std::optional<std::string> folder) {
  if (control->closing) co_return;
  auto loop = std::make_shared<TerminalLoop>();
  auto moved = move_to_loop(std::move(upgrade), loop->io);
  if (!moved) co_return;
  auto ws = make_ws_stream(std::move(moved), kTerminalMessageMax);
  // The socket is the loop's now: a stop cuts it there. Nothing queued on the loop keeps it alive.
  std::weak_ptr<WsStream> weak = ws;
  auto cut = [weak, ex = loop->io.get_executor()] {
    asio::post(ex, [weak] {
      if (auto held = weak.lock()) held->cut();
    });
  };
  control->close_socket = cut;
  control->begin_close = cut;
  auto busy = asio::make_work_guard(loop->io);
  loop->thread = std::thread([io = &loop->io] { io->run(); });
  auto running = asio::co_spawn(loop->io, run_local_on_loop(ws, std::move(folder)), asio::use_awaitable);
  std::exception_ptr failure;
  try {
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  control->begin_close = nullptr;
  control->close_socket = nullptr;
  ws.reset();
  busy.reset();
  // The loop ends once what the terminal left queued (a cancelled timer's wake-up) has run.
  auto join = [loop] { loop->thread.join(); };
  co_await run_blocking(blocking_pool(), std::move(join));
  if (failure) std::rethrow_exception(failure);
}

class TerminalUpgrade final : public UpgradeSession {
 public:
  TerminalUpgrade(TerminalContext context, std::optional<std::string> path)
      : context_(std::move(context)), path_(std::move(path)) {}

  asio::awaitable<void> run(std::shared_ptr<PlainUpgrade> upgrade,
                            std::shared_ptr<ConnectionControl> control) override {
    if (!path_ || (!is_git_ref_path(*path_) && !is_remote_path(*path_)))
      return serve_local_terminal(std::move(upgrade), std::move(control), path_);
    return serve_terminal(make_ws_stream(std::move(upgrade), kTerminalMessageMax), std::move(control), context_,
                          path_);
  }
  asio::awaitable<void> run(std::shared_ptr<TlsUpgrade> upgrade, std::shared_ptr<ConnectionControl> control) override {
    return serve_terminal(make_ws_stream(std::move(upgrade), kTerminalMessageMax), std::move(control), context_,
                          path_);
  }

 private:
  TerminalContext context_;
  std::optional<std::string> path_;
};

// The origin rule, then the token; none when the request may go on.
std::optional<unsigned> terminal_refusal(const TerminalContext& context, const HttpRequest& request) {
  if (!origin_allowed(request.header("Origin"), context.access->allowed_origins)) return 403;
  if (!request_authorized(context.access->pairing, request.query())) return 401;
  return std::nullopt;
}

}  // namespace

void add_terminal_route(RouteTable& routes, TerminalContext context) {
  auto plain = [context](const HttpRequest& request) {
    if (auto status = terminal_refusal(context, request)) return empty_response(*status);
    return text_response(400, "expected a WebSocket upgrade");
  };
  auto upgrade = [context](const HttpRequest& request) -> UpgradeDecision {
    if (auto status = terminal_refusal(context, request)) return UpgradeDecision{*status, nullptr};
    auto path = query_param(request.query(), "path");
    return UpgradeDecision{101, std::make_shared<TerminalUpgrade>(context, std::move(path))};
  };
  routes.add_upgrade("/terminal", std::move(plain), std::move(upgrade));
}

}  // namespace corvane
