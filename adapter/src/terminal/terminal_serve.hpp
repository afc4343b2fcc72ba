#pragma once
// The browser terminal, GET /terminal (WebSocket upgrade): a shell on a pseudo-terminal of this machine, or on a
// channel of a registered SFTP volume's pooled SSH connection. Keystrokes come as binary frames, output goes back
// as binary frames, a text frame `{"resize":{"cols":C,"rows":R}}` resizes; `{"exited":true}` says the shell ended
// and "\r\n[{}]\r\n" notices tell why a terminal could not start.
//
// Admission is the file routes' (origin rule, then the pairing token in the query), before anything else.
//
// Local shells. A terminal over a plain connection runs on an event loop of its own (one thread: its socket, its
// master and its pidfd, so a keystroke and its echo are each handled by the thread that saw them come); over TLS it
// stays on the connection's strand. Output is read from the non-blocking master as it comes into a queue of a few
// chunks; while the queue is full nothing is read, so a shell that writes faster than the browser takes is held back
// by its terminal instead of growing the service's memory. Input is written asynchronously: a shell that stops
// reading holds back the socket, never a thread. The shell's end is watched through a pidfd, so a background job
// that keeps the slave open cannot keep the terminal alive. When the socket closes, the shell's process group and
// the terminal's foreground job get SIGHUP and the master is closed; a shell still running after a grace period
// gets SIGKILL (its process group too), so do the jobs of its session that did not ask to survive the hangup
// (`nohup` ones go on), and the shell is reaped.

#include <concepts>
#include <memory>

#include "http/access.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

class RouteTable;

// What a terminal works with: who may come in and the registered volumes.
struct TerminalContext {
  std::shared_ptr<AccessState> access;
  std::shared_ptr<VolumeState> volumes;

  template <class State>
    requires std::derived_from<State, AccessState> && std::derived_from<State, VolumeState>
  TerminalContext(std::shared_ptr<State> state) : access(state), volumes(std::move(state)) {}
};

// Registers GET /terminal.
void add_terminal_route(RouteTable& routes, TerminalContext context);

}  // namespace corvane
