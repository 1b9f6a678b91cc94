#include "async/TaskHandle.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

namespace detail {

struct TaskState {
  explicit TaskState(Executor ex) : executor(std::move(ex)) {}

  Executor executor;
  // Emitted only on `executor`, where the coroutine runs.
  boost::asio::cancellation_signal signal;

  std::mutex mutex;
  bool finished = false;
  bool cancelRequested = false;
  std::vector<OneShot<void>> joiners;
};

} // namespace detail

TaskHandle spawnTask(const Executor &executor, Awaitable<void> task, std::string label,
                     std::function<void()> onFinished) {
  auto state = std::make_shared<detail::TaskState>(executor);
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(), [state, label = std::move(label),
                                 onFinished = std::move(onFinished)](std::exception_ptr error) {
            detail::logEscapedException(label, error);
            std::vector<OneShot<void>> joiners;
            {
              std::lock_guard lock(state->mutex);
              state->finished = true;
              joiners.swap(state->joiners);
            }
            if (onFinished) {
              onFinished();
            }
            for (const auto &joiner : joiners) {
              joiner.resume();
            }
          }));
  return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->cancelRequested) {
      return;
    }
    state_->cancelRequested = true;
  }
  boost::asio::post(state_->executor, [state = state_] {
    bool finished;
    {
      std::lock_guard lock(state->mutex);
      finished = state->finished;
    }
    if (!finished) {
      state->signal.emit(boost::asio::cancellation_type::terminal);
    }
  });
}

Awaitable<void> TaskHandle::join() const {
  if (!state_) {
    co_return;
  }
  OneShot<void> joiner;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) {
      co_return;
    }
    state_->joiners.push_back(joiner);
  }
  std::weak_ptr<detail::TaskState> weak = state_;
  std::function<void()> onCancel = [weak, joiner] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->joiners, [&](const OneShot<void> &j) { return j == joiner; });
    }
    joiner.resumeThrowing(
        boost::system::system_error(boost::asio::error::operation_aborted, "join"));
  };
  co_await joiner.value(std::move(onCancel));
}

bool TaskHandle::isFinished() const {
  if (!state_) {
    return true;
  }
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TaskHandle::isCancelRequested() const {
  if (!state_) {
    return false;
  }
  std::lock_guard lock(state_->mutex);
  return state_->cancelRequested;
}

} // namespace kestro
