#include "host_kit/desktop/common/UiQueue.hpp"

#include <thread>

namespace kestro {

void UiQueue::async(std::function<void()> body) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    const std::lock_guard guard(lock_);
    pending_.push_back(std::move(body));
    wake = wake_;
  }
  // Woken after the lock is released, so a wake-up that drains at once cannot deadlock.
  if (wake && *wake) {
    (*wake)();
  }
}

void UiQueue::drain() {
  std::vector<std::function<void()>> batch;
  {
    const std::lock_guard guard(lock_);
    batch.swap(pending_);
  }
  for (auto &block : batch) {
    block();
  }
}

void UiQueue::setWake(std::function<void()> wake) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
  const std::lock_guard guard(lock_);
  wake_ = std::move(shared);
}

void UiQueue::startWorker(std::function<void()> job) { std::thread(std::move(job)).detach(); }

} // namespace kestro
