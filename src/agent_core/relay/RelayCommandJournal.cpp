#include "agent_core/relay/RelayCommandJournal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "agent_core/relay/RelayClientLog.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/AppendFile.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {

// 1: one JSON document, rewritten whole after every change. 2: a header line, then one line per
// change ("op"), or per entry after a rewrite.
constexpr int legacyFormat = 1;
constexpr int journalFormat = 2;
// A rewrite is due once the log holds this many times the lines a rewrite would write (and at
// least `minRewriteLines`).
constexpr std::size_t rewriteFactor = 4;
constexpr std::size_t minRewriteLines = 4096;

std::int64_t millisecondsOf(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime wallTimeOf(std::int64_t milliseconds) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(milliseconds)));
}

// Temporaries of atomic writes of this file that a killed process left beside it.
void removeLeftoverTemporaries(const std::filesystem::path &file) {
  std::error_code ec;
  const std::string prefix = "." + file.filename().string() + "-";
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// Whether what the file holds ends with a line break (the zeros of the log's room left out).
bool endsWithLineBreak(const std::filesystem::path &file) {
  try {
    const std::optional<char> last = System::AppendFile::lastContentByte(file);
    return !last || *last == '\n';
  } catch (const System::Failure &) {
    return false;
  }
}

// A line of zeros only: the log's room for its next changes, not a change.
bool isRoom(const std::string &line) { return line.find_first_not_of('\0') == std::string::npos; }

std::string lineOf(const Json &json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool settled(const RelayCommandJournal::Entry &entry) {
  return entry.answered && entry.delivered && entry.acknowledged;
}

} // namespace

// The journals of this process by file, so that successive relay clients share one.
struct RelayCommandJournalRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<RelayCommandJournal>> journals;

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
  if (auto existing = slot.lock()) {
    if (existing->agentId_ == agentId) {
      return existing;
    }
    existing->detached_ = true;
  }
  auto journal = std::shared_ptr<RelayCommandJournal>(
      new RelayCommandJournal(std::move(executor), logFile(file), agentId, std::move(clock)));
  if (logFile(file) != file) {
    journal->legacyFile_ = file;
  }
  journal->load();
  slot = journal;
  return journal;
}

std::filesystem::path RelayCommandJournal::logFile(const std::filesystem::path &file) {
  if (file.extension() == ".json") {
    return std::filesystem::path(file).replace_extension(".jsonl");
  }
  return file;
}

// ---- reading ----------------------------------------------------------------------------------

void RelayCommandJournal::load() {
  removeLeftoverTemporaries(*file_);
  std::error_code ec;
  std::filesystem::path source = *file_;
  if (legacyFile_) {
    removeLeftoverTemporaries(*legacyFile_);
    if (!std::filesystem::exists(*legacyFile_, ec)) {
      legacyFile_.reset();
    } else {
      // Only the earlier form is there: it is read, and rewritten as the log. With the log there
      // too, a process ended between the two: the log holds it all.
      if (!std::filesystem::exists(*file_, ec)) {
        source = *legacyFile_;
      }
      rewriteDue_ = true;
    }
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    if (legacyFile_) {
      changed();
    }
    return;
  }
  std::deque<CommandResult> unfinished;
  std::size_t lines = 0;
  std::size_t unreadable = 0;
  bool afresh = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || isRoom(line)) {
      continue;
    }
    const Json json = Json::parse(line, nullptr, false);
    if (lines++ == 0) {
      // The header, or the whole journal of the earlier form.
      const int format = json.is_object() ? json.value("format", 0) : 0;
      if (format == legacyFormat && json.value("agentId", std::string()) == agentId_) {
        if (!loadLegacy(json, unfinished)) {
          afresh = true;
          break;
        }
        rewriteDue_ = true;
        continue;
      }
      if (format == journalFormat && json.value("agentId", std::string()) == agentId_) {
        if (json.contains("forgottenUntil") && json["forgottenUntil"].is_number_integer()) {
          forgottenUntil_ = wallTimeOf(json["forgottenUntil"].get<std::int64_t>());
        }
        continue;
      }
      if (json.is_object() && json.contains("agentId")) {
        relayClientLog().info("命令记录属于另一次登记，从头开始");
      } else {
        relayClientLog().error("命令记录读不出来，从头开始");
      }
      afresh = true;
      break;
    }
    if (json.is_discarded() || !loadLine(json, unfinished)) {
      ++unreadable;
    }
  }
  if (afresh) {
    entries_.clear();
    refusals_.clear();
    refusalsAfterPrune_ = 0;
    byRecorded_.clear();
    deliveredResults_.clear();
    outbox_.clear();
    unfinished.clear();
    forgottenUntil_.reset();
    rewriteDue_ = true;
    changed();
    return;
  }
  loggedLines_ = lines;
  if (lines > 0 && !endsWithLineBreak(source)) {
    // The last change is whole but lost its line break to a cut: an append would be glued to
    // it and both would be unreadable. The log is rewritten before anything is added.
    rewriteDue_ = true;
  }
  if (unreadable > 0) {
    // A line cut by a crash in the middle of an append, or damage: the rest still counts, and
    // the log is rewritten so that nothing is appended behind a cut line.
    relayClientLog().error(LogMessage()
                           << "命令记录里有 " << logPublic(unreadable) << " 行读不出来，已跳过");
    rewriteDue_ = true;
  }
  finishLoad(std::move(unfinished));
}

