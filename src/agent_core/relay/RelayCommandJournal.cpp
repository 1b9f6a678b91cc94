#include "agent_core/relay/RelayCommandJournal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "agent_core/relay/RelayClientLog.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {

constexpr int journalFormat = 1;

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
      clock_(Clock::required(std::move(clock), "RelayCommandJournal")) {}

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
      new RelayCommandJournal(std::move(executor), file, agentId, std::move(clock)));
  journal->load();
  slot = journal;
  return journal;
}

void RelayCommandJournal::load() {
  removeLeftoverTemporaries(*file_);
  const std::optional<std::string> bytes = System::readFile(*file_);
  if (!bytes) {
    return;
  }
  std::deque<CommandResult> unfinished;
  try {
    const Json document = Json::parse(*bytes);
    if (document.value("agentId", std::string()) != agentId_) {
      relayClientLog().info("命令记录属于另一次登记，从头开始");
      entries_.clear();
      changed();
      return;
    }
    for (const Json &stored : document.at("outbox")) {
      outbox_.push_back(ProtocolJSON::decodeValue<CommandResult>(stored));
    }
    for (const Json &stored : document.at("entries")) {
      Entry entry;
      const std::string id = stored.at("id").get<std::string>();
      entry.recordedAt = wallTimeOf(stored.at("recordedAt").get<std::int64_t>());
      entry.answered = stored.value("answered", false);
      entry.delivered = stored.value("delivered", false);
      entry.acknowledged = stored.value("acknowledged", false);
      if (stored.contains("result")) {
        entry.result = ProtocolJSON::decodeValue<CommandResult>(stored["result"]);
      }
      if (!entry.answered) {
        // It was running when the process ended: it did not finish and will not.
        CommandResult failure = interrupted(id);
        entry.answered = true;
        entry.result = failure;
        unfinished.push_back(failure);
      } else if (!entry.delivered && entry.result &&
                 std::none_of(outbox_.begin(), outbox_.end(),
                              [&](const CommandResult &r) { return r.commandId == id; })) {
        // Finished and on its way to the relay when the process ended.
        outbox_.push_back(*entry.result);
      }
      entries_[id] = std::move(entry);
    }
  } catch (const std::exception &failure) {
    relayClientLog().error(LogMessage()
                           << "命令记录读不出来，从头开始：" << logPublic(failure.what()));
    entries_.clear();
    outbox_.clear();
    unfinished.clear();
  }
  if (unfinished.empty()) {
    return;
  }
  outbox_.insert(outbox_.end(), unfinished.begin(), unfinished.end());
  relayClientLog().info(LogMessage() << "上次退出时有 " << logPublic(unfinished.size())
                                     << " 条命令没有完成，回复失败");
  outboxChanged();
}

std::string RelayCommandJournal::text() const {
  Json entries = Json::array();
  for (const auto &[id, entry] : entries_) {
    Json stored = {{"id", id},
                   {"recordedAt", millisecondsOf(entry.recordedAt)},
                   {"answered", entry.answered},
                   {"delivered", entry.delivered},
                   {"acknowledged", entry.acknowledged}};
    if (entry.result && !entry.delivered) {
      stored["result"] = toJSONValue(*entry.result);
    }
    entries.push_back(std::move(stored));
  }
  Json outbox = Json::array();
  for (const auto &result : outbox_) {
    outbox.push_back(toJSONValue(result));
  }
  const Json document = {{"format", journalFormat},
                         {"agentId", agentId_},
                         {"entries", std::move(entries)},
                         {"outbox", std::move(outbox)}};
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

CommandResult RelayCommandJournal::interrupted(const std::string &commandId) const {
  CommandResult failure;
  failure.commandId = commandId;
  failure.ok = false;
  failure.error = std::string(interruptedText);
  failure.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
  return failure;
}

bool RelayCommandJournal::record(const std::string &commandId) {
  if (knows(commandId)) {
    return false;
  }
  Entry entry;
  entry.recordedAt = clock_->wallNow();
  entries_.emplace(commandId, std::move(entry));
  prune();
  changed();
  return true;
}

void RelayCommandJournal::answer(const std::string &commandId, const CommandResult &result) {
  Entry &entry = entries_[commandId];
  if (entry.recordedAt == WallTime{}) {
    entry.recordedAt = clock_->wallNow();
  }
  entry.answered = true;
  entry.delivered = false;
  entry.result = result;
  changed();
}

void RelayCommandJournal::delivered(const std::string &commandId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.delivered) {
    return;
  }
  // Still waiting in the outbox under the same id: not delivered by this write.
  if (std::any_of(outbox_.begin(), outbox_.end(),
                  [&](const CommandResult &r) { return r.commandId == commandId; })) {
    return;
  }
  found->second.delivered = true;
  found->second.result.reset();
  changed();
}

