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
  return held_.find(commandId) != held_.end();
}

void RelayCommandJournalOutbox::counted(const Held &result) { ++held_[result->commandId]; }

void RelayCommandJournalOutbox::uncounted(const Held &result) {
  const auto found = held_.find(result->commandId);
  if (found != held_.end() && --found->second == 0) {
    held_.erase(found);
  }
}

std::vector<std::string> RelayCommandJournalOutbox::changed() {
  bytes_ = 0;
  held_.clear();
  for (const auto &result : results_) {
    bytes_ += costOf(*result);
    counted(result);
  }
  return trim();
}

std::vector<std::string> RelayCommandJournalOutbox::keep(Held result) {
  bytes_ += costOf(*result);
  counted(result);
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
    counted(results_[i]);
  }
  return trim();
}

std::vector<RelayCommandJournalOutbox::Held> RelayCommandJournalOutbox::take() {
  std::vector<Held> taken(std::make_move_iterator(results_.begin()),
                          std::make_move_iterator(results_.end()));
  results_.clear();
  held_.clear();
  bytes_ = 0;
  return taken;
}

std::vector<std::string> RelayCommandJournalOutbox::clear() {
  std::vector<std::string> ids;
  for (const auto &result : results_) {
    ids.push_back(result->commandId);
  }
  results_.clear();
  held_.clear();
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
    uncounted(results_.front());
    results_.pop_front();
  }
  if (results_.empty()) {
    bytes_ = 0;
  }
  // A large drop (a large journal read back) leaves the count's table sized for what went.
  if (!dropped.empty() && held_.bucket_count() > 4 * (held_.size() + 16)) {
    held_.rehash(0);
  }
  return dropped;
}

} // namespace kestro
