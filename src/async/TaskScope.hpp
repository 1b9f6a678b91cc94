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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

namespace detail {

// The handles of a scope's running coroutines, in a vector of slots whose freed places are
// reused (the most recently freed first, while it is still in the cache). A key is a slot's
// index and the serial of the spawn that took it; serials never repeat within a table, so the
// key of a coroutine that ended never reaches the slot's next occupant, even after the vector
// shrank and grew again. A finished coroutine's slot keeps no handle, and once most slots are
// free and the free ones are at the end, the vector gives their memory back.
class TaskSlots final : public TaskEndListener {
public:
  struct Key {
    std::size_t index = 0;
    std::uint64_t serial = 0;
  };

  Key reserve() {
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = ++lastSerial_;
    ++count_;
    // An index freed before the vector was cut shorter may be listed once or more: it counts
    // only if its slot is there and free.
    while (!free_.empty()) {
      const std::size_t index = free_.back();
      free_.pop_back();
      if (index < slots_.size() && slots_[index].serial == 0) {
        slots_[index].serial = serial;
        return {index, serial};
      }
    }
    slots_.push_back(Slot{TaskHandle(), serial});
    return {slots_.size() - 1, serial};
  }

  // Sets the handle of a coroutine still running; one that ended already freed its slot.
  void fill(Key key, const TaskHandle &handle) {
    std::lock_guard lock(mutex_);
    if (holds(key)) {
      slots_[key.index].handle = handle;
    }
  }

  void remove(Key key) {
    TaskHandle removed; // let go of after the lock, as the task's state may end with it
    std::lock_guard lock(mutex_);
    if (!holds(key)) {
      return;
    }
    Slot &slot = slots_[key.index];
    removed = std::exchange(slot.handle, TaskHandle());
    slot.serial = 0;
    --count_;
    free_.push_back(static_cast<std::uint32_t>(key.index));
    if (key.index + 1 == slots_.size()) {
      while (!slots_.empty() && slots_.back().serial == 0) {
        slots_.pop_back();
      }
      if (slots_.capacity() >= shrinkFrom && slots_.size() * 4 <= slots_.capacity()) {
        compact();
      }
    }
  }

  std::vector<TaskHandle> handles() const {
    std::lock_guard lock(mutex_);
    std::vector<TaskHandle> out;
    out.reserve(count_);
    for (const Slot &slot : slots_) {
      if (slot.handle) {
        out.push_back(slot.handle);
      }
    }
    return out;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  void taskEnded(std::size_t index, std::uint64_t serial) override { remove({index, serial}); }

  // How many slots the table holds memory for.
  std::size_t capacity() const {
    std::lock_guard lock(mutex_);
    return slots_.capacity();
  }

private:
  struct Slot {
    TaskHandle handle;
    std::uint64_t serial = 0; // 0: free
  };

  // Below this many slots the vector keeps its memory, so a small scope never reallocates as
  // its coroutines come and go.
  static constexpr std::size_t shrinkFrom = 256;

  bool holds(Key key) const {
    return key.index < slots_.size() && slots_[key.index].serial == key.serial;
  }

  // Moves the slots into a vector twice their number and lists the free ones afresh, the
  // lowest index to be reused first so that the end of the vector empties. Reached only once
  // the vector is four times too large, so it costs a constant per freed slot.
  void compact() {
    std::vector<Slot> kept;
    kept.reserve(std::max<std::size_t>(slots_.size() * 2, 64));
    std::move(slots_.begin(), slots_.end(), std::back_inserter(kept));
    slots_.swap(kept);
    std::vector<std::uint32_t> free;
    for (std::size_t index = slots_.size(); index-- > 0;) {
      if (slots_[index].serial == 0) {
        free.push_back(static_cast<std::uint32_t>(index));
      }
    }
    free_.swap(free);
  }

  mutable std::mutex mutex_;
  std::uint64_t lastSerial_ = 0;
  std::size_t count_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

} // namespace detail

class TaskScope {
public:
  TaskScope() = default;
  TaskScope(const TaskScope &) = delete;
  TaskScope &operator=(const TaskScope &) = delete;
  // A moved-from scope is empty and open; an assigned one lets go of the coroutines it held.
  TaskScope(TaskScope &&other)
      : closed_(std::exchange(other.closed_, false)),
        running_(std::exchange(other.running_, std::make_shared<detail::TaskSlots>())) {}
  TaskScope &operator=(TaskScope &&other) {
    if (this != &other) {
      closed_ = std::exchange(other.closed_, false);
      running_ = std::exchange(other.running_, std::make_shared<detail::TaskSlots>());
    }
    return *this;
  }

  // Starts `function` (a function object returning `Awaitable<void>`, kept alive while its
  // coroutine runs) or an `Awaitable<void>`. A start that throws leaves the scope as it was.
  template <typename F>
  TaskHandle spawn(const Executor &executor, F function, std::string label = {}) {
    const detail::TaskSlots::Key key = running_->reserve();
    TaskHandle handle;
    try {
      detail::TaskLink link{running_, key.index, key.serial};
      handle =
          detail::spawnLinkedTask(executor, std::move(function), std::move(label), std::move(link));
    } catch (...) {
      running_->remove(key);
      throw;
    }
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
  bool closed_ = false;
  std::shared_ptr<detail::TaskSlots> running_ = std::make_shared<detail::TaskSlots>();
};

} // namespace kestro
