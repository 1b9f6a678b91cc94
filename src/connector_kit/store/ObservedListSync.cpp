#include "connector_kit/store/ObservedListSync.hpp"

#include <cstddef>
#include <map>

namespace kestro {

bool ObservedListSync::isEnabled(const ConnectorRegistry &connectors, const TaskRecord &record) {
  if (record.source == TaskSource::acp) {
    return connectors.isAcpEnabled(record.connectorId.value_or(""));
  }
  return connectors.isEnabled(connectorKind(record.source));
}

ObservedListSync::Outcome
ObservedListSync::reconcile(TaskSource source, const std::vector<TaskRecord> &tasks,
                            const std::set<std::string> &acpBaselined, StoredTasks &stored,
                            const ConnectorRegistry &connectors, WallTime at, const Apply &apply) {
  const bool enabled = connectors.isEnabled(connectorKind(source));
  std::vector<const TaskRecord *> freshTasks;
  if (enabled) {
    // A list may name one task twice (two session files of one session): only its newest
    // record counts, the first listed on equal times, in the place of its first mention.
    // Applying both would swap the stored record back and forth at every poll.
    std::map<std::string, std::size_t> chosen;
    for (const auto &task : tasks) {
      if (task.source != source || !isEnabled(connectors, task)) {
        continue;
      }
      auto [slot, inserted] = chosen.emplace(task.id, freshTasks.size());
      if (inserted) {
        freshTasks.push_back(&task);
      } else if (task.updatedAt > freshTasks[slot->second]->updatedAt) {
        freshTasks[slot->second] = &task;
      }
    }
  }
  const bool wasSynced = syncedSources_.contains(source);
  if (enabled) {
    syncedSources_.insert(source);
  } else {
    syncedSources_.erase(source);
  }
  const std::set<std::string> acpSyncedBefore = syncedAcpConnectors_;

  std::set<std::string> freshIds;
  for (const auto *task : freshTasks) {
    freshIds.insert(task->id);
  }
  Outcome outcome;
  for (const auto *task : freshTasks) {
    if (stored.isLive(task->id)) {
      continue; // a live run owns it; its own record stays
    }
    if (stored.lagsBehindLiveRun(*task, at)) {
      continue; // the observers have not caught up with the run yet; its grace goes on
    }
    bool notifyAllowed = wasSynced;
    if (source == TaskSource::acp) {
      notifyAllowed = wasSynced && acpSyncedBefore.contains(task->connectorId.value_or(""));
    }
    auto applied = apply(*task, notifyAllowed);
    outcome.events.insert(outcome.events.end(), applied.begin(), applied.end());
    stored.endGrace(task->id);
  }
  if (source == TaskSource::acp) {
    syncedAcpConnectors_.clear();
    for (const auto &id : acpBaselined) {
      if (connectors.isAcpEnabled(id)) {
        syncedAcpConnectors_.insert(id);
      }
    }
  }

  for (const auto &[id, task] : stored.all()) {
    if (task.source != source || freshIds.contains(id) || stored.isLive(id)) {
      continue;
    }
    if (stored.keepsGrace(id, at)) {
      continue;
    }
    outcome.gone.push_back(id);
  }
  return outcome;
}

} // namespace kestro
