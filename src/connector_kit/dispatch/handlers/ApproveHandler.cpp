// approve: the phone's allow or deny of an agent's pending request, with its answers to the
// agent's questions, handed to the connector through the task guard.

#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/TaskGuard.hpp"

namespace kestro::dispatch {

Awaitable<CommandResult> handleApprove(std::shared_ptr<DispatchContext> context, Command command) {
  if (!command.approve) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::Approve payload = *command.approve;
  ApproveRequest request{payload.taskId, payload.requestId, payload.decision, payload.answers};
  TaskBody body = [request](std::shared_ptr<TaskConnector> target) {
    return target->approve(request);
  };
  GuardedOutcome guarded = co_await onTask(context, payload.taskId,
                                           context->store->task(payload.taskId), std::move(body));
  co_return context->success(command, guarded.taskId);
}

} // namespace kestro::dispatch
