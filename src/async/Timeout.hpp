#pragma once

// The one way to bound a wait:
//
//   std::optional<Reply> reply = co_await withTimeout(*clock, peer->request(...), 30s);
//   if (!reply) { /* timed out: the request was cancelled and has ended */ }
//
// The task and a sleep on the injected clock run side by side; whichever ends first wins and
// the other is cancelled and awaited, so nothing of the loser outlives the call (the task may
// refer to the caller's locals). A task that fails before the time-out passes its exception
// through; a cancelled caller gets operation_aborted. The task must react to cancellation for
// the time-out to end the wait on time.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "async/Clock.hpp"

namespace kestro {

namespace detail {
template <typename T> Awaitable<void> storeInto(Awaitable<T> task, std::optional<T> *out) {
  out->emplace(co_await std::move(task));
}
} // namespace detail

// For a task without a result: true when it ended first, or ended without failure as the limit
// passed (both ended before either was handled): a box's delivery, say, is taken once, and what
// it reports has happened.
inline Awaitable<bool> withTimeout(Clock &clock, Awaitable<void> task, Duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto sleep = clock.sleepFor(limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(task), asio::deferred),
      asio::co_spawn(executor, std::move(sleep), asio::deferred));
  auto [order, taskError, sleepError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!taskError) {
    co_return true;
  }
  if (order[0] == 0) {
    std::rethrow_exception(taskError);
  }
  if (sleepError) {
    // The sleep ends early only when the caller itself was cancelled.
    std::rethrow_exception(sleepError);
  }
  co_return false;
}

// For a task with a result: the result, or none when the time-out ended first. A result the
// task delivered as the limit passed (both ended before either was handled) is returned, not
// dropped: a box's delivery, say, is taken once and would otherwise be lost.
template <typename T>
requires(!std::is_void_v<T>) Awaitable<std::optional<T>> withTimeout(Clock &clock,
                                                                     Awaitable<T> task,
                                                                     Duration limit) {
  std::optional<T> result;
  auto stored = detail::storeInto(std::move(task), &result);
  std::exception_ptr failure;
  try {
    co_await withTimeout(clock, std::move(stored), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (result) {
    co_return result;
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return std::nullopt;
}

} // namespace kestro
