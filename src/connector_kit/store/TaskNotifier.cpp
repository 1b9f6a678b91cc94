// The notifications of task changes and their deduplication.

#include "connector_kit/store/TaskNotifier.hpp"

#include <utility>

namespace kestro {

// The switch has no default, so a source without a case of its own falls through to its wire name.
std::string notificationLabel(TaskSource source) {
  switch (source) {
  case TaskSource::codex:
    return "Codex";
  case TaskSource::claude:
    return "Claude";
  case TaskSource::hermes:
    return "Hermes";
  case TaskSource::pi:
    return "Pi";
  case TaskSource::openclaw:
    return "OpenClaw";
  case TaskSource::acp:
    return "Agent";
  case TaskSource::dsh:
    return "DeepSeek Harness";
  }
  return std::string(toWire(source));
}

TaskNotifier::TaskNotifier(std::shared_ptr<ConnectorRegistry> connectors)
    : connectors_(std::move(connectors)) {}

// The request id counts only while the task waits. Two approvals "r1" and "r2" thus have different
// keys and both notify within the interval, whereas a leftover request on a completed task changes
// nothing.
std::optional<TaskNotifier::Key> TaskNotifier::key(const std::optional<TaskRecord> &record) {
  if (!record) {
    return std::nullopt;
  }
  Key key{record->status, std::nullopt};
  if ((record->status == TaskStatus::waitingApproval ||
       record->status == TaskStatus::waitingInput) &&
      record->pendingRequest) {
    key.requestId = record->pendingRequest->id;
  }
  return key;
}

// An ACP record is titled by its agent's display name, or by the raw connector id when the
// registry has no name for it. Without a connector id it gets the general label.
std::string TaskNotifier::label(const TaskRecord &record) const {
  if (record.source == TaskSource::acp && record.connectorId) {
    return connectors_->acpDisplayName(*record.connectorId).value_or(*record.connectorId);
  }
  return notificationLabel(record.source);
}

std::optional<Notify> TaskNotifier::notification(const TaskRecord &record, WallTime at) {
  // The key is absent only for an absent record, so it can be dereferenced here.
  const Key key = *TaskNotifier::key(record);
  // Compares with the last remembered key only. A gap of 29 s is suppressed, one of exactly 30 s
  // notifies again. A suppressed repeat does not renew the stored time, so a steadily repeated
  // state still notifies every so often.
  if (auto last = lastNotified_.find(record.id); last != lastNotified_.end() &&
                                                 last->second.key == key &&
                                                 at - last->second.at < dedupeInterval) {
    return std::nullopt;
  }
  const std::string label = this->label(record);
  const std::string &summaryText = record.lastMessage ? *record.lastMessage : record.title;
  std::optional<Notify> payload;
  bool wantsRemoteControl = false;
  switch (record.status) {
  case TaskStatus::waitingApproval:
    // An approval without its request yields no payload and is not remembered, so the same status
    // can still notify once the request is there.
    if (record.pendingRequest) {
      payload = Notify::approval(record.id, record.pendingRequest->id, label + " 等待审批",
                                 record.pendingRequest->summary);
    }
    break;
  case TaskStatus::waitingInput: {
    // The probe is optional and is asked only for a waiting input; when it says yes, its text
    // takes precedence over the question of the request.
    wantsRemoteControl = remoteControlProbe_ && remoteControlProbe_();
    std::string body;
    if (wantsRemoteControl) {
      body = "电脑上有个密码框在等着填，可以直接在手机上操作电脑";
    } else if (record.pendingRequest) {
      body = record.pendingRequest->question.value_or(record.pendingRequest->summary);
    } else {
      body = record.title;
    }
    payload = Notify::input(record.id, label + " 在等你回答", std::move(body));
    break;
  }
  case TaskStatus::completed:
    payload = Notify::done(record.id, label + " 任务完成", summaryText);
    break;
  case TaskStatus::failed:
    payload = Notify::failed(record.id, label + " 任务失败", summaryText);
    break;
  case TaskStatus::running:
  case TaskStatus::interrupted:
  case TaskStatus::idle:
    break;
  }
  if (!payload) {
    return std::nullopt;
  }
  // Reached only when a notification goes out, so a suppressed repeat does not trigger remote
  // control again.
  if (wantsRemoteControl && onRemoteControlNeeded_) {
    onRemoteControlNeeded_(record.id);
  }
  // States without a notification leave the entry alone: completed, running, completed within 30 s
  // notifies once, unless forget() is called in between.
  lastNotified_[record.id] = Notified{key, at};
  return payload;
}

void TaskNotifier::forget(const std::string &taskId) { lastNotified_.erase(taskId); }

void TaskNotifier::setRemoteControlProbe(std::function<bool()> probe) {
  remoteControlProbe_ = std::move(probe);
}

void TaskNotifier::setRemoteControlTrigger(std::function<void(const std::string &)> trigger) {
  onRemoteControlNeeded_ = std::move(trigger);
}

} // namespace kestro
