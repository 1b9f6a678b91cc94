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
// state is written as one line per entry to a temporary beside it, on the pool, while batches
// go on into the log; the changes logged meanwhile are then appended to it and it is renamed
// over the log, so that no batch waits for the whole state to be written. Ids are remembered in
// elapsed time; the file stores calendar times, read back as ages.
// `durable()` waits until what was recorded so far is on disk and says whether it got there. When
// the journal is opened after a restart, a command recorded without a result did not finish: it
// gets a failure result saying so, which goes to the outbox; a start that had made its task is
// answered with that task, as it would have been had it finished. A journal file of the earlier
// one-document form is read and rewritten in this form.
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro::System {
class AppendFile;
} // namespace kestro::System

namespace kestro {

class RelayCommandJournal : public std::enable_shared_from_this<RelayCommandJournal> {
public:
  // Within this time after it was recorded a command id is never forgotten.
  static constexpr std::chrono::seconds memory{600};
  // How long an opened command's id is kept, in time elapsed on this computer (a jump of its
  // calendar clock moves nothing); past `memory` only a journal beyond `maxMemoryBytes` forgets
  // one earlier.
  static constexpr std::chrono::hours longMemory{48};
  // What the remembered ids may cost, counted as their lines on disk (an id in memory costs
  // about as much).
  static constexpr std::size_t maxMemoryBytes = 16 << 20;
  // Finished commands whose results are kept for repeats, newest first.
  static constexpr std::size_t maxResults = 200;
  // Ids of frames that did not open kept, the oldest settled ones going first.
  static constexpr std::size_t maxRefusals = 1000;
  // For a command whose creation time the journal did not keep (one recorded by an earlier
  // version): how far ahead of this computer's clock the phone's may have run.
  static constexpr std::chrono::hours clockAllowance{12};
  // What the command results the phone has not heard may cost, counted as what each holds in
  // memory (its record, in the entry and in the outbox) and on disk (its serialized bytes):
  // past it the oldest are dropped first. Any number of results fits below it, some 2,000
  // typical ones.
  static constexpr std::size_t maxOutboxBytes = 4 << 20;
  // The bound as the outbox's warning names it.
  static constexpr const char *outboxBoundText = "4 MiB";
  // The longest command id, journal line and journal of the earlier form (one line) read back;
  // longer ones are damage.
  static constexpr std::size_t maxIdBytes = 128;
  static constexpr std::size_t maxLineBytes = 1 << 20;
  static constexpr std::size_t maxDocumentBytes = 64 << 20;
  // The answer to a command that was running when the daemon stopped.
  static constexpr const char *interruptedText = "电脑上的 Kestro 重启了，这条命令没有完成";

  struct Entry {
    // When the id was recorded, on the clock's elapsed time.
    SteadyTime recordedAt{};
    // When the phone created the command, in milliseconds of the phone's calendar clock.
    std::int64_t createdAt = 0;
    // The result: until it has reached the relay, and for the newest finished commands.
    std::unique_ptr<CommandResult> result;
    // The task the command made, reported before its result.
    std::unique_ptr<std::string> taskId;
    // The start's prompt was handed to the agent: cut short after this, the start is answered
    // with its task; before it, as not done.
    bool promptSent = false;
    // The order of answers, for the outbox and the kept results.
    std::uint64_t answeredOrder = 0;
    bool answered = false;
    // The result reached the relay, or was dropped for good.
    bool delivered = false;
    // An acknowledgement went out.
    bool acknowledged = false;
    // The result was written to a connection that may have died before the relay read it.
    bool wentOut = false;
  };

  // Why a command is refused as a possible replay.
  enum class Replay {
    no,
    // Created before what the memory of run commands covers.
    tooOld,
    // Its creation time is far behind this computer's, as the phone's other recent commands
    // are: the phone's clock disagrees with this computer's.
    clockBehind,
  };
  struct ReplayCheck {
    Replay kind = Replay::no;
    // How far the command's creation lies behind this computer's clock.
    std::chrono::milliseconds behind{0};
  };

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
  bool knows(const std::string &commandId) const { return entries_.count(commandId) != 0; }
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
  ReplayCheck checkReplay(const std::string &createdAt);
  bool refusesAsReplay(const std::string &createdAt) {
    return checkReplay(createdAt).kind != Replay::no;
  }