void RelayCommandJournal::acknowledged(const std::string &commandId) {
  auto found = entries_.find(commandId);
  if (found == entries_.end() || found->second.acknowledged) {
    return;
  }
  found->second.acknowledged = true;
  changed();
}

std::vector<std::string> RelayCommandJournal::outboxChanged() {
  std::vector<std::string> dropped;
  while (outbox_.size() > maxOutbox) {
    dropped.push_back(outbox_.front().commandId);
    outbox_.pop_front();
  }
  for (const auto &id : dropped) {
    delivered(id);
  }
  changed();
  return dropped;
}

void RelayCommandJournal::clearOutbox() {
  if (outbox_.empty()) {
    return;
  }
  std::vector<std::string> ids;
  for (const auto &result : outbox_) {
    ids.push_back(result.commandId);
  }
  outbox_.clear();
  for (const auto &id : ids) {
    delivered(id);
  }
  changed();
}

void RelayCommandJournal::prune() {
  const WallTime cutoff = clock_->wallNow() - memory;
  auto settled = [](const Entry &entry) { return entry.answered && entry.delivered; };
  std::erase_if(entries_, [&](const auto &item) {
    return item.second.recordedAt < cutoff && settled(item.second) && item.second.acknowledged;
  });
  if (entries_.size() <= maxEntries) {
    return;
  }
  std::vector<std::pair<WallTime, std::string>> oldest;
  for (const auto &[id, entry] : entries_) {
    if (settled(entry)) {
      oldest.emplace_back(entry.recordedAt, id);
    }
  }
  std::sort(oldest.begin(), oldest.end());
  for (const auto &[at, id] : oldest) {
    if (entries_.size() <= maxEntries) {
      break;
    }
    entries_.erase(id);
  }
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
    const std::uint64_t version = version_;
    const std::filesystem::path file = *file_;
    std::string bytes = text();
    auto job = [file, bytes = std::move(bytes)] { System::writePrivateFile(bytes, file); };
    try {
      co_await runBlocking(std::move(job));
      failing_ = false;
    } catch (const std::exception &failure) {
      // The commands still run and get their answers; only a crash now could lose them.
      if (!failing_) {
        relayClientLog().error(LogMessage() << "命令记录写不进磁盘：" << logPublic(failure.what()));
      }
      failing_ = true;
    }
    written_ = version;
    std::erase_if(waiters_, [&](const auto &waiter) {
      if (waiter.first > written_) {
        return false;
      }
      waiter.second.resume();
      return true;
    });
  }
  if (detached_) {
    written_ = version_;
    for (const auto &waiter : waiters_) {
      waiter.second.resume();
    }
    waiters_.clear();
  }
  writing_ = false;
}

Awaitable<void> RelayCommandJournal::durable() {
  if (written_ >= version_) {
    co_return;
  }
  OneShot<void> box;
  waiters_.emplace_back(version_, box);
  auto self = shared_from_this();
  co_await box.value();
}

} // namespace kestro

namespace kestro {

Awaitable<bool> RelayCommandJournal::durable(std::weak_ptr<RelayCommandJournal> weak) {
  std::optional<OneShot<void>> box;
  {
    auto journal = weak.lock();
    if (!journal) {
      co_return false;
    }
    if (journal->written_ < journal->version_) {
      box.emplace();
      journal->waiters_.emplace_back(journal->version_, *box);
    }
  }
  if (box) {
    co_await box->value();
  }
  co_return !weak.expired();
}

} // namespace kestro

namespace kestro {

Awaitable<void> RelayCommandJournal::quiet() {
  auto self = shared_from_this();
  for (;;) {
    co_await durable();
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    if (written_ >= version_ && !writing_) {
      co_return;
    }
  }
}

} // namespace kestro
