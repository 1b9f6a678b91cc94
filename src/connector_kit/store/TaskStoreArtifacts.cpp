// The artifacts of each task, their expiry and debounced saving, and the phone-started tasks
// with the ends and open turns of their turns.

#include <algorithm>
#include <tuple>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "util/Text.hpp"

namespace kestro {

// Changes artifacts and phone-started tasks in memory and writes them to disk later. An artifact
// change is followed by a restamp of the tasks it touched, which yields the events, then by a
// scheduled save and the publishing. The two kinds of save each have one pending slot holding a
// job id, and a job whose id has left its slot writes nothing. Flushing, and storing a single
// phone task, bypass the delay: they cancel the pending job and write directly.
std::vector<Artifact> TaskStore::artifacts(const std::string &taskId) const {
  return artifacts_.list(taskId).value_or(std::vector<Artifact>{});
}

// Adding to one task can evict artifacts of others, so those tasks are restamped as well and their
// events follow those of the task itself. The displaced artifacts go back to the caller in the
// change.
TaskStore::ArtifactChange TaskStore::addArtifact(const std::string &taskId, Artifact artifact,
                                                 std::optional<std::string> originKey) {
  auto added = artifacts_.add(taskId, std::move(artifact), std::move(originKey));
  ArtifactChange change{restamp(taskId), std::move(added.displaced)};
  for (const auto &evictedId : added.evictedTasks) {
    auto events = restamp(evictedId);
    change.events.insert(change.events.end(), events.begin(), events.end());
  }
  scheduleArtifactSave();
  publish(change.events);
  return change;
}

std::vector<Event> TaskStore::removeArtifact(const std::string &taskId, const std::string &id) {
  if (!artifacts_.remove(taskId, id)) {
    return {};
  }
  auto events = restamp(taskId);
  scheduleArtifactSave();
  publish(events);
  return events;
}

// Returns the events without publishing them, so that a caller can combine them with its own;
// pruneExpiredArtifacts is the publishing form.
std::vector<Event> TaskStore::performPruneExpiredArtifacts() {
  const auto changed = artifacts_.pruneExpired(now());
  std::vector<Event> events;
  for (const auto &taskId : changed) {
    auto restamped = restamp(taskId);
    events.insert(events.end(), restamped.begin(), restamped.end());
  }
  if (!changed.empty()) {
    scheduleArtifactSave();
  }
  return events;
}

std::vector<Event> TaskStore::pruneExpiredArtifacts() {
  auto events = performPruneExpiredArtifacts();
  publish(events);
  return events;
}

// ---- saving ----------------------------------------------------------------------------------

void TaskStore::savePhoneTasks() {
  try {
    phoneTasks_.write();
  } catch (...) {
    // Logged; what is not written yet goes with the next change, or at shutdown.
  }
}

TaskStore::Job TaskStore::startSave(bool artifacts, Duration delay) {
  UUID id = UUID::random();
  // The job holds the store weakly, so a waiting save does not prolong its life; the clock is
  // copied because the job sleeps without touching the store.
  std::weak_ptr<TaskStore> weak = weak_from_this();
  auto clock = clock_;
  // Counted from the change, not from when the job first runs.
  const SteadyTime due = clock->now() + delay;
  auto job = [weak, clock, due, artifacts, id]() -> Awaitable<void> {
    co_await clock->sleepUntil(due); // a cancelled job ends here
    if (auto store = weak.lock()) {
      store->finishSave(artifacts, id);
    }
  };
  TaskHandle handle =
      jobs_.spawn(executor_, std::move(job), artifacts ? "artifact save" : "phone-task save");
  return Job{id, handle};
}

void TaskStore::finishSave(bool artifacts, const UUID &job) {
  std::optional<Job> &pending = artifacts ? pendingArtifactSave_ : pendingPhoneTasksSave_;
  if (!pending || pending->id != job) {
    return; // flushed or superseded meanwhile
  }
  // Emptied before the write, so the slot is free again even if the write throws; a filled slot
  // makes scheduleArtifactSave return at once.
  pending.reset();
  if (artifacts) {
    artifacts_.write();
  } else {
    savePhoneTasks();
  }
}

void TaskStore::scheduleArtifactSave() {
  // A pending save is not restarted by later changes. With a delay d, changes at 0 and d/2 are
  // both written at d, so steady changes cannot postpone the write forever.
  if (!artifacts_.hasFile() || pendingArtifactSave_ || shutDown_) {
    return;
  }
  pendingArtifactSave_ = startSave(true, artifactSaveDelay_);
}

void TaskStore::flushArtifacts() {
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
    pendingPhoneTasksSave_.reset();
  }
  // Runs even when no job was pending, since an earlier failed write can leave entries unwritten
  // with an empty slot. Artifacts are written only if a save was pending.
  savePhoneTasks();
  if (pendingArtifactSave_) {
    pendingArtifactSave_->task.cancel();
    pendingArtifactSave_.reset();
    artifacts_.write();
  }
}

void TaskStore::rememberPhoneStarted(const std::string &taskId) {
  // A known task keeps its first-seen time.
  if (phoneTasks_.contains(taskId)) {
    return;
  }
  phoneTasks_.remember(taskId, nowText());
  schedulePhoneTaskSave();
}

void TaskStore::schedulePhoneTaskSave(bool promptly) {
  if (!phoneTasks_.hasFile() || shutDown_) {
    return;
  }
  // A prompt request replaces a delayed job, while a pending prompt job is kept whatever is asked.
  // The prompt flag has meaning only while the slot is filled.
  if (pendingPhoneTasksSave_ && (phoneTasksSaveIsPrompt_ || !promptly)) {
    return;
  }
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
  }
  pendingPhoneTasksSave_ = startSave(false, promptly ? Duration::zero() : artifactSaveDelay_);
  phoneTasksSaveIsPrompt_ = promptly;
}

void TaskStore::storePhoneTask(const std::string &taskId) {
  if (!phoneTasks_.hasFile() || text::isBlank(taskId) || hidden_.contains(taskId)) {
    return;
  }
  rememberPhoneStarted(taskId);
  // Tests the file rather than memory: after a failed write the task is already remembered, yet a
  // repeated call still tries to write it.
  if (phoneTasks_.isWritten(taskId)) {
    return;
  }
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
    pendingPhoneTasksSave_.reset();
  }
  // Unlike in savePhoneTasks, an exception from this write reaches the caller.
  phoneTasks_.write();
}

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