  // Results not yet delivered nor on their way, oldest first: every one the phone has not
  // heard, within `maxOutboxBytes`. Changes made through `outbox()` are followed by
  // `outboxChanged()`, which counts it again and trims it to the bound, oldest first; the
  // changes below count as they go.
  std::deque<CommandResult> &outbox() { return outbox_; }
  const std::deque<CommandResult> &outbox() const { return outbox_; }
  // Returns the ids dropped by the trim, oldest first.
  std::vector<std::string> outboxChanged();
  // Adds a result behind the others; returns the ids the bound dropped.
  std::vector<std::string> keepResult(CommandResult result);
  // Puts `results` in front of the outbox, in their order, behind the first `after` results
  // already there, and drops any other copy of theirs; returns the ids the bound dropped.
  std::vector<std::string> keepResultsFirst(std::vector<CommandResult> results,
                                            std::size_t after = 0);
  // Takes every result out of the outbox, oldest first.
  std::vector<CommandResult> takeOutbox();
  // What the outbox holds, as `maxOutboxBytes` counts it.
  std::size_t outboxBytes() const { return outboxBytes_; }
  // What a result costs against that bound.
  static std::size_t costOfResult(const CommandResult &result);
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

  const std::unordered_map<std::string, Entry> &entries() const { return entries_; }
  const std::unordered_map<std::string, Entry> &refusals() const { return refusals_; }
  const std::optional<std::filesystem::path> &file() const { return file_; }

private:
  RelayCommandJournal(Executor executor, std::optional<std::filesystem::path> file,
                      std::string agentId, std::shared_ptr<Clock> clock);

