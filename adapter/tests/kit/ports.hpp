#pragma once
// Loopback ports for the Adapter and the peers a test or benchmark starts.

#include <cstdint>

namespace corvane::testing {

// A port nothing listens on right now. Below the kernel's ephemeral range, so that no client connection of the
// same process can be holding it by the time a server binds it; random, so two servers started one after the
// other rarely pick the same one.
std::uint16_t free_port();

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool can_connect(std::uint16_t port);

}  // namespace corvane::testing
