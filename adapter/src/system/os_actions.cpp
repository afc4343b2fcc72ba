#include "system/os_actions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/result.hpp"

extern char** environ;

namespace corvane::os {

namespace {

// Owns the spawn attribute objects so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }

  int prepare() {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actions_ready = true;
    // Opened in the child, so there is no window where a descriptor of ours could leak to other children.
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) return rc;
    // Listening sockets, TLS keys and log files opened without O_CLOEXEC by any library must not reach a
    // desktop program that may outlive the service.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return rc;

    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attr_ready = true;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A service commonly ignores SIGPIPE and may block signals on its threads; the opener and the file
    // manager it starts should behave as if started from a fresh session.
    if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    if (int rc = posix_spawnattr_setflags(&attr, flags)) return rc;
    return 0;
  }
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& program, const std::string& argument) {
  SpawnSetup setup;
  if (int rc = setup.prepare()) return std::unexpected(corvane::errno_text(rc));

  std::string program_arg = program;
  std::string argument_arg = argument;
  char* argv[] = {program_arg.data(), argument_arg.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ))
    return std::unexpected(corvane::errno_text(rc));

  // A desktop opener may stay until the program it started exits, so nobody may wait for it inline.
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // No thread to spare: waiting here is slower but leaves no zombie behind.
    reap(pid);
  }
  return {};
}

}  // namespace corvane::os
