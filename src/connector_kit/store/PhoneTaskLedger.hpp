#pragma once

// The tasks started from the phone (phone-tasks.json) and how their last turns stand
// (task-ends.json beside it): the end each turn reached, and the turns still in progress, so
// that a restart finds a phone task as the phone's and a turn the restart cut as cut. The store
// asks it whether a record of such a task may replace the end the turn reached, and schedules
// the saves it asks for.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class PhoneTaskLedger {
public:
  static constexpr std::size_t maxTasks = 500;
  // How long after the saved end of a phone task's turn a restarted connector's finished record
  // of another status is taken for that same turn: the agent writes its own account of the end
  // a moment after.
  static constexpr std::chrono::seconds endSettleGrace{30};

  // How soon a change wants its files written.
  enum class Save { none, later, promptly };

  // `phoneTasksFile` absent: nothing is read or written.
  explicit PhoneTaskLedger(std::optional<std::filesystem::path> phoneTasksFile);

  // Reads both files; a turn still open in them was cut by the end of the earlier run, at
  // `now`. True when those marks are to be written at once.
  bool load(const std::string &now);
  bool hasFile() const { return phoneTasksFile_.has_value(); }

  bool contains(const std::string &taskId) const { return started_.contains(taskId); }
  // Records the task as started from the phone at `startedAt` (the oldest go past 500).
  void remember(const std::string &taskId, const std::string &startedAt);
  // Keeps the end a phone task's turn reached against a later report of that same turn (a
  // history reader, a restarted connector); false when the record is to be dropped. `live`: a
  // live run drives the task; `stored`: the store holds a record of it.
  bool keepsTurnEnd(TaskRecord &fresh, bool live, bool stored) const;
  // Records the start or end of a turn of `applied` once it is stored.
  Save rememberTurnEnd(const TaskRecord &applied);
  // Whether the files hold what this run knows of the task.
  bool isWritten(const std::string &taskId) const;
  // Writes phone-tasks.json and task-ends.json where they differ from what was written; throws.
  void write();

  static bool isActive(TaskStatus status);

private:
  std::optional<std::filesystem::path> phoneTasksFile_;
  std::optional<std::filesystem::path> taskEndsFile_;
  PhoneTaskArchive::Contents started_;
  // The ends of the tasks' last turns.
  TaskEndArchive::Contents ends_;
  // The turns in progress: one still open at the next start was cut.
  TaskEndArchive::OpenTurns openTurns_;
  // The marks read at start, which finished reports of the same turn do not change.
  std::set<std::string> endsFromEarlierRun_;
  // What the files hold: as read at start, then as last written.
  PhoneTaskArchive::Contents writtenStarted_;
  TaskEndArchive::File writtenEnds_;
};

} // namespace kestro
