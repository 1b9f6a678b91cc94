#pragma once

// The task store's event stream as its one subscriber sees it.
//
//   TaskEventStream stream = store->events();
//   while (auto event = co_await stream.next()) { send(*event); }
//
// It holds at most the newest 256 undelivered events; when a slow consumer made it drop some,
// the store publishes one fresh snapshot as soon as the consumer has read everything that was
// still held, so the phone never keeps a stale picture (a dropped `taskRemoved` would leave a
// ghost task). A newer subscription finishes this one: what it still holds is delivered, then
// `next()` gives nothing. `cancel()` ends it at once. Consume it on the store's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/AsyncQueue.hpp"
#include "protocol/records/Event.hpp"

namespace kestro {

class TaskStore;

class TaskEventStream {
public:
  // The next event; nothing once the stream has ended.
  Awaitable<std::optional<Event>> next();
  // Ends the stream now, dropping what it holds.
  void cancel();
  bool isTerminated() const;

private:
  friend class TaskStore;

  struct State {
    AsyncQueue<Event> queue;
    std::weak_ptr<TaskStore> store;
    std::int64_t subscription = 0;
    // Drops already answered with a fresh snapshot.
    std::size_t answeredDrops = 0;
  };

  explicit TaskEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

} // namespace kestro
