/*
 * Holds the behaviour connectors share: the model-choice gate in front of their own start and
 * follow-up, the defaults for deleting and discarding, and the mapping between task ids and kinds.
 * The public start and followUp pass the request to the protected virtual methods only after the
 * gate, so an implementation need not repeat the check. The ids built by taskId are the ones
 * parseTaskSource and parseTaskKind read back.
 */
#include "connector_kit/dispatch/TaskConnector.hpp"

#include <utility>

#include "connector_kit/common/ConnectorError.hpp"

namespace kestro {

Awaitable<void> TaskMadeReport::operator()(std::string taskId) const {
  if (function_) {
    // The function's own copy lives as long as the call it makes.
    Function function = function_;
    co_await function(std::move(taskId));
  }
}

Awaitable<void> TaskMadeReport::promptSent(std::string taskId) const {
  if (sent_) {
    Function function = sent_;
    co_await function(std::move(taskId));
  }
}

Awaitable<ConnectorOutcome> TaskConnector::start(StartRequest request) {
  if (!request.selection.isEmpty() && !choosesModels()) {
    throw ConnectorError::refusal("这个 agent 不能从手机选模型");
  }
  co_return co_await startTask(std::move(request));
}

Awaitable<ConnectorOutcome> TaskConnector::followUp(FollowUpRequest request) {
  if (!request.selection.isEmpty() && !choosesModels()) {
    throw ConnectorError::refusal("这个 agent 不能从手机换模型");
  }
  co_return co_await followUpTask(std::move(request));
}

Awaitable<void> TaskConnector::deleteTask(std::string) {
  throw ConnectorError::refusal("这个 Agent 不支持删除电脑端会话");
  // Never reached, but it makes the function a coroutine, so the refusal travels through the
  // Awaitable like any other failure.
  co_return;
}

Awaitable<void> TaskConnector::discard(std::string) { co_return; }

std::string TaskConnector::taskId(std::string_view nativeId) const {
  return std::string(toWire(kind())) + ":" + std::string(nativeId);
}

std::optional<TaskSource> parseTaskSource(std::string_view taskId) {
  const auto colon = taskId.find(':');
  // "claude:" has its colon at 6 and a size of 7, so 6 + 1 >= 7 rejects it for lack of a native
  // id.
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

// A new kind needs a source with the same raw name, or its tasks would be taken for codex through
// the fallback.
TaskSource taskSource(ConnectorKind kind) {
  // Both enumerations list the same seven raw names.
  return fromWire<TaskSource>(toWire(kind)).value_or(TaskSource::codex);
}

} // namespace kestro
