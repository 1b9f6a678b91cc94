// The store's construction, event stream, snapshot and the small operations on identity,
// workspaces and turns; the artifact operations and the phone-started tasks.

#include "connector_kit/store/TaskStore.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

std::filesystem::path TaskStore::defaultArtifactsURL() {
  return System::defaultSupportDirectory() / "artifacts.json";
}
std::filesystem::path TaskStore::defaultPhoneTasksURL() {
  return System::defaultSupportDirectory() / "phone-tasks.json";
}
std::filesystem::path TaskStore::defaultHiddenTasksURL() {
  return System::defaultSupportDirectory() / "hidden-tasks.json";
}
std::filesystem::path TaskStore::defaultAutoApproveURL() {
  return System::defaultSupportDirectory() / "auto-approve.json";
}

// Construction takes two steps because the inspection callback needs a weak pointer to the store,
// which exists only once a shared pointer owns it. Saved state is read last, when every part is in
// place.
std::shared_ptr<TaskStore> TaskStore::make(Executor executor, Configuration configuration) {
  std::shared_ptr<TaskStore> store(new TaskStore(std::move(executor), std::move(configuration)));
  std::weak_ptr<TaskStore> weak = store;
  store->inspections_ = FailureInspections::make(
      store->executor_, store->clock_, store->diagnostics_, store->tasks_, store->connectors_,
      [weak](const std::string &taskId, std::optional<Notify> notification) {
        // The weak pointer keeps an inspection from holding the store alive; a result that arrives
        // after the store is gone is dropped.
        if (auto found = weak.lock()) {
          // Restamps first, so the task's update with the new diagnosis precedes the notification
          // about it.
          auto events = found->stamps_.restamp(taskId);
          if (notification) {
            events.push_back(Event::makeNotify(std::move(*notification)));
          }
          found->publish(events);
        }
      });
  store->load();
  return store;
}

// Parts share the clock, the registry and each other by pointer or reference, so a missing
// registry is replaced by one of placeholders. `hiddenTasksURL` is copied rather than moved
// because the projects need it again: their removed-projects.json goes into the same folder as the
// hidden tasks file, and without that path they get no such file.
TaskStore::TaskStore(Executor executor, Configuration configuration)
    : executor_(std::move(executor)),
      clock_(Clock::required(std::move(configuration.clock), "TaskStore")),
      connectors_(configuration.connectors
                      ? std::move(configuration.connectors)
                      : std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                            std::map<ConnectorKind, bool>{},
                                                            std::map<std::string, bool>{})),
      identity_(std::move(configuration.identity)),
      diagnostics_(std::move(configuration.systemPermissionInspector),
                   configuration.systemPermissionInspectionTimeout,
                   std::move(configuration.directoryProbe)),
      artifacts_(std::move(configuration.artifactsURL)),
      phoneTasks_(std::move(configuration.phoneTasksURL)),
      saves_(DebouncedSaves::make(executor_, clock_, configuration.artifactSaveDelay, artifacts_,
                                  phoneTasks_)),
      hidden_(configuration.hiddenTasksURL),
      agent_(std::move(configuration.host),
             {configuration.supportsWorktrees, configuration.supportsWorkspace,
              configuration.supportsConnectorRestart, configuration.supportsProjectParent}),
      projects_(std::move(configuration.outsideProjects),
                configuration.worktrees
                    ? std::move(configuration.worktrees)
                    : std::make_shared<WorktreeResolver>(std::nullopt, clock_),
                std::move(configuration.autoApproveURL),
                configuration.hiddenTasksURL
                    ? std::optional(configuration.hiddenTasksURL->parent_path() /
                                    "removed-projects.json")
                    : std::nullopt),
      notifier_(connectors_),
      stamps_(identity_, artifacts_, diagnostics_, projects_, tasks_, *connectors_) {}

void TaskStore::load() {
  if (projects_.load()) {
    tasksChanged();
  }
  // Loading with the current time drops the artifacts that expired while the store was not
  // running.
  artifacts_.load(now());
  if (phoneTasks_.load(nowText())) {
    saves_->schedulePhoneTasks(true);
  }
  hidden_.load();
}

Awaitable<void> TaskStore::shutdown() {
  // Holds the store alive across both waits, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  // The flush and the end of the subscription happen once; a repeated call goes straight to the
  // two waits.
  if (!shutDown_) {
    shutDown_ = true;
    flushArtifacts();
    subscription_.finish();
  }
  // Both stop starting jobs before either wait begins.
  Awaitable<void> saving = saves_->shutdown();
  Awaitable<void> inspecting = inspections_->shutdown();
  co_await std::move(saving);
  co_await std::move(inspecting);
}

std::string TaskStore::nowText() const { return ProtocolJSON::timestamp(now()); }

// ---- publishing ------------------------------------------------------------------------------

