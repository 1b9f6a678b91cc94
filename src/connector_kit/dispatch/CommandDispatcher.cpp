// Command intake: the check that a command is meant for this computer, the memory that runs each
// command id once, and the completion of a failed command into its result.

#include "connector_kit/dispatch/CommandDispatcher.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &dispatcherLog() {
  static const PlatformLogger log = PlatformLogger::agent("dispatcher");
  return log;
}

// The result of a command whose dispatcher stopped before it could run it.
CommandResult stoppedResult(const std::string &commandId) {
  CommandResult result;
  result.commandId = commandId;
  result.ok = false;
  result.error = "分发器已经停止";
  result.finishedAt = ProtocolJSON::timestamp(std::chrono::system_clock::now());
  return result;
}

} // namespace

std::shared_ptr<CommandDispatcher> CommandDispatcher::make(Executor executor,
                                                           Configuration configuration) {
  return std::shared_ptr<CommandDispatcher>(
      new CommandDispatcher(std::move(executor), std::move(configuration)));
}

CommandDispatcher::CommandDispatcher(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), store_(std::move(configuration.store)),
      clock_(std::move(configuration.clock)), attachments_(std::move(configuration.attachments)),
      inbox_(std::move(configuration.inbox)), files_(std::move(configuration.files)),
      changes_(std::move(configuration.changes)), worktrees_(std::move(configuration.worktrees)),
      restarter_(std::move(configuration.restarter)),
      directoryProbe_(std::move(configuration.directoryProbe)),
      systemPermissionInspector_(std::move(configuration.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(configuration.systemPermissionInspectionTimeout),
      slots_(configuration.maxRunningCommands) {
  if (!clock_) {
    clock_ = Clock::system();
  }
  for (auto &connector : configuration.connectors) {
    if (connector) {
      connectors_.try_emplace(connector->kind(), std::move(connector));
    }
  }
  for (auto &reader : configuration.readers) {
    if (reader) {
      readers_.try_emplace(reader->kind(), std::move(reader));
    }
  }
}

Awaitable<void> CommandDispatcher::shutdown() {
  auto self = shared_from_this();
  co_await tasks_.shutdown();
}

void CommandDispatcher::setRemoteControl(std::shared_ptr<RemoteControlling> remoteControl) {
  remoteControl_ = std::move(remoteControl);
}

void CommandDispatcher::registerConnector(std::shared_ptr<TaskConnector> connector) {
  if (connector) {
    const ConnectorKind kind = connector->kind();
    connectors_[kind] = std::move(connector);
  }
}

void CommandDispatcher::unregister(ConnectorKind kind) { connectors_.erase(kind); }

void CommandDispatcher::registerReader(std::shared_ptr<MessageReader> reader) {
  if (reader) {
    const ConnectorKind kind = reader->kind();
    readers_[kind] = std::move(reader);
  }
}

void CommandDispatcher::setSystemPermissionInspector(SystemPermissionInspector inspector) {
  ++systemPermissionGeneration_;
  systemPermissionInspector_ = std::move(inspector);
}

// ---- intake ------------------------------------------------------------------------------------

Awaitable<CommandResult> CommandDispatcher::handle(Command command) {
  auto self = shared_from_this();
  if (command.agentId != store_->identity().agentId) {
    dispatcherLog().warning(LogMessage() << "拒绝目标不是本机的命令：" << logPublic(command.id));
    CommandResult refused;
    refused.commandId = command.id;
    refused.ok = false;
    refused.error = "命令的目标电脑不是本机";
    refused.taskId = targetTaskId(command);
    refused.finishedAt = nowText();
    co_return refused;
  }

  TaskHandle task;
  std::shared_ptr<Outcome> outcome;
  if (auto found = entries_.find(command.id); found != entries_.end()) {
    dispatcherLog().info(LogMessage()
                         << "命令 " << logPublic(command.id) << " 重复到达，沿用第一次的结果");
    task = found->second.task;
    outcome = found->second.outcome;
  } else {
    // Looked up and inserted without a suspension in between: one run per id.
    outcome = std::make_shared<Outcome>();
    std::weak_ptr<CommandDispatcher> weak = self;
    auto job = [weak, command, outcome]() -> Awaitable<void> {
      co_await runCommand(weak, command, outcome);
    };
    // The entry comes first: a command that never suspends ends inside `spawn`.
    entries_.emplace(command.id, Entry{TaskHandle(), outcome, false});
    order_.push_back(command.id);
    task = tasks_.spawn(executor_, std::move(job), "command");
    if (auto entry = entries_.find(command.id); entry != entries_.end()) {
      entry->second.task = task;
    }
    trim();
  }
  co_await task.join();
  if (!outcome->result) {
    // Cancelled before it ran (the dispatcher shut down): every caller gets the same answer.
    outcome->result = stoppedResult(command.id);
  }
  co_return *outcome->result;
}

Awaitable<void> CommandDispatcher::runCommand(std::weak_ptr<CommandDispatcher> weak,
                                              Command command, std::shared_ptr<Outcome> outcome) {
  auto self = weak.lock();
  if (!self) {
    outcome->result = stoppedResult(command.id);
    co_return;
  }
  try {
    std::optional<CommandSlot> slot;
    if (isHeavy(command.kind)) {
      co_await self->slots_.acquire();
      slot.emplace(self->slots_);
    }
    outcome->result = co_await self->execute(command);
  } catch (...) {
    // Only a cancellation gets here: `execute` answers every other failure itself.
    outcome->result = stoppedResult(command.id);
  }
  self->markFinished(command.id);
}

bool CommandDispatcher::isHeavy(Command::Kind kind) {
  switch (kind) {
  case Command::Kind::startTask:
  case Command::Kind::fetchFile:
  case Command::Kind::fetchChanges:
  case Command::Kind::mergeWorktree:
    return true;
  case Command::Kind::followUp:
  case Command::Kind::approve:
  case Command::Kind::interrupt:
  case Command::Kind::fetchMessages:
  case Command::Kind::deleteTask:
  case Command::Kind::setConnectorEnabled:
  case Command::Kind::remoteControl:
  case Command::Kind::removeProject:
  case Command::Kind::restartConnector:
    return false;
  }
  return false;
}

void CommandDispatcher::markFinished(const std::string &commandId) {
  if (auto found = entries_.find(commandId); found != entries_.end()) {
    found->second.finished = true;
  }
  trim();
}

void CommandDispatcher::trim() {
  std::size_t index = 0;
  while (entries_.size() > maxRememberedCommands && index < order_.size()) {
    const std::string id = order_[index];
    auto found = entries_.find(id);
    if (found == entries_.end()) {
      order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (found->second.finished) {
      entries_.erase(found);
      order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      ++index;
    }
  }
}

std::string CommandDispatcher::nowText() const {
  return ProtocolJSON::timestamp(clock_->wallNow());
}

CommandResult CommandDispatcher::success(const Command &command, std::optional<std::string> taskId,
                                         std::optional<std::string> artifactId) const {
  CommandResult result;
  result.commandId = command.id;
  result.ok = true;
  result.taskId = std::move(taskId);
  result.artifactId = std::move(artifactId);
  result.finishedAt = nowText();
  return result;
}

// ---- failure completion ------------------------------------------------------------------------

std::string CommandDispatcher::describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure &failure) {
    return failure.message();
  } catch (...) {
    return describeForUser(error);
  }
}

bool CommandDispatcher::containsPrivateDetail(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectorError &failure) {
    return failure.containsPrivateDetail();
  } catch (const DispatchFailure &failure) {
    return failure.containsPrivateDetail();
  } catch (...) {
    return false;
  }
}

