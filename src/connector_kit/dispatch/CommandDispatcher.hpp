#pragma once

// The single entry for commands from the phone. `handle` checks that a command is meant for this
// computer (the one place that checks it), routes it to the handler of its kind
// (the route table in CommandHandlers.hpp), and always answers with a `CommandResult`; it publishes
// no command-result event itself. It runs every command it is handed: dropping a repeated command
// id is the relay client's work, whose journal remembers the ids across a restart.
//
// A serialised object on the main context, beside the task store it shares. Each command runs as
// a coroutine of its own that the dispatcher owns; while one waits on a connector, a service or a
// timer, others run. Only the heavy kinds (starts, file uploads, fetches of changes, merges)
// share a bound of `maxRunningCommands` at once, so a flood of them cannot start unbounded work;
// interrupts, approvals, answers and every other quick command never wait behind it.
//
// What the handlers share (connectors, readers, services, the work under way) is the
// DispatchContext; the per-task guard of follow-ups, approvals and interrupts is TaskGuard; how a
// failure is worded is CommandFailure. A failed command's result is completed here: its text cut
// to `errorLimit`, its task id and diagnosis, and for a start or follow-up the folder probe and
// the system-permission dialog inspection.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/dispatch/CommandSlots.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/dispatch/services/AttachmentReceiving.hpp"
#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"
#include "connector_kit/dispatch/services/ConnectorSwitching.hpp"
#include "connector_kit/dispatch/services/FileFetching.hpp"
#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "connector_kit/dispatch/services/RemoteControlling.hpp"
#include "connector_kit/dispatch/services/WorkingChangesUploading.hpp"
#include "connector_kit/dispatch/services/WorktreeManaging.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
public:
  // Characters (as the user sees them) of the longest error text of a result.
  static constexpr std::size_t errorLimit = dispatch::errorLimit;
  // Heavy commands (see `dispatch::commandRoutes`) that run at once; further ones wait their turn.
  static constexpr std::size_t defaultMaxRunningCommands = 16;
  static constexpr Duration defaultSystemPermissionInspectionTimeout = std::chrono::seconds(10);
  // Transcript entries of one page: the default and the most a fetch asks for.
  static constexpr int pageSize = dispatch::pageSize;

  struct Configuration {
    std::shared_ptr<TaskStore> store{};
    // At most one connector and one reader per kind: the first of a kind is kept.
    std::vector<std::shared_ptr<TaskConnector>> connectors{};
    std::vector<std::shared_ptr<MessageReader>> readers{};
    std::shared_ptr<MessageAttachmentResolving> attachments{};
    std::shared_ptr<AttachmentReceiving> inbox{};
    std::shared_ptr<FileFetching> files{};
    std::shared_ptr<WorkingChangesUploading> changes{};
    std::shared_ptr<WorktreeManaging> worktrees{};
    std::shared_ptr<ConnectorRestarting> restarter{};
    std::shared_ptr<ConnectorSwitching> switcher{};
    // Told which task a startTask made as soon as its connector reports it; awaited.
    dispatch::TaskStartedObserver onTaskStarted{};
    // Told which start had its prompt handed to the agent, once it has; awaited.
    dispatch::TaskStartedObserver onPromptSent{};
    // Looks for a system-permission dialog after a failed start or follow-up; empty: none.
    SystemPermissionInspector systemPermissionInspector{};
    Duration systemPermissionInspectionTimeout = defaultSystemPermissionInspectionTimeout;
    // Diagnoses the folder of a failed start or follow-up whose agent runs under this program.
    std::optional<DirectoryProbe> directoryProbe{};
    // Required: `finishedAt` of results, the transcript pages' `fetchedAt` and the inspection's
    // time-out.
    std::shared_ptr<Clock> clock{};
    std::size_t maxRunningCommands = defaultMaxRunningCommands;
  };

  static std::shared_ptr<CommandDispatcher> make(Executor executor, Configuration configuration);

  CommandDispatcher(const CommandDispatcher &) = delete;
  CommandDispatcher &operator=(const CommandDispatcher &) = delete;

  // Cancels the commands still running (their callers get "分发器已经停止") and the background
  // transcript refreshes and discards, and waits for them.
  Awaitable<void> shutdown();

  void setRemoteControl(std::shared_ptr<RemoteControlling> remoteControl);
  // Stores the connector under its kind, replacing any of that kind. Commands that already hold
  // a connector keep using it.
  void registerConnector(std::shared_ptr<TaskConnector> connector);
  // Removes the connector of the kind; its reader stays.
  void unregister(ConnectorKind kind);
  void registerReader(std::shared_ptr<MessageReader> reader);
  // Replaces the dialog inspector; an inspection under way for a failing command is dropped.
  void setSystemPermissionInspector(SystemPermissionInspector inspector);

  // Runs the command and answers it. Never throws (only the caller's own cancellation ends the
  // wait early).
  Awaitable<CommandResult> handle(Command command);

private:
  // What the command task produced.
  struct Outcome {
    std::optional<CommandResult> result;
  };

  CommandDispatcher(Executor executor, Configuration configuration);

  // The result for a command meant for another computer, which is not run.
  std::optional<CommandResult> refusedTarget(const Command &command) const;
  // The command task: a heavy kind first waits for its slot, then the command is executed.
  static Awaitable<void> takeSlotAndExecute(std::weak_ptr<CommandDispatcher> weak,
                                            std::shared_ptr<Clock> clock, Command command,
                                            std::shared_ptr<Outcome> outcome);
  // The command's result from the handler its route names, or its completed failure.
  Awaitable<CommandResult> execute(Command command);
  // The failed result of any error a handler threw: text cut to `errorLimit`, task id,
  // diagnosis, and for a start or follow-up the folder probe and the dialog inspection.
  Awaitable<CommandResult> completeFailure(Command command, std::exception_ptr error,
                                           std::uint64_t generation);

  std::shared_ptr<dispatch::DispatchContext> context_;
  std::optional<DirectoryProbe> directoryProbe_;
  SystemPermissionInspector systemPermissionInspector_;
  Duration systemPermissionInspectionTimeout_;
  std::uint64_t systemPermissionGeneration_ = 0;
  CommandSlots slots_;
};

} // namespace kestro
