#pragma once

// The single owner of everything the phone sees of this computer's agent work: task records,
// the projects each connector kind reports, live ownership of tasks, artifacts, phone-started
// tasks, hidden tasks, auto-approved projects, list dismissals and the diagnoses of failed
// tasks. Connectors write their records into it, the dispatcher reads and changes it, and the
// host subscribes to its event stream and asks it for the snapshot that opens every relay
// connection.
//
// A serialised object on the main context: every member is synchronous and must be called on
// the executor the store was made with, so each operation runs whole before the next one
// starts (none of them suspends). Background work (debounced saves, failure inspections) runs
// as coroutines of the parts that own it; they hold their part weakly and report back on the
// store's executor.
//
// Publishing: every public member that returns a list of events has already published that
// list on the event stream before it returns; the caller uses the list for information only
// and never publishes it again. Publishing drops events while nobody subscribes, and drops a
// `taskUpdated` of a task the user's list dismissals hide.
//
// Where a task comes from:
// - Observers poll a connector kind's own history and hand the complete current list to
//   `reconcile` (`reconcileAcp` for the ACP hub). The first reconciliation of a source after
//   start, or after it was switched on, fills the store without notifications.
// - A live run (a prompt the phone sent) writes single records through `upsert`. While the
//   dispatcher hands a command to a connector it claims the task (`claimLive`); reconciliation
//   neither overwrites nor removes a live task; after `releaseLive` the task survives 30 s of
//   hand-off grace without appearing in the observers' list, and in that grace an observed
//   record older than the run's last one does not replace it.
// - Every record passes `apply`: it must carry its source's id prefix, a hidden task is
//   refused, and the stored record is stamped with what only the host knows (this computer's
//   agent id, the project of a worktree, outside-project and auto-approve flags, artifacts,
//   failure diagnoses).
//
// The store composes parts that own their data: ProjectLists (the projects, their dismissals and
// automatic approval), TaskArtifacts, PhoneTaskLedger (the phone's tasks and their turns),
// FailureDiagnostics with FailureInspections (the jobs that inspect failed tasks), TaskNotifier,
// StoredTasks (the stored records and their live ownership), ObservedListSync (the reconciliation
// of the observers' lists and their first fills), DebouncedSaves (the pending saves of
// artifacts.json and phone-tasks.json, run as its own jobs), EventSubscription (the current
// subscriber's queue), TurnMarks (the turns' ends and starts in this run), HiddenTasks (the tasks
// hidden for good) and AgentDescription (this computer as the snapshot describes it). TaskStamps
// stamps records from those parts; the store decides what is published.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"
#include "connector_kit/store/AgentDescription.hpp"
#include "connector_kit/store/DebouncedSaves.hpp"
#include "connector_kit/store/EventSubscription.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/files/OutsideProjectRule.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "connector_kit/store/FailureDiagnostics.hpp"
#include "connector_kit/store/FailureInspections.hpp"
#include "connector_kit/store/HiddenTasks.hpp"
#include "connector_kit/store/ObservedListSync.hpp"
#include "connector_kit/store/PhoneTaskLedger.hpp"
#include "connector_kit/store/ProjectLists.hpp"
#include "connector_kit/store/StoredTasks.hpp"
#include "connector_kit/store/TaskArtifacts.hpp"
#include "connector_kit/store/TaskEventStream.hpp"
#include "connector_kit/store/TaskNotifier.hpp"
#include "connector_kit/store/TaskStamps.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connector_kit/store/TurnMarks.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connector_kit/system/AgentIdentity.hpp"
#include "connector_kit/system/SystemPermissionInspection.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/ListDismissals.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// Who drives a task: its observers, or a live connector run.
enum class TaskOwner { observer, live };

template <> struct WireEnumTable<TaskOwner> {
  static constexpr std::string_view name = "TaskOwner";
  static constexpr std::array<std::pair<TaskOwner, std::string_view>, 2> cases{{
      {TaskOwner::observer, "observer"},
      {TaskOwner::live, "live"},
  }};
};

