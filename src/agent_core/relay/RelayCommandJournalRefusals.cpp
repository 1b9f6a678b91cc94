// The command journal's memory of frames that did not open. It is bounded like the rest (see
// prune) but never written to the file: such a frame ran nothing, so a restart has nothing to
// protect from its repeat beyond refusing it again, in the same words. A flood of them thus
// costs the journal no line, no JSON and no write.

#include "agent_core/relay/RelayCommandJournal.hpp"

namespace kestro {

bool RelayCommandJournal::recordRefusal(const std::string &commandId) {
  if (refusals_.count(commandId) != 0) {
    return false;
  }
  Entry entry;
  entry.recordedAt = clock_->now();
  refusals_.emplace(commandId, std::move(entry));
  prune();
  return true;
}

void RelayCommandJournal::refusalAnswered(const std::string &commandId, bool goesOut) {
  const auto found = refusals_.find(commandId);
  if (found == refusals_.end()) {
    return;
  }
  found->second.answered = true;
  found->second.delivered = !goesOut;
}

void RelayCommandJournal::refusalDelivered(const std::string &commandId) {
  if (const auto found = refusals_.find(commandId); found != refusals_.end()) {
    found->second.delivered = true;
  }
}

void RelayCommandJournal::refusalAcknowledged(const std::string &commandId) {
  if (const auto found = refusals_.find(commandId); found != refusals_.end()) {
    found->second.acknowledged = true;
  }
}

} // namespace kestro
