#pragma once

// A value that tells its observers when it changes, and only then.
//
//   Observable<Status> status(Status::starting);
//   auto subscription = status.observe([](const Status &s) { ... });  // until it goes away
//   status.set(Status::ready);            // observers called; setting the same value is silent
//   auto values = status.values();        // AsyncQueue: current value, then each change
//   while (auto s = co_await values.next()) { ... }
//
// `set` runs on the main context (a debug assertion checks it); `get`, `observe` and `values`
// may be used from any thread. Observers run inside `set`, outside the lock, in the order they
// subscribed; one whose subscription goes away during a notification (an earlier observer
// dropped it) is not called afterwards. A `values()` stream keeps only the newest unread
// value, so a slow reader skips to the latest state instead of piling up history.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"

namespace kestro {

// Keeps an observer registered while it lives; moving it moves the registration.
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription &&other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) {
      cancel();
    }
  }

private:
  std::function<void()> cancel_;
};

template <typename T> class Observable {
public:
  explicit Observable(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Observable(const Observable &) = delete;
  Observable &operator=(const Observable &) = delete;

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Stores the value; when it differs from the current one, notifies every observer and
  // returns true.
  bool set(T value) const {
    assert(isOnMainContext() && "Observable::set runs on the main context");
    std::vector<std::shared_ptr<Observer>> observers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value == value) {
        return false;
      }
      state_->value = value;
      // Streams are fed under the lock so that they see changes in the order they happened.
      for (const auto &[id, stream] : state_->streams) {
        stream.push(value);
      }
      for (const auto &[id, observer] : state_->observers) {
        observers.push_back(observer);
      }
    }
    for (const auto &observer : observers) {
      if (observer->active.load()) {
        observer->function(value);
      }
    }
    return true;
  }

  // Calls `observer` with each new value until the subscription goes away.
  [[nodiscard]] Subscription observe(std::function<void(const T &)> observer) const {
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        if (auto found = state->observers.find(id); found != state->observers.end()) {
          found->second->active = false; // a notification already under way skips it
          state->observers.erase(found);
        }
      }
    });
  }

  // A stream of the current value followed by each change; it stops receiving values when the
  // consumer cancels it.
  AsyncQueue<T> values() const {
    auto queue = AsyncQueue<T>::keepingNewest(1);
    std::uint64_t id;
    {
      // Registered and seeded under one lock, so no change slips in between.
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->streams.emplace(id, queue);
      queue.push(state_->value);
    }
    std::weak_ptr<State> weak = state_;
    queue.setOnTermination([weak, id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->streams.erase(id);
      }
    });
    return queue;
  }

private:
  struct Observer {
    explicit Observer(std::function<void(const T &)> f) : function(std::move(f)) {}
    std::function<void(const T &)> function;
    std::atomic<bool> active{true};
  };

  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::map<std::uint64_t, AsyncQueue<T>> streams;
  };

  std::shared_ptr<State> state_;
};

} // namespace kestro
