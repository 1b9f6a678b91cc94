#pragma once

// What every command handler of the dispatcher shares: the task store, the clock, the connectors
// and message readers registered per kind, the host services, and the tables of work under way
// through which one command keeps off another's task or folder (merges, guarded task commands,
// deletions, starts per folder, connector switches and restarts). Its lookups refuse with the
// texts the phone shows.
//
// Lives on the main context, owned by the dispatcher; a handler holds it by shared pointer across
// its waits and re-reads the tables after each one. Its task scope owns the command tasks and the
// background work a handler leaves behind (transcript refreshes, discards after a merge).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/dispatch/services/AttachmentReceiving.hpp"
#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"
#include "connector_kit/dispatch/services/ConnectorSwitching.hpp"
#include "connector_kit/dispatch/services/FileFetching.hpp"
#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "connector_kit/dispatch/services/RemoteControlling.hpp"
#include "connector_kit/dispatch/services/WorkingChangesUploading.hpp"
#include "connector_kit/dispatch/services/WorktreeManaging.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/ConnectorRef.hpp"

namespace kestro::dispatch {

// Characters (as the user sees them) of the longest error text of a result.
inline constexpr std::size_t errorLimit = 200;
// Transcript entries of one page: the default and the most a fetch asks for.
inline constexpr int pageSize = static_cast<int>(TaskMessages::maxMessages);

// Told the command id of a start and the phone task id of the task it made.
using TaskStartedObserver =
    std::function<Awaitable<void>(std::string commandId, std::string taskId)>;

class DispatchContext : public std::enable_shared_from_this<DispatchContext> {
public:
  explicit DispatchContext(Executor executor) : executor(std::move(executor)) {}

  Executor executor;
  std::shared_ptr<TaskStore> store;
  // `finishedAt` of results, the transcript pages' `fetchedAt` and the inspection's time-out.
  std::shared_ptr<Clock> clock;
  std::map<ConnectorKind, std::shared_ptr<TaskConnector>> connectors;
  std::map<ConnectorKind, std::shared_ptr<MessageReader>> readers;

  // Host services, one role each (services/); each may be missing, and then the commands that
  // need it are refused. Their operations are coroutines awaited on the main context; one marked
  // as failing throws an error whose user text goes to the phone.
  std::shared_ptr<MessageAttachmentResolving> attachments;
  std::shared_ptr<AttachmentReceiving> inbox;
  std::shared_ptr<FileFetching> files;
  std::shared_ptr<WorkingChangesUploading> changes;
  std::shared_ptr<WorktreeManaging> worktrees;
  std::shared_ptr<RemoteControlling> remoteControl;
  std::shared_ptr<ConnectorRestarting> restarter;
  std::shared_ptr<ConnectorSwitching> switcher;
  TaskStartedObserver onTaskStarted;
  // Told, with the same ids, once the start's prompt has been handed to the agent.
  TaskStartedObserver onPromptSent;

  // Work under way. Merges by the task id of their command.
  std::map<std::string, ManagedWorktree> merging;
  // Guarded commands in flight per task id; an id is present only while its count is 1 or more.
  std::map<std::string, std::int64_t> activeTaskCommands;
  std::set<std::string> deletingTasks;
  // Starts in flight per folder they hold.
  std::map<std::string, std::int64_t> activeStartDirectories;
  // Connectors being switched or restarted.
  std::set<ConnectorRef> restartingConnectors;

  TaskScope tasks;

  std::string nowText() const;
  // A successful result of the command, finished now.
  CommandResult success(const Command &command, std::optional<std::string> taskId = std::nullopt,
                        std::optional<std::string> artifactId = std::nullopt) const;

  // The kind a task id names. Refused, with the task id, when the id names no kind or the kind's
  // connector is switched off; `require`, when given, runs between the two checks and refuses
  // when this computer lacks what the command needs of that kind.
  ConnectorKind kindOf(const std::string &taskId,
                       const std::function<void(ConnectorKind)> &require = {}) const;
  // The connector registered for the kind; refused when there is none or it is switched off.
  std::shared_ptr<TaskConnector> connector(ConnectorKind kind) const;
  // The kind a task id names and its connector; refused as `kindOf` refuses, and when the kind
  // has no connector.
  std::pair<ConnectorKind, std::shared_ptr<TaskConnector>>
  taskConnector(const std::string &taskId) const;
  // The kind a task id names and its message reader; refused as `kindOf` refuses, and when the
  // kind has no reader.
  std::pair<ConnectorKind, std::shared_ptr<MessageReader>>
  messageReader(const std::string &taskId) const;
  // The store's record of the task, once `kindOf` accepted its id; none when the store has no
  // such task.
  std::optional<TaskRecord> taskOfEnabledKind(const std::string &taskId) const;
  // Whether the registered connector of the kind a start or follow-up names runs its agent under
  // this program.
  bool connectorRunsUnderKestro(const Command &command) const;

  // Whether a merge under way holds the task, or a worktree being merged holds the folder.
  bool isMerging(const std::string &taskId, const std::string &workingDirectory) const;
  // Whether a worktree being merged holds the folder.
  bool isInMerge(const std::string &folder) const;
  // The project's task worktree folders that still exist, in the store's order.
  std::vector<std::string> existingWorktreeDirectories(const std::string &project) const;

  // The images the phone attached to a prompt, stored on this computer for the agent.
  Awaitable<ImageFiles> receiveImages(Command command,
                                      std::optional<std::vector<MessageAttachment>> attachments,
                                      ConnectorKind kind);

  // The full task id of the id a connector handed back: trimmed, and prefixed with the kind
  // unless it names that kind already; refused when blank.
  static std::string normalized(const std::string &id, ConnectorKind kind);

private:
  std::shared_ptr<TaskConnector>
  registeredConnector(ConnectorKind kind, const std::optional<std::string> &taskId) const;
  void refuseIfDisabled(ConnectorKind kind, const std::optional<std::string> &taskId) const;
};

// The refusal of a command that came without its payload.
std::string missingPayload(Command::Kind kind);
// A task that is working or waiting on the user.
bool isBusy(TaskStatus status);

} // namespace kestro::dispatch
