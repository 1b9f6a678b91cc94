#pragma once

// Turns successive task lists into the host's activity figures: how many tasks run, wait for an
// approval or wait for an answer now, and how many newly finished or failed since the previous
// look. A plain value without clock or storage; the caller passes the time of each look.
//
// Nothing is counted on the first look, a task seen for the first time is never counted, a task
// that waited for input without a question and then shows completed is not counted as
// completed, and a task counted within the last 30 s is not counted again.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class TaskActivityTracker {
public:
  struct Changes {
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    bool operator==(const Changes &) const = default;
  };

  static constexpr std::chrono::seconds repeatWindow{30};

  Changes observe(const std::vector<TaskRecord> &tasks, SteadyTime now);

  std::int64_t runningCount() const { return runningCount_; }
  std::int64_t approvalCount() const { return approvalCount_; }
  std::int64_t inputCount() const { return inputCount_; }

  bool operator==(const TaskActivityTracker &) const = default;

private:
  std::int64_t runningCount_ = 0;
  std::int64_t approvalCount_ = 0;
  std::int64_t inputCount_ = 0;
  std::optional<std::map<std::string, TaskStatus>> statuses_;
  std::set<std::string> idleWaits_;
  std::map<std::string, SteadyTime> completedAt_;
  std::map<std::string, SteadyTime> failedAt_;
};

} // namespace kestro
