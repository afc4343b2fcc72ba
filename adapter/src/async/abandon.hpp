#pragma once
// Waiting for work at most for a while. The work runs as a task of its own on a strand of its own; when the limit
// passes first, or the caller stops waiting (its own deadline cancelled it), the caller goes on and the work is
// cancelled: it ends on its own (it owns its data, so it may finish after the caller has gone) and its result is
// dropped. Used where a remote server may stop answering in the middle of a connect: the cancellation reaches the
// connect, which then closes its socket and frees its thread instead of waiting for the server to hang up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "async/channel.hpp"

namespace corvane {

namespace detail {

// The work's cancellation: emitted only on the work's strand and only while the work has not ended (the flag is
// read and written on that strand), and owned by everything that may still emit on it.
struct AbandonState {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

struct AbandonEnd {
  std::shared_ptr<AbandonState> state;
  ~AbandonEnd() {
    if (state) state->ended = true;
  }
};

template <class T>
boost::asio::awaitable<void> deliver_to(boost::asio::awaitable<T> work, std::shared_ptr<Channel<T>> box,
                                        std::shared_ptr<AbandonState> state) {
  AbandonEnd end{std::move(state)};
  box->send(co_await std::move(work));
}

// Cancels the work when the wait ends without its result (the limit, or the caller's own cancellation).
struct AbandonGuard {
  std::shared_ptr<AbandonState> state;
  boost::asio::any_io_executor strand;
  bool done = false;
  ~AbandonGuard() {
    if (done) return;
    boost::asio::post(strand, [state = state] {
      if (!state->ended) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

}  // namespace detail

// The work's result, or nothing when `limit` passed first (the work is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within_or_abandon(boost::asio::awaitable<T> work,
                                                           std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto box = std::make_shared<Channel<T>>();
  auto state = std::make_shared<detail::AbandonState>();
  boost::asio::any_io_executor strand = boost::asio::make_strand(executor);
  // The completion handler keeps the signal alive for as long as the work may use its slot.
  auto finished = [state](std::exception_ptr) {};
  auto token = boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(finished));
  boost::asio::co_spawn(strand, detail::deliver_to<T>(std::move(work), box, state), std::move(token));
  detail::AbandonGuard guard{state, strand};
  boost::asio::steady_timer timer(executor, limit);
  auto received = box->recv();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await (std::move(received) || std::move(expired));
  if (outcome.index() == 0 && std::get<0>(outcome)) {
    guard.done = true;
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

}  // namespace corvane
