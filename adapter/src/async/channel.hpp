#pragma once
// Hand-off primitives between coroutines on a multi-threaded io_context: an unbounded queue (Channel, or the
// Sender/Receiver pair of make_channel), a lossy fan-out (Broadcast), a latest-value cell (Watch), an async lock
// (AsyncMutex) and a shared cancellation flag (CancelToken).
//
// Every wait here is an Asio operation with per-operation cancellation, so it can be raced with a timer through
// `asio::experimental::awaitable_operators`. A waiter is only woken, never handed data: the coroutine takes its item
// after resuming and only if it was not cancelled meanwhile, which is what keeps `recv() || timer` from dropping an
// item. That check is exact when the racing coroutine runs on a strand, as every task in this service does; on a bare
// multi-threaded executor Asio's own cancellation bookkeeping is not thread-safe either.
//
// A wake-up is posted to the waiter's executor, never run on the notifier's stack, with one exception: a channel's
// `handoff`, awaited by a coroutine on the receiver's own strand, runs the parked receiver there and then. That is the
// hop every message of a connection makes (reader to session to writer, all on the socket's strand), and running it
// in place saves a trip through the scheduler per hop.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

namespace asio = boost::asio;

namespace detail {

// A parked waiter's completion; calling it completes the wait exactly once. A wait is parked and woken for nearly
// every message a connection handles, so the completion is kept inline rather than on the heap when it fits (the
// awaiting coroutine's handler and its tracked executor always do).
class WakeFn {
 public:
  WakeFn() = default;

  // `fn(ec, here)`: here is null for a posted completion, else the caller's executor (see resume_on).
  template <class F>
  explicit WakeFn(F fn) {
    if constexpr (sizeof(F) <= kInline && alignof(F) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<F>) {
      ::new (static_cast<void*>(storage_)) F(std::move(fn));
      ops_ = &kInlineOps<F>;
    } else {
      ::new (static_cast<void*>(storage_)) F*(new F(std::move(fn)));
      ops_ = &kHeapOps<F>;
    }
  }

  WakeFn(WakeFn&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
    if (ops_) ops_->relocate(other.storage_, storage_);
  }
  WakeFn& operator=(WakeFn&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = std::exchange(other.ops_, nullptr);
      if (ops_) ops_->relocate(other.storage_, storage_);
    }
    return *this;
  }
  WakeFn(const WakeFn&) = delete;
  WakeFn& operator=(const WakeFn&) = delete;
  ~WakeFn() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Queues the waiter's continuation on its own executor.
  void operator()(boost::system::error_code ec) { consume(ec, nullptr); }

  // Runs the waiter's continuation on this stack, up to its next wait, when `here` is the waiter's own executor;
  // otherwise as operator(). Only for a caller that is itself a coroutine running on `here` and sitting at one of its
  // co_await points: it holds no lock and expects other work of its strand to run before it continues.
  void resume_on(const asio::any_io_executor& here, boost::system::error_code ec) { consume(ec, &here); }

 private:
  static constexpr std::size_t kInline = 80;

  struct Ops {
    void (*call)(unsigned char* storage, boost::system::error_code ec, const asio::any_io_executor* here);
    void (*relocate)(unsigned char* from, unsigned char* to) noexcept;
    void (*destroy)(unsigned char* storage) noexcept;
  };

  template <class F>
  static F& inline_target(unsigned char* storage) {
    return *std::launder(reinterpret_cast<F*>(storage));
  }
  template <class F>
  static F*& heap_target(unsigned char* storage) {
    return *std::launder(reinterpret_cast<F**>(storage));
  }

  template <class F>
  static constexpr Ops kInlineOps = {
      [](unsigned char* st, boost::system::error_code ec, const asio::any_io_executor* here) {
        inline_target<F>(st)(ec, here);
      },
      [](unsigned char* from, unsigned char* to) noexcept {
        ::new (static_cast<void*>(to)) F(std::move(inline_target<F>(from)));
        inline_target<F>(from).~F();
      },
      [](unsigned char* st) noexcept { inline_target<F>(st).~F(); },
  };
  template <class F>
  static constexpr Ops kHeapOps = {
      [](unsigned char* st, boost::system::error_code ec, const asio::any_io_executor* here) {
        (*heap_target<F>(st))(ec, here);
      },
      [](unsigned char* from, unsigned char* to) noexcept { ::new (static_cast<void*>(to)) F*(heap_target<F>(from)); },
      [](unsigned char* st) noexcept { delete heap_target<F>(st); },
  };

