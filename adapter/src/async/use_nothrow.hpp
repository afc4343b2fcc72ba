#pragma once
// The completion token of every awaited operation whose failure is an outcome, not an exception: the awaiting
// coroutine gets (error, results...) as a tuple and decides.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace corvane