class TaskStore : public std::enable_shared_from_this<TaskStore> {
public:
  // ---- constants --------------------------------------------------------------------------
  static constexpr std::chrono::seconds notifyDedupeInterval = TaskNotifier::dedupeInterval;
  static constexpr std::chrono::seconds systemPermissionNotifyDedupeInterval =
      FailureDiagnostics::noticeDedupeInterval;
  static constexpr std::size_t maxRememberedSystemPermissionNotices =
      FailureDiagnostics::maxRememberedNotices;
  static constexpr std::size_t maxProjects = ProjectLists::maxProjects;
  static constexpr std::chrono::seconds liveHandoffGrace = StoredTasks::handoffGrace;
  static constexpr std::size_t eventBufferLimit = 256;
  static constexpr std::size_t maxArtifactTasks = TaskArtifacts::maxTasks;
  static constexpr std::size_t maxArtifactsPerTask = TaskArtifacts::maxPerTask;
  static constexpr Duration defaultArtifactSaveDelay = std::chrono::seconds(1);
  static constexpr std::size_t maxPhoneStartedTasks = PhoneTaskLedger::maxTasks;
  static constexpr std::chrono::seconds endSettleGrace = PhoneTaskLedger::endSettleGrace;
  static constexpr Duration defaultSystemPermissionInspectionTimeout = std::chrono::seconds(10);

  // The default files, in the host's support folder.
  static std::filesystem::path defaultArtifactsURL();
  static std::filesystem::path defaultPhoneTasksURL();
  static std::filesystem::path defaultHiddenTasksURL();
  static std::filesystem::path defaultAutoApproveURL();

  // What the store is built from. A file location left absent is neither read nor written;
  // with `hiddenTasksURL`, the list dismissals live in "removed-projects.json" beside it.
  struct Configuration {
    AgentIdentity identity{};
    HostIdentity host = HostIdentity::linux();
    std::shared_ptr<ConnectorRegistry> connectors{};
    std::optional<std::filesystem::path> artifactsURL{};
    std::optional<std::filesystem::path> phoneTasksURL{};
    std::optional<std::filesystem::path> autoApproveURL{};
    std::optional<std::filesystem::path> hiddenTasksURL{};
    bool supportsWorktrees = false;
    bool supportsWorkspace = false;
    bool supportsConnectorRestart = false;
    bool supportsProjectParent = false;
    // The time between a change and the save of artifacts.json or phone-tasks.json.
    Duration artifactSaveDelay = defaultArtifactSaveDelay;
    OutsideProjectRule outsideProjects{};
    std::shared_ptr<WorktreeResolver> worktrees{};
    // Looks for a system-permission dialog; empty when there is none.
    SystemPermissionInspector systemPermissionInspector{};
    Duration systemPermissionInspectionTimeout = defaultSystemPermissionInspectionTimeout;
    std::optional<DirectoryProbe> directoryProbe{};
    // Required: every time the store records or compares (wall time), and the sleeps of its
    // saves.
    std::shared_ptr<Clock> clock{};
  };

  // The result of `addArtifact`: the published events, and the artifacts the addition pushed
  // out of the store (for the caller to release what they stand for, a preview tunnel say).
  struct ArtifactChange {
    std::vector<Event> events;
    std::vector<Artifact> displaced;
  };

  // Builds the store on `executor` (the main context) and loads the saved files; never fails:
  // unreadable or damaged files give empty state (see TaskStoreArchives.hpp).
  static std::shared_ptr<TaskStore> make(Executor executor, Configuration configuration);

  TaskStore(const TaskStore &) = delete;
  TaskStore &operator=(const TaskStore &) = delete;

  // Writes pending saves now, cancels the inspections and save jobs and waits for them, and
  // finishes the event stream. The store must not be changed afterwards.
  Awaitable<void> shutdown();

