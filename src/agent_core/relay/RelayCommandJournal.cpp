#include "agent_core/relay/RelayCommandJournal.hpp"

#include <map>
#include <mutex>

#include "agent_core/relay/RelayClientLog.hpp"

namespace kestro {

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
    : executor_(executor), memory_(std::move(clock)),
      log_(std::move(executor), std::move(file), std::move(agentId), memory_, tasks_) {
  memory_.keepIn(log_);
}

RelayCommandJournal::~RelayCommandJournal() { tasks_.cancel(); }

std::shared_ptr<RelayCommandJournal> RelayCommandJournal::inMemory(Executor executor,
                                                                   std::shared_ptr<Clock> clock) {
  auto journal = std::shared_ptr<RelayCommandJournal>(
      new RelayCommandJournal(std::move(executor), std::nullopt, "", std::move(clock)));
  journal->log_.setOwner(journal);
  return journal;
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
    if (existing->log_.agentId() == agentId) {
      return existing;
    }
    // A write of the old journal under way ends before the file is read, and none follows.
    std::lock_guard writes(*fileLock);
    existing->log_.detach();
  }
  auto journal = std::shared_ptr<RelayCommandJournal>(
      new RelayCommandJournal(std::move(executor), logFile(file), agentId, std::move(clock)));
  journal->log_.setOwner(journal);
  journal->log_.setFileLock(fileLock);
  if (logFile(file) != file) {
    journal->log_.setLegacyFile(file);
  }
  try {
    journal->log_.load();
  } catch (const std::exception &failure) {
    // What the file holds never stops the start: the journal begins again, refusing what may
    // have run.
    relayClientLog().error(LogMessage()
                           << "命令记录读不出来，从头开始：" << logPublic(failure.what()));
    journal->log_.startAfresh();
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

// ---- the memory's and the log's parts -------------------------------------------------------

CommandResult RelayCommandJournal::interrupted(const std::string &commandId) const {
  return memory_.interrupted(commandId);
}

CommandResult RelayCommandJournal::startedTask(const std::string &commandId,
                                               const std::string &taskId) const {
  return memory_.startedTask(commandId, taskId);
}

bool RelayCommandJournal::record(const std::string &commandId, const std::string &createdAt) {
  return memory_.record(commandId, createdAt);
}

bool RelayCommandJournal::recordRefusal(const std::string &commandId) {
  return memory_.recordRefusal(commandId);
}

void RelayCommandJournal::refusalAnswered(const std::string &commandId, bool goesOut) {
  memory_.refusalAnswered(commandId, goesOut);
}

void RelayCommandJournal::refusalDelivered(const std::string &commandId) {
  memory_.refusalDelivered(commandId);
}

void RelayCommandJournal::refusalAcknowledged(const std::string &commandId) {
  memory_.refusalAcknowledged(commandId);
}

bool RelayCommandJournal::madeTask(const std::string &commandId, const std::string &taskId) {
  return memory_.madeTask(commandId, taskId);
}

bool RelayCommandJournal::promptSent(const std::string &commandId, const std::string &taskId) {
  return memory_.promptSent(commandId, taskId);
}

void RelayCommandJournal::answer(const std::string &commandId, const CommandResult &result) {
  memory_.answer(commandId, result);
}

void RelayCommandJournal::delivered(const std::string &commandId) { memory_.delivered(commandId); }

void RelayCommandJournal::acknowledged(const std::string &commandId) {
  memory_.acknowledged(commandId);
}

void RelayCommandJournal::wentOut(const std::string &commandId) { memory_.wentOut(commandId); }

const RelayCommandJournal::Entry *RelayCommandJournal::find(const std::string &commandId) const {
  return memory_.find(commandId);
}

std::vector<std::string> RelayCommandJournal::keepResult(const CommandResult &result) {
  return memory_.keepResult(result);
}

std::vector<std::string> RelayCommandJournal::keepResultsFirst(std::vector<CommandResult> results,
                                                               std::size_t after) {
  return memory_.keepResultsFirst(std::move(results), after);
}

std::vector<CommandResult> RelayCommandJournal::takeOutbox() { return memory_.takeOutbox(); }

void RelayCommandJournal::clearOutbox() { memory_.clearOutbox(); }

Awaitable<bool> RelayCommandJournal::durable() {
  auto self = shared_from_this();
  co_return co_await log_.durable();
}

void RelayCommandJournal::writeAgain() { log_.writeAgain(); }

Awaitable<void> RelayCommandJournal::quiet() {
  auto self = shared_from_this();
  co_await log_.quiet();
}

Awaitable<RelayCommandJournal::Stored>
RelayCommandJournal::durable(std::weak_ptr<RelayCommandJournal> weak) {
  std::optional<OneShot<bool>> box;
  bool ok = true;
  {
    auto journal = weak.lock();
    if (!journal) {
      co_return Stored::gone;
    }
    box = journal->log_.waitForDisk();
    if (!box) {
      ok = !journal->log_.failing();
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
