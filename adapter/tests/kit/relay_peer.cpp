/*
 * Runs a Node script as a child whose stdin and stdout are pipes, and talks to it one line at a
 * time: post writes a line, next_line cuts lines out of a buffer under a deadline, and reply and
 * event pick lines by prefix or substring. Lines that neither wanted go into events_, which both
 * reply and event search or fill, so no line read is lost between calls. The destructor closes
 * both pipes, then kills and reaps the child.
 */
#include "kit/relay_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "kit/child.hpp"

namespace corvane::testing {

RelayPeer::RelayPeer() : RelayPeer("relay_peer.mjs", {}) {}

RelayPeer::RelayPeer(const std::string& kit_script, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {"node", std::string(CORVANE_KIT_DIR) + "/" + kit_script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  int in[2];
  int out[2];
  // Close-on-exec keeps these pipe ends out of any other program this process starts.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  to_child_ = in[1];
  from_child_ = out[0];
  try {
    pid_ = spawn_tied(argv_text, {.env = {"NODE_PATH=" CORVANE_TOOLS_DIR "/node_modules"},
                                  .stdin_fd = in[0],
                                  .stdout_fd = out[1]});
  } catch (...) {
    // A constructor that throws gets no destructor call, so all four ends are closed here before
    // the exception goes on.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
}

RelayPeer::~RelayPeer() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void RelayPeer::post(const std::string& command_json) {
  std::string line = command_json + "\n";
  std::size_t at = 0;
  while (at < line.size()) {
    auto n = ::write(to_child_, line.data() + at, line.size() - at);
    if (n <= 0) return;  // the process has gone: the next read says so
    at += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> RelayPeer::next_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Whole milliseconds left before the deadline; zero or less ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    // At most one second a round, so the deadline is checked again at least every second; with
    // 2500 ms left the first poll waits 1000 ms.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A timed-out or interrupted poll goes back to the deadline check.
    if (ready <= 0) continue;
    char chunk[65536];
    auto n = ::read(from_child_, chunk, sizeof chunk);
    // End of file or a read error means the child is gone; bytes already buffered stay for
    // nothing.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RelayPeer::reply(const std::string& cmd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The line must begin with exactly {"reply":"cmd" with no space; for cmd "open",
  // {"reply":"open",...} matches, {"reply":"opened",...} does not.
  const std::string head = "{\"reply\":\"" + cmd + "\"";
  while (auto line = next_line(deadline)) {
    if (line->rfind(head, 0) == 0) return line;
    events_.push_back(std::move(*line));
  }
  return std::nullopt;
}

std::optional<std::string> RelayPeer::command(const std::string& cmd, const std::string& command_json,
                                              std::chrono::milliseconds limit) {
  post(command_json);
  return reply(cmd, limit);
}

std::optional<std::string> RelayPeer::event(const std::string& needle, std::chrono::milliseconds limit) {
  // Lines already kept are searched first, oldest first, before anything new is read.
  auto kept = std::find_if(events_.begin(), events_.end(),
                           [&](const std::string& e) { return e.find(needle) != std::string::npos; });
  if (kept != events_.end()) {
    std::string found = *kept;
    events_.erase(kept);
    return found;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto line = next_line(deadline)) {
    if (line->find(needle) != std::string::npos) return line;
    events_.push_back(std::move(*line));
  }
  return std::nullopt;
}

}  // namespace corvane::testing
