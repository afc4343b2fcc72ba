#pragma once
// Keeps everything a test or benchmark does on a loopback of its own. The machine has a real network card, and a
// test that starts the Adapter, a browser or any other peer must never be able to send a byte through it.
//
// Call `enter_private_network(argv)` first thing in main, before any thread or socket exists. When the process is
// still in the machine's network namespace (or in one it cannot tell from it), it makes a new namespace, brings
// its `lo` up and executes itself again inside it: the new image starts with no thread or descriptor left from
// before, and every child it starts (the Adapter, git, node and chromium) inherits the namespace. The test
// client and the Adapter then share a loopback that nothing else can reach, and nothing in it routes anywhere.
//
// A process that cannot make a namespace (no root, no unprivileged user namespaces) ends with a message instead
// of running unguarded.

#include <string>

namespace corvane::testing {

void enter_private_network(char** argv);

// Whether this process runs in a network namespace where no interface but loopback is up.
bool in_private_network();

// Gives the private namespace's loopback one more IPv4 address (say "10.99.0.1"), so a test can connect from an
// address that is not a loopback one, as a machine on the LAN would. False (and nothing done) outside a private
// namespace, or when the address can't be added.
bool add_loopback_address(const std::string& ipv4);

}  // namespace corvane::testing
