#pragma once

// The time-limited permission switch of remote control. Arming lasts ten minutes; every
// permitted action (a change to files, an upload, opening or closing a terminal, typing into a
// terminal) moves the end another ten minutes ahead. Shared by the workspace service, its route
// table, the terminal attachments and the screen server; any thread.
//
// The ten minutes are kept on both clocks, and the arm ends at whichever end comes first: the
// calendar clock alone would keep it armed for as long as the system clock is set back (a time
// server's correction after a start with the clock ahead), and the monotonic clock alone stands
// still while the computer sleeps.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "async/Clock.hpp"

namespace kestro {

class WorkspaceArm {
public:
  static constexpr std::chrono::seconds timeout{600};

  // Disarmed; reads the clock's calendar time.
  explicit WorkspaceArm(std::shared_ptr<Clock> clock);

  // True: armed until now + 600 s. False: disarmed at once.
  void set(bool on);
  bool isArmed() const;
  // The gate of every permitted action: when armed, extends the arm to now + 600 s and answers
  // true; otherwise changes nothing and answers false.
  bool touch();
  // The end of the arming while armed.
  std::optional<WallTime> armedUntil() const;

  struct State {
    bool armed = false;
    std::optional<WallTime> until;
  };
  // Whether armed now and until when, read together under the lock.
  State state() const;

private:
  // Whether armed at these readings of the two clocks.
  bool armedAt(SteadyTime now, WallTime wallNow) const;

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  WallTime until_ = WallTime::min();
  SteadyTime steadyUntil_ = SteadyTime::min();
};

} // namespace kestro
