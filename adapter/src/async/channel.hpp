#pragma once
// An unbounded queue between coroutines: Channel, or the Sender/Receiver pair of make_channel. Waits follow the
// rules of wait_state.hpp.

#include "async/wait_state.hpp"

namespace corvane {

namespace detail {

template <class T>
class ChannelState : public WaitState {
 public:
  bool send(T item) {
    WakeList wakes;
    {
      std::lock_guard lock(mutex);
      if (closed_ || receiver_gone_) return false;
      items_.push_back(std::move(item));
      wakes = take_waiters();
    }
    wake_all(std::move(wakes));
    return true;
  }

  // send() whose wake-ups run receivers parked on the caller's own executor right here. Being a coroutine, the
  // caller is at a co_await: it holds no lock, and its strand would have run those receivers next anyway.
  static asio::awaitable<bool> handoff(std::shared_ptr<ChannelState> self, T item) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    WakeList wakes;
    bool queued = false;
    {
      std::lock_guard lock(self->mutex);
      if (!self->closed_ && !self->receiver_gone_) {
        self->items_.push_back(std::move(item));
        wakes = self->take_waiters();
        queued = true;
      }
    }
    wakes.resume_all_on(here);
    co_return queued;
  }

  // True once fewer than `limit` items are queued; false once nobody can receive any more. A waiter is woken by every
  // item taken and (needlessly, then it waits again) by every item sent.
  static asio::awaitable<bool> room(std::shared_ptr<ChannelState> self, std::size_t limit) {
    ChannelState* raw = self.get();
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        if (self->closed_ || self->receiver_gone_) co_return false;
        if (self->items_.size() < limit) co_return true;
      }
      co_await wait_for_wake(
          self, [raw, limit] { return raw->items_.size() < limit || raw->closed_ || raw->receiver_gone_; });
    }
  }

  void close() {
    WakeList wakes;
    {
      std::lock_guard lock(mutex);
      if (closed_) return;
      closed_ = true;
      wakes = take_waiters();
    }
    wake_all(std::move(wakes));
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed_ || receiver_gone_;
  }

  std::size_t size() {
    std::lock_guard lock(mutex);
    return items_.size();
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders_;
  }

  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --senders_ == 0;
    }
    if (last) close();
  }

  void drop_receiver() {
    std::deque<T> unread;
    WakeList wakes;
    {
      std::lock_guard lock(mutex);
      receiver_gone_ = true;
      closed_ = true;
      unread.swap(items_);
      wakes = take_waiters();
    }
    // Items may own arbitrary resources; they are released outside the lock.
    unread.clear();
    wake_all(std::move(wakes));
  }

  static asio::awaitable<std::optional<T>> recv(std::shared_ptr<ChannelState> self) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
      std::optional<T> item;
      bool closed = false;
      WakeList room_waiters;
      {
        std::lock_guard lock(self->mutex);
        if (!self->items_.empty()) {
          item.emplace(std::move(self->items_.front()));
          self->items_.pop_front();
          // The only waiters besides this receiver are senders waiting for room.
          room_waiters = self->take_waiters();
        } else {
          closed = self->closed_;
        }
      }
      room_waiters.wake_all();
      if (item || closed) co_return item;
      ChannelState* raw = self.get();
      co_await wait_for_wake(self, [raw] { return !raw->items_.empty() || raw->closed_; });
      throw_if_cancelled(cancellation);
    }
  }

 private:
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::size_t senders_ = 0;
};

}  // namespace detail

// Unbounded queue owned by one object: any thread may send, one coroutine receives. Destroying it closes it, so a
// receive still pending elsewhere ends instead of hanging.
template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<detail::ChannelState<T>>()) {}
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& other) noexcept {
    Channel old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (state_) state_->close();
  }

  // Never blocks; false once the channel is closed.
  bool send(T item) const { return state_->send(std::move(item)); }

  // send() for a coroutine: a receiver parked on the executor this coroutine runs on runs at once, up to its next
  // wait, before this completes, rather than being queued behind other work. Receivers elsewhere are woken as by
  // send(). It never waits for the receiver to take the item.
  asio::awaitable<bool> handoff(T item) const { return detail::ChannelState<T>::handoff(state_, std::move(item)); }

  // The next item, or empty once the channel is closed and every item sent before was received.
  asio::awaitable<std::optional<T>> recv() const { return detail::ChannelState<T>::recv(state_); }

  void close() const { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver;

// Copyable sending half of make_channel. The receiver sees the channel closed once every copy is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Never blocks; false once the receiver is gone or closed the channel.
  bool send(T item) const { return state_ && state_->send(std::move(item)); }

  // send() for a coroutine, running a receiver parked on this coroutine's own executor at once (see Channel).
  asio::awaitable<bool> handoff(T item) const {
    if (!state_) return detail::refused();
    return detail::ChannelState<T>::handoff(state_, std::move(item));
  }

  bool is_closed() const { return !state_ || state_->is_closed(); }

  // Items sent and not yet received.
  std::size_t queued() const { return state_ ? state_->size() : 0; }

  // Waits until fewer than `limit` items are queued, so a producer can keep pace with its receiver instead of
  // queueing without bound; false once nobody can receive any more. send() itself never waits.
  asio::awaitable<bool> room(std::size_t limit) const {
    if (!state_) return detail::refused();
    return detail::ChannelState<T>::room(state_, limit);
  }

  // Whether both send into the same channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Single receiving half of make_channel. Dropping it discards unread items and makes every send fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or empty once every sender is gone (or close() was called) and the queue is drained.
  asio::awaitable<std::optional<T>> recv() const { return detail::ChannelState<T>::recv(state_); }

  // Refuses further sends; items already queued can still be received.
  void close() const { state_->close(); }
  std::size_t size() const { return state_->size(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Completions always run on each awaiting coroutine's own executor; this form serves call sites that name one.
template <class T, class Executor>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor&) {
  return make_channel<T>();
}

}  // namespace corvane
