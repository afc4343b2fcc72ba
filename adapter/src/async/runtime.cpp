#include "async/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace corvane {

namespace {
boost::asio::thread_pool* make_pool() {
  // At least four, so that a few slow jobs (an SSH connect, a stat on a hung mount) never hold up the rest.
  return new boost::asio::thread_pool(static_cast<int>(std::max<std::size_t>(4, usable_cores())));
}
}  // namespace

std::size_t usable_cores() {
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&set));
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

// Never destroyed: work still queued at exit must not meet a dead pool.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool* pool = make_pool();
  return *pool;
}

std::size_t folder_walk_workers() {
  return std::max<std::size_t>(2, usable_cores());
}

void stop_blocking_pool() {
  blocking_pool().stop();
  blocking_pool().join();
}

}  // namespace corvane
