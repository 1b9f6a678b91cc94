// The switch over command kinds, connector switches and restarts, and the per-task guard that
// every connector call on an existing task passes.

#include <algorithm>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/DispatchTexts.hpp"
#include "util/Text.hpp"

namespace kestro {

using dispatch_detail::isBusy;
using dispatch_detail::missingPayload;

namespace {

constexpr const char *busyConnectorText = "这个 Agent 正在启动或停止，稍后再试";

} // namespace

Awaitable<CommandResult> CommandDispatcher::execute(Command command) {
  auto self = shared_from_this();
  if (command.kind == Command::Kind::setConnectorEnabled) {
    co_return co_await switchConnector(std::move(command));
  }
  if (command.kind == Command::Kind::restartConnector) {
    co_return co_await restartConnectorCommand(std::move(command));
  }
  const std::uint64_t generation = systemPermissionGeneration_;
  std::exception_ptr failure;
  try {
    co_return co_await executeKind(command);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return co_await completeFailure(std::move(command), failure, generation);
}

Awaitable<CommandResult> CommandDispatcher::executeKind(Command command) {
  switch (command.kind) {
  case Command::Kind::fetchChanges: {
    if (!command.fetchChanges) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    std::optional<std::string> artifactId = co_await fetchChanges(*command.fetchChanges);
    co_return success(command, command.fetchChanges->taskId, std::move(artifactId));
  }
  case Command::Kind::remoteControl: {
    if (!command.remoteControl) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    auto service = remoteControl_;
    if (!service) {
      throw DispatchFailure::refusal("这台电脑不支持远程操作");
    }
    if (command.remoteControl->enabled) {
      Artifact session = co_await service->startSession();
      co_return success(command, std::nullopt, session.id);
    }
    co_await service->stopSession();
    co_return success(command);
  }
  default: {
    RunResult ran = co_await run(command);
    if (ran.taskId && ran.kestroTurnEndsBefore) {
      store_->markKestroTurn(*ran.taskId, *ran.kestroTurnEndsBefore);
    }
    co_return success(command, ran.taskId);
  }
  }
}

// ---- connector switches and restarts -----------------------------------------------------------

Awaitable<CommandResult> CommandDispatcher::switchConnector(Command command) {
  auto self = shared_from_this();
  if (!command.setConnectorEnabled) {
    co_return store_->handle(command).result;
  }
  const ConnectorRef ref = command.setConnectorEnabled->ref();
  auto busy = [&] {
    CommandResult result;
    result.commandId = command.id;
    result.ok = false;
    result.error = busyConnectorText;
    result.finishedAt = nowText();
    return result;
  };
  if (!restartingConnectors_.insert(ref).second) {
    co_return busy();
  }
  if (auto restarter = restarter_) {
    bool controlling = co_await restarter->isControllingConnector(ref);
    if (controlling) {
      restartingConnectors_.erase(ref);
      co_return busy();
    }
  }
  CommandResult result = store_->handle(command).result;
  restartingConnectors_.erase(ref);
  co_return result;
}

Awaitable<CommandResult> CommandDispatcher::restartConnectorCommand(Command command) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    if (!command.restartConnector) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    co_await restartConnector(command.restartConnector->ref());
    co_return success(command);
  } catch (...) {
    failure = std::current_exception();
  }
  std::string text = describe(failure);
  logFailure(command, text, containsPrivateDetail(failure));
  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  result.error = text::prefix(text, errorLimit);
  result.finishedAt = nowText();
  co_return result;
}