  // ---- identity, workspaces, turns ----------------------------------------------------------
  const AgentIdentity &identity() const { return identity_; }
  const std::shared_ptr<ConnectorRegistry> &connectors() const { return connectors_; }
  bool supportsProjectParent() const { return agent_.supportsProjectParent(); }

  // A new agent id restamps every task and project and forgets every notice, folder diagnosis
  // and phone-started turn mark. Publishes nothing.
  void setAgentId(const std::string &agentId);
  // Replaces the dialog inspector (empty: none) and forgets every notice found so far.
  void setSystemPermissionInspector(SystemPermissionInspector inspector);

  // Turn ends counted for the task since the store started.
  std::int64_t turnEndCount(const std::string &taskId) const;
  // Marks the task's current turn as started through this system. `endsBefore` is the
  // `turnEndCount` read before the prompt was handed over: when the turn has already ended
  // since, nothing is marked, and a failed end without a diagnosis gets a folder inspection.
  void markKestroTurn(const std::string &taskId, std::int64_t endsBefore);

  const std::string &homeDirectory() const { return projects_.outsideProjects().homeDirectory; }
  // An agent's own workspace folder, never a project; a snapshot only when the visible tasks
  // or merged projects changed.
  std::vector<Event> setAgentWorkspace(std::optional<std::string> path, TaskSource source);
  const std::optional<std::string> &projectsRoot() const {
    return projects_.outsideProjects().projectsRoot;
  }
  // The folder where new projects are made; a snapshot whenever it changes.
  std::vector<Event> setProjectsRoot(std::optional<std::string> root);

  // ---- events and snapshot ------------------------------------------------------------------
  // A new subscription; the previous stream finishes. Only events published afterwards arrive.
  TaskEventStream events();
  // Publishes one snapshot event.
  std::vector<Event> broadcastSnapshot();
  // Publishes one event from elsewhere (the dispatcher's transcript pages, say).
  void emit(const Event &event);
  // This computer, its visible tasks (newest first) and at most 30 projects. Expired artifacts
  // are pruned first (and their updates published).
  Snapshot snapshot();
  // What the host's menus and counters read at every refresh, without a whole snapshot: the
  // connectors with their task counts (as in the snapshot's agent) and the visible tasks, newest
  // first. `tasks` is the same list as long as the visible tasks do not change, so a reader that
  // keeps it can tell a change by comparing the pointers.
  struct Overview {
    std::vector<ConnectorInfo> connectors;
    std::shared_ptr<const std::vector<TaskRecord>> tasks;
  };
  Overview overview() const;
  // Visible tasks waiting for an approval or an answer.
  std::size_t pendingCount() const;
  // Visible tasks running now (no connector list is built for it).
  std::size_t runningCount() const;

  // ---- reconciliation, live ownership, hiding ------------------------------------------------
  TaskOwner owner(const std::string &taskId) const;
  // A live run starts driving the task (a hidden task cannot be claimed). Without a token an
  // existing owner is kept; with one it replaces any owner. Ends any hand-off grace.
  void claimLive(const std::string &taskId, std::optional<UUID> ownerToken);
  // A live run stops driving the task. An owner with a token is released only by that token.
  // A stored task then has 30 s of hand-off grace.
  void releaseLive(const std::string &taskId, std::optional<UUID> ownerToken);
  // One source's complete current list of tasks and projects.
  std::vector<Event> reconcile(TaskSource source, const std::vector<TaskRecord> &tasks,
                               const std::vector<Project> &projects);
  // The same for the ACP source; only tasks of `baselined` connector ids may notify, from the
  // following reconciliation on.
  std::vector<Event> reconcileAcp(const std::vector<TaskRecord> &tasks,
                                  const std::vector<Project> &projects,
                                  const std::set<std::string> &baselined);
  // One record from a live run; `notify` allows notifications for it. Ignored for a disabled
  // connector. Live ownership is not consulted.
  std::vector<Event> upsert(const TaskRecord &task, bool notify);
  // Forgets the task; nothing when it was not stored.
  std::vector<Event> remove(const std::string &id);
  // Hides the task for good (it never comes back) and drops its artifacts; always publishes
  // its removal so the phone drops it too.
  std::vector<Event> hide(const std::string &id);
  bool isHidden(const std::string &taskId) const;
  // The stored record, as stored.
  std::optional<TaskRecord> task(const std::string &id) const;
  // The stored tasks (hidden from the phone or not) working in the worktree or below it.
  std::vector<TaskRecord> tasks(const ManagedWorktree &workingIn) const;
  // The distinct worktree folders of the enabled, unhidden tasks of a project, sorted.
  std::vector<std::string> worktreeDirectories(const std::string &forProject) const;
  // Writes hidden-tasks.json now.
  void flushHiddenTasks();

