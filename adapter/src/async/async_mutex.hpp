#pragma once

#include "async/wait_state.hpp"

namespace corvane {

// A lock for short look-up/insert sections inside coroutines, where std::mutex may not be held across co_await.
// Unlocking hands ownership straight to the oldest waiter.
class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;  // guarded by mutex
  };

 public:
  // Owns the lock until destroyed or unlock(); a default-constructed or moved-from Lock owns nothing.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    void unlock() {
      if (auto state = std::move(state_)) AsyncMutex::release(state);
    }

   private:
    friend class AsyncMutex;
    explicit Lock(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Lock> lock() const { return lock_impl(state_); }

  // Owns the lock only if it was free.
  Lock try_lock() const { return try_lock_impl(state_); }

 private:
  static Lock try_lock_impl(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (state->locked) return Lock();
    state->locked = true;
    return Lock(state);
  }

  static void release(const std::shared_ptr<State>& state) {
    detail::WakeFn next;
    {
      std::lock_guard lock(state->mutex);
      next = state->take_first_waiter();
      if (!next) state->locked = false;
    }
    if (next) next({});
  }

  static asio::awaitable<Lock> lock_impl(std::shared_ptr<State> state) {
    if (Lock fast = try_lock_impl(state)) co_return fast;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Lock)>(
        [](auto handler, std::shared_ptr<State> state) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
          // The Lock travels inside the posted completion, so a completion that is destroyed unrun (context
          // shutdown) or whose result is discarded (a lost `||` race) still releases it.
          detail::WakeFn wake =
              detail::make_wake(std::move(handler), [state](auto handler, boost::system::error_code ec) {
                return [handler = std::move(handler), ec, lock = ec ? Lock() : Lock(state)]() mutable {
                  std::move(handler)(ec, std::move(lock));
                };
              });
          State* raw = state.get();
          auto ready = [raw] {
            if (raw->locked) return false;
            raw->locked = true;
            return true;
          };
          detail::park(state, ready, slot, context, std::move(wake));
        },
        asio::use_awaitable, std::move(state));
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvane
