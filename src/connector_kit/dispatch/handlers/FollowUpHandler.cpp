// followUp: refuses a task whose task worktree was deleted and an auto-approve change the task
// cannot take, then, through the task guard, applies the auto-approve switch, takes the phone's
// images and hands the prompt to the connector. A turn of an agent running under this program is
// marked as started through this system.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/TaskGuard.hpp"

namespace kestro::dispatch {

namespace {

// The project whose auto-approve the follow-up switches, when it asks to; refused for a kind
// without auto-approve, and switching on for a task outside every project.
std::optional<std::string> autoApproveProjectOf(const Command::FollowUp &payload,
                                                const std::optional<TaskRecord> &record) {
  if (!payload.autoApprove || !record) {
    return std::nullopt;
  }
  if (!supportsAutoApprove(connectorKind(record->source))) {
    throw DispatchFailure::refusal("这个 agent 不支持自动批准", payload.taskId);
  }
  if (record->outsideProject == true) {
    if (*payload.autoApprove) {
      throw DispatchFailure::refusal("不在项目中的会话不能开自动批准", payload.taskId);
    }
    return std::nullopt;
  }
  return record->projectPath;
}

} // namespace

Awaitable<CommandResult> handleFollowUp(std::shared_ptr<DispatchContext> context, Command command) {
  if (!command.followUp) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::FollowUp payload = *command.followUp;
  const auto record = context->store->task(payload.taskId);
  if (record && record->worktreePath) {
    std::error_code error;
    if (!std::filesystem::exists(*record->worktreePath, error)) {
      throw DispatchFailure::privateRefusal(
          "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath);
    }
  }
  const std::optional<std::string> autoApproveProject = autoApproveProjectOf(payload, record);

  // The turn ends counted just before the prompt went to the agent.
  std::int64_t turnEnds = 0;
  TaskBody body = [context, &turnEnds, &command, &payload, &autoApproveProject](
                      std::shared_ptr<TaskConnector> target) -> Awaitable<ConnectorOutcome> {
    if (payload.autoApprove && autoApproveProject) {
      context->store->setAutoApprove(*payload.autoApprove, *autoApproveProject);
    }
    ImageFiles images =
        co_await context->receiveImages(command, payload.attachments, target->kind());
    turnEnds = context->store->turnEndCount(payload.taskId);
    FollowUpRequest request{payload.taskId, payload.prompt, std::move(images),
                            ModelSelection::from(payload)};
    co_return co_await target->followUp(std::move(request));
  };
  GuardedOutcome guarded = co_await onTask(context, payload.taskId, record, std::move(body));
  if (guarded.runsUnderKestro) {
    context->store->markKestroTurn(guarded.taskId, guarded.taskId == payload.taskId ? turnEnds : 0);
  }
  co_return context->success(command, guarded.taskId);
}

} // namespace kestro::dispatch
