#pragma once
// The process's pool for blocking work (file system, key generation, TLS set-up), apart from the
// event-loop threads.

#include <cstddef>

namespace boost::asio {
class thread_pool;
}

namespace corvane {

// The cores this process may run on (its CPU affinity, not the machine's): threads beyond them only take turns.
// Read once.
std::size_t usable_cores();

boost::asio::thread_pool& blocking_pool();
// Pool jobs one walk over the local disk may keep busy: every core.
std::size_t folder_walk_workers();
// Waits for queued work and stops the pool's threads; called once at the end of the process.
void stop_blocking_pool();

}  // namespace corvane
