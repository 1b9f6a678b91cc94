// The artifacts of each task, their limits and expiry.

#include "connector_kit/store/TaskArtifacts.hpp"

#include <algorithm>

#include "util/Text.hpp"

namespace kestro {

// Evicts whole tasks, never single artifacts, until at most `limit` remain. With a limit of 200
// and 201 tasks exactly one goes. The task in `keeping` is no candidate at all, so it stays even
// when its artifacts are the oldest, and even with a limit of 0.
TaskArtifacts::Trimmed TaskArtifacts::trim(std::map<std::string, std::vector<StoredArtifact>> tasks,
                                           std::size_t limit,
                                           const std::optional<std::string> &keeping) {
  Trimmed out;
  if (tasks.size() <= limit) {
    out.kept = std::move(tasks);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> order; // (newest createdAt, task id)
  for (const auto &[taskId, list] : tasks) {
    if (keeping && taskId == *keeping) {
      continue;
    }
    // Relies on each list being newest first, so the front holds the task's newest time. A task
    // with an empty list gets an empty time, which sorts before every other text and is evicted
    // first.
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

TaskArtifacts::TaskArtifacts(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

// Applies the task limit to the file's contents too, with no task spared; what is evicted here is
// dropped unreported, and the file itself is not rewritten.
void TaskArtifacts::load(WallTime at) {
  if (file_) {
    byTask_ = trim(ArtifactArchive::load(*file_, at), maxTasks, std::nullopt).kept;
  }
}

std::optional<std::vector<Artifact>> TaskArtifacts::list(const std::string &taskId) const {
  auto found = byTask_.find(taskId);
  if (found == byTask_.end() || found->second.empty()) {
    return std::nullopt;
  }
  std::vector<Artifact> out;
  for (const auto &stored : found->second) {
    out.push_back(stored.artifact);
  }
  return out;
}

TaskArtifacts::Addition TaskArtifacts::add(const std::string &taskId, Artifact artifact,
                                           std::optional<std::string> originKey) {
  Addition change;
  if (text::characterCount(artifact.title) > Artifact::maxTitleLength) {
    artifact.title = text::prefix(artifact.title, Artifact::maxTitleLength);
  }
  std::vector<StoredArtifact> list;
  // Moving the list out leaves an emptied entry in the map until the assignment below refills it.
  if (auto found = byTask_.find(taskId); found != byTask_.end()) {
    list = std::move(found->second);
  }
  std::vector<StoredArtifact> rest;
  for (auto &stored : list) {
    // The same id means a replacement: the old copy is dropped without being reported as
    // displaced, and the new one moves to the front.
    if (stored.artifact.id == artifact.id) {
      continue;
    }
    // A preview from the same origin gives way to the new artifact, whatever kind that is. Without
    // an origin key nothing is displaced this way.
    if (originKey && stored.artifact.kind == ArtifactKind::preview && stored.origin == originKey) {
      change.displaced.push_back(std::move(stored.artifact));
      continue;
    }
    rest.push_back(std::move(stored));
  }
  // Inserting at the front keeps the list newest first, which the cut below and trim() both depend
  // on.
  rest.insert(rest.begin(), StoredArtifact{std::move(artifact), std::move(originKey)});
  if (rest.size() > maxPerTask) {
    // With ten artifacts already held, the new one makes eleven, and the one at index 10, the
    // last, is displaced.
    for (std::size_t i = maxPerTask; i < rest.size(); ++i) {
      change.displaced.push_back(std::move(rest[i].artifact));
    }
    rest.resize(maxPerTask);
  }
  byTask_[taskId] = std::move(rest);

  // Spares the task just added to, so an addition never evicts itself.
  auto trimmed = trim(std::move(byTask_), maxTasks, taskId);
  byTask_ = std::move(trimmed.kept);
  for (auto &[evictedId, evictedList] : trimmed.evicted) {
    for (auto &stored : evictedList) {
      change.displaced.push_back(std::move(stored.artifact));
    }
    change.evictedTasks.push_back(evictedId);
  }
  return change;
}

bool TaskArtifacts::remove(const std::string &taskId, const std::string &id) {
  auto found = byTask_.find(taskId);
  if (found == byTask_.end()) {
    return false;
  }
  auto &list = found->second;
  const auto removed =
      std::erase_if(list, [&](const StoredArtifact &s) { return s.artifact.id == id; });
  if (removed == 0) {
    return false;
  }
  // Leaves no empty entry behind, since it would still count towards the task limit.
  if (list.empty()) {
    byTask_.erase(found);
  }
  return true;
}

std::vector<std::string> TaskArtifacts::pruneExpired(WallTime at) {
  std::vector<std::string> changed;
  for (auto &[taskId, list] : byTask_) {
    auto removed = std::erase_if(
        list, [&](const StoredArtifact &s) { return ArtifactArchive::isExpired(s.artifact, at); });
    if (removed > 0) {
      changed.push_back(taskId);
    }
  }
  // Emptied tasks are erased in a second pass, because erasing from the map inside the loop above
  // would invalidate its iterator. Their ids are still returned, so the caller can restamp records
  // that lost their last artifact.
  for (const auto &taskId : changed) {
    if (byTask_[taskId].empty()) {
      byTask_.erase(taskId);
    }
  }
  return changed;
}

bool TaskArtifacts::erase(const std::string &taskId) { return byTask_.erase(taskId) > 0; }

void TaskArtifacts::write() const {
  if (file_) {
    try {
      ArtifactArchive::save(byTask_, *file_);
    } catch (...) {
      // Logged; memory keeps the artifacts and the next change writes them again.
    }
  }
}

} // namespace kestro
