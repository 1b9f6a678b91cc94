#pragma once

// How each task's turns stand in this run: how many ended since the store started, whether the
// last end could notify, and which current turns were started through this system.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kestro {

class TurnMarks {
public:
  // Turn ends counted for the task since the store started.
  std::int64_t endCount(const std::string &taskId) const;
  // Marks the task's current turn as started through this system, unless the turn has ended
  // since `endsBefore` ends were counted: nothing is marked then, and the result tells whether
  // that end could notify.
  std::optional<bool> markStarted(const std::string &taskId, std::int64_t endsBefore);
  // Counts an end of the task's turn; whether the turn was marked as started here (the mark is
  // gone now).
  bool recordEnd(const std::string &taskId, bool notifyAllowed);
  // Forgets every mark of a started turn; the counts stay.
  void clearStarts() { started_.clear(); }
  // Forgets everything of the task.
  void forget(const std::string &taskId);

private:
  struct Ends {
    std::int64_t count = 0;
    bool notifyAllowed = false;
  };

  std::set<std::string> started_;
  std::map<std::string, Ends> ends_;
};

} // namespace kestro
