#pragma once

// The one way work done on other threads gets back to the UI thread. Blocking work (admin
// requests, lock probes, process runs, update checks) runs on a worker, and its completion is
// queued; the UI loop is woken once per queued block and runs everything queued so far with
// `drain`. Blocks queued by a running block land in the next drain, so nothing deadlocks.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestro {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
  virtual ~UiQueue() = default;

  // Any thread: queues `body` for the UI thread and wakes it (when a wake-up is set).
  void async(std::function<void()> body);

  // Any thread: runs `work` on a worker, then `then(result)` on the UI thread. There is no
  // cancellation: a completion that must not act on a closed window checks that itself.
  template <typename Work, typename Then> void background(Work work, Then then) {
    auto queue = shared_from_this();
    startWorker([queue, work = std::move(work), then = std::move(then)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Work &>>) {
        work();
        queue->async(std::move(then));
      } else {
        auto result = work();
        queue->async([then = std::move(then), result = std::move(result)]() mutable {
          then(std::move(result));
        });
      }
    });
  }

  // UI thread: runs the blocks queued so far, oldest first, without holding the lock.
  void drain();

  // UI thread: what wakes the UI loop (it must make that loop call `drain`). Blocks queued
  // before it is set wait for the next queueing after it.
  void setWake(std::function<void()> wake);

protected:
  // Starts `job` on a fresh detached thread; test doubles hold it instead.
  virtual void startWorker(std::function<void()> job);

private:
  std::mutex lock_;
  std::vector<std::function<void()>> pending_;
  std::shared_ptr<const std::function<void()>> wake_;
};

} // namespace kestro
