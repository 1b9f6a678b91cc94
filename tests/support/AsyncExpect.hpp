#pragma once

// Small helpers for tests of coroutines: run one to its end on a fresh context, and look at
// the error it ended with.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestro::testing {

// Runs `function()` (a coroutine) on a fresh io_context until it ends and returns its result.
// Background work it left (closing handshakes, say) then gets up to five seconds to finish
// before the context is destroyed with whatever is left.
template <typename F> auto runCoroutine(F function) {
  using Result = typename decltype(function())::value_type;
  boost::asio::io_context context;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  bool done = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<Result>) {
          co_await function();
          result.emplace(true);
        } else {
          result.emplace(co_await function());
        }
      },
      [&](std::exception_ptr error) {
        failure = error;
        done = true;
      });
  while (!done && context.run_one() != 0) {
  }
  if (!done) {
    throw std::logic_error("the coroutine never finished");
  }
  context.run_for(std::chrono::seconds(5));
  if (failure) {
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<Result>) {
    return std::move(*result);
  }
}

// The error `task` ended with, or null when it succeeded.
template <typename T>
boost::asio::awaitable<std::exception_ptr> failureOf(boost::asio::awaitable<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The error as an `E`, or nothing when it is absent or of another type.
template <typename E> std::optional<E> errorAs(const std::exception_ptr &error) {
  if (!error) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(error);
  } catch (const E &matching) {
    return matching;
  } catch (...) {
  }
  return std::nullopt;
}

// A readable description of an error, for failure messages.
inline std::string describe(const std::exception_ptr &error) {
  if (!error) {
    return "no error";
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "an error that is not a std::exception";
  }
}

} // namespace kestro::testing
