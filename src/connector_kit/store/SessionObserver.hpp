#pragma once

// Polls one agent family's own history every few seconds and hands the result to the task
// store, which turns the differences into events for the phone. It keeps a one-line status for
// the host's user interface and counts failed reads, so that a passing error does not alarm
// the user: only the third failure in a row shows.
//
// A serialised object on the main context. Polls run strictly one after another in the order
// `pollOnce()` was called, by the loop or by the owner; the history read itself runs on the
// shared blocking pool. The loop holds the observer weakly between cycles and ends once nothing
// else holds it; `stop()` ends the loop but lets a poll under way finish.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/store/SessionSnapshotSource.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

class SessionObserver : public std::enable_shared_from_this<SessionObserver> {
public:
  using Provider = std::function<std::shared_ptr<SessionSnapshotSource>()>;
  // The pause before the next poll; asked after every poll.
  using Interval = std::function<Awaitable<Duration>()>;
  using StatusObserver = std::function<void(const std::string &)>;

  static constexpr int failureThreshold = 3;
  static constexpr Duration defaultInterval = std::chrono::seconds(3);

  // Keeps the values; the status starts as "尚未读取 <name>" (not reported to
  // `statusObserver`). Does not poll. `interval` defaults to 3 s.
  static std::shared_ptr<SessionObserver> make(Executor executor, TaskSource source,
                                               std::shared_ptr<TaskStore> store, Provider provider,
                                               Interval interval, StatusObserver statusObserver,
                                               std::shared_ptr<Clock> clock);

  // The name of a source in status texts and log lines.
  static std::string displayName(TaskSource source);

  TaskSource source() const { return source_; }
  const std::string &statusText() const { return statusText_; }

  // Starts the polling loop unless one runs.
  void start();
  // Ends the loop; a poll already begun still finishes and updates the status and the store.
  void stop();
  bool isRunning() const { return static_cast<bool>(loop_); }
  // One poll after any poll under way; returns when it is done.
  Awaitable<void> pollOnce();
  // Stops the loop and waits for it and the last poll to end.
  Awaitable<void> shutdown();

private:
  SessionObserver(Executor executor, TaskSource source, std::shared_ptr<TaskStore> store,
                  Provider provider, Interval interval, StatusObserver statusObserver,
                  std::shared_ptr<Clock> clock);

  Awaitable<void> performPoll();
  void setStatus(std::string text);

  Executor executor_;
  TaskSource source_;
  std::shared_ptr<TaskStore> store_;
  Provider provider_;
  Interval interval_;
  StatusObserver statusObserver_;
  std::shared_ptr<Clock> clock_;
  std::string statusText_;
  int consecutiveFailures_ = 0;
  std::optional<TaskHandle> loop_;
  std::optional<TaskHandle> tail_;
};

} // namespace kestro
