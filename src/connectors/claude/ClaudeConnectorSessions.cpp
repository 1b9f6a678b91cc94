// What happens to sessions outside their turns: the phone interrupting, deleting or discarding
// them, the adoption of recent sessions at start, the presence sweep that drops sessions gone
// from the disk or the desktop app, the turn-end check for turns that ended without a Stop hook,
// and the titles Claude Code records in the transcripts.

#include <utility>

#include <boost/system/system_error.hpp>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

namespace {

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

struct RestoreScan {
  std::vector<ClaudeSessionHistory::Entry> entries;
  std::optional<ClaudeDesktopSessionIndex> index;
  ClaudeDesktopSessionIndex::Cache cache;
};

struct PresenceScan {
  std::optional<std::set<std::string>> listed;
  std::set<std::string> onDisk;
  std::optional<ClaudeDesktopSessionIndex> index;
  ClaudeDesktopSessionIndex::Cache cache;
};

struct TurnEndCandidate {
  std::string sessionId;
  std::string path;
  std::optional<WallTime> since;
};

} // namespace

// ---- interrupt, delete, discard -------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string id = nativeId(taskId);
  auto child = runs_.liveProcess(id);
  if (!child) {
    throw failure("这个会话是在电脑上启动的，只能在电脑上中断");
  }
  runs_.dropQueued(id);
  std::string cwd;
  std::vector<PendingHold> held;
  if (Session *known = sessions_.find(id)) {
    const Session session = *known;
    cwd = session.projectPath;
    held = holds_.detachHold(session);
  }
  sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                  [](Session &session, const ClaudeHookEvent &) {
                    session.setStatus(TaskStatus::interrupted);
                    session.pendingRequest.reset();
                  });
  sessions_.publish(true);
  // The run's whole tree: SIGTERM to its group and descendants, then SIGKILL to what is left.
  // The run's own end comes afterwards and keeps the session interrupted.
  // A request it waits on is let go only afterwards: a denial answered while the run still
  // lives would let the model take one more step before the signal lands.
  try {
    co_await child->terminate();
  } catch (const boost::system::system_error &) {
  }
  ClaudeHolds::releaseDetached(held);
  co_return ConnectorOutcome{id, true, true};
}

Awaitable<void> ClaudeConnector::deleteTask(std::string taskId) {
  auto self = shared_from_this();
  const std::string id = nativeTaskId(taskId, ConnectorKind::claude);
  if (!ClaudeMessageReader::isSessionId(id)) {
    throw failure("会话 id 不合法");
  }
  const Session *known = sessions_.find(id);
  if (isOwnTurn(id) || (known && known->isMidTurn())) {
    throw failure("会话还在进行中，等它停下来再删除");
  }
  auto removal = [id, projects = paths_.projectsDirectory()] {
    ClaudeMessageReader::deleteTranscript(id, projects);
  };
  co_await runBlocking(std::move(removal));
  co_await discard(std::move(taskId));
}

Awaitable<void> ClaudeConnector::discard(std::string taskId) {
  auto self = shared_from_this();
  std::string id;
  try {
    id = nativeId(taskId);
  } catch (const ConnectorError &) {
    co_return;
  }
  runs_.dropQueued(id);
  if (Session *known = sessions_.find(id)) {
    const Session removed = *known;
    sessions_.erase(id);
    holds_.releaseHold(removed);
  }
  runs_.forgetEnded(id);
  sessions_.supersede(id);
  sessions_.publish(true);
}

// ---- restore ------------------------------------------------------------------------------

Awaitable<void> ClaudeConnector::restoreRecentSessions() {
  auto self = shared_from_this();
  const WallTime current = clock_->wallNow();
  auto scanning = [projects = paths_.projectsDirectory(), roots = paths_.desktopSessionsDirectories,
                   current, cache = desktopRecordCache_] {
    RestoreScan scan;
    scan.entries =
        ClaudeSessionHistory::recentSessions(projects, current, restoreLimit, restoreWindow);
    scan.cache = cache;
    scan.index = ClaudeDesktopSessionIndex::read(roots, scan.cache);
    return scan;
  };
  RestoreScan scan = co_await runBlocking(std::move(scanning));
  if (scan.index) {
    desktopRecordCache_ = std::move(scan.cache);
    desktopArchived_ = scan.index->archived;
  }
  bool adopted = false;
  for (const auto &entry : scan.entries) {
    if (desktopArchived_.contains(entry.sessionId)) {
      continue;
    }
    sessions_.adopt(entry, current);
    adopted = true;
    transcriptSeen_.insert(entry.sessionId);
    if (scan.index) {
      if (auto recorded = scan.index->recorded.find(entry.sessionId);
          recorded != scan.index->recorded.end()) {
        desktopRecorded_[entry.sessionId] = recorded->second;
      }
    }
  }
  if (adopted) {
    sessions_.pruneIfNeeded();
    sessions_.publish(false);
  }
  startPresenceSweep();
  // Turns still under way from before a stop are checked again: a Stop hook that came while
  // the connector was stopped reached no one.
  scheduleTurnEndCheck();
}

