#pragma once
// Peers that tests and benches start: each dies with the process that started it, however that process ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ChildOptions {
  // "NAME=value" settings on top of this process's environment, each replacing a setting of the same name.
  std::vector<std::string> env = {};
  // Where standard output and error go: inherited when none, else appended to this file ("/dev/null": nowhere).
  std::optional<std::string> output = std::nullopt;
  int stdin_fd = -1;   // becomes the child's standard input
  int stdout_fd = -1;  // becomes the child's standard output
  int keep_fd = -1;    // left open across the exec
};

// Forks and executes `argv` (its first word looked up on PATH unless it holds a "/"). The child is killed when
// this process ends. Everything it needs is made before the fork: a test process runs threads, and between fork
// and exec the child may only make async-signal-safe calls (an allocation could wait forever on a lock that another
// thread held at the fork). Throws when the fork fails.
pid_t spawn_tied(const std::vector<std::string>& argv, const ChildOptions& options = {});

enum class Listening { yes, ended, late };

// Waits until 127.0.0.1:`port` accepts a connection, the child `pid` ends (reaped, and `pid` set to -1), or `limit`
// has passed.
Listening wait_listening(pid_t& pid, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace corvane::testing
