#include "connector_kit/dispatch/DispatchContext.hpp"

#include <filesystem>
#include <system_error>

#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::dispatch {

std::string DispatchContext::nowText() const { return ProtocolJSON::timestamp(clock->wallNow()); }

CommandResult DispatchContext::success(const Command &command, std::optional<std::string> taskId,
                                       std::optional<std::string> artifactId) const {
  CommandResult result;
  result.commandId = command.id;
  result.ok = true;
  result.taskId = std::move(taskId);
  result.artifactId = std::move(artifactId);
  result.finishedAt = nowText();
  return result;
}

ConnectorKind DispatchContext::kindOf(const std::string &taskId,
                                      const std::function<void(ConnectorKind)> &require) const {
  const auto kind = parseTaskKind(taskId);
  if (!kind) {
    throw DispatchFailure::refusal("无法识别的任务 id：" + taskId, taskId);
  }
  if (require) {
    require(*kind);
  }
  refuseIfDisabled(*kind, taskId);
  return *kind;
}

std::shared_ptr<TaskConnector> DispatchContext::connector(ConnectorKind kind) const {
  std::shared_ptr<TaskConnector> found = registeredConnector(kind, std::nullopt);
  refuseIfDisabled(kind, std::nullopt);
  return found;
}

std::shared_ptr<TaskConnector>
DispatchContext::registeredConnector(ConnectorKind kind,
                                     const std::optional<std::string> &taskId) const {
  auto found = connectors.find(kind);
  if (found == connectors.end()) {
    throw DispatchFailure::refusal("本机没有 " + std::string(toWire(kind)) + " 连接器", taskId);
  }
  return found->second;
}

std::pair<ConnectorKind, std::shared_ptr<TaskConnector>>
DispatchContext::taskConnector(const std::string &taskId) const {
  std::shared_ptr<TaskConnector> found;
  const ConnectorKind kind =
      kindOf(taskId, [&](ConnectorKind named) { found = registeredConnector(named, taskId); });
  return {kind, std::move(found)};
}

std::pair<ConnectorKind, std::shared_ptr<MessageReader>>
DispatchContext::messageReader(const std::string &taskId) const {
  std::shared_ptr<MessageReader> reader;
  const ConnectorKind kind = kindOf(taskId, [&](ConnectorKind named) {
    auto found = readers.find(named);
    if (found == readers.end()) {
      throw DispatchFailure::refusal("本机读不了 " + std::string(toWire(named)) + " 的对话记录",
                                     taskId);
    }
    reader = found->second;
  });
  return {kind, std::move(reader)};
}

std::optional<TaskRecord> DispatchContext::taskOfEnabledKind(const std::string &taskId) const {
  kindOf(taskId);
  return store->task(taskId);
}

void DispatchContext::refuseIfDisabled(ConnectorKind kind,
                                       const std::optional<std::string> &taskId) const {
  if (!store->connectors()->isEnabled(kind)) {
    throw DispatchFailure::refusal(std::string(toWire(kind)) + " 连接器已停用", taskId);
  }
}

bool DispatchContext::connectorRunsUnderKestro(const Command &command) const {
  std::optional<ConnectorKind> kind;
  if (command.kind == Command::Kind::startTask && command.startTask) {
    kind = connectorKind(command.startTask->source);
  } else if (command.kind == Command::Kind::followUp && command.followUp) {
    kind = parseTaskKind(command.followUp->taskId);
  }
  if (!kind) {
    return false;
  }
  auto found = connectors.find(*kind);
  return found != connectors.end() && found->second->runsUnderKestro();
}

bool DispatchContext::isMerging(const std::string &taskId,
                                const std::string &workingDirectory) const {
  return merging.contains(taskId) || isInMerge(workingDirectory);
}

bool DispatchContext::isInMerge(const std::string &folder) const {
  for (const auto &[id, worktree] : merging) {
    if (worktree.contains(folder)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string>
DispatchContext::existingWorktreeDirectories(const std::string &project) const {
  std::vector<std::string> out;
  for (auto &folder : store->worktreeDirectories(project)) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
      out.push_back(std::move(folder));
    }
  }
  return out;
}

Awaitable<ImageFiles>
DispatchContext::receiveImages(Command command,
                               std::optional<std::vector<MessageAttachment>> attachments,
                               ConnectorKind kind) {
  auto self = shared_from_this();
  if (!attachments || attachments->empty()) {
    co_return ImageFiles{};
  }
  if (!acceptsImages(kind)) {
    throw DispatchFailure::refusal("这个 Agent 暂不支持发图");
  }
  auto receiver = inbox;
  if (!receiver) {
    throw DispatchFailure::refusal("本机无法接收图片");
  }
  co_return co_await receiver->receive(command.id, std::move(*attachments), command.agentId);
}

std::string DispatchContext::normalized(const std::string &id, ConnectorKind kind) {
  std::string trimmed = text::trimmed(id);
  if (trimmed.empty()) {
    throw DispatchFailure::refusal(std::string(toWire(kind)) + " 连接器没有返回任务 id");
  }
  if (parseTaskKind(trimmed) == kind) {
    return trimmed;
  }
  return std::string(toWire(kind)) + ":" + trimmed;
}

std::string missingPayload(Command::Kind kind) {
  return "缺少 " + std::string(toWire(kind)) + " 载荷";
}

bool isBusy(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
}

} // namespace kestro::dispatch
