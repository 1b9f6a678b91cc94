#pragma once

// The command results the phone has not heard, oldest first, bounded by what they cost: the
// relay command journal's outbox. It keeps the results and their count only; what dropping one
// means for its command is the journal's memory's business, which is handed the ids dropped.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "protocol/records/CommandResult.hpp"

namespace kestro {

class RelayCommandJournalOutbox {
public:
  // What the results may cost, counted as what each holds in memory (its record, in its
  // command's entry and in the outbox) and on disk (its serialized bytes): past it the oldest
  // are dropped first. Any number of results fits below it, some 2,000 typical ones.
  static constexpr std::size_t maxBytes = 4 << 20;
  // The bound as the outbox's warning names it.
  static constexpr const char *boundText = "4 MiB";

  // What a result costs against that bound.
  static std::size_t costOf(const CommandResult &result);

  std::deque<CommandResult> &results() { return results_; }
  const std::deque<CommandResult> &results() const { return results_; }
  std::size_t bytes() const { return bytes_; }
  bool holds(const std::string &commandId) const;

  // Each returns the ids the bound dropped, oldest first.
  // Counts the results again after they were changed through `results()`, and trims them.
  std::vector<std::string> changed();
  // Adds a result behind the others.
  std::vector<std::string> keep(CommandResult result);
  // Puts `results` in front, in their order, behind the first `after` results already there,
  // and drops any other copy of theirs.
  std::vector<std::string> keepFirst(std::vector<CommandResult> results, std::size_t after);
  // Takes every result out, oldest first.
  std::vector<CommandResult> take();
  // Empties it; returns the ids it held.
  std::vector<std::string> clear();

private:
  // Trims the results to the bound, oldest first.
  std::vector<std::string> trim();

  std::deque<CommandResult> results_;
  std::size_t bytes_ = 0;
};

} // namespace kestro
