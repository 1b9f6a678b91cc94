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
//
// A finished coroutine takes its handle out of the scope itself, so a spawn costs the same
// however many are still running. The coroutines may end on other threads than the owner's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/TaskHandle.hpp"

namespace kestro {

class TaskScope {
public:
  TaskScope() = default;
  TaskScope(const TaskScope &) = delete;
  TaskScope &operator=(const TaskScope &) = delete;
  // A moved-from scope is empty and open; an assigned one lets go of the coroutines it held.
  TaskScope(TaskScope &&other)
      : closed_(std::exchange(other.closed_, false)),
        running_(std::exchange(other.running_, std::make_shared<Running>())) {}
  TaskScope &operator=(TaskScope &&other) {
    if (this != &other) {
      closed_ = std::exchange(other.closed_, false);
      running_ = std::exchange(other.running_, std::make_shared<Running>());
    }
    return *this;
  }

  template <typename F>
  TaskHandle spawn(const Executor &executor, F function, std::string label = {}) {
    const std::uint64_t key = running_->reserve();
    std::weak_ptr<Running> weak = running_;
    auto unlink = [weak, key] {
      if (auto running = weak.lock()) {
        running->remove(key);
      }
    };
    TaskHandle handle =
        spawnTask(executor, std::move(function), std::move(label), std::move(unlink));
    if (closed_) {
      handle.cancel();
    }
    running_->fill(key, handle);
    return handle;
  }

  // Cancels every running coroutine and waits for all of them, including any spawned while
  // waiting.
  Awaitable<void> shutdown() {
    closed_ = true;
    for (;;) {
      std::vector<TaskHandle> running = running_->handles();
      if (running.empty()) {
        co_return;
      }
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
    for (const auto &handle : running_->handles()) {
      handle.cancel();
    }
  }

  bool isClosed() const { return closed_; }
  std::size_t runningCount() const { return running_->count(); }

private:
  // The handles of the coroutines still running, by the key each got at its spawn.
  class Running {
  public:
    std::uint64_t reserve() {
      std::lock_guard lock(mutex_);
      const std::uint64_t key = next_++;
      handles_.emplace(key, TaskHandle());
      return key;
    }
    // Sets the handle of a coroutine still running; one that ended already took its key out.
    void fill(std::uint64_t key, const TaskHandle &handle) {
      std::lock_guard lock(mutex_);
      if (auto found = handles_.find(key); found != handles_.end()) {
        found->second = handle;
      }
    }
    void remove(std::uint64_t key) {
      TaskHandle removed;
      std::lock_guard lock(mutex_);
      if (auto found = handles_.find(key); found != handles_.end()) {
        removed = std::move(found->second);
        handles_.erase(found);
      }
    }
    std::vector<TaskHandle> handles() const {
      std::lock_guard lock(mutex_);
      std::vector<TaskHandle> out;
      out.reserve(handles_.size());
      for (const auto &[key, handle] : handles_) {
        if (handle) {
          out.push_back(handle);
        }
      }
      return out;
    }
    std::size_t count() const {
      std::lock_guard lock(mutex_);
      return handles_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::unordered_map<std::uint64_t, TaskHandle> handles_;
  };

  bool closed_ = false;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

} // namespace kestro
