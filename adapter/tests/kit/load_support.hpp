// Small pieces the load tests share: they drive thousands of clients as coroutines on one io_context of the test.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::testing::load {

// Counts arrivals; waiters resume once `count` have arrived.
class Latch {
 public:
  Latch(boost::asio::any_io_executor ex, int count)
      : timer_(ex, std::chrono::steady_clock::time_point::max()), left_(count) {}
  void arrive() {
    if (--left_ == 0) timer_.cancel();
  }
  boost::asio::awaitable<void> arrive_and_wait() {
    arrive();
    co_await wait();
  }
  boost::asio::awaitable<void> wait() {
    while (left_ > 0) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  bool done() const { return left_ <= 0; }

 private:
  boost::asio::steady_timer timer_;
  int left_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Keeps the soft limit of open files at `wanted` (up to the hard limit) while it lives.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(wanted, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace corvane::testing::load
