#include "async/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace corvane {

namespace {
boost::asio::thread_pool* make_pool() {
  unsigned n = std::max(4u, std::thread::hardware_concurrency());
  return new boost::asio::thread_pool(n);
}
}  // namespace

// Never destroyed: work still queued at exit must not meet a dead pool.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool* pool = make_pool();
  return *pool;
}

std::size_t folder_walk_workers() {
  return std::max(2u, std::thread::hardware_concurrency());
}

void stop_blocking_pool() {
  blocking_pool().stop();
  blocking_pool().join();
}

}  // namespace corvane
