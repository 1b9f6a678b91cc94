// What the relay command journal remembers, and its rules: recording, answers and their marks,
// the bounds of the memory and of the kept results, replays, the outbox.

#include "agent_core/relay/RelayCommandJournalMemory.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "agent_core/relay/RelayCommandJournalFormat.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"

namespace kestro {

using namespace journal_log;

namespace {

// Recent commands' creation times against this computer's clock: kept this long, this many at
// most, and taken to agree on the phone's clock within this much.
constexpr std::chrono::minutes sampleWindow{10};
constexpr std::size_t maxSamples = 64;
constexpr std::int64_t agreementMilliseconds = 10 * 60 * 1000;

} // namespace

RelayCommandJournalMemory::RelayCommandJournalMemory(std::shared_ptr<Clock> clock)
    : clock_(Clock::required(std::move(clock), "RelayCommandJournal")) {}

RelayCommandJournalMemory::Entry *
RelayCommandJournalMemory::findMutable(std::string_view commandId) {
  if (auto found = entries_.find(commandId); found != entries_.end()) {
    return &found->second;
  }
  if (auto found = refusals_.find(commandId); found != refusals_.end()) {
    return &found->second;
  }
  return nullptr;
}

const RelayCommandJournalMemory::Entry *
RelayCommandJournalMemory::find(std::string_view commandId) const {
  return const_cast<RelayCommandJournalMemory *>(this)->findMutable(commandId);
}

CommandResult RelayCommandJournalMemory::interrupted(std::string_view commandId) const {
  CommandResult failure;
  failure.commandId = commandId;
  failure.ok = false;
  failure.error = std::string(interruptedText);
  failure.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
  return failure;
}

CommandResult RelayCommandJournalMemory::startedTask(std::string_view commandId,
                                                     const std::string &taskId) const {
  CommandResult result;
  result.commandId = commandId;
  result.ok = true;
  result.taskId = taskId;
  result.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
  return result;
}

bool RelayCommandJournalMemory::madeTask(const std::string &commandId, const std::string &taskId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.answered) {
    return false;
  }
  Entry &entry = found->second;
  if (!entry.taskId || *entry.taskId != taskId) {
    entry.taskId = std::make_shared<const std::string>(taskId);
    entry.promptSent = false;
    // "promptSent" tells a reader that a mark follows once the prompt is handed over; a task
    // line without it (an earlier version's) counts as one whose prompt went.
    append([&] {
      return Json{{"op", "task"}, {"id", commandId}, {"taskId", taskId}, {"promptSent", false}};
    });
  }
  return true;
}

bool RelayCommandJournalMemory::promptSent(const std::string &commandId,
                                           const std::string &taskId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.answered) {
    return false;
  }
  Entry &entry = found->second;
  if (entry.promptSent && entry.taskId && *entry.taskId == taskId) {
    return true;
  }
  entry.taskId = std::make_shared<const std::string>(taskId);
  entry.promptSent = true;
  append([&] {
    return Json{{"op", "task"}, {"id", commandId}, {"taskId", taskId}, {"promptSent", true}};
  });
  return true;
}

std::int64_t RelayCommandJournalMemory::creationFor(std::optional<std::int64_t> created,
                                                    std::int64_t recordedAt) {
  const std::int64_t latest = recordedAt + allowanceMilliseconds;
  return created ? std::min(*created, latest) : latest;
}

SteadyTime RelayCommandJournalMemory::elapsedOf(std::int64_t wallMilliseconds) const {
  constexpr std::int64_t longestAge = std::int64_t(10) * 366 * 24 * 3600 * 1000;
  const std::pair<SteadyTime, std::int64_t> reading =
      loadClock_ ? *loadClock_ : std::pair(clock_->now(), millisecondsOf(clock_->wallNow()));
  const auto [now, wallNow] = reading;
  const std::int64_t age = std::clamp<std::int64_t>(wallNow - wallMilliseconds, 0, longestAge);
  return now - std::chrono::milliseconds(age);
}

std::int64_t RelayCommandJournalMemory::wallMillisecondsOf(SteadyTime at) const {
  return millisecondsOf(clock_->wallNow()) -
         std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - at).count();
}

RelayCommandJournalMemory::Entry &RelayCommandJournalMemory::remember(const std::string &commandId,
                                                                      SteadyTime at,
                                                                      std::int64_t created) {
  auto [item, inserted] = entries_.try_emplace(commandId);
  item->second.recordedAt = at;
  item->second.createdAt = created;
  if (inserted) {
    byRecorded_.push_back(&*item);
    memoryBytes_ += costOf(commandId);
  }
  return item->second;
}

bool RelayCommandJournalMemory::record(const std::string &commandId, const std::string &createdAt) {
  if (knows(commandId)) {
    return false;
  }
  // The state first: the write that the line starts may take the whole state at once.
  const std::int64_t at = millisecondsOf(clock_->wallNow());
  std::optional<std::int64_t> created;
  if (const auto parsed = parseTimestamp(createdAt)) {
    created = millisecondsOf(*parsed);
  }
  const std::int64_t creation = creationFor(created, at);
  remember(commandId, clock_->now(), creation);
  append([&] {
    return Json{{"op", "record"}, {"id", commandId}, {"recordedAt", at}, {"createdAt", creation}};
  });
  prune();
  return true;
}

