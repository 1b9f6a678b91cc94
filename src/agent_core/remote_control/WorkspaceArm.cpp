#include "agent_core/remote_control/WorkspaceArm.hpp"

#include <algorithm>

namespace kestro {

WorkspaceArm::WorkspaceArm(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

bool WorkspaceArm::armedAt(SteadyTime now, WallTime wallNow) const {
  return wallNow < until_ && now < steadyUntil_;
}

void WorkspaceArm::set(bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    until_ = clock_->wallNow() + timeout;
    steadyUntil_ = clock_->now() + timeout;
  } else {
    until_ = WallTime::min();
    steadyUntil_ = SteadyTime::min();
  }
}

bool WorkspaceArm::isArmed() const {
  std::lock_guard lock(mutex_);
  return armedAt(clock_->now(), clock_->wallNow());
}

bool WorkspaceArm::touch() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const auto wallNow = clock_->wallNow();
  if (!armedAt(now, wallNow)) {
    return false;
  }
  until_ = wallNow + timeout;
  steadyUntil_ = now + timeout;
  return true;
}

std::optional<WallTime> WorkspaceArm::armedUntil() const { return state().until; }

WorkspaceArm::State WorkspaceArm::state() const {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const auto wallNow = clock_->wallNow();
  if (!armedAt(now, wallNow)) {
    return {};
  }
  // The calendar time at which the arm ends, whichever clock ends it.
  const WallTime steadyEnd =
      wallNow + std::chrono::duration_cast<WallTime::duration>(steadyUntil_ - now);
  return {true, std::min(until_, steadyEnd)};
}

} // namespace kestro
