#include "connector_kit/dispatch/TaskConnector.hpp"

#include <utility>

#include "connector_kit/common/ConnectorError.hpp"

namespace kestro {

Awaitable<ConnectorOutcome> TaskConnector::start(std::string projectPath, std::string prompt,
                                                 ImageFiles images, ModelSelection selection) {
  if (!selection.isEmpty()) {
    throw ConnectorError::refusal("这个 agent 不能从手机选模型");
  }
  co_return co_await start(std::move(projectPath), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> TaskConnector::followUp(std::string taskId, std::string prompt,
                                                    ImageFiles images, ModelSelection selection) {
  if (!selection.isEmpty()) {
    throw ConnectorError::refusal("这个 agent 不能从手机换模型");
  }
  co_return co_await followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> TaskConnector::approve(std::string taskId, std::string requestId,
                                                   Command::Approve::Decision decision,
                                                   std::optional<ApprovalAnswers>) {
  co_return co_await approve(std::move(taskId), std::move(requestId), decision);
}

Awaitable<void> TaskConnector::deleteTask(std::string) {
  throw ConnectorError::refusal("这个 Agent 不支持删除电脑端会话");
  co_return;
}

Awaitable<void> TaskConnector::discard(std::string) { co_return; }

Awaitable<ConnectorOutcome> TaskConnector::start(std::string projectPath, std::string prompt) {
  ImageFiles noImages;
  co_return co_await start(std::move(projectPath), std::move(prompt), std::move(noImages));
}

Awaitable<ConnectorOutcome> TaskConnector::followUp(std::string taskId, std::string prompt) {
  ImageFiles noImages;
  co_return co_await followUp(std::move(taskId), std::move(prompt), std::move(noImages));
}

std::string TaskConnector::taskId(std::string_view nativeId) const {
  return std::string(toWire(kind())) + ":" + std::string(nativeId);
}

std::optional<TaskSource> parseTaskSource(std::string_view taskId) {
  const auto colon = taskId.find(':');
  if (colon == std::string_view::npos || colon + 1 >= taskId.size()) {
    return std::nullopt;
  }
  return fromWire<TaskSource>(taskId.substr(0, colon));
}

std::optional<ConnectorKind> parseTaskKind(std::string_view taskId) {
  if (auto source = parseTaskSource(taskId)) {
    return connectorKind(*source);
  }
  return std::nullopt;
}

TaskSource taskSource(ConnectorKind kind) {
  // Both enumerations list the same seven raw names.
  return fromWire<TaskSource>(toWire(kind)).value_or(TaskSource::codex);
}

} // namespace kestro