bool CommandDispatcher::hasRegistryConnector(ConnectorKind kind) const {
  const auto &kinds = store_->connectors()->kinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Awaitable<void> CommandDispatcher::restartConnector(ConnectorRef ref) {
  auto self = shared_from_this();
  auto restarter = restarter_;
  if (!restarter) {
    throw DispatchFailure::refusal("这台电脑不支持重启 Agent");
  }
  if (ref.kind() == ConnectorKind::acp) {
    const auto ids = store_->connectors()->acpIds();
    if (!ref.id() || std::find(ids.begin(), ids.end(), *ref.id()) == ids.end()) {
      throw DispatchFailure::refusal("本机没有这个 ACP agent：" + ref.id().value_or(""));
    }
  } else if (!hasRegistryConnector(ref.kind())) {
    throw DispatchFailure::refusal("本机没有 " + std::string(toWire(ref.kind())) + " 连接器");
  }
  if (!restartingConnectors_.insert(ref).second) {
    throw DispatchFailure::refusal(busyConnectorText);
  }
  std::exception_ptr failure;
  try {
    co_await restarter->restartConnector(ref);
  } catch (...) {
    failure = std::current_exception();
  }
  restartingConnectors_.erase(ref);
  if (!failure) {
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectorControlRefusal &refusal) {
    throw DispatchFailure::refusal(refusal.reason() == ConnectorControlRefusal::Reason::busy
                                       ? busyConnectorText
                                       : "电脑还没准备好或正在退出，Agent 没有重新启用");
  }
}

// ---- the per-task guard ------------------------------------------------------------------------

Awaitable<CommandDispatcher::GuardedOutcome> CommandDispatcher::onTask(std::string taskId,
                                                                       TaskBody body) {
  auto self = shared_from_this();
  const auto kind = parseTaskKind(taskId);
  if (!kind) {
    throw DispatchFailure::refusal("无法识别的任务 id：" + taskId, taskId);
  }
  std::shared_ptr<TaskConnector> taskConnector = connector(*kind);
  const auto record = store_->task(taskId);
  if (!record) {
    throw DispatchFailure::refusal("本机没有这个任务：" + taskId, taskId);
  }
  if (deletingTasks_.contains(taskId)) {
    throw DispatchFailure::refusal("这个会话正在删除", taskId);
  }
  if (isMerging(taskId, record->workingDirectory())) {
    throw DispatchFailure::refusal("这个会话正在合并", taskId);
  }

  ++activeTaskCommands_[taskId];
  // Lowers the count again however the guard ends.
  struct Counted {
    std::map<std::string, std::int64_t> &counts;
    const std::string &id;
    ~Counted() {
      auto found = counts.find(id);
      const std::int64_t left = (found == counts.end() ? 1 : found->second) - 1;
      if (left < 1) {
        if (found != counts.end()) {
          counts.erase(found);
        }
      } else {
        found->second = left;
      }
    }
  } counted{activeTaskCommands_, taskId};

  store_->claimLive(taskId, std::nullopt);
  std::exception_ptr failure;
  ConnectorOutcome outcome;
  std::string resolved;
  try {
    outcome = co_await body(taskConnector);
    resolved = normalized(outcome.taskId, *kind);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    store_->releaseLive(taskId, std::nullopt);
    if (isCancellation(failure)) {
      std::rethrow_exception(failure);
    }
    std::optional<FailureDiagnosis> diagnosis;
    if (const FailureDiagnosis *own = diagnosisOf(failure)) {
      diagnosis = *own;
    }
    bool rejected = false;
    try {
      std::rethrow_exception(failure);
    } catch (const DispatchFailure &dispatchFailure) {
      rejected = dispatchFailure.rejectedByDispatcher();
    } catch (...) {
    }
    throw DispatchFailure(describe(failure), taskId, std::move(diagnosis), rejected,
                          containsPrivateDetail(failure));
  }

  std::vector<std::string> claimed{taskId};
  if (resolved != taskId) {
    store_->claimLive(resolved, std::nullopt);
    claimed.push_back(resolved);
  }
  for (const auto &id : claimed) {
    if (!(id == resolved && outcome.retainsLiveOwnership)) {
      store_->releaseLive(id, std::nullopt);
    }
  }
  co_return GuardedOutcome{resolved, outcome.runsUnderKestro && taskConnector->runsUnderKestro()};
}

std::string CommandDispatcher::normalized(const std::string &id, ConnectorKind kind) {
  std::string trimmed = text::trimmed(id);
  if (trimmed.empty()) {
    throw DispatchFailure::refusal(std::string(toWire(kind)) + " 连接器没有返回任务 id");
  }
  if (parseTaskKind(trimmed) == kind) {
    return trimmed;
  }
  return std::string(toWire(kind)) + ":" + trimmed;
}

bool CommandDispatcher::connectorRunsUnderKestro(const Command &command) const {
  std::optional<ConnectorKind> kind;
  if (command.kind == Command::Kind::startTask && command.startTask) {
    kind = connectorKind(command.startTask->source);
  } else if (command.kind == Command::Kind::followUp && command.followUp) {
    kind = parseTaskKind(command.followUp->taskId);
  }
  if (!kind) {
    return false;
  }
  auto found = connectors_.find(*kind);
  return found != connectors_.end() && found->second->runsUnderKestro();
}

} // namespace kestro
