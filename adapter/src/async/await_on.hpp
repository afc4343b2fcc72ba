#pragma once
// Awaiting a coroutine run on another executor (a connection's strand), with the caller's cancellation passed on.
//
// Why not `co_await co_spawn(strand, op, use_awaitable)`: in Boost 1.81 the cancellation handler co_spawn puts in
// the caller's slot dispatches the cancellation to the strand with a raw pointer to a signal it owns. From any
// other thread that dispatch is a post; when the spawned coroutine ends before the posted work runs, the caller
// resumes, its slot is cleared, the handler and its signal are freed, and the posted work then emits on freed
// memory (a deadline racing a listing crashed the process this way).
//
// Here the signal the spawned coroutine listens to is shared by everything that may still emit on it, and it is
// emitted only on the target executor, only while the coroutine has not ended, so a late cancellation finds either
// the coroutine still waiting or a flag that says it is gone. The target executor must be a strand (or run on one
// thread): the flag is set and read there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace corvane {

namespace detail {

struct AwaitOnState {
  boost::asio::cancellation_signal signal;
  bool ended = false;  // read and written on the target executor only
};

// Marks the state ended when the spawned coroutine's frame goes, however it ends.
struct AwaitOnEnd {
  std::shared_ptr<AwaitOnState> state;
  ~AwaitOnEnd() {
    if (state) state->ended = true;
  }
};

template <class T>
boost::asio::awaitable<T> await_on_body(std::shared_ptr<AwaitOnState> state, boost::asio::awaitable<T> op) {
  AwaitOnEnd end{std::move(state)};
  co_return co_await std::move(op);
}

// The handler the caller's slot holds: it owns the state, so whenever it runs, what it touches is alive.
template <class Executor>
struct AwaitOnCancel {
  AwaitOnCancel(std::shared_ptr<AwaitOnState> s, Executor e) : state(std::move(s)), executor(std::move(e)) {}
  std::shared_ptr<AwaitOnState> state;
  Executor executor;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    boost::asio::post(executor, [state = state, type] {
      if (!state->ended) state->signal.emit(type);
    });
  }
};

// Clears the caller's slot however the wait ends (the handler in it owns a state reference, nothing more).
struct AwaitOnSlotGuard {
  boost::asio::cancellation_slot slot;
  ~AwaitOnSlotGuard() {
    if (slot.is_connected()) slot.clear();
  }
};

}  // namespace detail

// Runs `op` on `executor` (a strand) and awaits its result or exception; a cancellation of the caller reaches it.
template <class T, class Executor>
boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> op) {
  auto state = std::make_shared<detail::AwaitOnState>();
  boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = cancellation.slot();
  detail::AwaitOnSlotGuard guard{caller};
  if (caller.is_connected()) caller.emplace<detail::AwaitOnCancel<Executor>>(state, executor);
  auto body = detail::await_on_body<T>(state, std::move(op));
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto token = boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(executor, std::move(body), std::move(token));
}

}  // namespace corvane