void RelayCommandJournalMemory::answer(const std::string &commandId, const CommandResult &result) {
  Entry *entry = findMutable(commandId);
  if (!entry) {
    const std::int64_t at = millisecondsOf(clock_->wallNow());
    entry = &remember(commandId, clock_->now(), creationFor(std::nullopt, at));
  }
  const bool refused = refusals_.count(commandId) != 0 && entries_.count(commandId) == 0;
  if (entry->answeredOrder != 0) {
    deliveredResults_.erase(entry->answeredOrder);
  }
  entry->answered = true;
  entry->delivered = false;
  entry->wentOut = false;
  entry->result = std::make_shared<const CommandResult>(result);
  entry->answeredOrder = ++answers_;
  append([&] {
    return Json{{"op", "answer"},
                {"id", commandId},
                {"refused", refused},
                {"recordedAt", wallMillisecondsOf(entry->recordedAt)},
                {"result", toJSONValue(result)}};
  });
  pruneResults();
}

void RelayCommandJournalMemory::delivered(const std::string &commandId) {
  Entry *entry = findMutable(commandId);
  if (!entry || entry->delivered) {
    return;
  }
  // Still waiting in the outbox under the same id: not delivered by this write.
  if (outbox_.holds(commandId)) {
    return;
  }
  entry->delivered = true;
  // Lost in a crash, the mark only has the result go out once more, identical, which the phone
  // takes: it rides with the next batch.
  appendLazily([&] { return Json{{"op", "delivered"}, {"id", commandId}}; });
  resultDelivered(commandId);
  pruneResults();
}

void RelayCommandJournalMemory::wentOut(const std::string &commandId) {
  Entry *entry = findMutable(commandId);
  if (!entry || entry->wentOut || entry->delivered) {
    return;
  }
  entry->wentOut = true;
  // So that a restart, too, sends again every result the relay may not have had, beyond the
  // outbox's bound for those that never went out. Lost in a crash, the mark only leaves the
  // result to that bound.
  appendLazily([&] { return Json{{"op", "wentOut"}, {"id", commandId}}; });
}

void RelayCommandJournalMemory::acknowledged(const std::string &commandId) {
  Entry *entry = findMutable(commandId);
  if (!entry || entry->acknowledged) {
    return;
  }
  entry->acknowledged = true;
  // Lost in a crash, the mark only keeps the id a little longer and has the relay's repeat of
  // the command acknowledged again; it never costs the command's road a sync.
  appendLazily([&] { return Json{{"op", "acknowledged"}, {"id", commandId}}; });
}

RelayCommandJournalMemory::ReplayCheck
RelayCommandJournalMemory::checkReplay(const std::string &createdAt) {
  const auto parsed = parseTimestamp(createdAt);
  if (!parsed) {
    return {};
  }
  const std::int64_t created = millisecondsOf(*parsed);
  const std::int64_t offset = created - millisecondsOf(clock_->wallNow());
  const SteadyTime now = clock_->now();
  while (!clockSamples_.empty() &&
         (clockSamples_.size() >= maxSamples || clockSamples_.front().at < now - sampleWindow)) {
    clockSamples_.pop_front();
  }
  // Other commands of the last minutes that lay as far behind this computer's clock: the phone's
  // clock, not the command, is that old.
  const bool agreed = std::any_of(clockSamples_.begin(), clockSamples_.end(), [&](const auto &s) {
    return std::abs(s.offset - offset) <= agreementMilliseconds;
  });
  clockSamples_.push_back({now, offset});
  // Every forgotten command was created no later than the line, on the clock of the phone that
  // made it: a replay of one is never later.
  if (!forgottenCreated_ || created > *forgottenCreated_) {
    return {};
  }
  ReplayCheck check;
  check.kind = agreed && offset < 0 ? Replay::clockBehind : Replay::tooOld;
  check.behind = std::chrono::milliseconds(std::max<std::int64_t>(0, -offset));
  return check;
}

std::vector<std::string>
RelayCommandJournalMemory::droppedFromOutbox(std::vector<std::string> ids) {
  for (const auto &id : ids) {
    delivered(id);
  }
  return ids;
}

RelayCommandJournalOutbox::Held
RelayCommandJournalMemory::shared(const CommandResult &result) const {
  const Entry *entry = find(result.commandId);
  if (entry && entry->result && *entry->result == result) {
    return entry->result;
  }
  return std::make_shared<const CommandResult>(result);
}

std::vector<std::string> RelayCommandJournalMemory::keepResult(const CommandResult &result) {
  return droppedFromOutbox(outbox_.keep(shared(result)));
}

