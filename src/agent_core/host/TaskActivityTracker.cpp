/*
 * Counts tasks by state and, by comparing each list with the previous one, reports how many have
 * newly completed or failed. The state kept between calls makes their order matter, and time
 * stamps per id hold back repeats within repeatWindow.
 */
#include "agent_core/host/TaskActivityTracker.hpp"

namespace kestro {

namespace {

bool isFailure(TaskStatus status) {
  return status == TaskStatus::failed || status == TaskStatus::interrupted;
}

void forgetOlderThan(std::map<std::string, SteadyTime> &counted, SteadyTime now) {
  std::erase_if(counted, [now](const auto &entry) {
    return now - entry.second >= TaskActivityTracker::repeatWindow;
  });
}

} // namespace

TaskActivityTracker::Changes TaskActivityTracker::observe(const std::vector<TaskRecord> &tasks,
                                                          SteadyTime now) {
  // Counted per record, so a repeated id counts twice here although only its first status is
  // compared.
  runningCount_ = approvalCount_ = inputCount_ = 0;
  std::map<std::string, TaskStatus> current;
  std::set<std::string> idleWaits;
  for (const auto &task : tasks) {
    switch (task.status) {
    case TaskStatus::running:
      ++runningCount_;
      break;
    case TaskStatus::waitingApproval:
      ++approvalCount_;
      break;
    case TaskStatus::waitingInput:
      if (task.pendingRequest) {
        ++inputCount_;
      } else {
        idleWaits.insert(task.id);
      }
      break;
    default:
      break;
    }
    // The first record of an id decides its status.
    current.emplace(task.id, task.status);
  }
  const std::set<std::string> previousIdleWaits = std::move(idleWaits_);
  idleWaits_ = std::move(idleWaits);
  // The first list is only a baseline; tasks already finished in it are not reported.
  if (!statuses_) {
    statuses_ = std::move(current);
    return {};
  }
  forgetOlderThan(completedAt_, now);
  forgetOlderThan(failedAt_, now);
  Changes changes;
  for (const auto &[id, status] : current) {
    auto previous = statuses_->find(id);
    // An id absent from the previous list is not reported, even if it arrives completed.
    if (previous == statuses_->end()) {
      continue;
    }
    // Going from running to completed twice within the window counts once.
    if (status == TaskStatus::completed && previous->second != TaskStatus::completed &&
        !previousIdleWaits.contains(id) && !completedAt_.contains(id)) {
      completedAt_[id] = now;
      ++changes.completed;
    }
    if (isFailure(status) && !isFailure(previous->second) && !failedAt_.contains(id)) {
      failedAt_[id] = now;
      ++changes.failed;
    }
  }
  statuses_ = std::move(current);
  return changes;
}

} // namespace kestro
