#include "agent_core/relay/RelayCommandJournal.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "agent_core/relay/RelayClientLog.hpp"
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

// The journals of this process by file, so that successive relay clients share one.
struct RelayCommandJournalRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<RelayCommandJournal>> journals;
  // Held by each write of a file's journal, and by the opening that replaces that journal.
  std::map<std::string, std::shared_ptr<std::mutex>> fileLocks;

  static RelayCommandJournalRegistry &shared() {
    static RelayCommandJournalRegistry registry;
    return registry;
  }
};

RelayCommandJournal::RelayCommandJournal(Executor executor,
                                         std::optional<std::filesystem::path> file,
                                         std::string agentId, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), file_(std::move(file)), agentId_(std::move(agentId)),
      clock_(Clock::required(std::move(clock), "RelayCommandJournal")) {
  if (file_) {
    appender_ = std::make_shared<System::AppendFile>(*file_);
  }
}

RelayCommandJournal::~RelayCommandJournal() { tasks_.cancel(); }

std::shared_ptr<RelayCommandJournal> RelayCommandJournal::inMemory(Executor executor,
                                                                   std::shared_ptr<Clock> clock) {
  return std::shared_ptr<RelayCommandJournal>(
      new RelayCommandJournal(std::move(executor), std::nullopt, "", std::move(clock)));
}

std::shared_ptr<RelayCommandJournal> RelayCommandJournal::open(Executor executor,
                                                               const std::filesystem::path &file,
                                                               const std::string &agentId,
                                                               std::shared_ptr<Clock> clock) {
  auto &registry = RelayCommandJournalRegistry::shared();
  std::lock_guard guard(registry.lock);
  auto &slot = registry.journals[file.string()];
  auto &fileLock = registry.fileLocks[file.string()];
  if (!fileLock) {
    fileLock = std::make_shared<std::mutex>();
  }
  if (auto existing = slot.lock()) {
    if (existing->agentId_ == agentId) {
      return existing;
    }
    // A write of the old journal under way ends before the file is read, and none follows.
    std::lock_guard writes(*fileLock);
    existing->detached_ = true;
    *existing->stopped_ = true;
  }
  auto journal = std::shared_ptr<RelayCommandJournal>(
      new RelayCommandJournal(std::move(executor), logFile(file), agentId, std::move(clock)));
  journal->fileLock_ = fileLock;
  if (logFile(file) != file) {
    journal->legacyFile_ = file;
  }
  try {
    journal->load();
  } catch (const std::exception &failure) {
    // What the file holds never stops the start: the journal begins again, refusing what may
    // have run.
    relayClientLog().error(LogMessage()
                           << "命令记录读不出来，从头开始：" << logPublic(failure.what()));
    journal->startAfresh();
  }
  slot = journal;
  return journal;
}

std::filesystem::path RelayCommandJournal::logFile(const std::filesystem::path &file) {
  if (file.extension() == ".json") {
    return std::filesystem::path(file).replace_extension(".jsonl");
  }
  return file;
}

// ---- the state --------------------------------------------------------------------------------

RelayCommandJournal::Entry *RelayCommandJournal::findMutable(const std::string &commandId) {
  if (auto found = entries_.find(commandId); found != entries_.end()) {
    return &found->second;
  }
  if (auto found = refusals_.find(commandId); found != refusals_.end()) {
    return &found->second;
  }
  return nullptr;
}

const RelayCommandJournal::Entry *RelayCommandJournal::find(const std::string &commandId) const {
  return const_cast<RelayCommandJournal *>(this)->findMutable(commandId);
}

CommandResult RelayCommandJournal::interrupted(const std::string &commandId) const {
  CommandResult failure;
  failure.commandId = commandId;
  failure.ok = false;
  failure.error = std::string(interruptedText);
  failure.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
  return failure;
}

CommandResult RelayCommandJournal::startedTask(const std::string &commandId,
                                               const std::string &taskId) const {
  CommandResult result;
  result.commandId = commandId;
  result.ok = true;
  result.taskId = taskId;
  result.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
  return result;
}

