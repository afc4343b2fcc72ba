#pragma once
// A latest-value cell: readers wait for a newer version than the one they saw; closed with its sender.

#include "async/wait_state.hpp"

namespace corvane {

namespace detail {

template <class T>
class WatchState : public WaitState {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void send(T value) {
    WakeList wakes;
    {
      std::lock_guard lock(mutex);
      std::swap(value_, value);
      ++version_;
      wakes = take_waiters();
    }
    // `value` now holds the replaced one and is released outside the lock.
    wake_all(std::move(wakes));
  }

  void close() {
    WakeList wakes;
    {
      std::lock_guard lock(mutex);
      closed_ = true;
      wakes = take_waiters();
    }
    wake_all(std::move(wakes));
  }

  T get() {
    std::lock_guard lock(mutex);
    return value_;
  }

  std::uint64_t version() {
    std::lock_guard lock(mutex);
    return version_;
  }

  struct Cursor {
    std::shared_ptr<WatchState> state;
    std::uint64_t seen;  // guarded by state->mutex
  };

  static T get_and_mark_seen(Cursor& cursor) {
    std::lock_guard lock(cursor.state->mutex);
    cursor.seen = cursor.state->version_;
    return cursor.state->value_;
  }

  static bool has_changed(const Cursor& cursor) {
    std::lock_guard lock(cursor.state->mutex);
    return cursor.seen != cursor.state->version_;
  }

  static std::uint64_t seen(const Cursor& cursor) {
    std::lock_guard lock(cursor.state->mutex);
    return cursor.seen;
  }

  static asio::awaitable<bool> changed(std::shared_ptr<Cursor> cursor) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    WatchState* s = cursor->state.get();
    for (;;) {
      std::optional<bool> result;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (cursor->seen != s->version_) {
          cursor->seen = s->version_;
          result = true;
        } else if (s->closed_) {
          result = false;
        }
        seen = cursor->seen;
      }
      if (result) co_return *result;
      co_await wait_for_wake(cursor->state, [s, seen] { return s->version_ != seen || s->closed_; });
      throw_if_cancelled(cancellation);
    }
  }

 private:
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class WatchSender;

// Reads the latest value of a Watch. Copies share the value but each remembers which version it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other)
      : cursor_(std::make_shared<Cursor>(Cursor{other.cursor_->state, State::seen(*other.cursor_)})) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    cursor_.swap(other.cursor_);
    return *this;
  }

  // Waits for a value newer than the last one seen and marks it seen: true then, false once the sender is gone.
  asio::awaitable<bool> changed() const { return State::changed(cursor_); }

  // A copy of the latest value; does not mark it seen.
  T get() const { return cursor_->state->get(); }
  T borrow() const { return get(); }

  // A copy of the latest value, marked seen.
  T borrow_and_update() const { return State::get_and_mark_seen(*cursor_); }

  bool has_changed() const { return State::has_changed(*cursor_); }

 private:
  friend class WatchSender<T>;
  using State = detail::WatchState<T>;
  using Cursor = typename State::Cursor;

  explicit WatchReceiver(std::shared_ptr<State> state) {
    const std::uint64_t seen = state->version();
    cursor_ = std::make_shared<Cursor>(Cursor{std::move(state), seen});
  }

  std::shared_ptr<Cursor> cursor_;
};

// Publishes a single value that receivers may skip through. Destroying it closes the watch.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (state_) state_->close();
  }

  // Replaces the value, even with no receiver: one subscribing later still reads it.
  void send(T value) const { state_->send(std::move(value)); }
  T get() const { return state_->get(); }

  // The current value counts as seen by the new receiver.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace corvane