std::vector<std::string>
RelayCommandJournalMemory::keepResultsFirst(std::vector<CommandResult> results, std::size_t after) {
  std::vector<RelayCommandJournalOutbox::Held> held;
  held.reserve(results.size());
  for (const auto &result : results) {
    held.push_back(shared(result));
  }
  return droppedFromOutbox(outbox_.keepFirst(std::move(held), after));
}

std::vector<CommandResult> RelayCommandJournalMemory::takeOutbox() {
  std::vector<CommandResult> taken;
  for (const auto &result : outbox_.take()) {
    taken.push_back(*result);
  }
  return taken;
}

void RelayCommandJournalMemory::clearOutbox() { droppedFromOutbox(outbox_.clear()); }

void RelayCommandJournalMemory::prune() {
  const SteadyTime now = clock_->now();
  const SteadyTime window = now - memory;
  const SteadyTime horizon = now - longMemory;
  bool forgot = false;
  // Opened commands, in elapsed time: past the long window, or past `memory` while the ids cost
  // more than their bound, the oldest settled ones go; one still under way stays whatever its
  // age. Past the long window an acknowledgement that never went out no longer matters.
  const auto forgettable = [&](const Entry &entry) {
    const bool over = memoryBytes_ > maxMemoryBytes;
    if (entry.recordedAt >= window || (!over && entry.recordedAt >= horizon)) {
      return false;
    }
    return entry.answered && entry.delivered && (entry.acknowledged || entry.recordedAt < horizon);
  };
  const auto forget = [&](Entries::iterator found) {
    if (!forgottenCreated_ || *forgottenCreated_ < found->second.createdAt) {
      forgottenCreated_ = found->second.createdAt;
      forgot = true;
    }
    if (found->second.answeredOrder != 0) {
      deliveredResults_.erase(found->second.answeredOrder);
    }
    memoryBytes_ -= std::min(memoryBytes_, costOf(found->first));
    entries_.erase(found);
  };
  std::erase_if(lingering_, [&](const StoredCommandId *id) {
    const auto found = entries_.find(*id);
    if (!forgettable(found->second)) {
      return false;
    }
    forget(found);
    return true;
  });
  while (!byRecorded_.empty()) {
    const Entries::value_type *oldest = byRecorded_.front();
    const SteadyTime at = oldest->second.recordedAt;
    if (at >= window || (memoryBytes_ <= maxMemoryBytes && at >= horizon)) {
      break;
    }
    byRecorded_.pop_front();
    const auto found = entries_.find(oldest->first);
    if (forgettable(found->second)) {
      forget(found);
    } else {
      lingering_.push_back(&found->first);
    }
  }
  if (forgot) {
    append([&] {
      return Json{{"op", "forgotten"},
                  {"until", *forgottenCreated_ - allowanceMilliseconds},
                  {"created", *forgottenCreated_}};
    });
  }
  pruneRefusals(window);
}

void RelayCommandJournalMemory::resultDelivered(const std::string &commandId) {
  const auto found = entries_.find(commandId);
  if (found != entries_.end() && found->second.delivered && found->second.result &&
      found->second.answeredOrder != 0) {
    deliveredResults_.emplace(std::uint64_t{found->second.answeredOrder}, commandId);
  }
}

void RelayCommandJournalMemory::pruneResults() {
  // Of the opened commands' delivered results, the newest `maxResults` stay; the older ones
  // are dropped, their ids kept. Only these are walked, oldest first, so an answer costs what
  // it drops: results still on their way (a minute's worth under a busy phone) are never
  // walked past, and always kept. A refused frame's result lives as long as its entry in the
  // refusals' own bounded memory, so a flood of them never pushes out a command's result.
  while (deliveredResults_.size() > maxResults) {
    const auto oldest = deliveredResults_.begin();
    const auto found = entries_.find(oldest->second);
    if (found != entries_.end() && found->second.answeredOrder == oldest->first) {
      found->second.result.reset();
    }
    deliveredResults_.erase(oldest);
  }
}

RelayCommandJournalMemory::Items RelayCommandJournalMemory::items() const {
  Items items;
  items.items.reserve(entries_.size());
  items.ids.reserve(entries_.size() * 40);
  const std::int64_t wallNow = millisecondsOf(clock_->wallNow());
  const SteadyTime now = clock_->now();
  // The refusals are kept in memory only.
  for (const auto &[id, entry] : entries_) {
    Items::Item &item = items.items.emplace_back();
    item.idAt = static_cast<std::uint32_t>(items.ids.size());
    item.idSize = static_cast<std::uint32_t>(id.size());
    items.ids += id;
    item.recordedAt =
        wallNow -
        std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.recordedAt).count();
    item.createdAt = entry.createdAt;
    item.order = entry.answeredOrder;
    item.answered = entry.answered;
    item.delivered = entry.delivered;
    item.acknowledged = entry.acknowledged;
    item.wentOut = entry.wentOut;
    if (entry.taskId && !entry.answered) {
      item.taskId = entry.taskId;
      item.promptSent = entry.promptSent;
    }
    item.result = entry.result;
  }
  return items;
}

} // namespace kestro
