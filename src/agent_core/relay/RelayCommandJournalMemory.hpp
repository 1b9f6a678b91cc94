#pragma once

// What the relay command journal remembers of the phone's commands, and its rules: which ids
// are known and for how long, which results are kept for repeats, what a repeat or a replay
// gets, the outbox, and the memory of frames that did not open. Each change it makes is handed,
// as a line, to where it is kept (`Changes`: the journal's log); reading that log back applies
// its lines here. Plain state on the journal's executor: it starts no work of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_core/relay/RelayCommandJournalOutbox.hpp"
#include "agent_core/relay/StoredCommandId.hpp"
#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class RelayCommandJournalMemory {
public:
  // Within this time after it was recorded a command id is never forgotten.
  static constexpr std::chrono::seconds memory{600};
  // How long an opened command's id is kept, in time elapsed on this computer (a jump of its
  // calendar clock moves nothing); past `memory` only a memory beyond `maxMemoryBytes` forgets
  // one earlier.
  static constexpr std::chrono::hours longMemory{48};
  // What the remembered ids may cost, counted as their lines on disk (an id in memory costs
  // about as much).
  static constexpr std::size_t maxMemoryBytes = 16 << 20;
  // Finished commands whose results are kept for repeats, newest first.
  static constexpr std::size_t maxResults = 200;
  // Ids of frames that did not open kept, the oldest settled ones going first.
  static constexpr std::size_t maxRefusals = 1000;
  // For a command whose creation time was not kept (one recorded by an earlier version): how
  // far ahead of this computer's clock the phone's may have run.
  static constexpr std::chrono::hours clockAllowance{12};
  // The longest command id read back; longer ones are damage.
  static constexpr std::size_t maxIdBytes = 128;
  // The answer to a command that was running when the daemon stopped.
  static constexpr const char *interruptedText = "电脑上的 Kestro 重启了，这条命令没有完成";

  // One is kept for every command of the last two days: its fields are packed.
  struct Entry {
    // When the id was recorded, on the clock's elapsed time.
    SteadyTime recordedAt{};
    // When the phone created the command, in milliseconds of the phone's calendar clock.
    std::int64_t createdAt = 0;
    // The result: until it has reached the relay, and for the newest finished commands. Never
    // changed once made, so that a copy of the state for the log, and the outbox, share it.
    std::shared_ptr<const CommandResult> result;
    // The task the command made, reported before its result.
    std::shared_ptr<const std::string> taskId;
    // The order of answers, for the outbox and the kept results (56 bits count far more
    // answers than a computer gives).
    std::uint64_t answeredOrder : 56 = 0;
    bool answered : 1 = false;
    // The result reached the relay, or was dropped for good.
    bool delivered : 1 = false;
    // An acknowledgement went out.
    bool acknowledged : 1 = false;
    // The result was written to a connection that may have died before the relay read it.
    bool wentOut : 1 = false;
    // The start's prompt was handed to the agent: cut short after this, the start is answered
    // with its task; before it, as not done.
    bool promptSent : 1 = false;
  };
  using Entries =
      std::unordered_map<StoredCommandId, Entry, StoredCommandId::Hash, StoredCommandId::Equal>;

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

  // Where the changes are kept. A line is made only when `takesLines()`; `changed()` follows
  // every change a crash must not lose (a line added without it rides with the next batch).
  class Changes {
  public:
    virtual bool takesLines() const = 0;
    virtual void add(std::string line) = 0;
    virtual void changed() = 0;

  protected:
    ~Changes() = default;
  };

  // The opened entries as the log's lines write them: copied on the journal's executor, some
  // bytes an entry (their ids into one buffer; results and tasks shared, not copied), and
  // written out anywhere (a compaction's on the pool).
  struct Items {
    struct Item {
      std::uint32_t idAt = 0;
      std::uint32_t idSize = 0;
      std::int64_t recordedAt = 0;
      std::int64_t createdAt = 0;
      std::uint64_t order = 0;
      bool answered = false;
      bool delivered = false;
      bool acknowledged = false;
      bool wentOut = false;
      bool promptSent = false;
      std::shared_ptr<const std::string> taskId;
      std::shared_ptr<const CommandResult> result;
    };
    std::string ids;
    std::vector<Item> items;
    std::string_view idOf(const Item &item) const {
      return std::string_view(ids).substr(item.idAt, item.idSize);
    }
  };

  explicit RelayCommandJournalMemory(std::shared_ptr<Clock> clock);
  RelayCommandJournalMemory(const RelayCommandJournalMemory &) = delete;
  RelayCommandJournalMemory &operator=(const RelayCommandJournalMemory &) = delete;

  // Has every change from now on handed to `changes`.
  void keepIn(Changes &changes) { changes_ = &changes; }

  CommandResult interrupted(std::string_view commandId) const;
  CommandResult startedTask(std::string_view commandId, const std::string &taskId) const;

  bool knows(std::string_view commandId) const { return entries_.find(commandId) != entries_.end(); }
  const Entry *find(std::string_view commandId) const;
  const Entries &entries() const { return entries_; }
  const Entries &refusals() const { return refusals_; }
  // When the newest opened command that the memory forgot was created.
  const std::optional<std::int64_t> &forgottenCreated() const { return forgottenCreated_; }

  bool record(const std::string &commandId, const std::string &createdAt);
  bool recordRefusal(const std::string &commandId);
  void refusalAnswered(const std::string &commandId, bool goesOut);
  void refusalDelivered(const std::string &commandId);
  void refusalAcknowledged(const std::string &commandId);
  bool madeTask(const std::string &commandId, const std::string &taskId);
  bool promptSent(const std::string &commandId, const std::string &taskId);
  void answer(const std::string &commandId, const CommandResult &result);
  void delivered(const std::string &commandId);
  void acknowledged(const std::string &commandId);
  void wentOut(const std::string &commandId);
  ReplayCheck checkReplay(const std::string &createdAt);

  // The outbox; each change returns the ids the bound dropped, which count as delivered.
  RelayCommandJournalOutbox::View outbox() const { return outbox_.results(); }
  std::size_t outboxBytes() const { return outbox_.bytes(); }
  std::vector<std::string> keepResult(const CommandResult &result);
  std::vector<std::string> keepResultsFirst(std::vector<CommandResult> results, std::size_t after);
  std::vector<CommandResult> takeOutbox();
  void clearOutbox();

  Items items() const;

  // ---- reading the log back ----
  // While the log is read, its times convert with one reading of the clocks, so that a calendar
  // time read converts back to itself exactly.
  void beginLoad();
  void endLoad() { loadClock_.reset(); }
  // Applies one line of the log; `op` overrides the line's own; without `withResult` a stored
  // result is not decoded. False for a line that does not read.
  bool apply(const Json &line, std::string_view op = {}, bool withResult = true);
  // A result of the earlier form's outbox, waiting for `commandId`.
  void applyWaitingResult(const std::string &commandId, CommandResult result);
  void setForgottenCreated(std::optional<std::int64_t> created) { forgottenCreated_ = created; }
  // Results read under another command's id, dropped.
  std::size_t foreignResults() const { return foreignResults_; }
  // Answers what did not finish, fills the outbox and applies the bounds, once every line is in.
  void finishLoad();
  // Forgets everything, starting the replay line at now: any command created before may have
  // run.
  void startAfresh();

  // A creation time for the replay line: the phone's, but never later than the allowance past
  // when it was recorded (a phone far ahead must not shut out the others); unknown ones count
  // as made at that latest time.
  static std::int64_t creationFor(std::optional<std::int64_t> created, std::int64_t recordedAt);

