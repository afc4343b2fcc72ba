#pragma once
// Handing things over to the desktop: starting a helper program without a shell and without letting it inherit
// the service's sockets and files.

#include <expected>
#include <string>

namespace corvane::os {

// Starts `program` (looked up on PATH) with `argument` as its one argument. The child gets /dev/null as standard
// input, output and error, no other descriptor, default signal handling and a session of its own. It is reaped
// by a thread of its own; the call does not wait for it. The error is the system's text when it can't start.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::string& argument);

}  // namespace corvane::os