bool RelayCommandJournal::loadLegacy(const Json &document, std::deque<CommandResult> &unfinished) {
  try {
    const Json &outbox = document.at("outbox");
    const Json &entries = document.at("entries");
    std::unordered_set<std::string> inOutbox;
    for (const Json &stored : outbox) {
      inOutbox.insert(stored.at("commandId").get<std::string>());
    }
    for (const Json &stored : entries) {
      // A result waiting in the outbox is read from there.
      const bool waiting = inOutbox.count(stored.at("id").get<std::string>()) != 0;
      if (!loadLine(stored, unfinished, "entry", !waiting)) {
        throw std::runtime_error("an entry does not read");
      }
    }
    // The outbox of that form could hold results of ids it no longer remembered. Only its newest
    // results can still go out or answer a repeat; the older ones are past its limit and are
    // not decoded at all.
    const std::size_t keep = maxOutbox + maxResults;
    const std::size_t skip = outbox.size() > keep ? outbox.size() - keep : 0;
    std::size_t index = 0;
    for (const Json &stored : outbox) {
      const std::string id = stored.at("commandId").get<std::string>();
      Entry *entry = findMutable(id);
      if (!entry) {
        Entry &created = entries_[id];
        created.recordedAt = clock_->wallNow();
        byRecorded_.emplace(created.recordedAt, id);
        entry = &created;
      }
      if (entry->answeredOrder != 0) {
        deliveredResults_.erase(entry->answeredOrder);
      }
      entry->answered = true;
      entry->answeredOrder = ++answers_;
      if (index++ < skip) {
        entry->delivered = true;
        entry->result.reset();
        continue;
      }
      entry->delivered = false;
      entry->result = ProtocolJSON::decodeValue<CommandResult>(stored);
    }
    if (skip > 0) {
      relayClientLog().warning(LogMessage()
                               << "outbox 已满（上限 " << maxOutbox << "），丢弃最旧的 "
                               << logPublic(skip) << " 条 commandResult");
    }
    return true;
  } catch (const std::exception &failure) {
    relayClientLog().error(LogMessage()
                           << "命令记录读不出来，从头开始：" << logPublic(failure.what()));
    entries_.clear();
    byRecorded_.clear();
    deliveredResults_.clear();
    unfinished.clear();
    return false;
  }
}

