#pragma once
// A counting semaphore for coroutines: bounds how many provider calls a walk has in flight. Waiters are
// served first come, first served, or newest first; a released permit goes straight to the waiter served next,
// whose continuation is posted to its own executor (never run inside `release`).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace corvane {

class AsyncSemaphore {
 public:
  // Newest first serves the waiter that came last: a walk whose every folder waits here for its listing then goes
  // deep before wide, finishing folders as it goes rather than holding the whole tree half-walked.
  enum class Order { oldest_first, newest_first };

  explicit AsyncSemaphore(std::size_t permits, Order order = Order::oldest_first) : permits_(permits), order_(order) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<void> acquire() {
    {
      std::lock_guard lock(mutex_);
      if (permits_ > 0) {
        --permits_;
        co_return;
      }
    }
    auto initiate = [this](auto handler) {
      std::unique_lock lock(mutex_);
      if (permits_ > 0) {
        --permits_;
        lock.unlock();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        return;
      }
      // Tracked, as any pending Asio operation keeps its context running.
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      waiters_.emplace_back([handler = std::move(handler), work = std::move(work)]() mutable {
        boost::asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                       boost::asio::use_awaitable);
  }

  void release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++permits_;
        return;
      }
      if (order_ == Order::oldest_first) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      } else {
        next = std::move(waiters_.back());
        waiters_.pop_back();
      }
    }
    next();
  }

 private:
  std::mutex mutex_;
  std::size_t permits_;
  Order order_;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Gives its permit back when it goes out of scope.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { semaphore_->release(); }

 private:
  AsyncSemaphore* semaphore_;
};

}  // namespace corvane
