#pragma once

// The reconciliation of one source's complete list against the stored tasks, and what it
// remembers between lists: which sources and ACP agents have had their first list. A source's
// first list after start, or after it was switched on, fills the store without notifications;
// an ACP agent notifies only from the list after the one that baselined it. A live task is
// neither overwritten nor removed, a task in its hand-off grace is not removed, and in that
// grace an observed record older than the run's last one does not replace it. The store
// applies the records through the callback it gives and then forgets the tasks that are gone.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/store/StoredTasks.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class ObservedListSync {
public:
  // Applies one listed record: the events it made.
  using Apply = std::function<std::vector<Event>(const TaskRecord &record, bool notifyAllowed)>;

  struct Outcome {
    // The events of the applied records, in list order.
    std::vector<Event> events;
    // The stored tasks of the source the list no longer names, in id order.
    std::vector<std::string> gone;
  };

  // One source's list at `at`; `acpBaselined` names the ACP agents that may notify from the
  // next list on. A disabled source applies nothing and counts as not synced.
  Outcome reconcile(TaskSource source, const std::vector<TaskRecord> &tasks,
                    const std::set<std::string> &acpBaselined, StoredTasks &stored,
                    const ConnectorRegistry &connectors, WallTime at, const Apply &apply);
  // Whether the record's connector (its kind, or its ACP agent) is switched on.
  static bool isEnabled(const ConnectorRegistry &connectors, const TaskRecord &record);
  // The agent was switched off: its next list is a first one again.
  void forgetAcp(const std::string &connectorId) { syncedAcpConnectors_.erase(connectorId); }

private:
  std::set<TaskSource> syncedSources_;
  std::set<std::string> syncedAcpConnectors_;
};

} // namespace kestro
