// Awaiting work on another strand and abandoning work past a limit: a cancellation racing the work's end never
// touches freed state (run many times under the sanitizers), reaches the work when it is still waiting, and an
// abandoned work is cancelled rather than left to run.

#include "async/await_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "async/abandon.hpp"
#include "run_coro.hpp"

namespace corvane::await_on_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using corvane::testing::run_coro;

// Waits `wait` on its own executor; tells whether it was cancelled.
asio::awaitable<bool> wait_for(std::chrono::microseconds wait, std::shared_ptr<std::atomic<int>> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ++*cancelled;
    throw;
  }
  co_return true;
}

asio::awaitable<void> race_once(asio::any_io_executor other, std::chrono::microseconds work,
                                std::chrono::microseconds deadline, std::shared_ptr<std::atomic<int>> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    co_await (await_on(other, wait_for(work, cancelled)) || timer.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
  }
}

// The deadline and the work's end land close together, from different threads, thousands of times.
TEST(AwaitOn, CancellationRacingTheEndOfTheWorkIsSafe) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  run_coro([](std::shared_ptr<std::atomic<int>> cancelled) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> spread(0, 150);
    for (int i = 0; i < 3000; ++i) {
      asio::any_io_executor other = asio::make_strand(ex.target<asio::strand<asio::io_context::executor_type>>()
                                                          ->get_inner_executor());
      co_await race_once(other, std::chrono::microseconds(spread(gen)), std::chrono::microseconds(spread(gen)),
                         cancelled);
    }
  }(cancelled));
  // What is checked is that nothing touched freed memory (the sanitizers) and that every race ended.
}

TEST(AwaitOn, TheCallersCancellationReachesTheWork) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  run_coro([](std::shared_ptr<std::atomic<int>> cancelled) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::any_io_executor other =
        asio::make_strand(ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor());
    // The work would wait an hour; the caller's deadline ends it.
    co_await race_once(other, std::chrono::hours(1), 1ms, cancelled);
  }(cancelled));
  EXPECT_EQ(cancelled->load(), 1);
}

TEST(AwaitOn, ValuesAndExceptionsComeBack) {
  auto got = run_coro([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::any_io_executor other = asio::make_strand(ex);
    auto value = co_await await_on(other, []() -> asio::awaitable<int> { co_return 42; }());
    bool thrown = false;
    try {
      co_await await_on(other, []() -> asio::awaitable<int> {
        throw std::runtime_error("inner");
        co_return 0;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    co_return thrown ? value : -1;
  }());
  EXPECT_EQ(got, 42);
}

// Work past its limit, or whose caller gave up, is cancelled: it ends now, not when it would have.
TEST(WithinOrAbandon, AbandonedWorkIsCancelled) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  const auto started = std::chrono::steady_clock::now();
  run_coro([](std::shared_ptr<std::atomic<int>> cancelled) -> asio::awaitable<void> {
    // The limit passes.
    auto outcome = co_await within_or_abandon(wait_for(std::chrono::hours(1), cancelled), 1ms);
    EXPECT_FALSE(outcome);
    // The caller's own deadline comes first.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto raced = co_await (within_or_abandon(wait_for(std::chrono::hours(1), cancelled), std::chrono::hours(1)) ||
                           timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    // In time: the work's value.
    auto in_time = co_await within_or_abandon(wait_for(0us, cancelled), std::chrono::hours(1));
    EXPECT_TRUE(in_time && *in_time);
  }(cancelled));
  // run_coro returns once nothing is left to run: both abandoned works ended, cancelled.
  EXPECT_EQ(cancelled->load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

}  // namespace corvane::await_on_test
