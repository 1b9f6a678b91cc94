#include "agent_core/relay/RelayCommandJournalOutbox.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

std::size_t RelayCommandJournalOutbox::costOf(const CommandResult &result) {
  // In memory a waiting result is held once, its entry and the outbox sharing it, its texts
  // apart; on disk as its serialized bytes.
  constexpr std::size_t held = sizeof(CommandResult);
  try {
    return held + 2 * ProtocolJSON::encode(result).size();
  } catch (const std::exception &) {
    // Not written as it stands: its texts' bytes, and what a result's frame adds to them.
    return held + 2 * (result.commandId.size() + result.finishedAt.size() +
                       result.error.value_or("").size() + result.taskId.value_or("").size() +
                       result.artifactId.value_or("").size() + 128);
  }
}

bool RelayCommandJournalOutbox::holds(const std::string &commandId) const {
  return std::any_of(results_.begin(), results_.end(),
                     [&](const Held &r) { return r->commandId == commandId; });
}

std::vector<std::string> RelayCommandJournalOutbox::changed() {
  bytes_ = 0;
  for (const auto &result : results_) {
    bytes_ += costOf(*result);
  }
  return trim();
}

std::vector<std::string> RelayCommandJournalOutbox::keep(Held result) {
  bytes_ += costOf(*result);
  results_.push_back(std::move(result));
  return trim();
}

std::vector<std::string> RelayCommandJournalOutbox::keepFirst(std::vector<Held> results,
                                                              std::size_t after) {
  if (results.empty()) {
    return {};
  }
  std::unordered_set<std::string> ids;
  for (const auto &result : results) {
    ids.insert(result->commandId);
  }
  const std::size_t before = results_.size();
  HeldResults left;
  std::size_t index = 0;
  for (auto &result : results_) {
    if (ids.count(result->commandId) == 0 || index < after) {
      left.push_back(std::move(result));
    }
    ++index;
  }
  const std::size_t at = std::min(after, left.size());
  left.insert(left.begin() + static_cast<std::ptrdiff_t>(at),
              std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  results_ = std::move(left);
  // Counted again only when copies went: otherwise the new results' cost is the change.
  if (results_.size() != before + results.size()) {
    return changed();
  }
  for (std::size_t i = at; i < at + results.size(); ++i) {
    bytes_ += costOf(*results_[i]);
  }
  return trim();
}

std::vector<RelayCommandJournalOutbox::Held> RelayCommandJournalOutbox::take() {
  std::vector<Held> taken(std::make_move_iterator(results_.begin()),
                                   std::make_move_iterator(results_.end()));
  results_.clear();
  bytes_ = 0;
  return taken;
}

std::vector<std::string> RelayCommandJournalOutbox::clear() {
  std::vector<std::string> ids;
  for (const auto &result : results_) {
    ids.push_back(result->commandId);
  }
  results_.clear();
  bytes_ = 0;
  return ids;
}

std::vector<std::string> RelayCommandJournalOutbox::trim() {
  // Every result the phone has not heard is kept, up to what the results cost: past it the
  // oldest go first.
  std::vector<std::string> dropped;
  while (bytes_ > maxBytes && !results_.empty()) {
    bytes_ -= std::min(bytes_, costOf(*results_.front()));
    dropped.push_back(results_.front()->commandId);
    results_.pop_front();
  }
  if (results_.empty()) {
    bytes_ = 0;
  }
  return dropped;
}

} // namespace kestro