void TaskStore::publish(const Event &event) {
  // Nothing is queued for a later subscriber, so events published while no stream is open are lost
  // to it.
  if (!subscription_.isOpen()) {
    return;
  }
  // Only updates are held back for tasks the dismissals hide; removals, notifications and
  // snapshots pass.
  if (event.kind == Event::Kind::taskUpdated && event.task &&
      projects_.dismissals().hides(*event.task)) {
    return;
  }
  subscription_.push(event);
}

void TaskStore::publish(const std::vector<Event> &events) {
  for (const auto &event : events) {
    publish(event);
  }
}

void TaskStore::emit(const Event &event) { publish(event); }

TaskEventStream TaskStore::events() {
  // The queue's end handler must not own the store, hence the weak pointer here and in the
  // stream's state.
  std::weak_ptr<TaskStore> weak = weak_from_this();
  Executor executor = executor_;
  // Runs wherever the stream ends; the store itself is touched only on its executor.
  auto [queue, subscription] =
      subscription_.subscribe(eventBufferLimit, [weak, executor](std::int64_t ended) {
        boost::asio::post(executor, [weak, ended] {
          if (auto store = weak.lock()) {
            store->endSubscription(ended);
          }
        });
      });
  auto state = std::make_shared<TaskEventStream::State>(
      TaskEventStream::State{queue, weak, subscription, 0});
  return TaskEventStream(std::move(state));
}

// The end arrives through a post, possibly after a newer subscription has begun, so the number
// says which one is meant.
void TaskStore::endSubscription(std::int64_t subscription) {
  subscription_.end(subscription);
}

void TaskStore::catchUpAfterDrops(std::int64_t subscription) {
  // A replaced stream may still be reading what it held; its drops must not push a snapshot to the
  // newer subscriber.
  if (!subscription_.isCurrent(subscription)) {
    return;
  }
  publish(Event::makeSnapshot(snapshot()));
}

// The snapshot is already published when it is returned, so a caller that publishes the result
// sends it twice. Updates from the pruning inside snapshot() go out before it and are not part of
// the result.
std::vector<Event> TaskStore::broadcastSnapshot() {
  std::vector<Event> events{Event::makeSnapshot(snapshot())};
  publish(events);
  return events;
}

// ---- snapshot and command --------------------------------------------------------------------

Snapshot TaskStore::snapshot() {
  // Prunes before the tasks are copied, so the snapshot carries no expired artifacts. This makes
  // snapshot() a call with effects: it can change records, schedule a save and publish updates.
  publish(performPruneExpiredArtifacts());
  Snapshot out;
  out.generatedAt = nowText();
  out.tasks = visibleTasks();
  out.agents.push_back(agent_.describe(identity_, connectors_->connectors(visibleTaskCounts()),
                                       projects_.outsideProjects().projectsRoot,
                                       out.generatedAt));
  out.projects = mergedProjects();
  out.seq = 0;
  return out;
}

// Takes the tasks and the counts from one kept set, so the two agree. Unlike snapshot() it prunes
// nothing, so an artifact past its expiry can still show up here.
TaskStore::Overview TaskStore::overview() const {
  const StoredTasks::Visible &tasks = visible();
  return Overview{connectors_->connectors(tasks.counts), tasks.tasks};
}

std::size_t TaskStore::pendingCount() const {
  std::size_t count = 0;
  for (const TaskRecord &task : visibleTasks()) {
    if (task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput) {
      ++count;
    }
  }
  return count;
}

std::size_t TaskStore::runningCount() const {
  std::size_t count = 0;
  for (const TaskRecord &task : visibleTasks()) {
    // The comparison adds 1 or 0.
    count += task.status == TaskStatus::running;
  }
  return count;
}

// ---- identity, workspaces, turns -------------------------------------------------------------

void TaskStore::setAgentId(const std::string &agentId) {
  // Setting the same id again must not throw away diagnoses and turn starts.
  if (agentId == identity_.agentId) {
    return;
  }
  // The id is changed and the diagnoses cleared before restampAll(), which reads both; the other
  // way round the records would keep the old id and diagnoses. The events of the clearing are
  // dropped here, and restampAll() makes none, so a subscriber sees the new id with the next
  // snapshot or update.
  identity_.agentId = agentId;
  clearSystemPermissionDiagnostics();
  diagnostics_.clearFolderDiagnoses();
  turns_.clearStarts();
  stamps_.restampAll();
  projects_.restampAll(identity_.agentId);
}

void TaskStore::setSystemPermissionInspector(SystemPermissionInspector inspector) {
  diagnostics_.setInspector(std::move(inspector));
  publish(clearSystemPermissionDiagnostics());
}

std::int64_t TaskStore::turnEndCount(const std::string &taskId) const {
  return turns_.endCount(taskId);
}

void TaskStore::markKestroTurn(const std::string &taskId, std::int64_t endsBefore) {
  if (auto endNotifies = turns_.markStarted(taskId, endsBefore)) {
    // The turn has already ended: a failed end without any diagnosis gets its folder checked.
    const TaskRecord *stored = tasks_.find(taskId);
    // The folder is inspected only if the end notifies, the task is still stored and failed, its
    // connector is on and a diagnosis is still awaited. The result comes back through the callback
    // set in make().
    if (*endNotifies && stored && stored->status == TaskStatus::failed && isEnabled(*stored) &&
        diagnostics_.awaitsDiagnosis(taskId)) {
      inspections_->inspectFolder(taskId, stored->workingDirectory());
    }
  }
}

