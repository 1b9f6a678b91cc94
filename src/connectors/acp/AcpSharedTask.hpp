#pragma once

// A background coroutine whose one result any number of callers await: a process launch or a
// session load that every caller asking meanwhile shares. The coroutine runs to its end whether
// or not anybody still waits; a waiter that is cancelled leaves with operation_aborted.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

namespace kestro::acp {

template <typename T> class AcpSharedTask {
public:
  AcpSharedTask() = default;

  // Starts `work()` (a function object returning Awaitable<T>) in `scope`.
  template <typename F>
  static AcpSharedTask start(TaskScope &scope, const Executor &executor, F work,
                             std::string label) {
    AcpSharedTask task;
    task.state_ = std::make_shared<State>();
    auto run = [state = task.state_, work = std::move(work)]() mutable -> Awaitable<void> {
      try {
        T value = co_await work();
        state->value.emplace(std::move(value));
      } catch (...) {
        state->error = std::current_exception();
      }
    };
    task.handle_ = scope.spawn(executor, std::move(run), std::move(label));
    return task;
  }

  // The result, or the failure, once the coroutine has ended.
  Awaitable<T> result() const {
    auto state = state_;
    auto handle = handle_;
    co_await handle.join();
    if (state->error) {
      std::rethrow_exception(state->error);
    }
    if (!state->value) { // cancelled before it produced anything
      throw boost::system::system_error(boost::asio::error::operation_aborted, "shared task");
    }
    co_return *state->value;
  }

  bool isFinished() const { return handle_.isFinished(); }
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const AcpSharedTask &other) const { return state_ == other.state_; }

private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
  TaskHandle handle_;
};

} // namespace kestro::acp
