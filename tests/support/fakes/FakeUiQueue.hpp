#pragma once

// A UI queue whose workers run only when the test says so, in the order it chooses, on the
// test's thread; completions wait until `drain`. So ordering cases of background work become
// plain unit tests.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host_kit/desktop/common/UiQueue.hpp"

namespace kestro {

class FakeUiQueue : public UiQueue {
public:
  // A queue whose wake-up only counts, so that `settle` knows when blocks wait.
  static std::shared_ptr<FakeUiQueue> make() {
    auto queue = std::make_shared<FakeUiQueue>();
    queue->setWake([raw = queue.get()] { ++raw->queued_; });
    return queue;
  }

  // Workers started and not yet run.
  std::size_t waitingWorkers() const { return workers_.size(); }

  // Runs the worker at `index` of those waiting (0: the oldest).
  void runWorker(std::size_t index = 0) {
    if (index >= workers_.size()) {
      throw std::out_of_range("no such waiting worker");
    }
    auto job = std::move(workers_[index]);
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(index));
    job();
  }

  // Runs workers and drains until nothing is left (workers started by completions included).
  void settle() {
    for (int round = 0; round < 1000 && (!workers_.empty() || queued_ > 0); ++round) {
      while (!workers_.empty()) {
        runWorker();
      }
      queued_ = 0;
      drain();
    }
  }

protected:
  void startWorker(std::function<void()> job) override { workers_.push_back(std::move(job)); }

private:
  std::vector<std::function<void()>> workers_;
  std::atomic<int> queued_{0};
};

} // namespace kestro