  // ---- projects, dismissals, auto-approve, connector switches --------------------------------
  // Removes a project from the phone's lists until new activity in it. Throws ConnectorError
  // "本机没有这个项目" for an unknown project or a folder outside every project, and the file
  // error when removed-projects.json cannot be written (the dismissals are then unchanged).
  void removeProject(const std::string &path);
  // The auto-approve key of a working folder (its repository's canonical folder); absent for
  // blank text or a folder outside every project.
  std::optional<std::string> autoApproveProject(const std::string &forWorkingDirectory) const {
    return projects_.autoApproveProject(forWorkingDirectory);
  }
  // Switches automatic approval of a project; a snapshot when it changed. Throws the file error
  // when auto-approve.json cannot be written, and the switch is then as before the call.
  std::vector<Event> setAutoApprove(bool enabled, const std::string &project);
  bool isAutoApproveEnabled(const std::string &project) const {
    return projects_.isAutoApproveEnabled(project);
  }
  // Whether an approval request of this task may be answered automatically.
  bool autoApproves(const std::string &taskId,
                    const std::optional<std::string> &workingDirectory) const;
  // Switching a kind off removes its tasks (live ones too) and projects; always ends with one
  // snapshot event.
  std::vector<Event> setConnectorEnabled(ConnectorKind kind, bool enabled);
  // Switching an ACP agent off removes its tasks (live ones too); ends with one snapshot.
  std::vector<Event> setAcpConnectorEnabled(const std::string &connectorId, bool enabled);

  // ---- artifacts and phone-started tasks -----------------------------------------------------
  // Adds (or replaces, by id) an artifact at the front of the task's list. The title is cut to
  // 80 characters; a preview of the same `originKey` and another id is displaced, as are
  // artifacts past the tenth and the artifacts of tasks pushed out by the 200-task limit. The
  // task need not exist yet.
  ArtifactChange addArtifact(const std::string &taskId, Artifact artifact,
                             std::optional<std::string> originKey);
  std::vector<Event> removeArtifact(const std::string &taskId, const std::string &id);
  // Newest first.
  std::vector<Artifact> artifacts(const std::string &taskId) const;
  // Drops artifacts whose `expiresAt` is now or earlier.
  std::vector<Event> pruneExpiredArtifacts();
  // Writes pending saves of artifacts.json, phone-tasks.json and task-ends.json now (at
  // shutdown).
  void flushArtifacts();
  // The visible tasks started from the phone, newest first.
  std::vector<TaskRecord> phoneStartedTasks() const;
  // Makes sure a restart finds the task as the phone's, with its turn as it stands: records it
  // as started from the phone and writes phone-tasks.json and task-ends.json now unless they
  // already hold what this run knows of it. Throws the write's failure (a full disk, say): a
  // start is then not to be answered as done.
  void storePhoneTask(const std::string &taskId);

