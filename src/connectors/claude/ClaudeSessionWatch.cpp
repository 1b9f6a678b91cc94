/*
 * Keeps the session table in step with what the transcripts and the desktop app's records show on
 * disk. Each pass copies the state it needs, reads files in a closure given to `runBlocking`, and
 * applies the findings after the `co_await`, against the table as it stands by then. The restore
 * fills the table and starts two timed loops, the presence sweep and the turn-end check. Sessions
 * for which `isOwnTurn` holds are passed over by the sweep's removals and by the turn-end check.
 * What one sweep learns (seen, missing and archived ids) is carried over to the next.
 */
#include "connectors/claude/ClaudeSessionWatch.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "connectors/claude/ClaudeSessionHistory.hpp"

namespace kestro {

namespace {

// What the restore's file reading hands back. The cache is a copy that replaces the member only
// when an index came with it.
struct RestoreScan {
  std::vector<ClaudeSessionHistory::Entry> entries;
  std::optional<ClaudeDesktopSessionIndex> index;
  ClaudeDesktopSessionIndex::Cache cache;
};

// What one sweep read. `listed` and `index` are none when that source gave no answer, which
// differs from an empty answer: nothing may be concluded from it.
struct PresenceScan {
  std::optional<std::set<std::string>> listed;
  std::set<std::string> onDisk;
  std::optional<ClaudeDesktopSessionIndex> index;
  ClaudeDesktopSessionIndex::Cache cache;
};

// A mid-turn session as it stood before its transcript was read. `since` identifies the turn, so
// an ending is not applied to a turn begun meanwhile.
struct TurnEndCandidate {
  std::string sessionId;
  std::string path;
  std::optional<WallTime> since;
};

} // namespace

// `tasks`, `sessions`, `holds` and `runs` are dereferenced here, so they must be set, and they
// must outlive the watch, which keeps only references.
ClaudeSessionWatch::ClaudeSessionWatch(Dependencies dependencies)
    : executor_(std::move(dependencies.executor)), tasks_(*dependencies.tasks),
      clock_(std::move(dependencies.clock)), owner_(std::move(dependencies.owner)),
      sessions_(*dependencies.sessions), holds_(*dependencies.holds), runs_(*dependencies.runs),
      store_(std::move(dependencies.store)), paths_(std::move(dependencies.paths)),
      discard_(std::move(dependencies.discard)),
      titleRetryDelays_(std::move(dependencies.titleRetryDelays)),
      turnEndCheckInterval_(dependencies.turnEndCheckInterval),
      presenceSweepInterval_(dependencies.presenceSweepInterval) {}

void ClaudeSessionWatch::stop() {
  for (const auto &[id, refresh] : titleRefreshes_) {
    refresh.second.cancel();
  }
  titleRefreshes_.clear();
  // The handle is reset as well as cancelled, because `scheduleTurnEndCheck` starts nothing while
  // one is set. The same holds for the sweep below.
  if (turnEndCheck_) {
    turnEndCheck_->cancel();
    turnEndCheck_.reset();
  }
  if (presenceSweep_) {
    presenceSweep_->cancel();
    presenceSweep_.reset();
  }
  // Strikes do not outlast a stop: after a restart a session must again be missing in two sweeps
  // before it is dropped.
  transcriptMissing_.clear();
  desktopMissing_.clear();
}

// ---- restore ------------------------------------------------------------------------------

Awaitable<void> ClaudeSessionWatch::restoreRecentSessions() {
  auto self = owner_();
  const WallTime current = clock_->wallNow();
  // Captures values only, so the blocking read never touches members that other coroutines may
  // change while it runs.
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
  // Without an index the earlier cache and archive list stay in force.
  if (scan.index) {
    desktopRecordCache_ = std::move(scan.cache);
    desktopArchived_ = scan.index->archived;
  }
  bool adopted = false;
  for (const auto &entry : scan.entries) {
    // An archived session would only show until a sweep removed it again.
    if (desktopArchived_.contains(entry.sessionId)) {
      continue;
    }
    sessions_.adopt(entry, current);
    adopted = true;
    // Marked as seen, so that the sweep can later take a missing transcript for a deletion.
    transcriptSeen_.insert(entry.sessionId);
    if (scan.index) {
      if (auto recorded = scan.index->recorded.find(entry.sessionId);
          recorded != scan.index->recorded.end()) {
        // The value is looked up among the index's `accounts` by the sweep, to tell a deleted
        // record from an account that was not read.
        desktopRecorded_[entry.sessionId] = recorded->second;
      }
    }
  }
  // Pruning comes before the single publish, so sessions about to be dropped are not written
  // first.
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

void ClaudeSessionWatch::startPresenceSweep() {
  if (presenceSweep_) {
    return;
  }
  // The owner is held weakly during the sleep, so a waiting sweep does not keep it alive. Clock
  // and interval are captured by value because `watch` may be used only once the lock has
  // succeeded.
  std::weak_ptr<void> weak = owner_();
  ClaudeSessionWatch *watch = this;
  auto clock = clock_;
  auto interval = presenceSweepInterval_;
  auto loop = [weak, watch, clock, interval]() -> Awaitable<void> {
    for (;;) {
      co_await clock->sleepFor(interval);
      auto owner = weak.lock();
      if (!owner) {
        co_return;
      }
      co_await watch->sweepPresence();
    }
  };
  presenceSweep_ = tasks_.spawn(executor_, std::move(loop), "claude presence sweep");
}

// Scans the disk, sorts every session into kept, gone or deleted, and acts after the loop, since
// erasing inside it would break the iteration. Absence needs two sweeps in a row: the first puts
// the id among the strikes, the second drops the session. If the transcript is back in the second
// sweep, the new strike set lacks the id and counting starts over.
Awaitable<void> ClaudeSessionWatch::sweepPresence() {
  auto self = owner_();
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
      // With the error-code overload a path whose status cannot be read counts as absent instead
      // of throwing.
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
    // Noted before the own-turn test, so a session the connector is running also counts as seen
    // later.
    if (present) {
      transcriptSeen_.insert(id);
    }
    if (isOwnTurn(id)) {
      continue;
    }
    // An archive entry is positive evidence, not absence, so one sweep is enough.
    if (desktopArchived_.contains(id)) {
      gone.push_back(id);
      continue;
    }
    // Absence counts only when something could be checked, the listing or the session's own path,
    // and only for a transcript seen before. A new session whose file was never found is kept.
    const bool judged = scan.listed.has_value() || session.transcriptPath.has_value();
    if (judged && !present && transcriptSeen_.contains(id)) {
      if (transcriptMissing_.contains(id)) {
        gone.push_back(id);
      } else {
        transcriptStrikes.insert(id);
      }
      continue;
    }
    // A strike needs a record known from before, missing now, while its account was read this
    // time. If the account is not in `accounts`, the missing record proves nothing.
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
  // Strikes are replaced, not merged, which is what makes them consecutive. A sweep that could
  // judge nothing leaves the old ones standing.
  if (scan.listed || !withPath.empty()) {
    transcriptMissing_ = std::move(transcriptStrikes);
  }
  if (scan.index) {
    desktopMissing_ = std::move(desktopStrikes);
  }
  for (const auto &id : gone) {
    runs_.dropQueued(id);
    if (Session *known = sessions_.find(id)) {
      // Copied first, because `erase` destroys the session `known` points to and `releaseHold`
      // still needs it.
      const Session removed = *known;
      sessions_.erase(id);
      holds_.releaseHold(removed);
    }
    transcriptSeen_.erase(id);
    desktopRecorded_.erase(id);
    store_->remove(taskId(id));
  }
  // `discard_` can suspend, so this loop runs over its own list of ids and not over the table.
  for (const auto &id : deleted) {
    co_await discard_(taskId(id));
    store_->hide(taskId(id));
  }
  // Forgets what was learnt of sessions that left the table in other ways, such as pruning.
  std::erase_if(transcriptSeen_, [this](const std::string &id) { return !sessions_.contains(id); });
  std::erase_if(desktopRecorded_,
                [this](const auto &entry) { return !sessions_.contains(entry.first); });
  if (!gone.empty()) {
    sessions_.publish(true);
  }
}

// ---- turn ends -------------------------------------------------------------------------------

void ClaudeSessionWatch::scheduleTurnEndCheck() {
  // A running check needs no restart: each of its passes collects the candidates anew.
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
  // Unlike the sweep, this loop holds the owner strongly. It ends by itself once a pass finds no
  // candidate.
  auto self = owner_();
  ClaudeSessionWatch *watch = this;
  auto loop = [self, watch]() -> Awaitable<void> {
    for (;;) {
      co_await watch->clock_->sleepFor(watch->turnEndCheckInterval_);
      bool again = co_await watch->checkTurnEndings();
      if (!again) {
        // Without this reset no later call could start a new check.
        watch->turnEndCheck_.reset();
        co_return;
      }
    }
  };
  turnEndCheck_ = tasks_.spawn(executor_, std::move(loop), "claude turn-end check");
}

// Answers whether to check again. It is false only when no candidate was found, so after a pass
// that ended the last turn the loop sleeps once more and the next pass stops it.
Awaitable<bool> ClaudeSessionWatch::checkTurnEndings() {
  auto self = owner_();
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
    // The session may have been erased, ended or given a new turn during the read, so everything
    // is tested again.
    Session *known = sessions_.find(candidate.sessionId);
    if (!known || !known->isMidTurn() || known->turnStartedAt != candidate.since ||
        isOwnTurn(candidate.sessionId)) {
      continue;
    }
    // With a tolerance of 2 s and a turn started at 10:00:10, an ending at 10:00:08 is taken and
    // one at 10:00:07 is skipped. Without a start time any ending is taken.
    if (candidate.since && ending->at < *candidate.since - turnEndTolerance) {
      continue; // an ending of an earlier turn
    }
    // Called while the session still carries its pending request and old status, which are changed
    // just below.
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

void ClaudeSessionWatch::refreshAppTitle(const ClaudeHookEvent &event) {
  if (!event.transcriptPath || event.transcriptPath->empty()) {
    return;
  }
  const Session *known = sessions_.find(event.sessionId);
  if (!known || titleRefreshes_.contains(event.sessionId)) {
    return;
  }
  std::vector<Duration> delays;
  // A title of rank `placeholder` or `prompt` is worth the whole series of retries. A higher one
  // gets a single immediate look when a turn stops, which finds a later rename.
  if (known->titleSource <= TitleSource::prompt) {
    delays = titleRetryDelays_;
  } else if (event.kind == ClaudeHookEvent::Kind::stop) {
    delays = {Duration::zero()};
  } else {
    return;
  }
  auto self = owner_();
  ClaudeSessionWatch *watch = this;
  // Tells this refresh from a later one for the same session. If `stop` cleared entry 4 and a new
  // refresh stored 5, the `forget` of 4 finds another serial and leaves the entry alone.
  const std::uint64_t serial = ++titleRefreshSerial_;
  auto refresh = [self, watch, serial, id = event.sessionId, path = *event.transcriptPath,
                  delays]() -> Awaitable<void> {
    auto forget = [&] {
      auto entry = watch->titleRefreshes_.find(id);
      if (entry != watch->titleRefreshes_.end() && entry->second.first == serial) {
        watch->titleRefreshes_.erase(entry);
      }
    };
    for (const auto delay : delays) {
      if (delay > Duration::zero()) {
        co_await watch->clock_->sleepFor(delay);
      }
      auto reading = [path] { return ClaudeSessionHistory::appTitle(path); };
      auto title = co_await runBlocking(std::move(reading));
      if (title) {
        watch->sessions_.applyAppTitle(title->first, title->second, id);
        forget();
        co_return;
      }
    }
    // Reached when no try found a title. A leftover entry would block every later refresh of this
    // session.
    forget();
  };
  titleRefreshes_[event.sessionId] = {serial,
                                      tasks_.spawn(executor_, std::move(refresh), "claude title")};
}

} // namespace kestro
