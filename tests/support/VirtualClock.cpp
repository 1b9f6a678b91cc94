/*
 * Keeps virtual time and a map of sleeping coroutines ordered by deadline, then by a sequence
 * number. sleepUntil adds an entry and suspends; advance, cancelSleepers or cancellation of the
 * coroutine takes it out and resumes it. The mutex guards the time and the map, and is released
 * before a sleeper is resumed, since resumed code may sleep again and lock it.
 */
#include "support/VirtualClock.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

namespace {

boost::system::system_error aborted() {
  return boost::system::system_error(boost::asio::error::operation_aborted, "sleep");
}

} // namespace

VirtualClock::VirtualClock() = default;
VirtualClock::VirtualClock(boost::asio::io_context &context) : context_(&context) {}

WallTime VirtualClock::wallStart() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours{9} + minutes{30};
}

SteadyTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallOrigin_ + std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

std::shared_ptr<VirtualClock> VirtualClock::at(WallTime time) {
  auto clock = std::make_shared<VirtualClock>();
  clock->setWallNow(time);
  return clock;
}

void VirtualClock::setWallNow(WallTime wall) {
  std::lock_guard lock(mutex_);
  // Back-dates the origin by the steady time elapsed: at steady 10s, setting 12:00:00 stores
  // 11:59:50, so wallNow reads 12:00:00.
  wallOrigin_ = wall - std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

Awaitable<void> VirtualClock::sleepUntil(SteadyTime deadline) {
  OneShot<void> box;
  std::optional<Key> key;
  {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      key = Key{deadline, nextSequence_++};
      sleepers_.emplace(*key, box);
    }
  }
  // A deadline already reached gets no map entry; its box is resumed before the wait, so time need
  // not move.
  if (!key) {
    box.resume();
  }
  // Named, not a temporary of the co_await expression (see Async.hpp).
  std::function<void()> onCancel = [this, key, box] {
    if (key) {
      std::lock_guard lock(mutex_);
      // Erased so that a later advance does not find a sleeper that has already left.
      sleepers_.erase(*key);
    }
    box.resumeThrowing(aborted());
  };
  co_await box.value(std::move(onCancel));
}

void VirtualClock::cancelSleepers() {
  // The round limit ends the loop even if a coroutine answers each cancellation with another
  // sleep.
  for (int round = 0; round < 100; ++round) {
    std::map<Key, OneShot<void>> sleeping;
    {
      std::lock_guard lock(mutex_);
      sleeping.swap(sleepers_);
    }
    if (sleeping.empty()) {
      return;
    }
    for (auto &entry : sleeping) {
      entry.second.resumeThrowing(aborted());
    }
    if (context_) {
      runReady(*context_);
    }
  }
}

void VirtualClock::advance(Duration duration) {
  SteadyTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + (duration > Duration::zero() ? duration : Duration::zero());
  }
  // Looks up the earliest sleeper afresh each round: with a context, advancing 5s over a 2s
  // sleeper that then sleeps 1s more wakes it at 2s and 3s before time settles at 5s.
  for (;;) {
    std::optional<OneShot<void>> due;
    {
      std::lock_guard lock(mutex_);
      auto first = sleepers_.begin();
      if (first == sleepers_.end() || first->first.first > target) {
        now_ = target;
        break;
      }
      now_ = std::max(now_, first->first.first);
      due = first->second;
      sleepers_.erase(first);
    }
    due->resume();
    if (context_) {
      runReady(*context_);
    }
  }
  if (context_) {
    runReady(*context_);
  }
}

bool VirtualClock::advanceToNextDeadline() {
  auto next = nextDeadline();
  if (!next) {
    return false;
  }
  advance(*next - now());
  return true;
}

std::size_t VirtualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<SteadyTime> VirtualClock::nextDeadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) {
    return std::nullopt;
  }
  return sleepers_.begin()->first.first;
}

} // namespace kestro
