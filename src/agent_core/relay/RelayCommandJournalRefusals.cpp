// The command journal's memory of frames that did not open. It is bounded like the rest (see
// pruneRefusals) but never written to the file: such a frame ran nothing, so a restart has nothing
// to protect from its repeat beyond refusing it again, in the same words. A flood of them thus
// costs the journal no line, no JSON and no write.

#include "agent_core/relay/RelayCommandJournalMemory.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "agent_core/relay/RelayCommandJournalFormat.hpp"

namespace kestro {

using namespace journal_log;

bool RelayCommandJournalMemory::recordRefusal(const std::string &commandId) {
  if (refusals_.count(commandId) != 0) {
    return false;
  }
  Entry entry;
  entry.recordedAt = clock_->now();
  refusals_.emplace(commandId, std::move(entry));
  prune();
  return true;
}

void RelayCommandJournalMemory::refusalAnswered(const std::string &commandId, bool goesOut) {
  const auto found = refusals_.find(commandId);
  if (found == refusals_.end()) {
    return;
  }
  found->second.answered = true;
  found->second.delivered = !goesOut;
}

void RelayCommandJournalMemory::refusalDelivered(const std::string &commandId) {
  if (const auto found = refusals_.find(commandId); found != refusals_.end()) {
    found->second.delivered = true;
  }
}

void RelayCommandJournalMemory::refusalAcknowledged(const std::string &commandId) {
  if (const auto found = refusals_.find(commandId); found != refusals_.end()) {
    found->second.acknowledged = true;
  }
}

void RelayCommandJournalMemory::pruneRefusals(SteadyTime window) {
  // Refused frames: a bounded memory of their own, by age and count. Past the bound the oldest
  // settled ones go (and those out of the window whose result went out). A flood faster than its
  // answers settle (their results count as at the relay only a minute after they went out) is
  // cut at twice the bound, oldest first, whatever their state: a refused id forgotten early
  // costs at most a second refusal of the same frame, and its answer, already sent, is not sent
  // again should the connection drop within that minute. The walk runs again only once half the
  // bound has come in since the last one, so that a flood does not walk the whole memory for
  // every frame.
  if (refusals_.size() > std::max(maxRefusals, refusalsAfterPrune_ + maxRefusals / 2)) {
    std::vector<std::tuple<bool, SteadyTime, std::string>> oldest;
    oldest.reserve(refusals_.size());
    for (const auto &[id, entry] : refusals_) {
      const bool done = settled(entry) || (entry.recordedAt < window && entry.delivered);
      oldest.emplace_back(!done, entry.recordedAt, id);
    }
    std::sort(oldest.begin(), oldest.end());
    const bool flooded = refusals_.size() > 2 * maxRefusals;
    for (const auto &[pending, at, id] : oldest) {
      if (refusals_.size() <= (pending ? maxRefusals : maxRefusals / 2) || (pending && !flooded)) {
        break;
      }
      auto found = refusals_.find(id);
      if (found->second.answeredOrder != 0) {
        deliveredResults_.erase(found->second.answeredOrder);
      }
      refusals_.erase(found);
    }
    refusalsAfterPrune_ = refusals_.size();
  }
}

} // namespace kestro
