#pragma once

#include "async/wait_state.hpp"

namespace corvane {

// Shared cancellation flag: copies refer to the same flag. Loops poll is_cancelled(); async waits race against
// cancelled(), e.g. `co_await (op() || token.cancelled())`.
class CancelToken {
  struct State : detail::WaitState {
    std::atomic<bool> cancelled{false};
  };

 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    detail::WakeList wakes;
    {
      std::lock_guard lock(state_->mutex);
      wakes = state_->take_waiters();
    }
    detail::wake_all(std::move(wakes));
  }

  bool is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  // Completes once cancel() has been called (at once if it already was).
  asio::awaitable<void> cancelled() const {
    State* raw = state_.get();
    return detail::wait_for_wake(state_, [raw] { return raw->cancelled.load(std::memory_order_acquire); });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
