#pragma once

// What the relay client remembers of the phone's commands, kept on disk so that a daemon that
// dies loses none of them and a relay cannot make one run twice: every command id opened (the
// de-duplication memory), whether it finished and with which result, and the results still on
// their way to the phone (the outbox, and those sent but not yet known to have reached the
// relay), and the task a start made while its result is still to come.
//
// The file is a log of changes, one JSON line each after a header line: a command is recorded
// before it is acknowledged or run, and its result before it is sent. The changes of a burst go
// to disk together, in one append and one sync, so a change costs what it is and not what the
// journal holds; the mark that an acknowledgement went out, which a crash may lose, waits for
// the next batch and costs no sync of its own. The log keeps zeroed room after its lines
// (System::AppendFile), so that a batch's sync is that of its own bytes alone; a line of zeros
// is no change. Once the log has grown to several times what it describes it is compacted: the
// state is copied (its results and tasks shared, not copied) and written as one line per entry
// to a temporary beside it, on the pool, while batches go on into the log; between two
// batches, with every change so far in the log, the changes logged meanwhile are appended to it
// and it is renamed over the log. A batch thus waits for its own append and sync alone. Ids are
// remembered in elapsed time; the file stores calendar times, read back as ages. `durable()` waits
// until what was recorded so far is on disk and says whether it got there. When the journal is
// opened after a restart, a command recorded without a result did not finish: it gets a failure
// result saying so, which goes to the outbox; a start that had made its task is answered with that
// task, as it would have been had it finished. A journal file of the earlier one-document form is
// read and rewritten in this form.
//
// An opened command's id is remembered for `longMemory` of elapsed time whatever the count (only
// ids costing more than `maxMemoryBytes` go earlier, never within `memory`), the results of the
// newest `maxResults` finished commands with it, so that a repeat is answered with the
// identical result without running again. Ids of frames that did not open have a memory of
// their own, which can never push out an opened command's; it is kept in memory only, since
// such a frame ran nothing a restart could run again: after one, a repeat of it is only refused
// afresh, in the same words. A command created, on the phone's
// clock, no later than the newest forgotten one (`checkReplay`) is refused rather than run.
//
// One object per file in a process, shared by every relay client of that file, so a command that
// finishes after its client was replaced still leaves its result in the outbox. A journal
// without a file keeps the same state in memory only. Lives on one executor.
//
// It is made of its memory (RelayCommandJournalMemory: what is remembered and its rules, with
// the outbox) and its log (RelayCommandJournalLog: the file, its batches, rewrites and
// compactions, and its reading at open), to which the memory hands each change as a line.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_core/relay/RelayCommandJournalLog.hpp"
#include "agent_core/relay/RelayCommandJournalMemory.hpp"
#include "agent_core/relay/RelayCommandJournalOutbox.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class RelayCommandJournal : public std::enable_shared_from_this<RelayCommandJournal> {
public:
  using Memory = RelayCommandJournalMemory;
  using Log = RelayCommandJournalLog;
  using Outbox = RelayCommandJournalOutbox;
  static constexpr auto memory = Memory::memory;
  static constexpr auto longMemory = Memory::longMemory;
  static constexpr std::size_t maxMemoryBytes = Memory::maxMemoryBytes;
  static constexpr std::size_t maxResults = Memory::maxResults;
  static constexpr std::size_t maxRefusals = Memory::maxRefusals;
  static constexpr auto clockAllowance = Memory::clockAllowance;
  static constexpr std::size_t maxOutboxBytes = Outbox::maxBytes;
  static constexpr const char *outboxBoundText = Outbox::boundText;
  // The longest command id, journal line and journal of the earlier form (one line) read back;
  // longer ones are damage.
  static constexpr std::size_t maxIdBytes = Memory::maxIdBytes;
  static constexpr std::size_t maxLineBytes = Log::maxLineBytes;
  static constexpr std::size_t maxDocumentBytes = Log::maxDocumentBytes;
  static constexpr const char *interruptedText = Memory::interruptedText;

  using Entry = Memory::Entry;
  using Entries = Memory::Entries;
  using Replay = Memory::Replay;
  using ReplayCheck = Memory::ReplayCheck;

  ~RelayCommandJournal();

  // Memory only.
  static std::shared_ptr<RelayCommandJournal> inMemory(Executor executor,
                                                       std::shared_ptr<Clock> clock);
  // The journal kept at `file` for the computer `agentId`: the one this process already has for
  // the file, else loaded from it. The log itself is `logFile(file)`; a journal of the earlier
  // form at `file` is read when there is no log yet and removed once the log holds it. A file of
  // another computer, or one that does not read, is started afresh (for the latter with the
  // replay line at now: anything created before may have run); lines of the log that do not
  // read, of another JSON shape or past the bounds are skipped. What the file holds never makes
  // it throw.
  static std::shared_ptr<RelayCommandJournal> open(Executor executor,
                                                   const std::filesystem::path &file,
                                                   const std::string &agentId,
                                                   std::shared_ptr<Clock> clock);

  // Where the log of the journal named `file` is: "x.json" logs to "x.jsonl" (one JSON text
  // per line), any other name to itself.
  static std::filesystem::path logFile(const std::filesystem::path &file);

  RelayCommandJournal(const RelayCommandJournal &) = delete;
  RelayCommandJournal &operator=(const RelayCommandJournal &) = delete;

  // The failure result of a command that will not finish.
  CommandResult interrupted(const std::string &commandId) const;
  // The result of a start that made `taskId` and will not finish: the task, as a finished start
  // names it.
  CommandResult startedTask(const std::string &commandId, const std::string &taskId) const;

  // Whether the opened command's id is remembered.
  bool knows(const std::string &commandId) const { return memory_.knows(commandId); }
  // Records a new opened command id, created at `createdAt` (a protocol timestamp; one that does
  // not read counts as created now), and forgets what is past the bounds; false when the id is
  // known already (nothing changes then).
  bool record(const std::string &commandId, const std::string &createdAt = {});
  // Records the id of a frame that did not open, in the memory of refusals; false when known.
  // The refusals' marks below change that memory only: none of them is written to the file.
  bool recordRefusal(const std::string &commandId);
  // The refused frame was answered: with an answer that goes out (delivered once it has), or
  // with none (delivered at once). Its answer is not kept: a repeat of the frame gets none.
  void refusalAnswered(const std::string &commandId, bool goesOut);
  void refusalDelivered(const std::string &commandId);
  void refusalAcknowledged(const std::string &commandId);
  // The opened command, still without a result, made the task `taskId`; false (and nothing
  // changes) for a command not recorded or already answered.
  bool madeTask(const std::string &commandId, const std::string &taskId);
  // The start `commandId`, still without a result, handed the prompt of its task `taskId` to the
  // agent. Written at once, not waited for: a result recorded later reaches the disk after it.
  // False (nothing changes) for a command not recorded or already answered.
  bool promptSent(const std::string &commandId, const std::string &taskId);
  // The command (opened or refused) finished with `result`, which is about to be sent.
  void answer(const std::string &commandId, const CommandResult &result);
  // The result reached the relay (or was dropped for good).
  void delivered(const std::string &commandId);
  void acknowledged(const std::string &commandId);
  // The result was written to a connection; it counts as delivered only once the relay shows it
  // has it. The mark rides with the next batch of changes; a restart sends again every result
  // not delivered, marked or not.
  void wentOut(const std::string &commandId);
  // The entry of an opened command, or of a refused frame.
  const Entry *find(const std::string &commandId) const;

  // Whether a command created at `createdAt` (a protocol timestamp, sealed by the phone) may be a
  // replay of one that ran and was forgotten since: created no later than the newest forgotten
  // command was, on the phone's own clock; and why. A time that does not read is never refused.
  // Every call is a sample of the phone's clock for telling the two reasons apart.
  ReplayCheck checkReplay(const std::string &createdAt) { return memory_.checkReplay(createdAt); }
  bool refusesAsReplay(const std::string &createdAt) {
    return checkReplay(createdAt).kind != Replay::no;
  }

  // Results not yet delivered nor on their way, oldest first: every one the phone has not
  // heard, within `maxOutboxBytes`. The changes below count as they go, and trim it to the
  // bound, oldest first.
  Outbox::View outbox() const { return memory_.outbox(); }
  // Adds a result behind the others; returns the ids the bound dropped.
  std::vector<std::string> keepResult(const CommandResult &result);
  // Puts `results` in front of the outbox, in their order, behind the first `after` results
  // already there, and drops any other copy of theirs; returns the ids the bound dropped.
  std::vector<std::string> keepResultsFirst(std::vector<CommandResult> results,
                                            std::size_t after = 0);
  // Takes every result out of the outbox, oldest first.
  std::vector<CommandResult> takeOutbox();
  // What the outbox holds, as `maxOutboxBytes` counts it.
  std::size_t outboxBytes() const { return memory_.outboxBytes(); }
  // What a result costs against that bound.
  static std::size_t costOfResult(const CommandResult &result) { return Outbox::costOf(result); }
  void clearOutbox();

  // Waits until every change made so far is on disk: true then, false when the write failed
  // (that failure is logged). At once and true for a memory-only journal.
  Awaitable<bool> durable();
  // After a failed write, has the whole journal written again (wait for it with `durable`);
  // nothing otherwise.
  void writeAgain();
  // Waits until no write is under way and none is due, letting the tasks that a finished write
  // woke make their own changes first.
  Awaitable<void> quiet();
  enum class Stored { yes, failed, gone };
  // `durable()` for a caller that must not keep the journal alive while it waits (a wait that
  // never ends must not hold it); `gone` when the journal went away meanwhile.
  static Awaitable<Stored> durable(std::weak_ptr<RelayCommandJournal> journal);

  // Starts work on the journal's commands (a run, a result's delivery, an acknowledgement): it
  // may outlive the client that received the command, and ends with the journal at the latest.
  template <typename F> void spawn(std::string label, F function) {
    tasks_.spawn(executor_, std::move(function), std::move(label));
  }

  const Entries &entries() const { return memory_.entries(); }
  const Entries &refusals() const { return memory_.refusals(); }
  const std::optional<std::filesystem::path> &file() const { return log_.file(); }

private:
  RelayCommandJournal(Executor executor, std::optional<std::filesystem::path> file,
                      std::string agentId, std::shared_ptr<Clock> clock);

  Executor executor_;
  Memory memory_;
  Log log_;
  // The log's writes and the command work above; what holds the journal only weakly stops with
  // it.
  TaskScope tasks_;

  friend struct RelayCommandJournalRegistry;
};

} // namespace kestro
