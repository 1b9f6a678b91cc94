#include "connector_kit/store/TurnMarks.hpp"

namespace kestro {

std::int64_t TurnMarks::endCount(const std::string &taskId) const {
  auto found = ends_.find(taskId);
  return found == ends_.end() ? 0 : found->second.count;
}

std::optional<bool> TurnMarks::markStarted(const std::string &taskId, std::int64_t endsBefore) {
  auto ends = ends_.find(taskId);
  if (ends != ends_.end() && endsBefore < ends->second.count) {
    return ends->second.notifyAllowed;
  }
  started_.insert(taskId);
  return std::nullopt;
}

bool TurnMarks::recordEnd(const std::string &taskId, bool notifyAllowed) {
  Ends &ends = ends_[taskId];
  ends.count += 1;
  ends.notifyAllowed = notifyAllowed;
  return started_.erase(taskId) > 0;
}

void TurnMarks::forget(const std::string &taskId) {
  started_.erase(taskId);
  ends_.erase(taskId);
}

} // namespace kestro
