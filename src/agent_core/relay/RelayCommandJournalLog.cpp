// The command journal's log: reading it at open, writing its changes and its rewrites.

#include "agent_core/relay/RelayCommandJournal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <unordered_set>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandJournalFormat.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/MemoryTuning.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

using namespace journal_log;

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
    if (std::filesystem::exists(source, ec)) {
      // There but not readable: what it held may have run.
      relayClientLog().error("命令记录读不出来，从头开始");
      startAfresh();
    } else if (legacyFile_) {
      changed();
    }
    return;
  }
  std::deque<CommandResult> unfinished;
  std::size_t lines = 0;
  std::size_t unreadable = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || isRoom(line)) {
      continue;
    }
    // The first line may be a whole journal of the earlier form.
    if (line.size() > (lines == 0 ? maxDocumentBytes : maxLineBytes)) {
      // Damage, or a tampered file: not parsed, and its buffer not kept.
      std::string().swap(line);
      if (lines++ == 0) {
        relayClientLog().error("命令记录读不出来，从头开始");
        startAfresh();
        return;
      }
      ++unreadable;
      continue;
    }
    const Json json = Json::parse(line, nullptr, false);
    if (lines++ == 0) {
      // The header, or the whole journal of the earlier form.
      const std::optional<std::int64_t> format = integerMember(json, "format");
      const bool ours = textMember(json, "agentId") == agentId_;
      if (format == legacyFormat && ours) {
        if (!loadLegacy(json, unfinished)) {
          startAfresh();
          return;
        }
        rewriteDue_ = true;
        continue;
      }
      if (format == journalFormat && ours) {
        if (const auto created = millisecondsMember(json, "forgottenCreated")) {
          forgottenCreated_ = *created;
        } else if (const auto until = millisecondsMember(json, "forgottenUntil")) {
          forgottenCreated_ = creationFor(std::nullopt, *until);
        }
        continue;
      }
      if (textMember(json, "agentId") && !ours) {
        // Another pairing's: its commands were sealed for another computer and cannot come
        // back as this one's.
        relayClientLog().info("命令记录属于另一次登记，从头开始");
        startAfresh();
        forgottenCreated_.reset();
        return;
      }
      relayClientLog().error("命令记录读不出来，从头开始");
      startAfresh();
      return;
    }
    if (json.is_discarded() || !loadLine(json, unfinished)) {
      ++unreadable;
    }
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

void RelayCommandJournal::startAfresh() {
  entries_.clear();
  refusals_.clear();
  refusalsAfterPrune_ = 0;
  byRecorded_.clear();
  lingering_.clear();
  memoryBytes_ = 0;
  deliveredResults_.clear();
  outbox_.clear();
  // A command created from the moment of the opening on is new.
  forgottenCreated_ = millisecondsOf(clock_->wallNow()) - 1;
  rewriteDue_ = true;
  changed();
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
        created.recordedAt = clock_->now();
        created.createdAt = creationFor(std::nullopt, millisecondsOf(clock_->wallNow()));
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
      entry->result =
          std::make_unique<CommandResult>(ProtocolJSON::decodeValue<CommandResult>(stored));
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
    deliveredResults_.clear();
    unfinished.clear();
    return false;
  }
}

