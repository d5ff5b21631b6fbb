// The io_context behind an executor: the event loops of this program are
// io_contexts, each run by one thread, and code that keeps per-loop state
// (connections, timers) finds its loop from the executor of the calling
// coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace quarn::http {

namespace detail {
template <std::uintptr_t... Bits>
boost::asio::io_context* loopOfAny(const boost::asio::any_io_executor& ex,
                                   std::integer_sequence<std::uintptr_t, Bits...>) {
  boost::asio::io_context* found = nullptr;
  ((found == nullptr && ex.target<boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>>() != nullptr
        ? (void)(found = &ex.target<boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>>()
                              ->context())
        : (void)0),
   ...);
  return found;
}
}  // namespace detail

// The io_context that `ex` runs on, or null for another kind of executor.
// Any mix of the io_context executor's property bits (blocking.never,
// relationship.continuation, outstanding_work.tracked) is recognised.
inline boost::asio::io_context* LoopOf(const boost::asio::any_io_executor& ex) {
  return detail::loopOfAny(ex, std::make_integer_sequence<std::uintptr_t, 8>{});
}

}  // namespace quarn::http
