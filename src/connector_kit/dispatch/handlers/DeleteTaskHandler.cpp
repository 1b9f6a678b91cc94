// deleteTask: deletes a stopped desktop session of Codex or Claude Code and hides its task. A task
// hidden already answers at once; a busy one, or one with a command, a merge or another deletion
// under way, is refused (all read at once, before the deletion begins).

#include <set>
#include <string>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

namespace {

constexpr const char *deleteBusyText = "会话还在进行中，等它停下来再删除";

// Marks the task as being deleted for as long as it lives.
class Deleting {
public:
  Deleting(std::set<std::string> &deleting, std::string taskId)
      : deleting_(deleting), taskId_(std::move(taskId)) {
    deleting_.insert(taskId_);
  }
  Deleting(const Deleting &) = delete;
  Deleting &operator=(const Deleting &) = delete;
  ~Deleting() { deleting_.erase(taskId_); }

private:
  std::set<std::string> &deleting_;
  std::string taskId_;
};

} // namespace

Awaitable<CommandResult> handleDeleteTask(std::shared_ptr<DispatchContext> context,
                                          Command command) {
  if (!command.deleteTask) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const std::string taskId = command.deleteTask->taskId;
  if (context->store->isHidden(taskId)) {
    co_return context->success(command, taskId);
  }
  const auto record = context->store->task(taskId);
  if (!record) {
    throw DispatchFailure::refusal("本机没有这个会话");
  }
  if (isBusy(record->status) || context->activeTaskCommands.contains(taskId) ||
      context->isMerging(taskId, record->workingDirectory()) ||
      context->deletingTasks.contains(taskId)) {
    throw DispatchFailure::refusal(deleteBusyText, taskId);
  }
  std::shared_ptr<TaskConnector> target = context->connector(record->connectorRef().kind());
  if (target->kind() != ConnectorKind::codex && target->kind() != ConnectorKind::claude) {
    throw DispatchFailure::refusal("这个 Agent 不支持删除电脑端会话", taskId);
  }
  Deleting deleting(context->deletingTasks, taskId);
  co_await target->deleteTask(taskId);
  context->store->hide(taskId);
  co_return context->success(command, taskId);
}

} // namespace kestro::dispatch
