#pragma once
// Runs one coroutine to its end on a small multi-threaded io_context, as the service runs its tasks, and gives
// back its value (or rethrows what it threw).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace corvane::testing {

template <class T>
T run_coro(boost::asio::awaitable<T> coro, int threads = 3) {
  boost::asio::io_context io(threads);
  auto future = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(coro), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return future.get();
}

}  // namespace corvane::testing
