#pragma once

// A background coroutine that can be cancelled and joined.
//
//   TaskHandle loop = spawnTask(ex, [self]() -> Awaitable<void> { ... }, "upkeep");
//   loop.cancel();            // from any thread; the coroutine sees operation_aborted
//   co_await loop.join();     // any number of waiters; returns once the coroutine has ended
//
// An exception that escapes the coroutine is logged (cancellation is not), as with
// `spawnDetached`. Copies of a handle refer to the same task; an empty handle does nothing.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "async/Async.hpp"

namespace kestro {

namespace detail {
struct TaskState;
}

class TaskHandle {
public:
  TaskHandle() = default;

  // Asks the coroutine to stop (terminal cancellation, delivered on its executor). Does
  // nothing once it has ended.
  void cancel() const;

  // Waits until the coroutine has ended, however it ended. Throws operation_aborted if the
  // waiting coroutine is itself cancelled while it waits.
  Awaitable<void> join() const;

  bool isFinished() const;
  bool isCancelRequested() const;
  explicit operator bool() const { return state_ != nullptr; }

private:
  friend TaskHandle spawnTask(const Executor &, Awaitable<void>, std::string,
                              std::function<void()>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// `onFinished`, when given, is called once the coroutine has ended, however it ended, before any
// joiner resumes; on the coroutine's executor.
TaskHandle spawnTask(const Executor &executor, Awaitable<void> task, std::string label = {},
                     std::function<void()> onFinished = {});

namespace detail {
template <typename F> Awaitable<void> callKeepingAlive(F function) { co_await function(); }
} // namespace detail

// Starts a function object returning `Awaitable<void>` (a capturing lambda coroutine); the
// function object stays alive while the coroutine runs.
template <typename F>
requires std::is_invocable_v<F &> && std::is_same_v<std::invoke_result_t<F &>, Awaitable<void>>
    TaskHandle spawnTask(const Executor &executor, F function, std::string label = {},
                         std::function<void()> onFinished = {}) {
  return spawnTask(executor, detail::callKeepingAlive(std::move(function)), std::move(label),
                   std::move(onFinished));
}

} // namespace kestro
