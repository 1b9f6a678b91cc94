/*
 * Takes commands meant for this computer, runs each as a spawned task and answers with a command
 * result. The intake checks the target and joins the task, which takes a slot first if the command
 * is heavy and then calls the handler its route names. A failure thrown by a handler is turned
 * into a result with a text and, where they apply, a diagnosis and a system permission notice.
 * Handlers share one context holding the store, the clock, the connectors and the task group that
 * shutdown ends.
 */
#include "connector_kit/dispatch/CommandDispatcher.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/ProjectFolders.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro {

using dispatch::dispatcherLog;

namespace {

// The result of a command whose dispatcher stopped before it could run it.
CommandResult stoppedResult(const std::string &commandId, const Clock &clock) {
  CommandResult result;
  result.commandId = commandId;
  result.ok = false;
  result.error = "分发器已经停止";
  result.finishedAt = ProtocolJSON::timestamp(clock.wallNow());
  return result;
}

} // namespace

std::shared_ptr<CommandDispatcher> CommandDispatcher::make(Executor executor,
                                                           Configuration configuration) {
  // The coroutines call shared_from_this, which needs an owning shared_ptr; this factory provides
  // it.
  return std::shared_ptr<CommandDispatcher>(
      new CommandDispatcher(std::move(executor), std::move(configuration)));
}

