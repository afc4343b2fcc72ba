/*
 * Starts helper programs with fork and exec, tied to the test process by a parent-death signal,
 * with selected environment overrides and redirected descriptors. wait_listening then polls until
 * the child accepts on a port, exits or runs out of time.
 */
#include "kit/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

#include "kit/ports.hpp"

extern char** environ;

namespace corvane::testing {

namespace {

std::string_view setting_name(std::string_view setting) {
  return setting.substr(0, setting.find('='));
}

std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = setting_name(*e);
    bool replaced = false;
    // A setting replaces any inherited variable of the same name and is appended after the
    // inherited ones.
    for (const auto& s : settings) replaced = replaced || setting_name(s) == name;
    if (!replaced) out.emplace_back(*e);
  }
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

// The vectors are built before fork, so the child only execs and does not allocate; texts must
// outlive the pointers.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_tied: nothing to run");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(options.env);
  const std::vector<char*> arg_ptrs = pointers(args);
  const std::vector<char*> env_ptrs = pointers(env);
  const char* output = options.output ? options.output->c_str() : nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid > 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  if (output) {
    const int fd = ::open(output, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
  }
  // Applied after the output file, so stdout_fd wins for standard output while standard error
  // stays on the file.
  if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, 0);
  if (options.stdout_fd >= 0) ::dup2(options.stdout_fd, 1);
  // Clearing close-on-exec lets this one descriptor survive exec.
  if (options.keep_fd >= 0) ::fcntl(options.keep_fd, F_SETFD, 0);
  ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
  ::_exit(127);
}

// pid is set to -1 once reaped, so the caller does not wait for it again. The port is checked
// before the exit, so a child that listened and then ended still counts as yes. Polls every 20 ms.
Listening wait_listening(pid_t& pid, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (can_connect(port)) return Listening::yes;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Listening::ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Listening::late;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::testing
