#pragma once

// The task store's notifications: which change of a task deserves one, its title and text, and
// the last one of each task, so that the same change within 30 s notifies once. A question
// while the computer shows a password field asks the host to start remote control.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

// The label that opens a notification title for a source by itself ("Agent" for acp).
std::string notificationLabel(TaskSource source);

class TaskNotifier {
public:
  static constexpr std::chrono::seconds dedupeInterval{30};

  // What a notification is about.
  struct Key {
    TaskStatus status = TaskStatus::idle;
    std::optional<std::string> requestId;
    bool operator==(const Key &) const = default;
  };

  // `connectors` names the ACP agents in titles; required.
  explicit TaskNotifier(std::shared_ptr<ConnectorRegistry> connectors);

  // Absent for an absent record.
  static std::optional<Key> key(const std::optional<TaskRecord> &record);
  // The notification of the record's state at `at`, remembered as the task's last one; nothing
  // for a state without one, or the same state notified less than 30 s before.
  std::optional<Notify> notification(const TaskRecord &record, WallTime at);
  void forget(const std::string &taskId);

  void setRemoteControlProbe(std::function<bool()> probe);
  void setRemoteControlTrigger(std::function<void(const std::string &)> trigger);

private:
  struct Notified {
    Key key;
    WallTime at;
  };

  std::string label(const TaskRecord &record) const;

  std::shared_ptr<ConnectorRegistry> connectors_;
  std::map<std::string, Notified> lastNotified_;
  std::function<bool()> remoteControlProbe_;
  std::function<void(const std::string &)> onRemoteControlNeeded_;
};

} // namespace kestro
