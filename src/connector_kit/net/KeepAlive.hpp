#pragma once

// The keep-alive loop of a WebSocket (or a tunnel over one): a ping after every interval, for as
// long as the task that runs it lives. Its owner cancels that task when the connection goes.

#include <functional>
#include <memory>
#include <optional>

#include "async/Async.hpp"
#include "async/Clock.hpp"

namespace kestro {

struct KeepAlive {
  // What a failed ping does: the loop goes on (a broken connection shows where it is read) or
  // ends.
  enum class OnFailure { keepGoing, end };

  Duration interval{};
  // The wait before the first ping; the interval when absent.
  std::optional<Duration> firstPing{};
  OnFailure onFailure = OnFailure::keepGoing;
  // Runs after each ping, failed or not (not after the one that ends the loop).
  std::function<void()> afterPing{};
};

// Sends `ping` on the schedule until cancelled, or until a ping fails when the plan says so. A
// cancellation always ends it with the cancellation.
Awaitable<void> keepAlive(std::shared_ptr<Clock> clock, KeepAlive plan,
                          std::function<Awaitable<void>()> ping);

} // namespace kestro