  // ---- failure diagnostics -------------------------------------------------------------------
  // A dialog the dispatcher found after a failed command: one notification, deduplicated by the
  // notice id for 600 s. Ignored for another computer's (or an empty) agent id.
  void notifySystemPermission(const SystemPermissionNotice &notice,
                              const std::optional<std::string> &taskId, const std::string &agentId);
  // Whether the computer shows a password field the user could fill in through remote control.
  void setRemoteControlProbe(std::function<bool()> probe) {
    notifier_.setRemoteControlProbe(std::move(probe));
  }
  // Asks the host to start remote control for a task.
  void setRemoteControlTrigger(std::function<void(const std::string &)> trigger) {
    notifier_.setRemoteControlTrigger(std::move(trigger));
  }

private:
  TaskStore(Executor executor, Configuration configuration);
  void load();

  WallTime now() const { return clock_->wallNow(); }
  std::string nowText() const;

  // Publishing.
  void publish(const std::vector<Event> &events);
  void publish(const Event &event);
  void catchUpAfterDrops(std::int64_t subscription);
  void endSubscription(std::int64_t subscription);
  friend class TaskEventStream;

  // Reconciliation (TaskStoreReconcile.cpp).
  std::vector<Event> performReconcile(TaskSource source, const std::vector<TaskRecord> &tasks,
                                      const std::vector<Project> &projects,
                                      const std::set<std::string> &acpBaselined);
  void forgetTask(const std::string &id);

  // Projects and switches (TaskStoreReconcile.cpp).
  std::vector<Project> mergedProjects() const { return projects_.merged(*connectors_); }
  std::vector<Event> performSetConnectorEnabled(ConnectorKind kind, bool enabled);
  std::vector<Event> performSetAcpConnectorEnabled(const std::string &connectorId, bool enabled);

  // Artifacts and phone-started tasks (TaskStore.cpp).
  std::vector<Event> performPruneExpiredArtifacts();
  void rememberPhoneStarted(const std::string &taskId);

public:
  // The map trimmed to `limit` tasks, the spared task kept; the evicted entries in eviction
  // order (oldest newest-artifact first; equal times by task id).
  using TrimmedArtifacts = TaskArtifacts::Trimmed;
  static TrimmedArtifacts
  trimArtifactTasks(std::map<std::string, std::vector<StoredArtifact>> tasks, std::size_t limit,
                    const std::optional<std::string> &keeping) {
    return TaskArtifacts::trim(std::move(tasks), limit, keeping);
  }

private:
  // Applying (TaskStoreApply.cpp).
  std::vector<Event> apply(const TaskRecord &record, bool notifyAllowed);
  // The visible tasks, newest first, and how many each connector has, kept by StoredTasks
  // between changes of the stored tasks, the dismissals or the connector switches. Valid until
  // the next change.
  const StoredTasks::Visible &visible() const;
  const std::vector<TaskRecord> &visibleTasks() const;
  const std::map<ConnectorRef, std::int64_t> &visibleTaskCounts() const;
  // Marks the stored tasks or the dismissals as changed (every write to them calls it).
  void tasksChanged() { tasks_.changed(); }
  bool isEnabled(TaskSource source) const;
  bool isEnabled(const TaskRecord &record) const;

  // The dialogs found so far, forgotten; the updates of the tasks that had one.
  std::vector<Event> clearSystemPermissionDiagnostics();

  Executor executor_;
  std::shared_ptr<Clock> clock_;
  bool shutDown_ = false;

  std::shared_ptr<ConnectorRegistry> connectors_;
  AgentIdentity identity_;
  StoredTasks tasks_;
  ObservedListSync sync_;
  EventSubscription subscription_;
  FailureDiagnostics diagnostics_;
  std::shared_ptr<FailureInspections> inspections_;
  TurnMarks turns_;
  TaskArtifacts artifacts_;
  PhoneTaskLedger phoneTasks_;
  std::shared_ptr<DebouncedSaves> saves_;
  HiddenTasks hidden_;
  AgentDescription agent_;
  ProjectLists projects_;
  TaskNotifier notifier_;
  TaskStamps stamps_;
};

} // namespace kestro
