#pragma once
// Waiting for work that cannot be interrupted, at most for a while. The work runs as a task of its own; when the
// limit passes first, the caller goes on and the task is abandoned: it runs to its end (it owns its data) and its
// result is dropped. Used where a remote server may stop answering in the middle of a connect.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "async/channel.hpp"

namespace corvane {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver_to(boost::asio::awaitable<T> work, std::shared_ptr<Channel<T>> box) {
  box->send(co_await std::move(work));
}
}  // namespace detail

// The work's result, or nothing when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within_or_abandon(boost::asio::awaitable<T> work,
                                                           std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto box = std::make_shared<Channel<T>>();
  boost::asio::co_spawn(executor, detail::deliver_to<T>(std::move(work), box), boost::asio::detached);
  boost::asio::steady_timer timer(executor, limit);
  auto received = box->recv();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await (std::move(received) || std::move(expired));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace corvane
