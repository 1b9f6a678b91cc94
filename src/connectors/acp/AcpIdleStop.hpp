#pragma once

// The idle stop of the agent's process: the phone commands and list refreshes running now, the
// time of the last command activity, and the timer that ends the process once nothing has kept
// it busy for the idle time. Whatever keeps the process busy arms the timer again when it ends.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <cstdint>
#include <optional>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"

namespace kestro::acp {

class AcpConnector;

class AcpIdleStop {
public:
  AcpIdleStop(AcpConnector &connector, Duration timeout)
      : connector_(connector), timeout_(timeout) {}
  AcpIdleStop(const AcpIdleStop &) = delete;
  AcpIdleStop &operator=(const AcpIdleStop &) = delete;

  void noteCommandActivity();
  // A phone command's start and end are command activity; its end arms the timer again.
  void commandStarted();
  void commandEnded();
  void listRefreshStarted() { ++activeListRefreshes_; }
  void listRefreshEnded() { --activeListRefreshes_; }
  // Arms the timer for the idle time after the last command activity, while a process runs.
  void schedule();
  void cancel();

private:
  Awaitable<void> stopIfIdle();

  AcpConnector &connector_;
  const Duration timeout_;
  int activeCommands_ = 0;
  int activeListRefreshes_ = 0;
  // Absent: no command yet (the distant past).
  std::optional<SteadyTime> lastCommandActivity_;
  TaskHandle task_;
  std::uint64_t serial_ = 0;
};

} // namespace kestro::acp
