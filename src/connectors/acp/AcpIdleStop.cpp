// The idle stop of the agent's process: once no phone command, turn, load or list refresh has
// kept the process busy for the idle time, it is ended.

#include "connectors/acp/AcpIdleStop.hpp"

#include <algorithm>
#include <memory>

#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

void AcpIdleStop::noteCommandActivity() { lastCommandActivity_ = connector_.clock_->now(); }

void AcpIdleStop::commandStarted() {
  ++activeCommands_;
  noteCommandActivity();
}

void AcpIdleStop::commandEnded() {
  --activeCommands_;
  noteCommandActivity();
  schedule();
}

void AcpIdleStop::cancel() {
  if (task_) {
    task_.cancel();
    task_ = {};
  }
}

void AcpIdleStop::schedule() {
  cancel();
  if (!connector_.running_) {
    return;
  }
  Duration delay = Duration::zero();
  if (lastCommandActivity_) {
    delay = std::max(Duration::zero(), *lastCommandActivity_ + timeout_ - connector_.clock_->now());
  }
  std::weak_ptr<AcpConnector> weak = connector_.weak_from_this();
  auto clock = connector_.clock_;
  const std::uint64_t serial = ++serial_;
  auto wait = [weak, clock, delay, serial]() -> Awaitable<void> {
    co_await clock->sleepFor(delay);
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    // From here on the stop runs to its end: a later schedule must not cancel it halfway.
    if (self->idle_.serial_ == serial) {
      self->idle_.task_ = {};
    }
    co_await self->idle_.stopIfIdle();
  };
  task_ = connector_.tasks_.spawn(connector_.executor_, std::move(wait), "acp idle stop");
}

Awaitable<void> AcpIdleStop::stopIfIdle() {
  auto self = connector_.shared_from_this();
  if (!self->running_) {
    co_return;
  }
  if (self->turns_.isBusy() || self->sessions_.isLoading() || activeCommands_ != 0 ||
      activeListRefreshes_ != 0) {
    co_return; // whatever keeps it busy arms the timer again when it ends
  }
  const bool idleLongEnough =
      !lastCommandActivity_ || self->clock_->now() - *lastCommandActivity_ >= timeout_;
  if (!idleLongEnough) {
    schedule();
    co_return;
  }
  self->shutDownProcess();
  co_await self->tasksChanged();
}

} // namespace kestro::acp
