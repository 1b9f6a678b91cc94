#pragma once

// A background coroutine that can be cancelled and joined.
//
//   TaskHandle loop = spawnTask(ex, [self]() -> Awaitable<void> { ... }, "upkeep");
//   loop.cancel();            // from any thread; the coroutine sees operation_aborted
//   co_await loop.join();     // any number of waiters; returns once the coroutine has ended
//
// An exception that escapes the coroutine is logged (cancellation is not), as with
// `spawnDetached`. Copies of a handle refer to the same task; an empty handle does nothing.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "async/Async.hpp"

namespace kestro {

class TaskHandle;

namespace detail {
struct TaskState;

// Told once a task has ended, with the place the task was given in its owner's table.
class TaskEndListener {
public:
  virtual void taskEnded(std::size_t index, std::uint64_t serial) = 0;

protected:
  ~TaskEndListener() = default;
};

// The owner a task tells of its end, held weakly: an owner that is gone is not told.
struct TaskLink {
  std::weak_ptr<TaskEndListener> owner;
  std::size_t index = 0;
  std::uint64_t serial = 0;
};

// A task's state, from a cache of such blocks: a spawn allocates nothing else of its own.
std::shared_ptr<TaskState> makeTaskState(const Executor &executor, std::string label,
                                         std::function<void()> onFinished, TaskLink link);
boost::asio::cancellation_slot cancellationSlotOf(TaskState &state);

// The completion of a task's coroutine: logs what escaped it, marks it ended, tells whoever
// asked, then lets the joiners go.
struct TaskEnd {
  std::shared_ptr<TaskState> state;
  void operator()(std::exception_ptr error) const;
};

template <typename F> TaskHandle spawnLinkedTask(const Executor &, F, std::string, TaskLink);
} // namespace detail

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
  template <typename F>
  friend TaskHandle detail::spawnLinkedTask(const Executor &, F, std::string, detail::TaskLink);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// `onFinished`, when given, is called once the coroutine has ended, however it ended, before any
// joiner resumes; on the coroutine's executor.
TaskHandle spawnTask(const Executor &executor, Awaitable<void> task, std::string label = {},
                     std::function<void()> onFinished = {});

namespace detail {
template <typename F> Awaitable<void> callKeepingAlive(F function) { co_await function(); }

// `spawnTask` telling `link`'s owner of the end; what a task scope uses. A function object
// (kept alive while its coroutine runs) is started as it is, with no frame around it.
template <typename F>
TaskHandle spawnLinkedTask(const Executor &executor, F task, std::string label, TaskLink link) {
  std::shared_ptr<TaskState> state = makeTaskState(executor, std::move(label), {}, std::move(link));
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(cancellationSlotOf(*state), TaskEnd{state}));
  return TaskHandle(std::move(state));
}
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