  void consume(boost::system::error_code ec, const asio::any_io_executor* here) {
    // Called once: the completion is destroyed afterwards even if the call throws.
    struct Done {
      WakeFn* self;
      ~Done() { self->reset(); }
    } done{this};
    ops_->call(storage_, ec, here);
  }

  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

// The waiters one notification wakes: nearly always a single one, which needs no allocation.
class WakeList {
 public:
  void push(WakeFn wake) {
    if (!first_)
      first_ = std::move(wake);
    else
      rest_.push_back(std::move(wake));
  }

  void wake_all(boost::system::error_code ec = {}) {
    if (first_) first_(ec);
    for (auto& wake : rest_) wake(ec);
  }

  void resume_all_on(const asio::any_io_executor& here) {
    if (first_) first_.resume_on(here, {});
    for (auto& wake : rest_) wake.resume_on(here, {});
  }

 private:
  WakeFn first_;
  std::vector<WakeFn> rest_;
};

class WaitState;

// A pending wait is owned by the primitive, and the waiting frame owns the primitive, so an execution context
// destroyed while coroutines still wait would leave both alive forever. Like Asio's own services, this one drops the
// context's pending waits when the context shuts down.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<WaitState> state) {
    std::lock_guard lock(mutex_);
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const std::weak_ptr<WaitState>& s) { return s.expired(); });
      prune_at_ = std::max<std::size_t>(64, states_.size() * 2);
    }
    states_.push_back(std::move(state));
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitState>> states_;
  std::size_t prune_at_ = 64;
};

// The lock and the waiter list every primitive shares: a waiter is registered under the same lock as the check that
// made it wait, so a notification can never fall in between.
class WaitState {
 public:
  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;

  std::mutex mutex;

  // Everything below requires `mutex`.
  std::uint64_t next_waiter_id() { return next_id_++; }

  // Ids only grow, so the list stays in arrival order. It is a vector because it nearly always holds one waiter and
  // keeps its capacity from one wait to the next.
  void add_waiter(std::uint64_t id, asio::execution_context* context, WakeFn wake) {
    waiters_.push_back(Waiter{id, context, std::move(wake)});
  }

  WakeFn remove_waiter(std::uint64_t id) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return {};
    WakeFn wake = std::move(it->wake);
    waiters_.erase(it);
    return wake;
  }

  // Oldest first, so a lock handed over this way is fair.
  WakeFn take_first_waiter() {
    if (waiters_.empty()) return {};
    return remove_waiter(waiters_.front().id);
  }

  WakeList take_waiters() {
    WakeList wakes;
    for (auto& waiter : waiters_) wakes.push(std::move(waiter.wake));
    waiters_.clear();
    return wakes;
  }

  // True the first time `context` is seen, when the caller must register with that context's WaitRegistry.
  bool note_context(asio::execution_context* context) {
    if (std::find(contexts_.begin(), contexts_.end(), context) != contexts_.end()) return false;
    contexts_.push_back(context);
    return true;
  }

  std::vector<WakeFn> forget_context(asio::execution_context* context) {
    std::erase(contexts_, context);
    std::vector<WakeFn> dropped;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->context == context) {
        dropped.push_back(std::move(it->wake));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    return dropped;
  }

 private:
  struct Waiter {
    std::uint64_t id;
    asio::execution_context* context;
    WakeFn wake;
  };

  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
  std::vector<asio::execution_context*> contexts_;
};

