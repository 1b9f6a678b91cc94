// Task commands: start, follow-up, approve, interrupt, delete and project removal, and the
// connector lookup they share with the per-task guard.

#include <filesystem>
#include <system_error>
#include <utility>

#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro {

namespace {

std::string missingPayload(Command::Kind kind) {
  return "缺少 " + std::string(toWire(kind)) + " 载荷";
}

} // namespace

std::shared_ptr<TaskConnector> CommandDispatcher::connector(ConnectorKind kind) const {
  auto found = connectors_.find(kind);
  if (found == connectors_.end()) {
    throw DispatchFailure::refusal("本机没有 " + std::string(toWire(kind)) + " 连接器");
  }
  if (!store_->connectors()->isEnabled(kind)) {
    throw DispatchFailure::refusal(std::string(toWire(kind)) + " 连接器已停用");
  }
  return found->second;
}

Awaitable<CommandDispatcher::RunResult> CommandDispatcher::run(Command command) {
  auto self = shared_from_this();
  switch (command.kind) {
  case Command::Kind::followUp:
    co_return co_await followUp(std::move(command));
  case Command::Kind::approve: {
    if (!command.approve) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    Command::Approve payload = *command.approve;
    TaskBody body = [payload](std::shared_ptr<TaskConnector> target) {
      return target->approve(payload.taskId, payload.requestId, payload.decision, payload.answers);
    };
    GuardedOutcome guarded = co_await onTask(payload.taskId, std::move(body));
    co_return RunResult{guarded.taskId, std::nullopt};
  }
  case Command::Kind::interrupt: {
    if (!command.interrupt) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    std::string taskId = command.interrupt->taskId;
    TaskBody body = [taskId](std::shared_ptr<TaskConnector> target) {
      return target->interrupt(taskId);
    };
    GuardedOutcome guarded = co_await onTask(taskId, std::move(body));
    co_return RunResult{guarded.taskId, std::nullopt};
  }
  case Command::Kind::removeProject:
    if (!command.removeProject) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    store_->removeProject(command.removeProject->projectPath);
    co_return RunResult{};
  case Command::Kind::startTask:
  case Command::Kind::fetchMessages:
  case Command::Kind::fetchFile:
  case Command::Kind::mergeWorktree:
  case Command::Kind::deleteTask:
    throw DispatchFailure::refusal("这个版本的 Agent 还不支持 " +
                                   std::string(toWire(command.kind)));
  case Command::Kind::setConnectorEnabled:
  case Command::Kind::fetchChanges:
  case Command::Kind::remoteControl:
  case Command::Kind::restartConnector:
    co_return RunResult{};
  }
  co_return RunResult{};
}

Awaitable<CommandDispatcher::RunResult> CommandDispatcher::followUp(Command command) {
  auto self = shared_from_this();
  if (!command.followUp) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::FollowUp payload = *command.followUp;
  const auto record = store_->task(payload.taskId);
  if (record && record->worktreePath) {
    std::error_code error;
    if (!std::filesystem::exists(*record->worktreePath, error)) {
      throw DispatchFailure::refusal(
          "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath);
    }
  }
  std::optional<std::string> autoApproveProject;
  if (payload.autoApprove && record) {
    if (!supportsAutoApprove(connectorKind(record->source))) {
      throw DispatchFailure::refusal("这个 agent 不支持自动批准", payload.taskId);
    }
    if (record->outsideProject == true) {
      if (*payload.autoApprove) {
        throw DispatchFailure::refusal("不在项目中的会话不能开自动批准", payload.taskId);
      }
    } else {
      autoApproveProject = record->projectPath;
    }
  }

  std::int64_t turnEnds = 0;
  TaskBody body = [this, &turnEnds, &command, &payload, &autoApproveProject](
                      std::shared_ptr<TaskConnector> target) -> Awaitable<ConnectorOutcome> {
    if (payload.autoApprove && autoApproveProject) {
      store_->setAutoApprove(*payload.autoApprove, *autoApproveProject);
    }
    ImageFiles images = co_await receiveImages(command, payload.attachments, target->kind());
    turnEnds = store_->turnEndCount(payload.taskId);
    ModelSelection selection = ModelSelection::from(payload);
    co_return co_await target->followUp(payload.taskId, payload.prompt, std::move(images),
                                        std::move(selection));
  };
  GuardedOutcome guarded = co_await onTask(payload.taskId, std::move(body));
  RunResult result{guarded.taskId, std::nullopt};
  if (guarded.runsUnderKestro) {
    result.kestroTurnEndsBefore = guarded.taskId == payload.taskId ? turnEnds : 0;
  }
  co_return result;
}

} // namespace kestro
