#pragma once

// The command results the phone has not heard, oldest first, bounded by what they cost: the
// relay command journal's outbox. It keeps the results and their count only; what dropping one
// means for its command is the journal's memory's business, which is handed the ids dropped.
// A result is held by pointer, shared with its command's entry, which keeps it until it is
// delivered anyway.

#include <boost/iterator/indirect_iterator.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_core/relay/StoredCommandId.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class RelayCommandJournalOutbox {
public:
  using Held = std::shared_ptr<const CommandResult>;
  using HeldResults = std::deque<Held>;

  // What the results may cost, counted as what each holds in memory (its record, shared by its
  // command's entry and the outbox) and on disk (its serialized bytes): past it the oldest are
  // dropped first. Any number of results fits below it, some 3,000 typical ones.
  static constexpr std::size_t maxBytes = 4 << 20;
  // The bound as the outbox's warning names it.
  static constexpr const char *boundText = "4 MiB";

  // What a result costs against that bound.
  static std::size_t costOf(const CommandResult &result);

  // The results as their readers see them, oldest first.
  class View {
  public:
    using const_iterator = boost::indirect_iterator<HeldResults::const_iterator>;
    using iterator = const_iterator;
    explicit View(const HeldResults &held) : held_(&held) {}
    const_iterator begin() const { return const_iterator(held_->begin()); }
    const_iterator end() const { return const_iterator(held_->end()); }
    std::size_t size() const { return held_->size(); }
    bool empty() const { return held_->empty(); }
    const CommandResult &front() const { return *held_->front(); }
    const CommandResult &operator[](std::size_t i) const { return *(*held_)[i]; }

  private:
    const HeldResults *held_;
  };

  View results() const { return View(results_); }
  // For results added in place, which `changed()` then counts.
  HeldResults &held() { return results_; }
  std::size_t bytes() const { return bytes_; }
  bool holds(const std::string &commandId) const;

  // Each returns the ids the bound dropped, oldest first.
  // Counts the results again after they were changed through `held()`, and trims them.
  std::vector<std::string> changed();
  // Adds a result behind the others.
  std::vector<std::string> keep(Held result);
  // Puts `results` in front, in their order, behind the first `after` results already there,
  // and drops any other copy of theirs.
  std::vector<std::string> keepFirst(std::vector<Held> results, std::size_t after);
  // Takes every result out, oldest first.
  std::vector<Held> take();
  // Empties it; returns the ids it held.
  std::vector<std::string> clear();

private:
  // Trims the results to the bound, oldest first.
  std::vector<std::string> trim();
  void counted(const Held &result);
  void uncounted(const Held &result);

  HeldResults results_;
  // How many results each id has in the outbox: asked at every delivery, which must not walk
  // a full outbox.
  std::unordered_map<StoredCommandId, std::size_t, StoredCommandId::Hash, StoredCommandId::Equal>
      held_;
  std::size_t bytes_ = 0;
};

} // namespace kestro
