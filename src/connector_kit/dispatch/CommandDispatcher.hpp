#pragma once

// The single entry for commands from the phone. `handle` checks that a command is meant for this
// computer, runs it once per command id (a repeat waits for, and gets, the first run's result),
// reaches the connector that owns it through `TaskConnector` or a host service through the
// interfaces of DispatcherServices.hpp, and always answers with a `CommandResult`; it publishes
// no command-result event itself.
//
// A serialised object on the main context, beside the task store it shares. Each command runs as
// a coroutine of its own that the dispatcher owns; while one waits on a connector, a service or a
// timer, others run. Commands of different ids run side by side. Only the heavy kinds (starts,
// file uploads, fetches of changes, merges) share a bound of `maxRunningCommands` at once, so a
// flood of them cannot start unbounded work; interrupts, approvals, answers and every other quick
// command never wait behind it.
//
// Sources: CommandDispatcher.cpp (intake, duplicate memory, failure completion),
// CommandDispatcherExecution.cpp (the switch over command kinds, connector switches and restarts,
// the per-task guard), CommandDispatcherTasks.cpp (task commands), CommandDispatcherProjects.cpp
// (project folders), CommandDispatcherMessages.cpp (transcripts and fetches),
// CommandDispatcherWorktrees.cpp (working changes and merges).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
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
#include "connector_kit/dispatch/CommandSlots.hpp"
#include "connector_kit/dispatch/DispatcherServices.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
public:
  // Finished results kept for repeated ids; running commands are never forgotten.
  static constexpr std::size_t maxRememberedCommands = 200;
  // Characters (as the user sees them) of the longest error text of a result.
  static constexpr std::size_t errorLimit = 200;
  // Heavy commands (see `isHeavy`) that run at once; further ones wait their turn.
  static constexpr std::size_t defaultMaxRunningCommands = 16;
  static constexpr double defaultSystemPermissionInspectionTimeout = 10.0;
  // Transcript entries of one page: the default and the most a fetch asks for.
  static constexpr int pageSize = static_cast<int>(TaskMessages::maxMessages);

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
    // Looks for a system-permission dialog after a failed start or follow-up; empty: none.
    SystemPermissionInspector systemPermissionInspector{};
    double systemPermissionInspectionTimeout = defaultSystemPermissionInspectionTimeout;
    // Diagnoses the folder of a failed start or follow-up whose agent runs under this program.
    std::optional<DirectoryProbe> directoryProbe{};
    // `finishedAt` of results, the transcript pages' `fetchedAt` and the inspection's time-out.
    std::shared_ptr<Clock> clock = Clock::system();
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

  std::size_t rememberedCommandCount() const { return entries_.size(); }

  // Runs the command once per id and answers it. Never throws (only the caller's own
  // cancellation ends the wait early).
  Awaitable<CommandResult> handle(Command command);

