#pragma once

// A stream of values from any number of producers (any thread) to one consumer coroutine.
//
//   auto events = AsyncQueue<Event>::unbounded();      // or keepingNewest(256)
//   events.push(e);                                    // producer; false once terminated
//   events.finish();                                   // producer: no more values
//   while (auto e = co_await events.next()) { ... }    // consumer; nullopt at the end
//   events.cancel();                                   // consumer: stop, drop what is left
//
// A bounded queue keeps only the newest `capacity` undelivered values: pushing onto a full
// queue drops the oldest one. Given a `droppable` test, it drops only values that pass it (the
// oldest of them, which may be the one just pushed) and keeps the others even beyond the
// capacity, for streams where some values must never be lost. The stream terminates once, by
// `finish` (after the consumer has drained it) or by `cancel` (at once); `onTermination` runs then,
// outside any lock. Cancelling the consumer coroutine while it waits in `next()` cancels the stream
// too and throws operation_aborted there. Copies of a queue share one stream.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"

namespace kestro {

template <typename T> class AsyncQueue {
public:
  static AsyncQueue unbounded() { return AsyncQueue(0); }
  static AsyncQueue keepingNewest(std::size_t capacity) {
    if (capacity == 0) {
      throw std::invalid_argument("AsyncQueue capacity must be positive");
    }
    return AsyncQueue(capacity);
  }
  static AsyncQueue keepingNewest(std::size_t capacity, std::function<bool(const T &)> droppable) {
    AsyncQueue queue = keepingNewest(capacity);
    queue.state_->droppable = std::move(droppable);
    return queue;
  }

  // Adds a value; false (and the value dropped) once the stream is finished or cancelled.
  bool push(T value) const {
    std::optional<OneShot<std::optional<T>>> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->phase != Phase::open) {
        return false;
      }
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter.reset();
      } else {
        state_->buffer.push_back(std::move(value));
        state_->trim();
        return true;
      }
    }
    waiter->resume(std::optional<T>(std::move(value)));
    return true;
  }

  // Producer side: no more values; the consumer still receives what is buffered.
  void finish() const { terminate(Phase::finished); }

  // Consumer side: ends the stream now and drops what is buffered.
  void cancel() const { terminate(Phase::cancelled); }

  // The next value, or nullopt once the stream has ended. One waiting consumer at a time.
  Awaitable<std::optional<T>> next() const {
    OneShot<std::optional<T>> box;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->buffer.empty()) {
        std::optional<T> value(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        co_return value;
      }
      if (state_->phase != Phase::open) {
        co_return std::nullopt;
      }
      if (state_->waiter) {
        throw std::logic_error("AsyncQueue::next() while another consumer waits");
      }
      state_->waiter = box;
    }
    std::weak_ptr<State> weak = state_;
    std::function<void()> onCancel = [weak, box] {
      box.resumeThrowing(
          boost::system::system_error(boost::asio::error::operation_aborted, "AsyncQueue::next"));
      if (auto state = weak.lock()) {
        AsyncQueue(state).terminate(Phase::cancelled);
      }
    };
    std::optional<T> value = co_await box.value(std::move(onCancel));
    co_return value;
  }

  // Runs once when the stream terminates (at once if it already has).
  void setOnTermination(std::function<void()> callback) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->terminationRan) {
        state_->onTermination = std::move(callback);
        return;
      }
    }
    if (callback) {
      callback();
    }
  }

  bool isTerminated() const {
    std::lock_guard lock(state_->mutex);
    return state_->phase != Phase::open;
  }
  std::size_t bufferedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }
  // Values a bounded queue has dropped to make room.
  std::size_t droppedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }

private:
  // open → finished (what is buffered is still delivered) or cancelled; never reopens.
  enum class Phase { open, finished, cancelled };

  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> buffer;
    Phase phase = Phase::open;
    std::optional<OneShot<std::optional<T>>> waiter;
    std::function<void()> onTermination;
    bool terminationRan = false;
    std::size_t dropped = 0;
    std::function<bool(const T &)> droppable;

    // Brings a bounded buffer back to its capacity after a push.
    void trim() {
      while (capacity != 0 && buffer.size() > capacity) {
        auto victim = buffer.begin();
        if (droppable) {
          victim = std::find_if(buffer.begin(), buffer.end(), droppable);
          if (victim == buffer.end()) {
            return;
          }
        }
        buffer.erase(victim);
        ++dropped;
      }
    }
  };

  explicit AsyncQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  explicit AsyncQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void terminate(Phase phase) const {
    std::optional<OneShot<std::optional<T>>> waiter;
    std::function<void()> callback;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->phase != Phase::open) {
        return;
      }
      if (phase == Phase::cancelled) {
        state_->buffer.clear();
      }
      state_->phase = phase;
      waiter = std::move(state_->waiter);
      state_->waiter.reset();
      state_->terminationRan = true;
      callback = std::move(state_->onTermination);
      state_->onTermination = nullptr;
    }
    if (waiter) {
      waiter->resume(std::nullopt);
    }
    if (callback) {
      callback();
    }
  }

  std::shared_ptr<State> state_;
};

} // namespace kestro