bool RelayCommandJournal::loadLine(const Json &line, std::deque<CommandResult> &,
                                   std::string_view givenOp, bool withResult) {
  if (line.is_object() && line.value("op", std::string()) == "forgotten" &&
      line.contains("until") && line["until"].is_number_integer()) {
    const WallTime until = wallTimeOf(line["until"].get<std::int64_t>());
    forgottenUntil_ = std::max(forgottenUntil_.value_or(until), until);
    return true;
  }
  if (!line.is_object() || !line.contains("id") || !line["id"].is_string()) {
    return false;
  }
  const std::string id = line["id"].get<std::string>();
  const std::string op = givenOp.empty() ? line.value("op", std::string()) : std::string(givenOp);
  const bool refused = line.value("refused", false);
  try {
    if (op == "record" || op == "entry") {
      Entries &map = refused ? refusals_ : entries_;
      Entry &entry = map[id];
      if (entry.answeredOrder != 0) {
        deliveredResults_.erase(entry.answeredOrder);
      }
      entry = Entry{};
      entry.recordedAt = wallTimeOf(line.at("recordedAt").get<std::int64_t>());
      if (!refused) {
        byRecorded_.emplace(entry.recordedAt, id);
      }
      if (op == "record") {
        return true;
      }
      entry.answered = line.value("answered", false);
      entry.delivered = line.value("delivered", false);
      entry.acknowledged = line.value("acknowledged", false);
      entry.wentOut = line.value("wentOut", false);
      if (line.contains("taskId") && line["taskId"].is_string()) {
        entry.taskId = line["taskId"].get<std::string>();
      }
      if (withResult && line.contains("result")) {
        entry.result = ProtocolJSON::decodeValue<CommandResult>(line["result"]);
      }
      if (entry.answered) {
        entry.answeredOrder = ++answers_;
        resultDelivered(id);
      }
      return true;
    }
    Entry *entry = findMutable(id);
    if (op == "answer") {
      std::optional<CommandResult> result;
      if (line.contains("result")) {
        result = ProtocolJSON::decodeValue<CommandResult>(line["result"]);
      }
      if (!entry) {
        Entry &created = (refused ? refusals_ : entries_)[id];
        created.recordedAt =
            wallTimeOf(line.value("recordedAt", millisecondsOf(clock_->wallNow())));
        if (!refused) {
          byRecorded_.emplace(created.recordedAt, id);
        }
        entry = &created;
      }
      if (entry->answeredOrder != 0) {
        deliveredResults_.erase(entry->answeredOrder);
      }
      entry->answered = true;
      entry->delivered = false;
      entry->wentOut = false;
      entry->result = std::move(result);
      entry->answeredOrder = ++answers_;
      return true;
    }
    if (!entry) {
      return true; // a change to an entry a later rewrite had forgotten
    }
    if (op == "task") {
      entry->taskId = line.at("taskId").get<std::string>();
    } else if (op == "delivered") {
      entry->delivered = true;
      resultDelivered(id);
    } else if (op == "acknowledged") {
      entry->acknowledged = true;
    } else if (op == "wentOut") {
      entry->wentOut = true;
    } else {
      return false;
    }
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

void RelayCommandJournal::finishLoad(std::deque<CommandResult> unfinished) {
  // Commands recorded without a result: they were running when the process ended and will not
  // finish. Results not yet known to be at the relay go out again, oldest answer first.
  std::vector<std::pair<std::uint64_t, std::string>> waiting;
  std::size_t madeTasks = 0;
  for (Entries *map : {&entries_, &refusals_}) {
    for (auto &item : *map) {
      const std::string &id = item.first;
      Entry &entry = item.second;
      if (!entry.answered) {
        CommandResult failure = entry.taskId ? startedTask(id, *entry.taskId) : interrupted(id);
        madeTasks += entry.taskId ? 1 : 0;
        entry.answered = true;
        entry.delivered = false;
        entry.result = failure;
        entry.answeredOrder = ++answers_;
        unfinished.push_back(std::move(failure));
        append([&] {
          return Json{{"op", "answer"},
                      {"id", id},
                      {"refused", map == &refusals_},
                      {"result", toJSONValue(*entry.result)}};
        });
      } else if (!entry.delivered && entry.result) {
        waiting.emplace_back(entry.answeredOrder, id);
      } else if (!entry.delivered) {
        entry.delivered = true; // answered without a result to send: nothing can go out
      }
    }
  }
  std::sort(waiting.begin(), waiting.end());
  for (const auto &[order, id] : waiting) {
    outbox_.push_back(*find(id)->result);
  }
  if (unfinished.size() > madeTasks) {
    relayClientLog().info(LogMessage()
                          << "上次退出时有 " << logPublic(unfinished.size() - madeTasks)
                          << " 条命令没有完成，回复失败");
  }
  if (madeTasks > 0) {
    relayClientLog().info(LogMessage() << "上次退出时有 " << logPublic(madeTasks)
                                       << " 个新任务已经开始，回复任务");
  }
  if (!unfinished.empty()) {
    outbox_.insert(outbox_.end(), unfinished.begin(), unfinished.end());
  }
  // The limits hold for what was loaded as for what is recorded.
  const std::vector<std::string> dropped = outboxChanged();
  if (!dropped.empty()) {
    relayClientLog().warning(LogMessage() << "outbox 已满（上限 " << maxOutbox << "），丢弃最旧的 "
                                          << logPublic(dropped.size()) << " 条 commandResult："
                                          << logPublic(loggableCommandId(dropped.front())) << " … "
                                          << logPublic(loggableCommandId(dropped.back())));
  }
  prune();
  pruneResults();
  if (rewriteDue_) {
    changed();
  }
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
  if (entry.taskId != taskId) {
    entry.taskId = taskId;
    append([&] { return Json{{"op", "task"}, {"id", commandId}, {"taskId", taskId}}; });
  }
  return true;
}

bool RelayCommandJournal::record(const std::string &commandId) {
  if (knows(commandId)) {
    return false;
  }
  // The state first: the write that the line starts may take the whole state at once.
  Entry entry;
  entry.recordedAt = clock_->wallNow();
  const WallTime at = entry.recordedAt;
  byRecorded_.emplace(at, commandId);
  entries_.emplace(commandId, std::move(entry));
  append([&] {
    return Json{{"op", "record"}, {"id", commandId}, {"recordedAt", millisecondsOf(at)}};
  });
  prune();
  return true;
}

bool RelayCommandJournal::recordRefusal(const std::string &commandId) {
  if (refusals_.count(commandId) != 0) {
    return false;
  }
  Entry entry;
  entry.recordedAt = clock_->wallNow();
  const WallTime at = entry.recordedAt;
  refusals_.emplace(commandId, std::move(entry));
  append([&] {
    return Json{
        {"op", "record"}, {"id", commandId}, {"refused", true}, {"recordedAt", millisecondsOf(at)}};
  });
  prune();
  return true;
}

void RelayCommandJournal::answer(const std::string &commandId, const CommandResult &result) {
  Entry *entry = findMutable(commandId);
  if (!entry) {
    entry = &entries_[commandId];
    entry->recordedAt = clock_->wallNow();
    byRecorded_.emplace(entry->recordedAt, commandId);
  }
  const bool refused = refusals_.count(commandId) != 0 && entries_.count(commandId) == 0;
  if (entry->answeredOrder != 0) {
    deliveredResults_.erase(entry->answeredOrder);
  }
  entry->answered = true;
  entry->delivered = false;
  entry->wentOut = false;
  entry->result = result;
  entry->answeredOrder = ++answers_;
  append([&] {
    return Json{{"op", "answer"},
                {"id", commandId},
                {"refused", refused},
                {"recordedAt", millisecondsOf(entry->recordedAt)},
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

bool RelayCommandJournal::refusesAsReplay(const std::string &createdAt) const {
  if (!forgottenUntil_) {
    return false;
  }
  const auto created = parseTimestamp(createdAt);
  // Ids forgotten by count can be recent; the line never moves past what a phone whose clock
  // runs behind by the allowance stamps on a command made now, so such a phone is never shut
  // out (a replay of a command forgotten that young is the price of the count's bound).
  const WallTime line =
      std::min(*forgottenUntil_ + clockAllowance,
               clock_->wallNow() - std::chrono::duration_cast<Duration>(clockAllowance));
  return created && *created < line;
}

std::vector<std::string> RelayCommandJournal::outboxChanged() {
  std::vector<std::string> dropped;
  if (outbox_.size() <= maxOutbox) {
    return dropped;
  }
  // Kept from the newest back: every result that went out, and the newest of those that never
  // did, within the bounds.
  std::vector<bool> keep(outbox_.size(), false);
  std::size_t kept = 0;
  std::size_t unsent = 0;
  for (std::size_t i = outbox_.size(); i-- > 0;) {
    const Entry *entry = find(outbox_[i].commandId);
    const bool wentOut = entry && entry->wentOut;
    if (kept < maxResults && (wentOut || unsent < maxOutbox)) {
      keep[i] = true;
      ++kept;
      unsent += wentOut ? 0 : 1;
    }
  }
  std::deque<CommandResult> left;
  for (std::size_t i = 0; i < outbox_.size(); ++i) {
    if (keep[i]) {
      left.push_back(std::move(outbox_[i]));
    } else {
      dropped.push_back(outbox_[i].commandId);
    }
  }
  outbox_ = std::move(left);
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
  for (const auto &id : ids) {
    delivered(id);
  }
}

void RelayCommandJournal::prune() {
  const WallTime now = clock_->wallNow();
  const WallTime window = now - memory;
  const WallTime horizon = now - longMemory;
  bool forgot = false;
  // Opened commands: past the long window, or past the count once out of the short one, the
  // oldest settled ones go; one still under way stays whatever its age.
  for (auto it = byRecorded_.begin(); it != byRecorded_.end();) {
    const bool overCount = entries_.size() > maxEntries;
    if (it->first >= window || (!overCount && it->first >= horizon)) {
      break;
    }
    auto found = entries_.find(it->second);
    if (found == entries_.end() || found->second.recordedAt != it->first) {
      it = byRecorded_.erase(it);
      continue;
    }
    // Past the long window an acknowledgement that never went out no longer matters: a
    // relay delivering the command again now is told apart by its age.
    const Entry &entry = found->second;
    if (!entry.answered || !entry.delivered || (!entry.acknowledged && it->first >= horizon)) {
      ++it;
      continue;
    }
    if (!forgottenUntil_ || *forgottenUntil_ < it->first) {
      forgottenUntil_ = it->first;
      forgot = true;
    }
    if (found->second.answeredOrder != 0) {
      deliveredResults_.erase(found->second.answeredOrder);
    }
    entries_.erase(found);
    it = byRecorded_.erase(it);
  }
  if (forgot) {
    append([&] { return Json{{"op", "forgotten"}, {"until", millisecondsOf(*forgottenUntil_)}}; });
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
    std::vector<std::tuple<bool, WallTime, std::string>> oldest;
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

// ---- writing ----------------------------------------------------------------------------------

std::string RelayCommandJournal::header() const {
  Json header = {{"format", journalFormat}, {"agentId", agentId_}};
  if (forgottenUntil_) {
    header["forgottenUntil"] = millisecondsOf(*forgottenUntil_);
  }
  return lineOf(header);
}

std::string RelayCommandJournal::text() const {
  struct Item {
    std::uint64_t order;
    const std::string *id;
    const Entry *entry;
    bool refused;
  };
  std::vector<Item> ordered;
  ordered.reserve(entries_.size() + refusals_.size());
  for (const Entries *map : {&entries_, &refusals_}) {
    for (const auto &[id, entry] : *map) {
      ordered.push_back({entry.answeredOrder, &id, &entry, map == &refusals_});
    }
  }
  // In answer order, so that a reader sees the answers in the order they came.
  std::sort(ordered.begin(), ordered.end(),
            [](const Item &a, const Item &b) { return a.order < b.order; });
  // Written by hand: a rewrite of a large journal must not build a tree per entry.
  std::string out = header();
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  for (const Item &item : ordered) {
    const Entry &entry = *item.entry;
    out += R"({"op":"entry","id":)";
    out += Json(*item.id).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += R"(,"recordedAt":)" + std::to_string(millisecondsOf(entry.recordedAt));
    out += std::string(R"(,"answered":)") + flag(entry.answered);
    out += std::string(R"(,"delivered":)") + flag(entry.delivered);
    out += std::string(R"(,"acknowledged":)") + flag(entry.acknowledged);
    if (entry.wentOut && !entry.delivered) {
      out += R"(,"wentOut":true)";
    }
    if (item.refused) {
      out += R"(,"refused":true)";
    }
    if (entry.taskId && !entry.answered) {
      out += R"(,"taskId":)";
      out += Json(*entry.taskId).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (entry.result) {
      out += R"(,"result":)";
      out += toJSONValue(*entry.result).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "}\n";
  }
  return out;
}

void RelayCommandJournal::changed() {
  ++version_;
  if (!file_ || detached_) {
    written_ = version_;
    return;
  }
  if (writing_) {
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  auto loop = [self]() -> Awaitable<void> { co_await self->writeLoop(); };
  tasks_.spawn(executor_, std::move(loop), "relay command journal");
}

Awaitable<void> RelayCommandJournal::writeLoop() {
  auto self = shared_from_this();
  while (written_ < version_ && !detached_) {
    // The changes the current work makes next (a delivery seen, then the command it brought)
    // join this batch instead of waiting behind it.
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    const std::uint64_t version = version_;
    const std::filesystem::path file = *file_;
    const std::size_t live = entries_.size() + refusals_.size() + 1;
    const std::size_t appended =
        static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), '\n'));
    const bool rewrite = rewriteDue_ || loggedLines_ == 0 ||
                         loggedLines_ + appended > std::max(minRewriteLines, rewriteFactor * live);
    std::string bytes = rewrite ? text() : std::move(pending_);
    pending_.clear();
    rewriteDue_ = false;
    const std::size_t lines =
        rewrite ? live : static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    bool ok = true;
    try {
      if (rewrite) {
        auto job = [file, appender = appender_, bytes = std::move(bytes)] {
          appender->close();
          System::writePrivateFile(bytes, file);
        };
        co_await runBlocking(std::move(job));
        loggedLines_ = lines;
      } else {
        auto job = [appender = appender_, bytes = std::move(bytes)] { appender->append(bytes); };
        co_await runBlocking(std::move(job));
        loggedLines_ += lines;
      }
      if (failing_) {
        relayClientLog().info("命令记录又写得进磁盘了");
      }
      failing_ = false;
      if (legacyFile_ && rewrite) {
        std::error_code ignored;
        std::filesystem::remove(*legacyFile_, ignored);
        legacyFile_.reset();
      }
    } catch (const std::exception &failure) {
      // What was not written is in the state: the next write rewrites the whole journal.
      if (!failing_) {
        relayClientLog().error(LogMessage() << "命令记录写不进磁盘：" << logPublic(failure.what()));
      }
      failing_ = true;
      rewriteDue_ = true;
      ok = false;
    }
    written_ = version;
    std::erase_if(waiters_, [&](const auto &waiter) {
      if (waiter.first > written_) {
        return false;
      }
      waiter.second.resume(ok);
      return true;
    });
  }
  if (detached_) {
    written_ = version_;
    // Another computer's journal took the file: this one's commands go on as in memory.
    for (const auto &waiter : waiters_) {
      waiter.second.resume(true);
    }
    waiters_.clear();
  }
  writing_ = false;
}

void RelayCommandJournal::writeAgain() {
  if (failing_) {
    rewriteDue_ = true;
    changed();
  }
}

Awaitable<bool> RelayCommandJournal::durable() {
  if (written_ >= version_) {
    co_return !failing_;
  }
  OneShot<bool> box;
  waiters_.emplace_back(version_, box);
  auto self = shared_from_this();
  co_return co_await box.value();
}

} // namespace kestro

namespace kestro {

Awaitable<RelayCommandJournal::Stored>
RelayCommandJournal::durable(std::weak_ptr<RelayCommandJournal> weak) {
  std::optional<OneShot<bool>> box;
  bool ok = true;
  {
    auto journal = weak.lock();
    if (!journal) {
      co_return Stored::gone;
    }
    if (journal->written_ < journal->version_) {
      box.emplace();
      journal->waiters_.emplace_back(journal->version_, *box);
    } else {
      ok = !journal->failing_;
    }
  }
  if (box) {
    ok = co_await box->value();
  }
  if (weak.expired()) {
    co_return Stored::gone;
  }
  co_return ok ? Stored::yes : Stored::failed;
}

} // namespace kestro

namespace kestro {

Awaitable<void> RelayCommandJournal::quiet() {
  auto self = shared_from_this();
  for (;;) {
    if (!pending_.empty() && !writing_) {
      changed();
    }
    co_await durable();
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    if (written_ >= version_ && !writing_) {
      co_return;
    }
  }
}

} // namespace kestro
