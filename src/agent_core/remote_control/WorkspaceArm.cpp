#include "agent_core/remote_control/WorkspaceArm.hpp"

namespace kestro {

WorkspaceArm::WorkspaceArm(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void WorkspaceArm::set(bool on) {
  std::lock_guard lock(mutex_);
  until_ = on ? clock_->wallNow() + timeout : WallTime::min();
}

bool WorkspaceArm::isArmed() const {
  std::lock_guard lock(mutex_);
  return clock_->wallNow() < until_;
}

bool WorkspaceArm::touch() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->wallNow();
  if (!(now < until_)) {
    return false;
  }
  until_ = now + timeout;
  return true;
}

std::optional<WallTime> WorkspaceArm::armedUntil() const { return state().until; }

WorkspaceArm::State WorkspaceArm::state() const {
  std::lock_guard lock(mutex_);
  if (clock_->wallNow() < until_) {
    return {true, until_};
  }
  return {};
}

} // namespace kestro