inline void WaitRegistry::shutdown() {
  std::vector<std::weak_ptr<WaitState>> states;
  {
    std::lock_guard lock(mutex_);
    states.swap(states_);
  }
  for (auto& weak : states) {
    auto state = weak.lock();
    if (!state) continue;
    std::vector<WakeFn> dropped;
    {
      std::lock_guard lock(state->mutex);
      dropped = state->forget_context(&context());
    }
    // Destroying a waiter destroys its coroutine frame, which may touch this or another primitive: no lock held.
    dropped.clear();
  }
}

inline void wake_all(WakeList wakes) {
  wakes.wake_all();
}

// Installed in the waiter's cancellation slot. It only holds a weak reference: the slot can outlive the wait by a
// long time and must not keep the primitive alive.
struct CancelWaiter {
  // Spelled out: the slot constructs the handler with parentheses, which clang 14 does not accept for an aggregate.
  CancelWaiter(std::weak_ptr<WaitState> s, std::uint64_t i) : state(std::move(s)), id(i) {}

  std::weak_ptr<WaitState> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto locked = state.lock();
    if (!locked) return;
    WakeFn wake;
    {
      std::lock_guard lock(locked->mutex);
      wake = locked->remove_waiter(id);
    }
    // Already woken (or already cancelled): the waiter's own post-wake check decides what happens.
    if (wake) wake(asio::error::operation_aborted);
  }
};

// Registers `wake` unless `ready()` (evaluated under the state's lock) already holds, in which case it runs at once.
template <class Ready, class Slot>
void park(const std::shared_ptr<WaitState>& state, Ready& ready, Slot slot, asio::execution_context& context,
          WakeFn wake) {
  {
    std::lock_guard lock(state->mutex);
    if (!ready()) {
      const std::uint64_t id = state->next_waiter_id();
      // Installed before the waiter becomes visible: once it is, another thread may complete it and the frame may
      // resume and reuse the slot.
      if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, id);
      // The registry is looked up only the first time: the look-up takes a lock every thread of the context shares.
      if (state->note_context(&context)) asio::use_service<WaitRegistry>(context).add(state);
      state->add_waiter(id, &context, std::move(wake));
      return;
    }
  }
  wake({});
}

// Completion is posted to the waiter's own executor: notifiers run on arbitrary threads (producers, pool threads, a
// cancelling timer) and in arbitrary states (holding a lock, inside a loop over shared data), so they must never run
// the waiter's continuation inline. The one exception is WakeFn::resume_on, whose caller vouches for its state. The
// tracked executor keeps the waiter's context running while the wait is pending, as any Asio operation does.
template <class Handler, class Complete>
WakeFn make_wake(Handler handler, Complete complete) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return WakeFn([handler = std::move(handler), complete = std::move(complete), work = std::move(work)](
                    boost::system::error_code ec, const asio::any_io_executor* here) mutable {
    if constexpr (std::is_same_v<asio::associated_executor_t<Handler>, asio::any_io_executor>) {
      // Equal executors mean the same strand (or the same plain context), and the caller runs on it.
      if (here && *here == asio::get_associated_executor(handler)) {
        auto resume = complete(std::move(handler), ec);
        try {
          resume();
        } catch (...) {
          // What the waiter lets escape belongs to its context's run(), as it would had the wake been posted, not
          // to the coroutine that woke it.
          asio::post(work, [error = std::current_exception()] { std::rethrow_exception(error); });
        }
        return;
      }
    }
    asio::post(work, complete(std::move(handler), ec));
  });
}

// An awaitable that completes once `ready()` holds at registration or the state wakes its waiters; cancellation
// completes it with operation_aborted.
template <class Ready>
asio::awaitable<void> wait_for_wake(std::shared_ptr<WaitState> state, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WaitState> state, Ready ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        WakeFn wake = make_wake(std::move(handler), [](auto handler, boost::system::error_code ec) {
          return [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
        });
        park(state, ready, slot, context, std::move(wake));
      },
      asio::use_awaitable, std::move(state), std::move(ready));
}

// After a wake-up: a caller that gave up in the meantime (its `||` partner won) must leave the data in place.
inline void throw_if_cancelled(const asio::cancellation_state& cancellation) {
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

inline asio::awaitable<bool> refused() {
  co_return false;
}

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

// ---------------------------------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------------------------------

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