std::vector<Event> TaskStore::setAgentWorkspace(std::optional<std::string> path,
                                                TaskSource source) {
  if (projects_.agentWorkspace(source) == path) {
    return {};
  }
  // Copies are taken before the change, because the restamping below replaces the stored records
  // they are compared with.
  auto tasksBefore = visibleTasks();
  auto projectsBefore = mergedProjects();
  projects_.setAgentWorkspace(path, source);
  stamps_.restampAll();
  // A path that alters neither the visible tasks nor the projects is kept but causes no broadcast.
  if (visibleTasks() == tasksBefore && mergedProjects() == projectsBefore) {
    return {};
  }
  return broadcastSnapshot();
}

std::vector<Event> TaskStore::setProjectsRoot(std::optional<std::string> root) {
  if (!projects_.setProjectsRoot(std::move(root))) {
    return {};
  }
  // No comparison of tasks is made here, because the snapshot carries the root itself and so
  // differs even when no task does.
  stamps_.restampAll();
  return broadcastSnapshot();
}

std::vector<Artifact> TaskStore::artifacts(const std::string &taskId) const {
  return artifacts_.list(taskId).value_or(std::vector<Artifact>{});
}

// The artifact is kept even when no record with this id is stored: restamp() then gives no event,
// and stamped() adds the artifact once a record is stamped. The displaced artifacts are handed to
// the caller.
TaskStore::ArtifactChange TaskStore::addArtifact(const std::string &taskId, Artifact artifact,
                                                 std::optional<std::string> originKey) {
  auto added = artifacts_.add(taskId, std::move(artifact), std::move(originKey));
  ArtifactChange change{stamps_.restamp(taskId), std::move(added.displaced)};
  // Tasks evicted by the limit are restamped as well, or their records would go on listing
  // artifacts that are gone. If a 201st task evicts one, its own update comes first and the
  // evicted task's second.
  auto evicted = stamps_.restamp(added.evictedTasks);
  change.events.insert(change.events.end(), evicted.begin(), evicted.end());
  saves_->scheduleArtifacts();
  publish(change.events);
  return change;
}

std::vector<Event> TaskStore::removeArtifact(const std::string &taskId, const std::string &id) {
  // An unknown artifact causes neither a save nor an event.
  if (!artifacts_.remove(taskId, id)) {
    return {};
  }
  auto events = stamps_.restamp(taskId);
  saves_->scheduleArtifacts();
  publish(events);
  return events;
}

// Leaves publishing to its callers, snapshot() and pruneExpiredArtifacts(), each of which
// publishes the returned events once.
std::vector<Event> TaskStore::performPruneExpiredArtifacts() {
  const auto changed = artifacts_.pruneExpired(now());
  auto events = stamps_.restamp(changed);
  // Tests the changed ids rather than the events: a task that is not stored, or whose connector is
  // off, gives no event, yet the file must still lose its artifacts.
  if (!changed.empty()) {
    saves_->scheduleArtifacts();
  }
  return events;
}

std::vector<Event> TaskStore::pruneExpiredArtifacts() {
  auto events = performPruneExpiredArtifacts();
  publish(events);
  return events;
}

// ---- saving ----------------------------------------------------------------------------------

void TaskStore::flushArtifacts() { saves_->flush(); }

void TaskStore::rememberPhoneStarted(const std::string &taskId) {
  // A task remembered before keeps its first time and schedules no further save.
  if (phoneTasks_.contains(taskId)) {
    return;
  }
  phoneTasks_.remember(taskId, nowText());
  saves_->schedulePhoneTasks();
}

void TaskStore::storePhoneTask(const std::string &taskId) {
  // Does nothing without a file, for a blank id or for a hidden task, so a hidden task is not
  // remembered again this way.
  if (!phoneTasks_.hasFile() || text::isBlank(taskId) || hidden_.contains(taskId)) {
    return;
  }
  rememberPhoneStarted(taskId);
  // rememberPhoneStarted() only schedules a save, so an id not yet in the file is written now
  // instead of after the delay. That includes an id remembered earlier whose save is still
  // pending.
  if (phoneTasks_.isWritten(taskId)) {
    return;
  }
  saves_->writePhoneTasks();
}

// Walks the visible tasks instead of the remembered ids, so the result is newest first and leaves
// out remembered tasks that are hidden or no longer stored.
std::vector<TaskRecord> TaskStore::phoneStartedTasks() const {
  std::vector<TaskRecord> out;
  for (const TaskRecord &task : visibleTasks()) {
    if (phoneTasks_.contains(task.id)) {
      out.push_back(task);
    }
  }
  return out;
}

} // namespace kestro
