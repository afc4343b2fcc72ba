#pragma once
// A lossy fan-out of fixed capacity: a receiver that fell behind learns how much it missed (Lagged) and goes on
// from the oldest item still kept.

#include "async/wait_state.hpp"

namespace corvane {

// The receiver fell more than the capacity behind: `missed` of its oldest unread items were overwritten.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The sender is gone and every item it sent was read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

namespace detail {

template <class T>
class BroadcastState : public WaitState {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

  // Under `mutex`. Items are numbered from 0; the ring holds the last `capacity` of them.
  std::uint64_t oldest_kept() const { return next_seq_ - std::min<std::uint64_t>(next_seq_, ring_.size()); }

  std::size_t send(T item) {
    WakeList wakes;
    std::optional<T> overwritten;
    std::size_t reached = 0;
    {
      std::lock_guard lock(mutex);
      reached = receivers_;
      // Nobody could ever read it: later subscribers start after the newest item.
      if (reached == 0) return 0;
      auto& slot = ring_[next_seq_ % ring_.size()];
      overwritten.swap(slot.item);
      slot.item.emplace(std::move(item));
      slot.unread = reached;
      ++next_seq_;
      wakes = take_waiters();
    }
    overwritten.reset();
    wake_all(std::move(wakes));
    return reached;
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

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex);
    ++receivers_;
    return next_seq_;
  }

  void unsubscribe() {
    std::lock_guard lock(mutex);
    --receivers_;
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex);
    return receivers_;
  }

  struct Cursor {
    std::shared_ptr<BroadcastState> state;
    std::uint64_t next;  // guarded by state->mutex
  };

  using Result = std::variant<T, Lagged, Closed>;

  static asio::awaitable<Result> recv(std::shared_ptr<Cursor> cursor) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    BroadcastState* s = cursor->state.get();
    for (;;) {
      std::optional<Result> result;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        const std::uint64_t oldest = s->oldest_kept();
        if (cursor->next < oldest) {
          result.emplace(Lagged{oldest - cursor->next});
          cursor->next = oldest;
        } else if (cursor->next < s->next_seq_) {
          // The last receiver to read an item takes it out of the ring: what everyone has read is not kept.
          Slot& slot = s->ring_[cursor->next % s->ring_.size()];
          if (--slot.unread == 0)
            result.emplace(std::in_place_index<0>, std::move(*std::exchange(slot.item, std::nullopt)));
          else
            result.emplace(std::in_place_index<0>, *slot.item);
          ++cursor->next;
        } else if (s->closed_) {
          result.emplace(Closed{});
        }
        seen = cursor->next;
      }
      if (result) co_return std::move(*result);
      co_await wait_for_wake(cursor->state, [s, seen] { return s->next_seq_ != seen || s->closed_; });
      throw_if_cancelled(cancellation);
    }
  }

 private:
  struct Slot {
    std::optional<T> item;
    // Receivers subscribed when it was sent that have not read it yet. A receiver that lags past it or
    // goes away leaves it in place until a later item overwrites it.
    std::size_t unread = 0;
  };
  std::vector<Slot> ring_;
  std::uint64_t next_seq_ = 0;
  std::size_t receivers_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Broadcast;

// One subscription of a Broadcast; independent of every other receiver.
template <class T>
class BroadcastReceiver {
 public:
  using RecvResult = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver old(std::move(*this));
    cursor_ = std::move(other.cursor_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (cursor_) cursor_->state->unsubscribe();
  }

  // The next item; Lagged once when items were lost (the following recv continues with the oldest item kept);
  // Closed once the sender is gone and everything was read.
  asio::awaitable<RecvResult> recv() const { return detail::BroadcastState<T>::recv(cursor_); }

 private:
  friend class Broadcast<T>;
  using Cursor = typename detail::BroadcastState<T>::Cursor;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) {
    const std::uint64_t next = state->subscribe();
    cursor_ = std::make_shared<Cursor>(Cursor{std::move(state), next});
  }

  std::shared_ptr<Cursor> cursor_;
};

// Lossy fan-out with room for `capacity` unread items per receiver. Sending never waits for slow receivers: they
// lose their oldest items instead. An item is let go as soon as every receiver has read it. Destroying the
// Broadcast closes it.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : state_(make_state(capacity)) {}
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    Broadcast old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    if (state_) state_->close();
  }

  // The number of receivers the item was queued for; 0 means it was dropped, which is not an error.
  std::size_t send(T item) const { return state_->send(std::move(item)); }

  // Sees only items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  static std::shared_ptr<detail::BroadcastState<T>> make_state(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    return std::make_shared<detail::BroadcastState<T>>(capacity);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace corvane
