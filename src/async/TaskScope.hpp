#pragma once

// The coroutines a serialised object owns. `spawn` starts one and keeps its handle;
// `shutdown` cancels every one still running and waits until all have ended; `cancel` does the
// same without waiting, for owners that end synchronously. A coroutine started after either
// began is cancelled at once.
//
//   class Upkeep : public std::enable_shared_from_this<Upkeep> {
//     TaskScope tasks_;
//     void start() {
//       auto self = shared_from_this();
//       tasks_.spawn(executor_, [self]() -> Awaitable<void> { co_await self->loop(); }, "upkeep");
//     }
//     Awaitable<void> shutdown() { co_await tasks_.shutdown(); }
//   };

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "async/TaskHandle.hpp"

namespace kestro {

class TaskScope {
public:
  template <typename F>
  TaskHandle spawn(const Executor &executor, F function, std::string label = {}) {
    prune();
    TaskHandle handle = spawnTask(executor, std::move(function), std::move(label));
    if (closed_) {
      handle.cancel();
    }
    handles_.push_back(handle);
    return handle;
  }

  // Cancels every running coroutine and waits for all of them, including any spawned while
  // waiting.
  Awaitable<void> shutdown() {
    closed_ = true;
    while (!handles_.empty()) {
      std::vector<TaskHandle> running;
      running.swap(handles_);
      for (const auto &handle : running) {
        handle.cancel();
      }
      for (const auto &handle : running) {
        co_await handle.join();
      }
    }
  }

  // Cancels every running coroutine without waiting for them.
  void cancel() {
    closed_ = true;
    for (const auto &handle : std::exchange(handles_, {})) {
      handle.cancel();
    }
  }

  bool isClosed() const { return closed_; }
  std::size_t runningCount() {
    prune();
    return handles_.size();
  }

private:
  void prune() {
    std::erase_if(handles_, [](const TaskHandle &handle) { return handle.isFinished(); });
  }

  bool closed_ = false;
  std::vector<TaskHandle> handles_;
};

} // namespace kestro
