// The relay command journal's memory as its log is read back at open: each line's change, and
// what a restart answers for the commands that did not finish.

#include "agent_core/relay/RelayCommandJournalMemory.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandJournalFormat.hpp"

namespace kestro {

using namespace journal_log;

void RelayCommandJournalMemory::beginLoad() {
  loadClock_.emplace(clock_->now(), millisecondsOf(clock_->wallNow()));
}

void RelayCommandJournalMemory::startAfresh() {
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
}

void RelayCommandJournalMemory::applyWaitingResult(const std::string &id, CommandResult result) {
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
  entry->delivered = false;
  entry->result = std::make_shared<const CommandResult>(std::move(result));
}

bool RelayCommandJournalMemory::apply(const Json &line, std::string_view givenOp, bool withResult) {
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
  // Frames that did not open are remembered in memory only; a log an older version wrote may
  // still hold their lines, which a start skips, as the next start after a rewrite would.
  if (flagMember(line, "refused")) {
    return true;
  }
  try {
    if (op == "record" || op == "entry") {
      const auto recordedAt = millisecondsMember(line, "recordedAt");
      if (!recordedAt) {
        return false;
      }
      Entry &entry = entries_[id];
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
        entry.taskId = std::make_shared<const std::string>(std::move(*task));
        entry.promptSent = promptSentOf(line);
      }
      if (withResult && line.contains("result")) {
        entry.result = std::make_shared<const CommandResult>(
            ProtocolJSON::decodeValue<CommandResult>(line["result"]));
        if (entry.result->commandId != id) {
          // Another command's result: dropped, and the command reads as not answered.
          entry.result.reset();
          entry.answered = false;
          entry.delivered = false;
          ++foreignResults_;
        }
      }
      if (entry.answered) {
        entry.answeredOrder = ++answers_;
        resultDelivered(id);
      }
      return true;
    }
    Entry *entry = findMutable(id);
    if (op == "answer") {
      std::shared_ptr<const CommandResult> result;
      if (line.contains("result")) {
        result = std::make_shared<const CommandResult>(
            ProtocolJSON::decodeValue<CommandResult>(line["result"]));
      }
      const bool foreign = result && result->commandId != id;
      if (foreign) {
        ++foreignResults_;
      }
      if (!entry) {
        const std::int64_t recordedAt =
            millisecondsMember(line, "recordedAt").value_or(millisecondsOf(clock_->wallNow()));
        Entry &created = entries_[id];
        created.recordedAt = elapsedOf(recordedAt);
        created.createdAt = creationFor(std::nullopt, recordedAt);
        entry = &created;
      }
      if (entry->answeredOrder != 0) {
        deliveredResults_.erase(entry->answeredOrder);
      }
      if (foreign) {
        // Another command's result is never sent for this one (nor for that one, unknown here):
        // the command reads as not answered, and a restart answers it as cut.
        entry->answered = false;
        entry->delivered = false;
        entry->result.reset();
        entry->answeredOrder = 0;
        return true;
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
      entry->taskId = std::make_shared<const std::string>(std::move(*task));
      entry->promptSent = promptSentOf(line);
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

void RelayCommandJournalMemory::finishLoad() {
  // The order of recording, for the bounds, once every line has had its say.
  byRecorded_.clear();
  lingering_.clear();
  memoryBytes_ = 0;
  for (const auto &item : entries_) {
    byRecorded_.push_back(&item);
    memoryBytes_ += costOf(item.first);
  }
  std::sort(byRecorded_.begin(), byRecorded_.end(), [](const auto *a, const auto *b) {
    return a->second.recordedAt < b->second.recordedAt;
  });
  std::vector<RelayCommandJournalOutbox::Held> unfinished;
  // Commands recorded without a result: they were running when the process ended and will not
  // finish. Results not yet known to be at the relay go out again, oldest answer first.
  std::vector<std::pair<std::uint64_t, RelayCommandJournalOutbox::Held>> waiting;
  std::size_t madeTasks = 0;
  for (auto &item : entries_) {
    const std::string_view id = item.first;
    Entry &entry = item.second;
    if (!entry.answered) {
      // A start answered with its task only once its prompt went to the agent: cut before
      // that, the task reads interrupted with its prompt, and the start did not complete.
      const bool started = entry.taskId && entry.promptSent;
      CommandResult failure = started ? startedTask(id, *entry.taskId) : interrupted(id);
      // Made the same by every restart that finds the command so (a full disk may keep this
      // answer from being stored, yet it goes out): the time the command was recorded.
      if (loadClock_) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(loadClock_->first -
                                                                               entry.recordedAt);
        failure.finishedAt =
            ProtocolJSON::timestamp(WallTime(std::chrono::milliseconds(loadClock_->second) - age));
      }
      madeTasks += started ? 1 : 0;
      entry.answered = true;
      entry.delivered = false;
      // Nothing the phone has not heard is dropped for the outbox's bound: marks of results
      // that went out may have been lost with the process.
      entry.wentOut = true;
      entry.result = std::make_shared<const CommandResult>(std::move(failure));
      entry.answeredOrder = ++answers_;
      unfinished.push_back(entry.result);
      append([&] {
        return Json{{"op", "answer"}, {"id", id}, {"result", toJSONValue(*entry.result)}};
      });
    } else if (!entry.delivered && entry.result) {
      entry.wentOut = true;
      waiting.emplace_back(std::uint64_t{entry.answeredOrder}, entry.result);
    } else if (!entry.delivered) {
      entry.delivered = true; // answered without a result to send: nothing can go out
    }
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  auto &outbox = outbox_.held();
  for (auto &[order, result] : waiting) {
    outbox.push_back(std::move(result));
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
  outbox.insert(outbox.end(), unfinished.begin(), unfinished.end());
  // The limits hold for what was loaded as for what is recorded.
  const std::vector<std::string> dropped = droppedFromOutbox(outbox_.changed());
  if (!dropped.empty()) {
    relayClientLog().warning(
        LogMessage() << "outbox 已满（上限 " << RelayCommandJournalOutbox::boundText
                     << "），丢弃最旧的 " << logPublic(dropped.size()) << " 条 commandResult："
                     << logPublic(loggableCommandId(dropped.front())) << " … "
                     << logPublic(loggableCommandId(dropped.back())));
  }
  prune();
  pruneResults();
}

} // namespace kestro