// ---- presence sweep --------------------------------------------------------------------------

void ClaudeConnector::startPresenceSweep() {
  if (presenceSweep_) {
    return;
  }
  std::weak_ptr<ClaudeConnector> weak = shared_from_this();
  auto clock = clock_;
  auto interval = presenceSweepInterval_;
  auto loop = [weak, clock, interval]() -> Awaitable<void> {
    for (;;) {
      co_await clock->sleepFor(interval);
      auto connector = weak.lock();
      if (!connector) {
        co_return;
      }
      co_await connector->sweepPresence();
    }
  };
  presenceSweep_ = tasks_.spawn(executor_, std::move(loop), "claude presence sweep");
}

Awaitable<void> ClaudeConnector::sweepPresence() {
  auto self = shared_from_this();
  std::vector<std::pair<std::string, std::string>> withPath;
  std::vector<std::string> ids;
  for (const auto &[id, session] : sessions_.all()) {
    ids.push_back(id);
    if (session.transcriptPath) {
      withPath.emplace_back(id, *session.transcriptPath);
    }
  }
  auto scanning = [projects = paths_.projectsDirectory(), roots = paths_.desktopSessionsDirectories,
                   withPath, ids = std::move(ids), index = transcriptIndex_,
                   cache = desktopRecordCache_] {
    PresenceScan scan;
    scan.listed = index->present(projects, ids);
    for (const auto &[id, path] : withPath) {
      std::error_code ignored;
      if (std::filesystem::exists(path, ignored)) {
        scan.onDisk.insert(id);
      }
    }
    scan.cache = cache;
    scan.index = ClaudeDesktopSessionIndex::read(roots, scan.cache);
    return scan;
  };
  PresenceScan scan = co_await runBlocking(std::move(scanning));
  if (scan.index) {
    desktopRecordCache_ = std::move(scan.cache);
    desktopArchived_ = scan.index->archived;
  }

  std::vector<std::string> gone;
  std::vector<std::string> deleted;
  std::set<std::string> transcriptStrikes;
  std::set<std::string> desktopStrikes;
  for (const auto &[id, session] : sessions_.all()) {
    if (scan.index) {
      if (auto recorded = scan.index->recorded.find(id); recorded != scan.index->recorded.end()) {
        desktopRecorded_[id] = recorded->second;
      }
    }
    const bool present = (scan.listed && scan.listed->contains(id)) || scan.onDisk.contains(id);
    if (present) {
      transcriptSeen_.insert(id);
    }
    if (isOwnTurn(id)) {
      continue;
    }
    if (desktopArchived_.contains(id)) {
      gone.push_back(id);
      continue;
    }
    const bool judged = scan.listed.has_value() || session.transcriptPath.has_value();
    if (judged && !present && transcriptSeen_.contains(id)) {
      if (transcriptMissing_.contains(id)) {
        gone.push_back(id);
      } else {
        transcriptStrikes.insert(id);
      }
      continue;
    }
    if (scan.index) {
      auto recorded = desktopRecorded_.find(id);
      if (recorded != desktopRecorded_.end() && !scan.index->recorded.contains(id) &&
          scan.index->accounts.contains(recorded->second)) {
        if (desktopMissing_.contains(id)) {
          deleted.push_back(id);
        } else {
          desktopStrikes.insert(id);
        }
      }
    }
  }
  if (scan.listed || !withPath.empty()) {
    transcriptMissing_ = std::move(transcriptStrikes);
  }
  if (scan.index) {
    desktopMissing_ = std::move(desktopStrikes);
  }
  for (const auto &id : gone) {
    runs_.dropQueued(id);
    if (Session *known = sessions_.find(id)) {
      const Session removed = *known;
      sessions_.erase(id);
      holds_.releaseHold(removed);
    }
    transcriptSeen_.erase(id);
    desktopRecorded_.erase(id);
    store_->remove(taskId(id));
  }
  for (const auto &id : deleted) {
    co_await discard(taskId(id));
    store_->hide(taskId(id));
  }
  std::erase_if(transcriptSeen_, [this](const std::string &id) { return !sessions_.contains(id); });
  std::erase_if(desktopRecorded_,
                [this](const auto &entry) { return !sessions_.contains(entry.first); });
  if (!gone.empty()) {
    sessions_.publish(true);
  }
}