bool RelayCommandJournal::madeTask(const std::string &commandId, const std::string &taskId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.answered) {
    return false;
  }
  Entry &entry = found->second;
  if (!entry.taskId || *entry.taskId != taskId) {
    entry.taskId = std::make_unique<std::string>(taskId);
    entry.promptSent = false;
    // "promptSent" tells a reader that a mark follows once the prompt is handed over; a task
    // line without it (an earlier version's) counts as one whose prompt went.
    append([&] {
      return Json{{"op", "task"}, {"id", commandId}, {"taskId", taskId}, {"promptSent", false}};
    });
  }
  return true;
}

bool RelayCommandJournal::promptSent(const std::string &commandId, const std::string &taskId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.answered) {
    return false;
  }
  Entry &entry = found->second;
  if (entry.promptSent && entry.taskId && *entry.taskId == taskId) {
    return true;
  }
  entry.taskId = std::make_unique<std::string>(taskId);
  entry.promptSent = true;
  append([&] {
    return Json{{"op", "task"}, {"id", commandId}, {"taskId", taskId}, {"promptSent", true}};
  });
  return true;
}

std::int64_t RelayCommandJournal::creationFor(std::optional<std::int64_t> created,
                                              std::int64_t recordedAt) {
  const std::int64_t latest = recordedAt + allowanceMilliseconds;
  return created ? std::min(*created, latest) : latest;
}

SteadyTime RelayCommandJournal::elapsedOf(std::int64_t wallMilliseconds) const {
  constexpr std::int64_t longestAge = std::int64_t(10) * 366 * 24 * 3600 * 1000;
  const std::pair<SteadyTime, std::int64_t> reading =
      loadClock_ ? *loadClock_ : std::pair(clock_->now(), millisecondsOf(clock_->wallNow()));
  const auto [now, wallNow] = reading;
  const std::int64_t age = std::clamp<std::int64_t>(wallNow - wallMilliseconds, 0, longestAge);
  return now - std::chrono::milliseconds(age);
}

std::int64_t RelayCommandJournal::wallMillisecondsOf(SteadyTime at) const {
  return millisecondsOf(clock_->wallNow()) -
         std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - at).count();
}

RelayCommandJournal::Entry &RelayCommandJournal::remember(const std::string &commandId,
                                                          SteadyTime at, std::int64_t created) {
  auto [item, inserted] = entries_.try_emplace(commandId);
  item->second.recordedAt = at;
  item->second.createdAt = created;
  if (inserted) {
    byRecorded_.emplace_back(at, &item->first);
    memoryBytes_ += costOf(commandId);
  }
  return item->second;
}

