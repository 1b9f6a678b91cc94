#pragma once

// What the relay client remembers of the phone's commands, kept on disk so that a daemon that
// dies loses none of them: every command id received (the de-duplication memory), whether it
// finished and with which result, and the results still waiting for the relay (the outbox).
//
// A command is recorded before it is acknowledged or run, and its result before it is sent; the
// file is rewritten atomically (temporary, fsync, rename) after every change, with the writes of
// changes that come in a burst coalesced. `durable()` waits until what was recorded so far is on
// disk. When the journal is opened after a restart, a command recorded without a result did not
// finish: it gets a failure result saying so, which goes to the outbox. An entry is forgotten
// once its result went to the relay, its acknowledgement went out and the memory window passed.
//
// One object per file in a process, shared by every relay client of that file, so a command that
// finishes after its client was replaced still leaves its result in the outbox. A journal
// without a file keeps the same state in memory only. Lives on one executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "protocol/records/CommandResult.hpp"

namespace kestro {

class RelayCommandJournal : public std::enable_shared_from_this<RelayCommandJournal> {
public:
  // How long a command id is remembered at least.
  static constexpr std::chrono::seconds memory{600};
  // Undelivered command results kept; the oldest are dropped first.
  static constexpr std::size_t maxOutbox = 50;
  // More entries than this and the oldest settled ones go first, even within the window.
  static constexpr std::size_t maxEntries = 2000;
  // The answer to a command that was running when the daemon stopped.
  static constexpr const char *interruptedText = "电脑上的 Kestro 重启了，这条命令没有完成";

  struct Entry {
    WallTime recordedAt;
    // The result while it has not gone to the relay yet.
    std::optional<CommandResult> result;
    bool answered = false;
    // The result went to the relay, or was dropped for good.
    bool delivered = false;
    // An acknowledgement went out.
    bool acknowledged = false;
  };

  // Memory only.
  ~RelayCommandJournal();

  static std::shared_ptr<RelayCommandJournal> inMemory(Executor executor,
                                                       std::shared_ptr<Clock> clock);
  // The journal kept in `file` for the computer `agentId`: the one this process already has for
  // the file, else loaded from it. A file of another computer, or one that does not read, is
  // started afresh.
  static std::shared_ptr<RelayCommandJournal> open(Executor executor,
                                                   const std::filesystem::path &file,
                                                   const std::string &agentId,
                                                   std::shared_ptr<Clock> clock);

  RelayCommandJournal(const RelayCommandJournal &) = delete;
  RelayCommandJournal &operator=(const RelayCommandJournal &) = delete;

  // The failure result of a command that will not finish.
  CommandResult interrupted(const std::string &commandId) const;

  bool knows(const std::string &commandId) const { return entries_.count(commandId) != 0; }
  // Records a new command id and forgets the settled entries past the window; false when the
  // id is known already (nothing changes then).
  bool record(const std::string &commandId);
  // The command finished with `result`, which is about to be sent.
  void answer(const std::string &commandId, const CommandResult &result);
  // The result went out (or was dropped for good).
  void delivered(const std::string &commandId);
  void acknowledged(const std::string &commandId);

  // Results not yet delivered, oldest first. Changes made through `outbox()` are followed by
  // `outboxChanged()`, which trims it to the limit and stores it.
  std::deque<CommandResult> &outbox() { return outbox_; }
  // Returns the ids dropped by the trim, oldest first.
  std::vector<std::string> outboxChanged();
  void clearOutbox();

  // Waits until every change made so far is on disk (at once for a memory-only journal, and when
  // the file cannot be written: that failure is logged).
  Awaitable<void> durable();
  // Waits until no write is under way and none is due, letting the tasks that a finished write
  // woke make their own changes first.
  Awaitable<void> quiet();
  // The same for a caller that must not keep the journal alive while it waits (a wait that
  // never ends must not hold it); false when the journal went away meanwhile.
  static Awaitable<bool> durable(std::weak_ptr<RelayCommandJournal> journal);

  // Starts work on the journal's commands (a run, a result's delivery, an acknowledgement): it
  // may outlive the client that received the command, and ends with the journal at the latest.
  template <typename F> void spawn(std::string label, F function) {
    tasks_.spawn(executor_, std::move(function), std::move(label));
  }

  const std::map<std::string, Entry> &entries() const { return entries_; }
  const std::optional<std::filesystem::path> &file() const { return file_; }

private:
  RelayCommandJournal(Executor executor, std::optional<std::filesystem::path> file,
                      std::string agentId, std::shared_ptr<Clock> clock);

  void load();
  std::string text() const;
  void prune();
  void changed();
  Awaitable<void> writeLoop();

  Executor executor_;
  std::optional<std::filesystem::path> file_;
  std::string agentId_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, Entry> entries_;
  std::deque<CommandResult> outbox_;
  // A journal replaced by one of another computer for the same file stops writing it.
  bool detached_ = false;

  std::uint64_t version_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool failing_ = false;
  std::vector<std::pair<std::uint64_t, OneShot<void>>> waiters_;
  // The write loop and the command work above; what holds the journal only weakly stops with it.
  TaskScope tasks_;

  friend struct RelayCommandJournalRegistry;
};

} // namespace kestro
