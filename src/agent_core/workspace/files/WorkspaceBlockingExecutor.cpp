#include "agent_core/workspace/files/WorkspaceBlockingExecutor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestro {

WorkspaceBlockingExecutor::WorkspaceBlockingExecutor(std::shared_ptr<Clock> clock, Duration timeout,
                                                     int maxInFlight)
    : clock_(std::move(clock)), timeout_(timeout), maxInFlight_(maxInFlight) {}

bool WorkspaceBlockingExecutor::tryReserve() {
  std::lock_guard lock(mutex_);
  if (running_->load() >= maxInFlight_) {
    return false;
  }
  running_->fetch_add(1);
  return true;
}

void WorkspaceBlockingExecutor::post(std::function<void()> job) {
  // Two executors of eight each share these threads; never destroyed, so that a thread stuck
  // in a hung system call cannot hold up the end of the process.
  static auto *pool = new boost::asio::thread_pool(2 * defaultMaxInFlight);
  boost::asio::post(*pool, std::move(job));
}

} // namespace kestro