// ---- turn ends -------------------------------------------------------------------------------

void ClaudeConnector::scheduleTurnEndCheck() {
  if (turnEndCheck_) {
    return;
  }
  bool anyCandidate = false;
  for (const auto &[id, session] : sessions_.all()) {
    if (session.isMidTurn() && session.transcriptPath && !isOwnTurn(id)) {
      anyCandidate = true;
      break;
    }
  }
  if (!anyCandidate) {
    return;
  }
  auto self = shared_from_this();
  auto loop = [self]() -> Awaitable<void> {
    for (;;) {
      co_await self->clock_->sleepFor(self->turnEndCheckInterval_);
      bool again = co_await self->checkTurnEndings();
      if (!again) {
        self->turnEndCheck_.reset();
        co_return;
      }
    }
  };
  turnEndCheck_ = tasks_.spawn(executor_, std::move(loop), "claude turn-end check");
}

Awaitable<bool> ClaudeConnector::checkTurnEndings() {
  auto self = shared_from_this();
  // A desktop session waiting for the phone is mid-turn, so this check also finds the requests
  // the user answered on the computer meanwhile.
  if (holds_.dropEndedHolds()) {
    sessions_.publish(true);
  }
  std::vector<TurnEndCandidate> candidates;
  for (const auto &[id, session] : sessions_.all()) {
    if (session.isMidTurn() && session.transcriptPath && !isOwnTurn(id)) {
      candidates.push_back({id, *session.transcriptPath, session.turnStartedAt});
    }
  }
  if (candidates.empty()) {
    co_return false;
  }
  auto reading = [candidates] {
    std::vector<std::optional<ClaudeSessionHistory::TurnEnding>> endings;
    for (const auto &candidate : candidates) {
      endings.push_back(ClaudeSessionHistory::turnEnding(candidate.path));
    }
    return endings;
  };
  auto endings = co_await runBlocking(std::move(reading));
  bool changed = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto &candidate = candidates[i];
    const auto &ending = endings[i];
    if (!ending) {
      continue;
    }
    Session *known = sessions_.find(candidate.sessionId);
    if (!known || !known->isMidTurn() || known->turnStartedAt != candidate.since ||
        isOwnTurn(candidate.sessionId)) {
      continue;
    }
    if (candidate.since && ending->at < *candidate.since - turnEndTolerance) {
      continue; // an ending of an earlier turn
    }
    holds_.releaseHold(*known);
    Session &session = *known;
    session.setStatus(ending->kind == ClaudeSessionHistory::TurnEnding::Kind::completed
                          ? TaskStatus::completed
                          : TaskStatus::interrupted);
    session.pendingRequest.reset();
    session.updatedAt = sessions_.nowText();
    changed = true;
  }
  if (changed) {
    sessions_.publish(true);
  }
  co_return true;
}

// ---- titles --------------------------------------------------------------------------------

void ClaudeConnector::refreshAppTitle(const ClaudeHookEvent &event) {
  if (!event.transcriptPath || event.transcriptPath->empty()) {
    return;
  }
  const Session *known = sessions_.find(event.sessionId);
  if (!known || titleRefreshes_.contains(event.sessionId)) {
    return;
  }
  std::vector<Duration> delays;
  if (known->titleSource <= TitleSource::prompt) {
    delays = titleRetryDelays_;
  } else if (event.kind == ClaudeHookEvent::Kind::stop) {
    delays = {Duration::zero()};
  } else {
    return;
  }
  auto self = shared_from_this();
  const std::uint64_t serial = ++titleRefreshSerial_;
  auto refresh = [self, serial, id = event.sessionId, path = *event.transcriptPath,
                  delays]() -> Awaitable<void> {
    auto forget = [&] {
      auto entry = self->titleRefreshes_.find(id);
      if (entry != self->titleRefreshes_.end() && entry->second.first == serial) {
        self->titleRefreshes_.erase(entry);
      }
    };
    for (const auto delay : delays) {
      if (delay > Duration::zero()) {
        co_await self->clock_->sleepFor(delay);
      }
      auto reading = [path] { return ClaudeSessionHistory::appTitle(path); };
      auto title = co_await runBlocking(std::move(reading));
      if (title) {
        self->sessions_.applyAppTitle(title->first, title->second, id);
        forget();
        co_return;
      }
    }
    forget();
  };
  titleRefreshes_[event.sessionId] = {serial,
                                      tasks_.spawn(executor_, std::move(refresh), "claude title")};
}

} // namespace kestro