bool RelayCommandJournal::loadLine(const Json &line, std::deque<CommandResult> &,
                                   std::string_view givenOp, bool withResult) {
  if (!line.is_object()) {
    return false;
  }
  const std::string op =
      givenOp.empty() ? textMember(line, "op").value_or(std::string()) : std::string(givenOp);
  if (op == "forgotten") {
    std::optional<std::int64_t> created = millisecondsMember(line, "created");
    if (!created) {
      const auto until = millisecondsMember(line, "until");
      if (!until) {
        return false;
      }
      created = creationFor(std::nullopt, *until);
    }
    forgottenCreated_ = std::max(forgottenCreated_.value_or(*created), *created);
    return true;
  }
  const std::optional<std::string> found = textMember(line, "id");
  if (!found || found->empty() || found->size() > maxIdBytes) {
    return false;
  }
  const std::string &id = *found;
  const bool refused = flagMember(line, "refused");
  try {
    if (op == "record" || op == "entry") {
      const auto recordedAt = millisecondsMember(line, "recordedAt");
      if (!recordedAt) {
        return false;
      }
      Entries &map = refused ? refusals_ : entries_;
      Entry &entry = map[id];
      if (entry.answeredOrder != 0) {
        deliveredResults_.erase(entry.answeredOrder);
      }
      entry = Entry{};
      entry.recordedAt = elapsedOf(*recordedAt);
      entry.createdAt = creationFor(millisecondsMember(line, "createdAt"), *recordedAt);
      if (op == "record") {
        return true;
      }
      entry.answered = flagMember(line, "answered");
      entry.delivered = flagMember(line, "delivered");
      entry.acknowledged = flagMember(line, "acknowledged");
      entry.wentOut = flagMember(line, "wentOut");
      if (auto task = textMember(line, "taskId")) {
        entry.taskId = std::make_unique<std::string>(std::move(*task));
      }
      if (withResult && line.contains("result")) {
        entry.result = std::make_unique<CommandResult>(
            ProtocolJSON::decodeValue<CommandResult>(line["result"]));
      }
      if (entry.answered) {
        entry.answeredOrder = ++answers_;
        resultDelivered(id);
      }
      return true;
    }
    Entry *entry = findMutable(id);
    if (op == "answer") {
      std::unique_ptr<CommandResult> result;
      if (line.contains("result")) {
        result = std::make_unique<CommandResult>(
            ProtocolJSON::decodeValue<CommandResult>(line["result"]));
      }
      if (!entry) {
        const std::int64_t recordedAt =
            millisecondsMember(line, "recordedAt").value_or(millisecondsOf(clock_->wallNow()));
        Entry &created = (refused ? refusals_ : entries_)[id];
        created.recordedAt = elapsedOf(recordedAt);
        created.createdAt = creationFor(std::nullopt, recordedAt);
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
      auto task = textMember(line, "taskId");
      if (!task) {
        return false;
      }
      entry->taskId = std::make_unique<std::string>(std::move(*task));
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
        // Nothing the phone has not heard is dropped for the outbox's bound: marks of results
        // that went out may have been lost with the process.
        entry.wentOut = true;
        entry.result = std::make_unique<CommandResult>(failure);
        entry.answeredOrder = ++answers_;
        unfinished.push_back(std::move(failure));
        append([&] {
          return Json{{"op", "answer"},
                      {"id", id},
                      {"refused", map == &refusals_},
                      {"result", toJSONValue(*entry.result)}};
        });
      } else if (!entry.delivered && entry.result) {
        entry.wentOut = true;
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
  // The order of recording, for the bounds, once every line has had its say.
  byRecorded_.clear();
  lingering_.clear();
  memoryBytes_ = 0;
  for (const auto &[id, entry] : entries_) {
    byRecorded_.emplace_back(entry.recordedAt, &id);
    memoryBytes_ += costOf(id);
  }
  std::sort(byRecorded_.begin(), byRecorded_.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  prune();
  pruneResults();
  if (rewriteDue_) {
    changed();
  }
  // Reading a large log leaves the heap much larger than what it describes.
  MemoryTuning::releaseFreeMemory();
}

// ---- writing ----------------------------------------------------------------------------------

std::string RelayCommandJournal::header() const {
  Json header = {{"format", journalFormat}, {"agentId", agentId_}};
  if (forgottenCreated_) {
    // With the recording time an earlier version of the log reads its line from.
    header["forgottenCreated"] = *forgottenCreated_;
    header["forgottenUntil"] = *forgottenCreated_ - allowanceMilliseconds;
  }
  return lineOf(header);
}

RelayCommandJournal::Snapshot RelayCommandJournal::snapshot() const {
  Snapshot snapshot;
  snapshot.header = header();
  snapshot.items.reserve(entries_.size() + refusals_.size());
  const std::int64_t wallNow = millisecondsOf(clock_->wallNow());
  const SteadyTime now = clock_->now();
  for (const Entries *map : {&entries_, &refusals_}) {
    for (const auto &[id, entry] : *map) {
      Snapshot::Item &item = snapshot.items.emplace_back();
      item.id = id;
      item.recordedAt =
          wallNow -
          std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.recordedAt).count();
      item.createdAt = entry.createdAt;
      item.order = entry.answeredOrder;
      item.answered = entry.answered;
      item.delivered = entry.delivered;
      item.acknowledged = entry.acknowledged;
      item.wentOut = entry.wentOut;
      item.refused = map == &refusals_;
      if (entry.taskId && !entry.answered) {
        item.taskId = std::make_unique<std::string>(*entry.taskId);
      }
      if (entry.result) {
        item.result = std::make_unique<CommandResult>(*entry.result);
      }
    }
  }
  return snapshot;
}

std::string RelayCommandJournal::Snapshot::text() {
  // In answer order, so that a reader sees the answers in the order they came.
  std::sort(items.begin(), items.end(),
            [](const Item &a, const Item &b) { return a.order < b.order; });
  // Written by hand: a rewrite of a large journal must not build a tree per entry.
  std::string out = header;
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  for (const Item &item : items) {
    out += R"({"op":"entry","id":)";
    out += Json(item.id).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += R"(,"recordedAt":)" + std::to_string(item.recordedAt);
    if (!item.refused) {
      out += R"(,"createdAt":)" + std::to_string(item.createdAt);
    }
    out += std::string(R"(,"answered":)") + flag(item.answered);
    out += std::string(R"(,"delivered":)") + flag(item.delivered);
    out += std::string(R"(,"acknowledged":)") + flag(item.acknowledged);
    if (item.wentOut && !item.delivered) {
      out += R"(,"wentOut":true)";
    }
    if (item.refused) {
      out += R"(,"refused":true)";
    }
    if (item.taskId) {
      out += R"(,"taskId":)";
      out += Json(*item.taskId).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (item.result) {
      out += R"(,"result":)";
      out += toJSONValue(*item.result).dump(-1, ' ', false, Json::error_handler_t::replace);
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
    // Rewritten in series only when the log cannot take appends (its first write, a failed
    // append, a cut last line); grown past what it describes, it is compacted beside the
    // commands' batches.
    const bool rewrite = rewriteDue_ || loggedLines_ == 0;
    if (rewrite) {
      compaction_.reset();
    }
    const bool finish = !rewrite && compaction_ && compaction_->ready;
    const bool compact = !rewrite && !compaction_ &&
                         loggedLines_ + appended > std::max(minRewriteLines, rewriteFactor * live);
    std::string bytes = rewrite ? text() : std::move(pending_);
    pending_.clear();
    rewriteDue_ = false;
    const std::size_t lines =
        rewrite ? live : static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (compact) {
      // The state as it stands includes this batch: the compacted log takes only what comes
      // after it.
      startCompaction(live);
    } else if (compaction_ && !finish) {
      compaction_->tail += bytes;
    }
    bool ok = true;
    try {
      if (rewrite) {
        auto job = [file, appender = appender_, lock = fileLock_, stopped = stopped_,
                    bytes = std::move(bytes)] {
          std::lock_guard guard(*lock);
          if (*stopped) {
            return; // a journal of another pairing has the file now
          }
          appender->close();
          System::writePrivateFile(bytes, file);
        };
        co_await runBlocking(std::move(job));
        loggedLines_ = lines;
      } else if (finish) {
        // The compacted log, with every change made since its state was taken and this batch,
        // replaces the log.
        auto compaction = std::move(compaction_);
        std::string tail = std::move(compaction->tail) + bytes;
        const std::size_t tailLines =
            static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
        auto job = [file, compaction, appender = appender_, lock = fileLock_, stopped = stopped_,
                    tail = std::move(tail)] {
          std::lock_guard guard(*lock);
          std::error_code ignored;
          if (*stopped) {
            std::filesystem::remove(compaction->path, ignored);
            return;
          }
          try {
            if (!tail.empty()) {
              compaction->file->append(tail);
            }
            compaction->file->close();
            std::filesystem::rename(compaction->path, file);
          } catch (...) {
            std::filesystem::remove(compaction->path, ignored);
            throw; // this batch is in neither log: the next write rewrites the whole state
          }
          appender->close();
          System::flushToDisk(file.parent_path());
        };
        co_await runBlocking(std::move(job));
        loggedLines_ = compaction->lines + tailLines;
      } else {
        auto job = [appender = appender_, lock = fileLock_, stopped = stopped_,
                    bytes = std::move(bytes)] {
          std::lock_guard guard(*lock);
          if (!*stopped) {
            appender->append(bytes);
          }
        };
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
      compaction_.reset();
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
    compaction_.reset();
    // Another computer's journal took the file: this one's commands go on as in memory.
    for (const auto &waiter : waiters_) {
      waiter.second.resume(true);
    }
    waiters_.clear();
  }
  writing_ = false;
}

void RelayCommandJournal::startCompaction(std::size_t lines) {
  auto compaction = std::make_shared<Compaction>();
  compaction->lines = lines;
  compaction->path = file_->parent_path() / ("." + file_->filename().string() + "-" +
                                             std::to_string(std::random_device()()) + ".tmp");
  compaction->file = std::make_shared<System::AppendFile>(compaction->path);
  compaction_ = compaction;
  std::weak_ptr<RelayCommandJournal> weak = weak_from_this();
  // Written and synced on the pool, room and all, while the batches go on into the log.
  // Only the copy of the state is made here; its text is made on the pool.
  auto task = [weak, compaction,
               state = std::make_shared<Snapshot>(snapshot())]() -> Awaitable<void> {
    bool ok = true;
    try {
      auto job = [compaction, state] { compaction->file->append(state->text()); };
      co_await runBlocking(std::move(job));
    } catch (const std::exception &failure) {
      relayClientLog().error(LogMessage()
                             << "命令记录整理不了，暂时照旧追加：" << logPublic(failure.what()));
      ok = false;
    }
    auto journal = weak.lock();
    if (!ok || !journal || journal->compaction_ != compaction) {
      compaction->file->close();
      std::error_code ignored;
      std::filesystem::remove(compaction->path, ignored);
      if (journal && journal->compaction_ == compaction) {
        // Tried again once the log has grown by as much again.
        journal->compaction_.reset();
        journal->loggedLines_ = std::min(journal->loggedLines_, compaction->lines);
      }
      co_return;
    }
    compaction->ready = true;
    journal->changed();
  };
  tasks_.spawn(executor_, std::move(task), "relay command journal compaction");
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
    if (written_ >= version_ && !writing_ && !compaction_) {
      co_return;
    }
  }
}

} // namespace kestro
