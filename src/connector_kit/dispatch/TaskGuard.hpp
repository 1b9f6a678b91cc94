#pragma once

// The guard every connector call on an existing task passes (follow-ups, approvals, interrupts).
// The handler hands it the store's record of the task as it read it, with nothing suspending in
// between. It refuses a task id it cannot read, a task the store does not have, and a task being
// deleted or merged; counts the command as in flight for the task (a merge or a delete then waits
// it out); claims the task live while the connector works; and afterwards keeps the live claim
// only on the task the connector answered with, and only when the connector still drives it. A
// connector's failure keeps its text and diagnosis and gains the task id.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"

namespace kestro::dispatch {

// The connector call the guard makes.
using TaskBody = std::function<Awaitable<ConnectorOutcome>(std::shared_ptr<TaskConnector>)>;

struct GuardedOutcome {
  // The full id of the task the connector answered with.
  std::string taskId;
  // The agent runs under this program, as both the outcome and the connector say.
  bool runsUnderKestro = false;
};

// `record` is the store's record of the task, none when the store has no such task.
Awaitable<GuardedOutcome> onTask(std::shared_ptr<DispatchContext> context, std::string taskId,
                                 std::optional<TaskRecord> record, TaskBody body);

} // namespace kestro::dispatch
