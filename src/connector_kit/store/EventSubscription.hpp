#pragma once

// The task store's one subscription to its events: the queue of the current subscriber and
// the number of the latest subscription, so that a stream's end or catch-up that reports back
// late touches only the subscription it belongs to. Events pushed while nobody subscribes are
// dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "async/AsyncQueue.hpp"
#include "protocol/records/Event.hpp"

namespace kestro {

class EventSubscription {
public:
  // A new subscription with its number, holding at most the newest `bufferLimit` events; the
  // previous one finishes. `onTermination` gets the number and runs wherever the new stream
  // ends.
  std::pair<AsyncQueue<Event>, std::int64_t>
  subscribe(std::size_t bufferLimit, std::function<void(std::int64_t)> onTermination);
  // Whether someone subscribes.
  bool isOpen() const { return queue_.has_value(); }
  // Whether `subscription` is the current one and still open.
  bool isCurrent(std::int64_t subscription) const {
    return subscription_ == subscription && queue_;
  }
  // Hands the event to the current subscriber; nothing without one.
  void push(const Event &event);
  // Forgets the queue when `subscription` is still the current one.
  void end(std::int64_t subscription);
  // Finishes the current subscription (what it holds is still delivered).
  void finish();

private:
  std::optional<AsyncQueue<Event>> queue_;
  std::int64_t subscription_ = 0;
};

} // namespace kestro