  using Entries = std::unordered_map<std::string, Entry>;
  Entry *findMutable(const std::string &commandId);
  void load();
  bool loadLegacy(const Json &document, std::deque<CommandResult> &unfinished);
  // `op` overrides the line's own; without `withResult` a stored result is not decoded.
  bool loadLine(const Json &line, std::deque<CommandResult> &unfinished, std::string_view op = {},
                bool withResult = true);
  void finishLoad(std::deque<CommandResult> unfinished);
  // Forgets what the file held (or could not be read), starting the replay line at now: any
  // command created before may have run.
  void startAfresh();
  // A creation time for the replay line: the phone's, but never later than the allowance past
  // when it was recorded (a phone far ahead must not shut out the others); unknown ones count
  // as made at that latest time.
  static std::int64_t creationFor(std::optional<std::int64_t> created, std::int64_t recordedAt);
  // The elapsed time of a calendar time read from the file (one ahead of the clock counts as
  // now), and the calendar time the file stores for an elapsed one.
  SteadyTime elapsedOf(std::int64_t wallMilliseconds) const;
  std::int64_t wallMillisecondsOf(SteadyTime at) const;
  Entry &remember(const std::string &commandId, SteadyTime at, std::int64_t created);
  std::string header() const;
  // The state as the log's lines write it: copied on the journal's executor, written out
  // anywhere (a compaction's on the pool).
  struct Snapshot {
    struct Item {
      std::string id;
      std::int64_t recordedAt = 0;
      std::int64_t createdAt = 0;
      std::uint64_t order = 0;
      bool answered = false;
      bool delivered = false;
      bool acknowledged = false;
      bool wentOut = false;
      bool refused = false;
      bool promptSent = false;
      std::unique_ptr<std::string> taskId;
      std::unique_ptr<CommandResult> result;
    };
    std::string header;
    std::vector<Item> items;
    std::string text();
  };
  Snapshot snapshot() const;
  std::string text() const { return snapshot().text(); }
  void prune();
  void pruneResults();
  // Puts an opened command's delivered result under the bound of `pruneResults`.
  void resultDelivered(const std::string &commandId);
  // Logs the line `make` gives, made only when it will be written (a rewrite that is due
  // writes the whole state anyway).
  template <typename F> void append(F make) {
    appendLazily(make);
    changed();
  }
  // The same for a change a crash may lose (a restart then only repeats harmless work): it goes
  // to disk with the next batch of changes, or when the journal is brought to quiet, and costs
  // no sync of its own.
  template <typename F> void appendLazily(F make) {
    if (file_ && !detached_ && !rewriteDue_) {
      pending_ += make().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
  }
  void changed();
  Awaitable<void> writeLoop();
  // Writes the state as it stands, as the log's next form, beside the log; `lines` is what it
  // holds.
  void startCompaction(std::size_t lines);

  Executor executor_;
  std::optional<std::filesystem::path> file_;
  // The log kept open between appends; closed by every rewrite, which replaces the file.
  std::shared_ptr<System::AppendFile> appender_;
  // A journal of the earlier form, removed after the first write of the log.
  std::optional<std::filesystem::path> legacyFile_;
  std::string agentId_;
  std::shared_ptr<Clock> clock_;
  Entries entries_;
  Entries refusals_;
  // How many refusals the last walk of their bound left.
  std::size_t refusalsAfterPrune_ = 0;
  // Opened entries by time recorded, and those delivered that still hold a result by answer
  // order, for the bounds (a result not yet delivered is kept whatever its age).
  std::deque<std::pair<SteadyTime, const std::string *>> byRecorded_;
  // Opened entries past `memory` that could not go yet (still running or undelivered).
  std::vector<const std::string *> lingering_;
  // What the remembered opened ids cost, as `maxMemoryBytes` counts it.
  std::size_t memoryBytes_ = 0;
  std::map<std::uint64_t, std::string> deliveredResults_;
  std::uint64_t answers_ = 0;
  // Results read from the file under another command's id, dropped at load.
  std::size_t foreignResults_ = 0;
  // While the file is read: the one reading of the clocks its times are converted with, so that
  // a calendar time read converts back to itself exactly.
  std::optional<std::pair<SteadyTime, std::int64_t>> loadClock_;
  // When the newest opened command that the memory forgot was created, in milliseconds of the
  // phone's clock: no command created later can be one of them.
  std::optional<std::int64_t> forgottenCreated_;
  // Recent commands' creation times against this computer's clock, for `checkReplay`.
  struct ClockSample {
    SteadyTime at;
    std::int64_t offset;
  };
  std::deque<ClockSample> clockSamples_;
  std::deque<CommandResult> outbox_;
  std::size_t outboxBytes_ = 0;
  // Trims the outbox to its bound, oldest first, and returns the ids dropped.
  std::vector<std::string> trimOutbox();
  // A journal replaced by one of another computer for the same file stops writing it. The flag
  // is read by the writes on the pool under the file's lock, which the replacing journal takes
  // to set it, so that no write of this one lands after the other has read the file.
  bool detached_ = false;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> fileLock_ = std::make_shared<std::mutex>();

  // Lines not yet written, and the lines the log holds (a rewrite is due past a multiple of
  // what it describes, or after a failed append).
  std::string pending_;
  std::size_t loggedLines_ = 0;
  bool rewriteDue_ = false;
  // A compacted log being written beside the log: the changes logged since its state was taken
  // go into it too before it replaces the log.
  struct Compaction {
    std::filesystem::path path;
    std::shared_ptr<System::AppendFile> file;
    std::size_t lines = 0;
    std::string tail;
    bool ready = false;
  };
  std::shared_ptr<Compaction> compaction_;
  std::uint64_t version_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool failing_ = false;
  std::vector<std::pair<std::uint64_t, OneShot<bool>>> waiters_;
  // The write loop and the command work above; what holds the journal only weakly stops with it.
  TaskScope tasks_;

  friend struct RelayCommandJournalRegistry;
};

} // namespace kestro
