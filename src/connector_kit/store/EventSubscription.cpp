/*
 * Each subscribe raises the counter before it finishes the old queue, so the old stream's
 * termination reports a number that end() no longer matches, and the new queue survives.
 */
#include "connector_kit/store/EventSubscription.hpp"

namespace kestro {

std::pair<AsyncQueue<Event>, std::int64_t>
EventSubscription::subscribe(std::size_t bufferLimit,
                             std::function<void(std::int64_t)> onTermination) {
  const std::int64_t subscription = ++subscription_;
  if (queue_) {
    queue_->finish();
  }
  auto queue = AsyncQueue<Event>::keepingNewest(bufferLimit);
  queue.setOnTermination(
      [onTermination = std::move(onTermination), subscription] { onTermination(subscription); });
  queue_ = queue;
  return {queue, subscription};
}

void EventSubscription::push(const Event &event) {
  if (queue_) {
    queue_->push(event);
  }
}

void EventSubscription::end(std::int64_t subscription) {
  if (subscription_ == subscription) {
    queue_.reset();
  }
}

void EventSubscription::finish() {
  if (queue_) {
    queue_->finish();
    // The number stays as it is; isCurrent turns false because the queue is gone.
    queue_.reset();
  }
}

} // namespace kestro
