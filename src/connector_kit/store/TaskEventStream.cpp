// The subscriber's side of the task store's event stream.

#include "connector_kit/store/TaskEventStream.hpp"

#include <utility>

#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

Awaitable<std::optional<Event>> TaskEventStream::next() {
  std::shared_ptr<State> state = state_;
  std::optional<Event> event = co_await state->queue.next();
  if (event) {
    // Everything still held has now been read: a stretch with drops gets a fresh snapshot.
    const std::size_t dropped = state->queue.droppedCount();
    if (dropped != state->answeredDrops && state->queue.bufferedCount() == 0) {
      state->answeredDrops = dropped;
      if (auto store = state->store.lock()) {
        store->catchUpAfterDrops(state->subscription);
      }
    }
  }
  co_return event;
}

void TaskEventStream::cancel() { state_->queue.cancel(); }

bool TaskEventStream::isTerminated() const { return state_->queue.isTerminated(); }

} // namespace kestro
