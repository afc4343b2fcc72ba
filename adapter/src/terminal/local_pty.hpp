#pragma once
// A shell on a pseudo-terminal of this machine, started the way a terminal emulator starts one: in a session of its
// own with the pseudo-terminal as its controlling terminal, standard streams on the slave, no other descriptor of
// the service, the default signal mask and dispositions (SIGPIPE included), TERM for the browser's emulator.
//
// The service keeps only the master (non-blocking) and a pidfd that turns readable when the shell ends; the slave
// is closed here once the shell has it. Nothing of the service reads or waits on the slave, so a background job
// that keeps it open holds nothing of ours.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "terminal/terminal_input.hpp"

namespace corvane {

struct PtyShell {
  UniqueFd master;  // non-blocking, close-on-exec
  pid_t pid = -1;   // the shell; its process group and session have the same id. Not reaped here.
  UniqueFd pidfd;   // readable once the shell has ended
};

struct PtySpawnError {
  enum class Step { Open, Start } step;  // the pseudo-terminal could not be had / the shell could not be started
  std::string text;
};

// Blocking (it waits until the child has executed the shell or failed to): run it on the blocking pool. A folder
// that cannot be entered and a shell that cannot be executed are Start errors with the system's text.
std::expected<PtyShell, PtySpawnError> spawn_pty_shell(std::string shell, std::optional<std::string> folder,
                                                       PtySize size);

struct SessionGroup {
  pid_t group = -1;
  // Every live member ignores SIGHUP (SigIgn in /proc/<pid>/status), as `nohup` sets it: the job asked to outlive
  // the terminal's hangup.
  bool survives_hangup = false;
};

// The process groups that have a live (not zombie) member in session `sid`, from /proc. Blocking.
std::vector<SessionGroup> session_process_groups(pid_t sid);

// Whether a "SigIgn:" mask of /proc/<pid>/status (hexadecimal, bit n-1 for signal n) holds SIGHUP; false for
// text that is no such mask.
bool sigign_holds_hangup(std::string_view mask);

// The window size of the pseudo-terminal; the kernel tells the foreground job (SIGWINCH).
bool resize_pty(int master, PtySize size);

}  // namespace corvane