private:
  // What the command task produced.
  struct Outcome {
    std::optional<CommandResult> result;
  };
  struct Entry {
    TaskHandle task;
    std::shared_ptr<Outcome> outcome;
    bool finished = false;
  };
  // What `run` hands back: the task the command ended on, and the turn-end count read before a
  // prompt went to an agent running under this program (absent: mark no turn).
  struct RunResult {
    std::optional<std::string> taskId;
    std::optional<std::int64_t> kestroTurnEndsBefore;
  };
  // Transcript entries turned into phone messages, and whether an image upload still runs.
  struct CompletedPage {
    std::vector<Message> messages;
    bool hasPending = false;
  };
  struct GuardedOutcome {
    std::string taskId;
    bool runsUnderKestro = false;
  };
  using TaskBody = std::function<Awaitable<ConnectorOutcome>(std::shared_ptr<TaskConnector>)>;

  CommandDispatcher(Executor executor, Configuration configuration);

  // ---- intake and completion (CommandDispatcher.cpp) ------------------------------------------
  static Awaitable<void> runCommand(std::weak_ptr<CommandDispatcher> weak, Command command,
                                    std::shared_ptr<Outcome> outcome);
  // Starts, uploads, fetches of changes and merges: the kinds that wait for a slot.
  static bool isHeavy(Command::Kind kind);
  void markFinished(const std::string &commandId);
  void trim();
  std::string nowText() const;
  CommandResult success(const Command &command, std::optional<std::string> taskId = std::nullopt,
                        std::optional<std::string> artifactId = std::nullopt) const;
  // The failed result of any error thrown while a command ran: text cut to `errorLimit`, task
  // id, diagnosis, and for a start or follow-up the folder probe and the dialog inspection.
  Awaitable<CommandResult> completeFailure(Command command, std::exception_ptr error,
                                           std::uint64_t generation);
  static std::string describe(std::exception_ptr error);
  static bool containsPrivateDetail(std::exception_ptr error);
  static std::optional<std::string> targetTaskId(const Command &command);
  void logFailure(const Command &command, const std::string &text, bool privateDetail) const;

  // ---- execution by kind (CommandDispatcherExecution.cpp) -------------------------------------
  Awaitable<CommandResult> execute(Command command);
  Awaitable<CommandResult> executeKind(Command command);
  Awaitable<CommandResult> switchConnector(Command command);
  Awaitable<CommandResult> restartConnectorCommand(Command command);
  Awaitable<void> restartConnector(ConnectorRef ref);
  Awaitable<GuardedOutcome> onTask(std::string taskId, TaskBody body);
  static std::string normalized(const std::string &id, ConnectorKind kind);
  bool connectorRunsUnderKestro(const Command &command) const;
  bool hasRegistryConnector(ConnectorKind kind) const;

  // ---- task commands (CommandDispatcherTasks.cpp) ---------------------------------------------
  Awaitable<RunResult> run(Command command);
  Awaitable<RunResult> start(Command command);
  Awaitable<RunResult> followUp(Command command);
  Awaitable<RunResult> deleteTask(Command command);
  std::shared_ptr<TaskConnector> connector(ConnectorKind kind) const;
  // Whether a merge under way holds the folder.
  bool isInMerge(const std::string &folder) const;

  // ---- project folders (CommandDispatcherProjects.cpp) ----------------------------------------
  // The parent folder the phone chose for a new project, checked.
  std::filesystem::path projectParentDirectory(const std::string &parent) const;
  // Makes the folder of a new project under the parent, or else the projects root; its path.
  Awaitable<std::string> createProjectDirectory(std::string name,
                                                std::optional<std::filesystem::path> parent);
  // The folder a start or follow-up works in, for the folder probe of a failure.
  Awaitable<std::optional<std::string>> probeDirectory(Command command);

  // ---- transcripts and fetches (CommandDispatcherMessages.cpp) --------------------------------
  Awaitable<CompletedPage> complete(std::vector<TranscriptEntry> entries, std::string taskId);
  void emitMessages(const std::string &taskId, std::vector<Message> messages, bool hasMore);
  std::pair<ConnectorKind, std::shared_ptr<MessageReader>>
  messageReader(const std::string &taskId) const;
  Awaitable<void> fetchMessages(Command::FetchMessages payload);
  Awaitable<void> publish(std::vector<TranscriptEntry> entries, bool hasMore, std::string taskId,
                          ConnectorKind kind, std::shared_ptr<MessageReader> reader, int limit);
  Awaitable<void> refreshMessages(std::string taskId, ConnectorKind kind,
                                  std::shared_ptr<MessageReader> reader, int limit);
  Awaitable<void> fetchFile(Command::FetchFile payload);
  Awaitable<ImageFiles> receiveImages(Command command,
                                      std::optional<std::vector<MessageAttachment>> attachments,
                                      ConnectorKind kind);

  // ---- working changes and merges (CommandDispatcherWorktrees.cpp) ----------------------------
  Awaitable<std::optional<std::string>> fetchChanges(Command::FetchChanges payload);
  Awaitable<std::string> mergeWorktree(Command::MergeWorktree payload);
  bool isMerging(const std::string &taskId, const std::string &workingDirectory) const;
  std::vector<std::string> existingWorktreeDirectories(const std::string &project) const;

  Executor executor_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<Clock> clock_;
  std::map<ConnectorKind, std::shared_ptr<TaskConnector>> connectors_;
  std::map<ConnectorKind, std::shared_ptr<MessageReader>> readers_;
  std::shared_ptr<MessageAttachmentResolving> attachments_;
  std::shared_ptr<AttachmentReceiving> inbox_;
  std::shared_ptr<FileFetching> files_;
  std::shared_ptr<WorkingChangesUploading> changes_;
  std::shared_ptr<WorktreeManaging> worktrees_;
  std::map<std::string, ManagedWorktree> merging_;
  std::map<std::string, std::int64_t> activeTaskCommands_;
  std::set<std::string> deletingTasks_;
  std::map<std::string, std::int64_t> activeStartDirectories_;
  std::shared_ptr<RemoteControlling> remoteControl_;
  std::shared_ptr<ConnectorRestarting> restarter_;
  std::set<ConnectorRef> restartingConnectors_;
  std::optional<DirectoryProbe> directoryProbe_;
  SystemPermissionInspector systemPermissionInspector_;
  double systemPermissionInspectionTimeout_;
  std::uint64_t systemPermissionGeneration_ = 0;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;
  CommandSlots slots_;
  TaskScope tasks_;
};

} // namespace kestro
