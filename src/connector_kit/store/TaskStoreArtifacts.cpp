// The artifacts of each task, their expiry and debounced saving, and the phone-started tasks
// with the ends and open turns of their turns.

#include <algorithm>
#include <tuple>
#include <utility>

#include "connector_kit/store/TaskStore.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

template <typename Map>
std::optional<typename Map::mapped_type> entryOf(const Map &map, const std::string &key) {
  auto found = map.find(key);
  return found == map.end() ? std::nullopt : std::optional(found->second);
}

} // namespace

TaskStore::TrimmedArtifacts
TaskStore::trimArtifactTasks(std::map<std::string, std::vector<StoredArtifact>> tasks,
                             std::size_t limit, const std::optional<std::string> &keeping) {
  TrimmedArtifacts out;
  if (tasks.size() <= limit) {
    out.kept = std::move(tasks);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> order; // (newest createdAt, task id)
  for (const auto &[taskId, list] : tasks) {
    if (keeping && taskId == *keeping) {
      continue;
    }
    order.emplace_back(list.empty() ? std::string() : list.front().artifact.createdAt, taskId);
  }
  std::sort(order.begin(), order.end());
  for (const auto &[createdAt, taskId] : order) {
    if (tasks.size() <= limit) {
      break;
    }
    auto found = tasks.find(taskId);
    out.evicted.emplace_back(taskId, std::move(found->second));
    tasks.erase(found);
  }
  out.kept = std::move(tasks);
  return out;
}

std::optional<std::vector<Artifact>> TaskStore::artifactList(const std::string &taskId) const {
  auto found = artifactsByTask_.find(taskId);
  if (found == artifactsByTask_.end() || found->second.empty()) {
    return std::nullopt;
  }
  std::vector<Artifact> out;
  for (const auto &stored : found->second) {
    out.push_back(stored.artifact);
  }
  return out;
}

std::vector<Artifact> TaskStore::artifacts(const std::string &taskId) const {
  return artifactList(taskId).value_or(std::vector<Artifact>{});
}

TaskStore::ArtifactChange TaskStore::addArtifact(const std::string &taskId, Artifact artifact,
                                                 std::optional<std::string> originKey) {
  ArtifactChange change;
  if (text::characterCount(artifact.title) > Artifact::maxTitleLength) {
    artifact.title = text::prefix(artifact.title, Artifact::maxTitleLength);
  }
  std::vector<StoredArtifact> list;
  if (auto found = artifactsByTask_.find(taskId); found != artifactsByTask_.end()) {
    list = std::move(found->second);
  }
  std::vector<StoredArtifact> rest;
  for (auto &stored : list) {
    if (stored.artifact.id == artifact.id) {
      continue;
    }
    if (originKey && stored.artifact.kind == ArtifactKind::preview && stored.origin == originKey) {
      change.displaced.push_back(std::move(stored.artifact));
      continue;
    }
    rest.push_back(std::move(stored));
  }
  rest.insert(rest.begin(), StoredArtifact{std::move(artifact), std::move(originKey)});
  if (rest.size() > maxArtifactsPerTask) {
    for (std::size_t i = maxArtifactsPerTask; i < rest.size(); ++i) {
      change.displaced.push_back(std::move(rest[i].artifact));
    }
    rest.resize(maxArtifactsPerTask);
  }
  artifactsByTask_[taskId] = std::move(rest);

  auto trimmed = trimArtifactTasks(std::move(artifactsByTask_), maxArtifactTasks, taskId);
  artifactsByTask_ = std::move(trimmed.kept);
  change.events = restamp(taskId);
  for (auto &[evictedId, evictedList] : trimmed.evicted) {
    for (auto &stored : evictedList) {
      change.displaced.push_back(std::move(stored.artifact));
    }
    auto events = restamp(evictedId);
    change.events.insert(change.events.end(), events.begin(), events.end());
  }
  scheduleArtifactSave();
  publish(change.events);
  return change;
}

std::vector<Event> TaskStore::removeArtifact(const std::string &taskId, const std::string &id) {
  auto found = artifactsByTask_.find(taskId);
  if (found == artifactsByTask_.end()) {
    return {};
  }
  auto &list = found->second;
  const auto removed =
      std::erase_if(list, [&](const StoredArtifact &s) { return s.artifact.id == id; });
  if (removed == 0) {
    return {};
  }
  if (list.empty()) {
    artifactsByTask_.erase(found);
  }
  auto events = restamp(taskId);
  scheduleArtifactSave();
  publish(events);
  return events;
}

std::vector<Event> TaskStore::performPruneExpiredArtifacts() {
  const WallTime at = now();
  std::vector<std::string> changed;
  for (auto &[taskId, list] : artifactsByTask_) {
    auto removed = std::erase_if(
        list, [&](const StoredArtifact &s) { return ArtifactArchive::isExpired(s.artifact, at); });
    if (removed > 0) {
      changed.push_back(taskId);
    }
  }
  std::vector<Event> events;
  for (const auto &taskId : changed) {
    if (artifactsByTask_[taskId].empty()) {
      artifactsByTask_.erase(taskId);
    }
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

void TaskStore::writeArtifacts() {
  if (artifactsURL_) {
    try {
      ArtifactArchive::save(artifactsByTask_, *artifactsURL_);
    } catch (...) {
      // Logged; memory keeps the artifacts and the next change writes them again.
    }
  }
}

void TaskStore::writePhoneTasks() {
  // Only a file whose content changed is written: a turn's start or end costs one write.
  if (phoneTasksURL_ && phoneStarted_ != writtenPhoneTasks_) {
    PhoneTaskArchive::save(phoneStarted_, *phoneTasksURL_);
    writtenPhoneTasks_ = phoneStarted_;
  }
  if (taskEndsURL_) {
    auto unknown = [&](const auto &entry) { return !phoneStarted_.contains(entry.first); };
    std::erase_if(turnEndMarks_, unknown);
    std::erase_if(openTurns_, unknown);
    TaskEndArchive::File file{turnEndMarks_, openTurns_};
    if (file != writtenTaskEnds_) {
      TaskEndArchive::save(file, *taskEndsURL_);
      writtenTaskEnds_ = std::move(file);
    }
  }
}

void TaskStore::savePhoneTasks() {
  try {
    writePhoneTasks();
  } catch (...) {
    // Logged; what is not written yet goes with the next change, or at shutdown.
  }
}

TaskStore::Job TaskStore::startSave(bool artifacts, Duration delay) {
  UUID id = UUID::random();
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
  pending.reset();
  if (artifacts) {
    writeArtifacts();
  } else {
    savePhoneTasks();
  }
}

void TaskStore::scheduleArtifactSave() {
  if (!artifactsURL_ || pendingArtifactSave_ || shutDown_) {
    return;
  }
  pendingArtifactSave_ = startSave(true, artifactSaveDelay_);
}

void TaskStore::flushArtifacts() {
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
    pendingPhoneTasksSave_.reset();
  }
  savePhoneTasks();
  if (pendingArtifactSave_) {
    pendingArtifactSave_->task.cancel();
    pendingArtifactSave_.reset();
    writeArtifacts();
  }
}

void TaskStore::rememberPhoneStarted(const std::string &taskId) {
  if (phoneStarted_.contains(taskId)) {
    return;
  }
  phoneStarted_[taskId] = nowText();
  phoneStarted_ = PhoneTaskArchive::trimmed(std::move(phoneStarted_), maxPhoneStartedTasks);
  schedulePhoneTaskSave();
}

void TaskStore::schedulePhoneTaskSave(bool promptly) {
  if (!phoneTasksURL_ || shutDown_) {
    return;
  }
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
  if (!phoneTasksURL_ || text::isBlank(taskId) || hidden_.contains(taskId)) {
    return;
  }
  rememberPhoneStarted(taskId);
  const bool written = writtenPhoneTasks_.contains(taskId) &&
                       entryOf(turnEndMarks_, taskId) == entryOf(writtenTaskEnds_.ends, taskId) &&
                       entryOf(openTurns_, taskId) == entryOf(writtenTaskEnds_.open, taskId);
  if (written) {
    return;
  }
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
    pendingPhoneTasksSave_.reset();
  }
  writePhoneTasks();
}

std::vector<TaskRecord> TaskStore::phoneStartedTasks() const {
  std::vector<TaskRecord> out;
  for (const TaskRecord &task : visibleTasks()) {
    if (phoneStarted_.contains(task.id)) {
      out.push_back(task);
    }
  }
  return out;
}

} // namespace kestro
