#pragma once
// Blocking calls (file system, archive decoding, ...) run on the application's thread pool so that no io_context
// thread stalls on them; the awaiting coroutine resumes on its own executor with the result.
//
// A caller may give up early (cancellation, e.g. losing a `run_blocking(...) || timer` race): it resumes at once with
// operation_aborted while the work keeps running to its end on the pool. The work therefore owns everything it uses:
// capture by value or shared_ptr, never a reference into the caller's frame.
//
// The pool must be joined before the io_context the callers run on is destroyed.
//
// g++ 12 destroys an aggregate temporary twice when it sits in the same full-expression as a co_await, and a
// capturing lambda is such an aggregate: `co_await run_blocking(pool, [data] {...})` frees `data` one time too many.
// Name the lambda first (`auto work = [data] {...}; co_await run_blocking(pool, std::move(work));`) or pass the
// values as arguments (`co_await run_blocking(pool, &read_range, path, offset)`).

#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

namespace asio = boost::asio;

namespace detail {

inline std::exception_ptr blocking_aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// The awaiting handler, completed by whichever comes first: the work finishing, the caller cancelling, or the pool
// discarding the work unrun (this object's destruction). Later attempts find the handler gone.
template <class Handler, class Work, class... Results>
class BlockingCompletion {
 public:
  BlockingCompletion(Handler handler, Work work) : handler_(std::move(handler)), work_(std::move(work)) {}
  BlockingCompletion(const BlockingCompletion&) = delete;
  BlockingCompletion& operator=(const BlockingCompletion&) = delete;
  ~BlockingCompletion() { abort(); }

  void complete(std::exception_ptr error, Results... results) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!handler) return;
    // Posted, never run here: this may be a pool thread, and the caller must resume on its own executor.
    asio::post(work_, [handler = std::move(*handler), error, ... results = std::move(results)]() mutable {
      std::move(handler)(error, std::move(results)...);
    });
  }

  void abort() {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
    }
    complete(blocking_aborted(), Results{}...);
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  Work work_;
};

// Weak: the cancellation slot may outlive the operation.
template <class Completion>
struct BlockingCancel {
  // Spelled out: the slot constructs the handler with parentheses, which clang 14 does not accept for an aggregate.
  explicit BlockingCancel(std::weak_ptr<Completion> c) : completion(std::move(c)) {}

  std::weak_ptr<Completion> completion;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto locked = completion.lock()) locked->abort();
  }
};

struct InitiateBlocking {
  asio::thread_pool::executor_type pool;

  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    using R = std::invoke_result_t<F&>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Completion = std::conditional_t<std::is_void_v<R>, BlockingCompletion<Handler, decltype(work)>,
                                          BlockingCompletion<Handler, decltype(work), std::optional<R>>>;
    auto completion = std::make_shared<Completion>(std::move(handler), std::move(work));
    if (slot.is_connected()) slot.template emplace<BlockingCancel<Completion>>(completion);
    asio::post(pool, [completion = std::move(completion), fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          completion->complete(std::current_exception());
          return;
        }
        completion->complete(nullptr);
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          completion->complete(std::current_exception(), std::nullopt);
          return;
        }
        completion->complete(nullptr, std::move(result));
      }
    });
  }
};

// A class with a constructor, not an aggregate, so that it is safe as a temporary next to a co_await (see above).
template <class F, class... Args>
class BoundCall {
 public:
  explicit BoundCall(F fn, Args... args) : fn_(std::move(fn)), args_(std::move(args)...) {}

  // Runs once, so the stored values are handed over rather than copied.
  decltype(auto) operator()() { return std::apply(std::move(fn_), std::move(args_)); }

 private:
  F fn_;
  std::tuple<Args...> args_;
};

template <class R>
asio::awaitable<R> unwrap_blocking(asio::awaitable<std::optional<R>> inner) {
  co_return std::move(*co_await std::move(inner));
}

}  // namespace detail

template <class F>
concept BlockingWork = std::invocable<F&> && std::move_constructible<F>;

// Runs `fn()` on `pool` and resumes the awaiting coroutine on its own executor with fn's result, or rethrows fn's
// exception. Cancelling the wait completes it with operation_aborted without interrupting `fn`.
template <BlockingWork F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<R> || std::is_object_v<R>, "run_blocking returns values, not references");
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        detail::InitiateBlocking{pool.get_executor()}, asio::use_awaitable, std::move(fn));
  } else {
    return detail::unwrap_blocking<R>(
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            detail::InitiateBlocking{pool.get_executor()}, asio::use_awaitable, std::move(fn)));
  }
}

// Runs `fn(args...)` on `pool`; the arguments are stored by value until the work runs.
template <class F, class... Args>
auto run_blocking(asio::thread_pool& pool, F fn, Args... args) -> asio::awaitable<std::invoke_result_t<F, Args...>> {
  return run_blocking(pool, detail::BoundCall<F, Args...>(std::move(fn), std::move(args)...));
}

}  // namespace corvane