private:
  Entry *findMutable(std::string_view commandId);
  // The elapsed time of a calendar time read from the file (one ahead of the clock counts as
  // now), and the calendar time the file stores for an elapsed one.
  SteadyTime elapsedOf(std::int64_t wallMilliseconds) const;
  std::int64_t wallMillisecondsOf(SteadyTime at) const;
  Entry &remember(const std::string &commandId, SteadyTime at, std::int64_t created);
  void prune();
  void pruneRefusals(SteadyTime window);
  void pruneResults();
  // Puts an opened command's delivered result under the bound of `pruneResults`.
  void resultDelivered(const std::string &commandId);
  // The result to keep in the outbox: its entry's own when that holds the same.
  RelayCommandJournalOutbox::Held shared(const CommandResult &result) const;
  // Dropped from the outbox by its bound: delivered for good.
  std::vector<std::string> droppedFromOutbox(std::vector<std::string> ids);
  // Hands the line `make` gives to the log, made only when it will be written (a rewrite that
  // is due writes the whole state anyway).
  template <typename F> void append(F make) {
    appendLazily(make);
    if (changes_) {
      changes_->changed();
    }
  }
  // The same for a change a crash may lose (a restart then only repeats harmless work): it goes
  // to disk with the next batch of changes, or when the journal is brought to quiet, and costs
  // no sync of its own.
  template <typename F> void appendLazily(F make) {
    if (changes_ && changes_->takesLines()) {
      changes_->add(make().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }
  }

  std::shared_ptr<Clock> clock_;
  Changes *changes_ = nullptr;
  Entries entries_;
  Entries refusals_;
  // How many refusals the last walk of their bound left.
  std::size_t refusalsAfterPrune_ = 0;
  // Opened entries by time recorded, for the bounds (an entry's time is set once, when it is
  // remembered or read back).
  std::deque<const Entries::value_type *> byRecorded_;
  // Opened entries past `memory` that could not go yet (still running or undelivered).
  std::vector<const StoredCommandId *> lingering_;
  // What the remembered opened ids cost, as `maxMemoryBytes` counts it.
  std::size_t memoryBytes_ = 0;
  // Opened entries delivered that still hold a result, by answer order (a result not yet
  // delivered is kept whatever its age).
  std::map<std::uint64_t, std::string> deliveredResults_;
  std::uint64_t answers_ = 0;
  std::size_t foreignResults_ = 0;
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
  RelayCommandJournalOutbox outbox_;
};

} // namespace kestro
