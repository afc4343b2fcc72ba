#pragma once
// The independent client half of a relay session (kit/relay_peer.mjs, WebCrypto on Node) as a child process: the
// test writes its commands and reads its answers and events, one JSON object a line (see the script's head). Every
// read has a limit; the destructor ends the process.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class RelayPeer {
 public:
  RelayPeer();
  // Another script of the kit that speaks the same protocol (kit/journey_page.mjs drives a browser), with its
  // arguments.
  RelayPeer(const std::string& kit_script, const std::vector<std::string>& args);
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // Writes one command line (a JSON object's text) without waiting for its answer.
  void post(const std::string& command_json);
  // The answer to the last command named `cmd` ({"reply":cmd,...}); events read on the way are kept. None when
  // nothing came within `limit` or the process ended.
  std::optional<std::string> reply(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // `post` then `reply`.
  std::optional<std::string> command(const std::string& cmd, const std::string& command_json,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The first event (kept or still to come) whose line holds `needle`; it is taken from the kept ones. None when
  // none came within `limit`.
  std::optional<std::string> event(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }
  // The events read so far and not taken.
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
};

}  // namespace corvane::testing
