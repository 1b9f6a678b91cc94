#pragma once

// Running an io_context of a test until a condition holds or a coroutine has ended, bounded so
// that a hung test fails instead of blocking.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "async/Async.hpp"

namespace kestro::testing {

// Runs the context until `condition` holds; false when it did not within `bound` (a hung test
// fails instead of blocking).
inline bool runUntil(boost::asio::io_context &context, const std::function<bool()> &condition,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `task` to its end on the context and returns its result (or rethrows its failure).
template <typename T> T awaitHere(boost::asio::io_context &context, Awaitable<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool done = false;
  auto wrapper = [&]() -> Awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result.emplace(true);
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  boost::asio::co_spawn(context, std::move(wrapper), boost::asio::detached);
  if (!runUntil(
          context, [&] { return done; }, std::chrono::seconds(60))) {
    throw std::runtime_error("a coroutine of the test did not end");
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

} // namespace kestro::testing
