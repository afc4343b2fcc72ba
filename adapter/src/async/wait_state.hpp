#pragma once
// The waiting core shared by the hand-off primitives (channel.hpp, broadcast.hpp, watch.hpp, async_mutex.hpp,
// cancel_token.hpp) between coroutines on a multi-threaded io_context.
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

}  // namespace detail
}  // namespace corvane
