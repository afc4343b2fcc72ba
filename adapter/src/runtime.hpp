#pragma once
// The process's pool for blocking work (file system, key generation, TLS set-up), apart from the
// event-loop threads.

namespace boost::asio {
class thread_pool;
}

namespace corvane {

boost::asio::thread_pool& blocking_pool();
// Waits for queued work and stops the pool's threads; called once at the end of the process.
void stop_blocking_pool();

}  // namespace corvane