CommandDispatcher::CommandDispatcher(Executor executor, Configuration configuration)
    : context_(std::make_shared<dispatch::DispatchContext>(std::move(executor))),
      directoryProbe_(std::move(configuration.directoryProbe)),
      systemPermissionInspector_(std::move(configuration.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(configuration.systemPermissionInspectionTimeout),
      slots_(configuration.maxRunningCommands) {
  auto &context = *context_;
  context.store = std::move(configuration.store);
  context.clock = Clock::required(std::move(configuration.clock), "CommandDispatcher");
  for (auto &connector : configuration.connectors) {
    if (connector) {
      // try_emplace keeps the first connector of a kind and ignores later ones. The move is only a
      // cast until the map takes the pointer, so kind() is still read from a live object.
      context.connectors.try_emplace(connector->kind(), std::move(connector));
    }
  }
  for (auto &reader : configuration.readers) {
    if (reader) {
      context.readers.try_emplace(reader->kind(), std::move(reader));
    }
  }
  context.attachments = std::move(configuration.attachments);
  context.inbox = std::move(configuration.inbox);
  context.files = std::move(configuration.files);
  context.changes = std::move(configuration.changes);
  context.worktrees = std::move(configuration.worktrees);
  context.restarter = std::move(configuration.restarter);
  context.switcher = std::move(configuration.switcher);
  context.onTaskStarted = std::move(configuration.onTaskStarted);
  context.onPromptSent = std::move(configuration.onPromptSent);
}

Awaitable<void> CommandDispatcher::shutdown() {
  // Holds the dispatcher alive while the coroutine is suspended; the same line serves the same end
  // in the other coroutines.
  auto self = shared_from_this();
  co_await context_->tasks.shutdown();
}

void CommandDispatcher::setRemoteControl(std::shared_ptr<RemoteControlling> remoteControl) {
  context_->remoteControl = std::move(remoteControl);
}

void CommandDispatcher::registerConnector(std::shared_ptr<TaskConnector> connector) {
  if (connector) {
    const ConnectorKind kind = connector->kind();
    // Unlike the constructor, this replaces a connector already registered for the kind.
    context_->connectors[kind] = std::move(connector);
  }
}

void CommandDispatcher::unregister(ConnectorKind kind) { context_->connectors.erase(kind); }

void CommandDispatcher::registerReader(std::shared_ptr<MessageReader> reader) {
  if (reader) {
    const ConnectorKind kind = reader->kind();
    context_->readers[kind] = std::move(reader);
  }
}

void CommandDispatcher::setSystemPermissionInspector(SystemPermissionInspector inspector) {
  // The raised generation lets a command that began under the previous inspector notice the
  // change; completeFailure then leaves the permission notice out.
  ++systemPermissionGeneration_;
  systemPermissionInspector_ = std::move(inspector);
}

// ---- intake ------------------------------------------------------------------------------------

Awaitable<CommandResult> CommandDispatcher::handle(Command command) {
  auto self = shared_from_this();
  // Refused before a task is spawned, so a command for another computer takes no slot and reaches
  // no handler.
  if (auto refused = refusedTarget(command)) {
    co_return *refused;
  }
  // Shared between this coroutine and the job: the job writes the result, and it is read here
  // after the join. An empty result means the job never got to write one.
  auto outcome = std::make_shared<Outcome>();
  std::weak_ptr<CommandDispatcher> weak = self;
  auto clock = context_->clock;
  // The job holds the dispatcher only weakly, so a job still waiting to start does not keep it
  // alive. The clock is captured on its own so that a stopped result can be stamped even then.
  auto job = [weak, clock, command, outcome]() -> Awaitable<void> {
    co_await takeSlotAndExecute(weak, clock, command, outcome);
  };
  TaskHandle task = context_->tasks.spawn(context_->executor, std::move(job), "command");
  co_await task.join();
  if (!outcome->result) {
    // Cancelled before it ran (the dispatcher shut down).
    outcome->result = stoppedResult(command.id, *context_->clock);
  }
  co_return *outcome->result;
}

std::optional<CommandResult> CommandDispatcher::refusedTarget(const Command &command) const {
  if (command.agentId == context_->store->identity().agentId) {
    return std::nullopt;
  }
  dispatcherLog().warning(LogMessage() << "拒绝目标不是本机的命令：" << logPublic(command.id));
  CommandResult refused;
  refused.commandId = command.id;
  refused.ok = false;
  refused.error = "命令的目标电脑不是本机";
  refused.taskId = dispatch::targetTaskId(command);
  refused.finishedAt = context_->nowText();
  return refused;
}

Awaitable<void> CommandDispatcher::takeSlotAndExecute(std::weak_ptr<CommandDispatcher> weak,
                                                      std::shared_ptr<Clock> clock, Command command,
                                                      std::shared_ptr<Outcome> outcome) {
  // From here on the strong pointer keeps the dispatcher, and with it slots_, alive until the
  // command has ended.
  auto self = weak.lock();
  if (!self) {
    outcome->result = stoppedResult(command.id, *clock);
    co_return;
  }
  try {
    // Declared outside the if so that the slot object lives until `execute` has finished. Commands
    // that are not heavy, or have no route, leave it empty and do not wait.
    std::optional<CommandSlot> slot;
    const dispatch::CommandRoute *route = dispatch::routeOf(command.kind);
    if (route && route->weight == dispatch::CommandRoute::Weight::heavy) {
      co_await self->slots_.acquire();
      slot.emplace(self->slots_);
    }
    outcome->result = co_await self->execute(command);
  } catch (...) {
    // Only a cancellation gets here: `execute` answers every other failure itself.
    outcome->result = stoppedResult(command.id, *clock);
  }
}

// ---- routing -----------------------------------------------------------------------------------

Awaitable<CommandResult> CommandDispatcher::execute(Command command) {
  auto self = shared_from_this();
  auto context = context_;
  const dispatch::CommandRoute *route = dispatch::routeOf(command.kind);
  // A kind without a route is answered with success and no handler runs.
  if (!route) {
    co_return context->success(command);
  }
  // These handlers build their whole result, so completeFailure is bypassed and the command can be
  // moved, as nothing needs it afterwards.
  if (route->result == dispatch::CommandRoute::Result::own) {
    co_return co_await route->handler(context, std::move(command));
  }
  // Read before the handler runs, so that completeFailure can tell whether the inspector was
  // replaced in the meantime.
  const std::uint64_t generation = systemPermissionGeneration_;
  std::exception_ptr failure;
  try {
    co_return co_await route->handler(context, command);
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is kept and completed after
    // it. The handler got a copy of the command because completion still needs the original.
    failure = std::current_exception();
  }
  co_return co_await completeFailure(std::move(command), failure, generation);
}

// ---- failure completion ------------------------------------------------------------------------

Awaitable<CommandResult> CommandDispatcher::completeFailure(Command command,
                                                            std::exception_ptr error,
                                                            std::uint64_t generation) {
  auto self = shared_from_this();
  std::optional<std::string> failureTaskId;
  bool rejectedByDispatcher = false;
  // Rethrown only to read the fields of a DispatchFailure; other exceptions leave the defaults in
  // place.
  try {
    std::rethrow_exception(error);
  } catch (const DispatchFailure &failure) {
    failureTaskId = failure.taskId();
    rejectedByDispatcher = failure.rejectedByDispatcher();
  } catch (...) {
  }

  std::string text = dispatch::describe(error);
  // Logged before the cut, so the log call receives the full text while the result carries at most
  // errorLimit.
  dispatch::logFailure(command, text, error);
  text = text::prefix(text, errorLimit);

  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  // A task id carried by the failure wins over the one derived from the command.
  result.taskId = failureTaskId ? failureTaskId : dispatch::targetTaskId(command);
  if (const FailureDiagnosis *own = diagnosisOf(error)) {
    result.diagnosis = *own;
  }

  const bool promptCommand =
      command.kind == Command::Kind::startTask || command.kind == Command::Kind::followUp;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  // Either sign is enough: the error is a cancellation, or this coroutine has been cancelled
  // although the handler threw something else. Both further inspections are then skipped.
  const bool cancelled =
      isCancellation(error) || state.cancelled() != boost::asio::cancellation_type::none;
  auto store = context_->store;

  // The folder is examined only when the error brought no diagnosis of its own and the prompt was
  // not turned down by the dispatcher itself.
  if (!result.diagnosis && promptCommand && !rejectedByDispatcher && !cancelled &&
      directoryProbe_ && context_->connectorRunsUnderKestro(command)) {
    std::optional<std::string> folder = dispatch::probeDirectory(*context_, command);
    if (folder) {
      // Copied to a local so that the suspended call does not work on the member.
      DirectoryProbe probe = *directoryProbe_;
      result.diagnosis = co_await probe.diagnose(*folder);
    }
  }

  if (promptCommand && !cancelled && store->identity().agentId == command.agentId &&
      systemPermissionGeneration_ == generation && systemPermissionInspector_) {
    SystemPermissionInspector inspector = systemPermissionInspector_;
    std::optional<SystemPermissionNotice> notice = co_await inspectSystemPermission(
        std::move(inspector), systemPermissionInspectionTimeout_, context_->clock);
    // Both conditions are tested again because the identity or the inspector may have changed
    // during the wait. A notice that no longer fits is dropped, while the failure itself is still
    // reported.
    if (notice && store->identity().agentId == command.agentId &&
        systemPermissionGeneration_ == generation) {
      result.systemPermission = notice;
      store->notifySystemPermission(*notice, result.taskId, command.agentId);
    }
  }

  result.error = std::move(text);
  result.finishedAt = context_->nowText();
  co_return result;
}

} // namespace kestro