std::optional<std::string> CommandDispatcher::targetTaskId(const Command &command) {
  switch (command.kind) {
  case Command::Kind::followUp:
    return command.followUp ? std::optional(command.followUp->taskId) : std::nullopt;
  case Command::Kind::approve:
    return command.approve ? std::optional(command.approve->taskId) : std::nullopt;
  case Command::Kind::interrupt:
    return command.interrupt ? std::optional(command.interrupt->taskId) : std::nullopt;
  case Command::Kind::fetchMessages:
    return command.fetchMessages ? std::optional(command.fetchMessages->taskId) : std::nullopt;
  case Command::Kind::fetchFile:
    return command.fetchFile ? std::optional(command.fetchFile->taskId) : std::nullopt;
  case Command::Kind::fetchChanges:
    return command.fetchChanges ? std::optional(command.fetchChanges->taskId) : std::nullopt;
  case Command::Kind::mergeWorktree:
    return command.mergeWorktree ? std::optional(command.mergeWorktree->taskId) : std::nullopt;
  case Command::Kind::deleteTask:
    return command.deleteTask ? std::optional(command.deleteTask->taskId) : std::nullopt;
  case Command::Kind::startTask:
  case Command::Kind::setConnectorEnabled:
  case Command::Kind::remoteControl:
  case Command::Kind::removeProject:
  case Command::Kind::restartConnector:
    return std::nullopt;
  }
  return std::nullopt;
}

void CommandDispatcher::logFailure(const Command &command, const std::string &text,
                                   bool privateDetail) const {
  dispatcherLog().error(LogMessage() << "命令 " << logPublic(command.id) << " 失败："
                                     << (privateDetail ? logPrivate(text) : logPublic(text)));
}

Awaitable<CommandResult> CommandDispatcher::completeFailure(Command command,
                                                            std::exception_ptr error,
                                                            std::uint64_t generation) {
  auto self = shared_from_this();
  std::optional<std::string> failureTaskId;
  bool rejectedByDispatcher = false;
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure &failure) {
    failureTaskId = failure.taskId();
    rejectedByDispatcher = failure.rejectedByDispatcher();
  } catch (...) {
  }

  std::string text = describe(error);
  logFailure(command, text, containsPrivateDetail(error));
  text = text::prefix(text, errorLimit);

  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  result.taskId = failureTaskId ? failureTaskId : targetTaskId(command);
  if (const FailureDiagnosis *own = diagnosisOf(error)) {
    result.diagnosis = *own;
  }

  const bool promptCommand =
      command.kind == Command::Kind::startTask || command.kind == Command::Kind::followUp;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  const bool cancelled =
      isCancellation(error) || state.cancelled() != boost::asio::cancellation_type::none;

  if (!result.diagnosis && promptCommand && !rejectedByDispatcher && !cancelled &&
      directoryProbe_ && connectorRunsUnderKestro(command)) {
    std::optional<std::string> folder = co_await probeDirectory(command);
    if (folder) {
      DirectoryProbe probe = *directoryProbe_;
      result.diagnosis = co_await probe.diagnose(*folder);
    }
  }

  if (promptCommand && !cancelled && store_->identity().agentId == command.agentId &&
      systemPermissionGeneration_ == generation && systemPermissionInspector_) {
    SystemPermissionInspector inspector = systemPermissionInspector_;
    std::optional<SystemPermissionNotice> notice = co_await inspectSystemPermission(
        std::move(inspector), systemPermissionInspectionTimeout_, clock_);
    if (notice && store_->identity().agentId == command.agentId &&
        systemPermissionGeneration_ == generation) {
      result.systemPermission = notice;
      store_->notifySystemPermission(*notice, result.taskId, command.agentId);
    }
  }

  result.error = std::move(text);
  result.finishedAt = nowText();
  co_return result;
}

} // namespace kestro
