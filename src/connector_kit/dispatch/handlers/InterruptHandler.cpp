// interrupt: ends the task's running turn through its connector, inside the task guard.

#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/TaskGuard.hpp"

namespace kestro::dispatch {

// Refuses a command without its payload, then copies the task id so that the body owns its string
// when the guard runs it. The result carries the id the guard hands back, not the one the phone
// sent.
Awaitable<CommandResult> handleInterrupt(std::shared_ptr<DispatchContext> context,
                                         Command command) {
  if (!command.interrupt) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const std::string taskId = command.interrupt->taskId;
  TaskBody body = [taskId](std::shared_ptr<TaskConnector> target) {
    return target->interrupt(taskId);
  };
  GuardedOutcome guarded =
      co_await onTask(context, taskId, context->store->task(taskId), std::move(body));
  co_return context->success(command, guarded.taskId);
}

} // namespace kestro::dispatch