bool RelayCommandJournal::record(const std::string &commandId, const std::string &createdAt) {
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

void RelayCommandJournal::answer(const std::string &commandId, const CommandResult &result) {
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
  entry->result = std::make_unique<CommandResult>(result);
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

void RelayCommandJournal::delivered(const std::string &commandId) {
  Entry *entry = findMutable(commandId);
  if (!entry || entry->delivered) {
    return;
  }
  // Still waiting in the outbox under the same id: not delivered by this write.
  if (std::any_of(outbox_.begin(), outbox_.end(),
                  [&](const CommandResult &r) { return r.commandId == commandId; })) {
    return;
  }
  entry->delivered = true;
  // Lost in a crash, the mark only has the result go out once more, identical, which the phone
  // takes: it rides with the next batch.
  appendLazily([&] { return Json{{"op", "delivered"}, {"id", commandId}}; });
  resultDelivered(commandId);
  pruneResults();
}

void RelayCommandJournal::wentOut(const std::string &commandId) {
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

void RelayCommandJournal::acknowledged(const std::string &commandId) {
  Entry *entry = findMutable(commandId);
  if (!entry || entry->acknowledged) {
    return;
  }
  entry->acknowledged = true;
  // Lost in a crash, the mark only keeps the id a little longer and has the relay's repeat of
  // the command acknowledged again; it never costs the command's road a sync.
  appendLazily([&] { return Json{{"op", "acknowledged"}, {"id", commandId}}; });
}

RelayCommandJournal::ReplayCheck RelayCommandJournal::checkReplay(const std::string &createdAt) {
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

std::size_t RelayCommandJournal::costOfResult(const CommandResult &result) {
  // In memory a waiting result is held twice, by its entry and by the outbox, its texts apart;
  // on disk as its serialized bytes.
  constexpr std::size_t held = 2 * sizeof(CommandResult);
  try {
    return held + 2 * ProtocolJSON::encode(result).size();
  } catch (const std::exception &) {
    // Not written as it stands: its texts' bytes, and what a result's frame adds to them.
    return held + 2 * (result.commandId.size() + result.finishedAt.size() +
                       result.error.value_or("").size() + result.taskId.value_or("").size() +
                       result.artifactId.value_or("").size() + 128);
  }
}

std::vector<std::string> RelayCommandJournal::outboxChanged() {
  outboxBytes_ = 0;
  for (const auto &result : outbox_) {
    outboxBytes_ += costOfResult(result);
  }
  return trimOutbox();
}

std::vector<std::string> RelayCommandJournal::keepResult(CommandResult result) {
  outboxBytes_ += costOfResult(result);
  outbox_.push_back(std::move(result));
  return trimOutbox();
}

std::vector<std::string> RelayCommandJournal::keepResultsFirst(std::vector<CommandResult> results,
                                                               std::size_t after) {
  if (results.empty()) {
    return {};
  }
  std::unordered_set<std::string> ids;
  for (const auto &result : results) {
    ids.insert(result.commandId);
  }
  const std::size_t before = outbox_.size();
  std::deque<CommandResult> left;
  std::size_t index = 0;
  for (auto &result : outbox_) {
    if (ids.count(result.commandId) == 0 || index < after) {
      left.push_back(std::move(result));
    }
    ++index;
  }
  const std::size_t at = std::min(after, left.size());
  left.insert(left.begin() + static_cast<std::ptrdiff_t>(at),
              std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  outbox_ = std::move(left);
  // Counted again only when copies went: otherwise the new results' cost is the change.
  if (outbox_.size() != before + results.size()) {
    return outboxChanged();
  }
  for (std::size_t i = at; i < at + results.size(); ++i) {
    outboxBytes_ += costOfResult(outbox_[i]);
  }
  return trimOutbox();
}

std::vector<CommandResult> RelayCommandJournal::takeOutbox() {
  std::vector<CommandResult> taken(std::make_move_iterator(outbox_.begin()),
                                   std::make_move_iterator(outbox_.end()));
  outbox_.clear();
  outboxBytes_ = 0;
  return taken;
}

std::vector<std::string> RelayCommandJournal::trimOutbox() {
  // Every result the phone has not heard is kept, up to what the results cost: past it the
  // oldest go first.
  std::vector<std::string> dropped;
  while (outboxBytes_ > maxOutboxBytes && !outbox_.empty()) {
    outboxBytes_ -= std::min(outboxBytes_, costOfResult(outbox_.front()));
    dropped.push_back(std::move(outbox_.front().commandId));
    outbox_.pop_front();
  }
  if (outbox_.empty()) {
    outboxBytes_ = 0;
  }
  for (const auto &id : dropped) {
    delivered(id);
  }
  return dropped;
}

void RelayCommandJournal::clearOutbox() {
  std::vector<std::string> ids;
  for (const auto &result : outbox_) {
    ids.push_back(result.commandId);
  }
  outbox_.clear();
  outboxBytes_ = 0;
  for (const auto &id : ids) {
    delivered(id);
  }
}

void RelayCommandJournal::prune() {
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
  std::erase_if(lingering_, [&](const std::string *id) {
    const auto found = entries_.find(*id);
    if (!forgettable(found->second)) {
      return false;
    }
    forget(found);
    return true;
  });
  while (!byRecorded_.empty()) {
    const auto [at, id] = byRecorded_.front();
    if (at >= window || (memoryBytes_ <= maxMemoryBytes && at >= horizon)) {
      break;
    }
    byRecorded_.pop_front();
    const auto found = entries_.find(*id);
    if (forgettable(found->second)) {
      forget(found);
    } else {
      lingering_.push_back(id);
    }
  }
  if (forgot) {
    append([&] {
      return Json{{"op", "forgotten"},
                  {"until", *forgottenCreated_ - allowanceMilliseconds},
                  {"created", *forgottenCreated_}};
    });
  }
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

void RelayCommandJournal::resultDelivered(const std::string &commandId) {
  const auto found = entries_.find(commandId);
  if (found != entries_.end() && found->second.delivered && found->second.result &&
      found->second.answeredOrder != 0) {
    deliveredResults_.emplace(found->second.answeredOrder, commandId);
  }
}

void RelayCommandJournal::pruneResults() {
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

} // namespace kestro
