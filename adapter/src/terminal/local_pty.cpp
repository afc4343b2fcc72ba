#include "terminal/local_pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <string_view>
#include <vector>

#include "base/path_text.hpp"
#include "base/result.hpp"

extern char** environ;

namespace corvane {

namespace {

// What the child reports through the status pipe when it could not execute the shell.
struct PtyChildFailure {
  int step;  // 0 entering the folder, 1 executing the shell, 2 taking the terminal
  int error;
};

// The descriptor moved above 2, so that placing the standard streams in the child never lands on it.
UniqueFd above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  return UniqueFd(moved);
}

[[noreturn]] void child_fail(int report, int step) {
  PtyChildFailure failure{step, errno};
  [[maybe_unused]] auto n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_start(int slave, int report, const char* folder, const char* shell, char* const argv[],
                              char* const envp[]) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  // The C library keeps the real-time signals it reserves for itself from sigaction; one that whoever started us
  // ignores would reach the shell ignored. The kernel's own call resets them (handler SIG_DFL, no flags, no mask).
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    unsigned long kernel_action[4] = {0, 0, 0, 0};
    ::syscall(SYS_rt_sigaction, sig, kernel_action, nullptr, sizeof(unsigned long));
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) child_fail(report, 2);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report, 2);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(slave, fd) < 0) child_fail(report, 2);
  // Everything else the service holds stays behind; the report pipe closes itself at exec.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) != 0) {
    for (int fd = report + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (folder && ::chdir(folder) != 0) child_fail(report, 0);
  ::execve(shell, argv, envp);
  child_fail(report, 1);
}

}  // namespace

std::expected<PtyShell, PtySpawnError> spawn_pty_shell(std::string shell, std::optional<std::string> folder,
                                                       PtySize size) {
  auto open_failed = [](int err) {
    return std::unexpected(PtySpawnError{PtySpawnError::Step::Open, errno_text(err)});
  };
  auto start_failed = [](std::string text) {
    return std::unexpected(PtySpawnError{PtySpawnError::Step::Start, std::move(text)});
  };

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return open_failed(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return open_failed(errno);
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return open_failed(err);
  if (!resize_pty(master.get(), size)) return open_failed(errno);
  UniqueFd slave = above_standard_streams(UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (slave.get() < 0) return open_failed(errno);
  // Line editing in canonical mode steps over whole UTF-8 characters.
  termios modes{};
  if (::tcgetattr(slave.get(), &modes) == 0) {
    modes.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &modes);
  }
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return open_failed(errno);

  if (has_nul_byte(shell)) return start_failed(kNulInPath);
  if (folder && has_nul_byte(*folder)) return start_failed(kNulInPath);
  // A relative folder would be taken from the Adapter's own working folder, which no client means.
  if (folder && !folder->starts_with('/')) return start_failed(kRelativePath);

  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=")) continue;
    env_texts.emplace_back(entry);
  }
  // The browser's emulator is an xterm.
  env_texts.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{shell.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return start_failed(errno_text(errno));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write = above_standard_streams(UniqueFd(pipe_fds[1]));

  pid_t pid = ::fork();
  if (pid < 0) return start_failed(errno_text(errno));
  if (pid == 0)
    child_start(slave.get(), report_write.get(), folder ? folder->c_str() : nullptr, shell.c_str(), argv.data(),
                envp.data());

  report_write.reset();
  slave.reset();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_error = errno;

  PtyChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure) || pidfd.get() < 0) {
    if (got != static_cast<ssize_t>(sizeof failure)) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failure)) return start_failed(errno_text(pidfd_error));
    std::string text = errno_text(failure.error);
    if (failure.step == 0) return start_failed("cannot enter the folder: " + text);
    if (failure.step == 2) return start_failed("cannot take the terminal: " + text);
    return start_failed(shell + ": " + text);
  }
  return PtyShell{std::move(master), pid, std::move(pidfd)};
}

bool sigign_holds_hangup(std::string_view mask) {
  while (!mask.empty() && (mask.front() == ' ' || mask.front() == '\t')) mask.remove_prefix(1);
  while (!mask.empty() && (mask.back() == ' ' || mask.back() == '\t' || mask.back() == '\n')) mask.remove_suffix(1);
  if (mask.empty()) return false;
  for (char c : mask)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  // SIGHUP is signal 1: the lowest bit of the last hexadecimal digit.
  const char last = mask.back();
  const int digit = last <= '9' ? last - '0' : (last | 0x20) - 'a' + 10;
  static_assert(SIGHUP == 1);
  return (digit & 1) != 0;
}

namespace {

// Whether the process ignores SIGHUP; false when its status can't be read (it may just have ended).
bool ignores_hangup(int proc, const char* pid) {
  std::string path = std::string(pid) + "/status";
  UniqueFd fd(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string text;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;  // a status file is a few KiB
  }
  constexpr std::string_view kKey = "\nSigIgn:";
  auto at = text.find(kKey);
  if (at == std::string::npos) return false;
  auto from = at + kKey.size();
  auto end = text.find('\n', from);
  return sigign_holds_hangup(std::string_view(text).substr(from, end == std::string::npos ? end : end - from));
}

}  // namespace

std::vector<SessionGroup> session_process_groups(pid_t sid) {
  std::vector<SessionGroup> groups;
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return groups;
  while (auto* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    std::string path = std::string(name) + "/stat";
    UniqueFd fd(::openat(::dirfd(proc.get()), path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char text[512];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": the name may hold anything, so fields count from its last ')'.
    const char* close = std::strrchr(text, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session != sid || state == 'Z' || state == 'X') continue;
    const bool ignores = ignores_hangup(::dirfd(proc.get()), name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const SessionGroup& g) { return g.group == pgrp; });
    if (group == groups.end())
      groups.push_back(SessionGroup{static_cast<pid_t>(pgrp), ignores});
    else
      group->survives_hangup = group->survives_hangup && ignores;
  }
  return groups;
}

bool resize_pty(int master, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ::ioctl(master, TIOCSWINSZ, &ws) == 0;
}

}  // namespace corvane
