#pragma once

// A clock that only moves when told to, for tests.
//
//   boost::asio::io_context context;
//   auto clock = std::make_shared<VirtualClock>(context);
//   spawnDetached(context.get_executor(), worker(clock));  // sleeps on clock->sleepFor(5s)
//   runReady(context);                                     // worker runs up to its sleep
//   clock->advance(5s);                                    // worker wakes and runs on
//
// `advance` wakes due sleepers one at a time in deadline order (among equal deadlines, the
// one that started sleeping first), sets `now()` to each one's deadline as it wakes, and
// runs the context's ready handlers after each wake, so whatever a woken coroutine does
// (including new sleeps that fall inside the advanced span) happens at that instant.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "async/Clock.hpp"

namespace kestro {

class VirtualClock final : public Clock {
public:
  // Without a context, woken coroutines run whenever their executor next runs.
  VirtualClock();
  explicit VirtualClock(boost::asio::io_context &context);

  SteadyTime now() const override;
  WallTime wallNow() const override;
  Awaitable<void> sleepUntil(SteadyTime deadline) override;

  void advance(Duration duration);
  // Sets the calendar time; `now()` stays, and both move on together from here.
  void setWallNow(WallTime wall);
  // Ends every sleep as cancelled and runs what that wakes (again while the woken sleep anew),
  // so that no coroutine is left holding the clock that holds it when a test ends.
  void cancelSleepers();
  // Advances to the next sleeper's deadline, if any; false when nobody sleeps.
  bool advanceToNextDeadline();

  std::size_t sleeperCount() const;
  std::optional<SteadyTime> nextDeadline() const;

  // The calendar time at the start: 2024-05-01T09:30:00Z.
  static WallTime wallStart();
  // A clock without context whose calendar time reads `time`.
  static std::shared_ptr<VirtualClock> at(WallTime time);

private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  boost::asio::io_context *context_ = nullptr;
  mutable std::mutex mutex_;
  SteadyTime now_{};
  // The calendar time at steady time zero.
  WallTime wallOrigin_ = wallStart();
  std::uint64_t nextSequence_ = 0;
  std::map<Key, OneShot<void>> sleepers_;
};

} // namespace kestro
