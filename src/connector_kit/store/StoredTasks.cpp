/*
 * Holds the task records with a cached, sorted view of those to show, and tracks which tasks a
 * live run owns. Each change to the records calls changed(), and visible() rebuilds when revision_
 * or the caller's switches revision differs. claim() and release() move a task from ownership into
 * a hand-off grace, which keepsGrace() and lagsBehindLiveRun() consult.
 */
#include "connector_kit/store/StoredTasks.hpp"

#include <algorithm>
#include <utility>

#include "connector_kit/store/TaskStoreArchives.hpp"

namespace kestro {

// Points into the store, not at a copy, so it must not be used once the record is erased.
const TaskRecord *StoredTasks::find(const std::string &id) const {
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second;
}

std::vector<TaskRecord> StoredTasks::workingIn(const ManagedWorktree &worktree) const {
  std::vector<TaskRecord> out;
  for (const auto &[id, task] : records_) {
    if (worktree.contains(task.workingDirectory())) {
      out.push_back(task);
    }
  }
  return out;
}

void StoredTasks::put(const TaskRecord &record) {
  records_[record.id] = record;
  changed();
}

bool StoredTasks::erase(const std::string &id) {
  if (records_.erase(id) == 0) {
    return false;
  }
  changed();
  return true;
}

void StoredTasks::updateAll(const std::function<TaskRecord(const TaskRecord &)> &change) {
  for (auto &[id, task] : records_) {
    // The map key is not touched, so `change` has to keep the record's id.
    task = change(task);
  }
  changed();
}

const StoredTasks::Visible &
StoredTasks::visible(std::uint64_t switchesRevision,
                     const std::function<bool(const TaskRecord &)> &shows) const {
  // `shows` itself is not compared: when its answers change, the caller must pass another switches
  // revision or the old view is returned. The returned reference is to the cache, which the next
  // rebuild replaces.
  if (visible_ && visible_->tasksRevision == revision_ &&
      visible_->switchesRevision == switchesRevision) {
    return visible_->visible;
  }
  auto out = std::make_shared<std::vector<TaskRecord>>();
  std::map<ConnectorRef, std::int64_t> counts;
  for (const auto &[id, task] : records_) {
    if (shows(task)) {
      out->push_back(task);
      ++counts[task.connectorRef()];
    }
  }
  std::sort(out->begin(), out->end(), [](const TaskRecord &a, const TaskRecord &b) {
    if (a.updatedAt != b.updatedAt) {
      return a.updatedAt > b.updatedAt;
    }
    return a.id < b.id;
  });
  visible_ = CachedVisible{revision_, switchesRevision, Visible{std::move(out), std::move(counts)}};
  return visible_->visible;
}

void StoredTasks::claim(const std::string &id, std::optional<UUID> token) {
  // A claim with a token takes over from any owner; one without a token never displaces an
  // existing entry.
  if (token || !owners_.contains(id)) {
    owners_[id] = LiveOwnership{token};
  }
  handoffDeadlines_.erase(id);
}

void StoredTasks::release(const std::string &id, const std::optional<UUID> &token, WallTime at) {
  auto found = owners_.find(id);
  if (found == owners_.end()) {
    return;
  }
  // An owner with a token yields only to that token, so a late release by run A does nothing once
  // run B has claimed the task.
  if (found->second.token && found->second.token != token) {
    return;
  }
  owners_.erase(found);
  // Only a stored record gets a grace period.
  if (records_.contains(id)) {
    handoffDeadlines_[id] = at + handoffGrace;
  }
}

// Drops owners and deadlines without starting a grace. An empty prefix matches every id.
void StoredTasks::forgetOwnership(const std::string &prefix) {
  std::erase_if(owners_, [&](const auto &entry) { return entry.first.starts_with(prefix); });
  std::erase_if(handoffDeadlines_,
                [&](const auto &entry) { return entry.first.starts_with(prefix); });
}

bool StoredTasks::keepsGrace(const std::string &id, WallTime at) {
  if (auto deadline = handoffDeadlines_.find(id); deadline != handoffDeadlines_.end()) {
    if (at < deadline->second) {
      return true; // still in its hand-off grace
    }
    // Expired from the deadline itself onwards; the entry is removed on this lookup.
    handoffDeadlines_.erase(deadline);
  }
  return false;
}

bool StoredTasks::lagsBehindLiveRun(const TaskRecord &observed, WallTime at) const {
  auto deadline = handoffDeadlines_.find(observed.id);
  auto stored = records_.find(observed.id);
  if (deadline == handoffDeadlines_.end() || at >= deadline->second || stored == records_.end()) {
    return false;
  }
  // Whole seconds: one history may keep the moment the run reported with less precision.
  const auto observedAt = parseTimestamp(observed.updatedAt);
  const auto liveAt = parseTimestamp(stored->second.updatedAt);
  // Stored 12:00:05.9 against observed 12:00:05.2 is not behind, but 12:00:04.9 is. A time that
  // cannot be parsed never counts as behind.
  return observedAt && liveAt &&
         std::chrono::floor<std::chrono::seconds>(*observedAt) <
             std::chrono::floor<std::chrono::seconds>(*liveAt);
}

} // namespace kestro
