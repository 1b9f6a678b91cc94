// Live sessions of the web link: the follow stream of each, the expectation of a turn after a
// prompt, the grace before a stopped session counts as interrupted, the end of a live episode,
// and the task record published while the episode runs.

#include "connectors/dsh/DshConnector.hpp"

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/dsh/DshTranscriptParser.hpp"

namespace kestro::dsh {

namespace {
// Carries each followed web session from its first frame to the end of its live episode.
// followTask hands frames to handleFollow, which updates the live state and calls publishLive to
// write the task record; settleIfIdle closes the episode, releases the store claim and reconciles.
// A session that is running in the web list, has a request pending or expects a turn is not
// settled. Work resumed after a wait is matched by link generation, follow id, timer serial or
// sending time, so stale results are dropped.
constexpr std::int64_t followMessages = 20;
}

// handleFollow can get here from inside the follow task itself. Cancelling an open stream ends the
// reading and leaves that task free to finish settling; before the stream is open, only the task
// can be cancelled.
void DshConnector::Follow::stop() {
  if (stream && *stream) {
    (*stream)->cancel();
  } else {
    task.cancel();
  }
}

// A pending request or an expected turn counts as live even when no turn is running.
bool DshConnector::isLive(const std::string &sessionId) const {
  if (webRunning_.contains(sessionId) || pending_.contains(sessionId) ||
      expecting_.contains(sessionId)) {
    return true;
  }
  auto found = live_.find(sessionId);
  return found != live_.end() && found->second.running;
}

void DshConnector::markWebRunning(const std::string &sessionId) {
  auto &state = live_[sessionId];
  state.running = true;
  // A running session must not carry the end reason of its previous turn.
  state.turnEnd.reset();
}

void DshConnector::startFollow(const std::string &sessionId) {
  // A session has at most one follow, so a repeated call changes nothing.
  if (follows_.contains(sessionId) || !web()) {
    return;
  }
  if (webRunning_.contains(sessionId)) {
    markWebRunning(sessionId);
  }
  Follow follow;
  follow.id = UUID::random();
  // The slot is shared with followTask, which fills it once the stream is open. Until then stop()
  // finds it empty.
  follow.stream = std::make_shared<std::optional<DshWebStream>>();
  follow.task = tasks_.spawn(executor_,
                             followTask(weak_from_this(), web()->mux, web()->generation, sessionId,
                                        follow.id, follow.stream),
                             "dsh follow");
  follows_.emplace(sessionId, std::move(follow));
}

Awaitable<void> DshConnector::followTask(std::weak_ptr<DshConnector> weak,
                                         std::shared_ptr<DshWebMux> mux, std::int64_t generation,
                                         std::string sessionId, UUID followId,
                                         std::shared_ptr<std::optional<DshWebStream>> slot) {
  try {
    auto stream = co_await mux->follow(sessionId, followMessages);
    *slot = stream;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) {
        break;
      }
      // The connector is locked for each frame and not while waiting for one, so a quiet stream
      // does not keep it alive.
      auto self = weak.lock();
      if (!self) {
        co_return;
      }
      auto frame = DshFollowFrame::fromJSON(*item);
      co_await self->handleFollow(sessionId, std::move(frame), generation, followId);
    }
  } catch (...) {
    // A cancelled follow leaves without a report, since whoever stopped it does the settling.
    // Other errors continue below as if the stream had ended.
    if (isCancellation(std::current_exception())) {
      co_return;
    }
  }
  if (auto self = weak.lock()) {
    co_await self->followEnded(sessionId, followId);
  }
}

Awaitable<void> DshConnector::followEnded(std::string sessionId, UUID followId) {
  auto self = shared_from_this();
  auto found = follows_.find(sessionId);
  // A newer follow of the same session may have taken the entry, and the end of an old one must
  // not remove it.
  if (found == follows_.end() || found->second.id != followId) {
    co_return;
  }
  follows_.erase(found);
  // No more frames will tell of a turn's end, so the episode is forced closed unless the web list
  // still has the session running.
  if (!webRunning_.contains(sessionId)) {
    co_await settleIfIdle(sessionId, true);
  }
}

Awaitable<void> DshConnector::handleFollow(std::string sessionId, DshFollowFrame frame,
                                           std::int64_t generation, UUID followId) {
  auto self = shared_from_this();
  auto follow = follows_.find(sessionId);
  if (!webLink_->isCurrent(generation) || follow == follows_.end() ||
      follow->second.id != followId) {
    co_return;
  }
  // The lookup is tested first because operator[] would insert an empty state. The copy also shows
  // below whether the frame changed anything or ended a turn.
  const DshLiveState before = live_.contains(sessionId) ? live_[sessionId] : DshLiveState{};
  DshLiveState state = before;
  std::vector<std::string> settled;
  if (const auto *snapshot = std::get_if<DshFollowFrame::Snapshot>(&frame.value)) {
    for (const auto &event : snapshot->events) {
      if (auto callId = state.apply(event)) {
        settled.push_back(*callId);
      }
    }
    // Set after the replay, so the whole snapshot decides and not the last event applied. The web
    // list can still hold the session as running when the snapshot shows no open turn.
    state.running =
        DshTranscriptParser::hasOpenTurn(snapshot->events) || webRunning_.contains(sessionId);
  } else if (const auto *event = std::get_if<DshSessionEvent>(&frame.value)) {
    if (auto callId = state.apply(*event)) {
      settled.push_back(*callId);
    }
  } else {
    co_return;
  }
  live_[sessionId] = state;
  const bool changed = !(state == before);

  bool publish = false;
  auto waiting = pending_.find(sessionId);
  const auto *approval = waiting == pending_.end()
                             ? nullptr
                             : std::get_if<DshWaterfall::Approval>(&waiting->second.request);
  // The call this approval was about has settled, so nothing is left to approve, even if the turn
  // goes on.
  if (approval != nullptr && approval->callId &&
      std::find(settled.begin(), settled.end(), *approval->callId) != settled.end()) {
    pending_.erase(waiting);
    publish = true;
  } else if (state.running) {
    // Frames that leave the state equal are not published.
    publish = changed;
  } else if (before.running) {
    // The turn has just ended, so a request still waiting in it, question or approval, goes with
    // it.
    pending_.erase(sessionId);
    publish = true;
  } else {
    publish = changed;
  }
  if (!publish) {
    co_return;
  }
  co_await publishLive(sessionId);
  if (!state.running) {
    co_await settleIfIdle(sessionId, false);
  }
}

void DshConnector::cancelSettleTimer(const std::string &sessionId) {
  if (auto found = settleTimers_.find(sessionId); found != settleTimers_.end()) {
    found->second.task.cancel();
    settleTimers_.erase(found);
  }
}

void DshConnector::scheduleSettle(const std::string &sessionId, Duration wait) {
  cancelSettleTimer(sessionId);
  // Cancelling may come too late for a timer whose sleep is over. If timer 4 was replaced by 5, it
  // finds serial 5 in the map and does nothing.
  const std::uint64_t serial = ++timerSerial_;
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto clock = clock_;
  auto job = [weak, clock, sessionId, serial, wait]() -> Awaitable<void> {
    co_await clock->sleepFor(wait);
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    // The timer leaves the map itself, so settling does not cancel the timer that runs it.
    auto found = self->settleTimers_.find(sessionId);
    if (found == self->settleTimers_.end() || found->second.serial != serial) {
      co_return;
    }
    self->settleTimers_.erase(found);
    co_await self->abandonTurn(sessionId);
  };
  SettleTimer timer;
  timer.serial = serial;
  timer.task = tasks_.spawn(executor_, std::move(job), "dsh settle");
  settleTimers_[sessionId] = std::move(timer);
}

// Runs when the grace has passed. A turn still marked running is closed as interrupted, unless the
// web list has the session running again, in which case settling stops too.
Awaitable<void> DshConnector::abandonTurn(std::string sessionId) {
  auto self = shared_from_this();
  auto found = live_.find(sessionId);
  if (!webRunning_.contains(sessionId) && found != live_.end() && found->second.running) {
    found->second.running = false;
    found->second.turnEnd = DshTurnEndReason{DshTurnEndReason::Kind::interrupted};
    found->second.updatedAt = now();
  }
  co_await settleIfIdle(sessionId, true);
}

void DshConnector::scheduleExpectationTimeout(const std::string &sessionId) {
  std::optional<WallTime> sentAt;
  // The sending time identifies the prompt. With the host's 20 s, a second prompt 15 s after the
  // first replaces the time, so the first timeout finds another value and leaves the second its
  // full wait.
  if (auto found = expecting_.find(sessionId); found != expecting_.end()) {
    sentAt = found->second;
  }
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto clock = clock_;
  auto job = [weak, clock, sessionId, sentAt,
              wait = timing_.promptStartTimeout]() -> Awaitable<void> {
    co_await clock->sleepFor(wait);
    if (auto self = weak.lock()) {
      co_await self->expectationTimedOut(sessionId, sentAt);
    }
  };
  tasks_.spawn(executor_, std::move(job), "dsh prompt start");
}

Awaitable<void> DshConnector::expectationTimedOut(std::string sessionId,
                                                  std::optional<WallTime> sentAt) {
  auto self = shared_from_this();
  auto found = expecting_.find(sessionId);
  if (!sentAt || found == expecting_.end() || found->second != *sentAt) {
    co_return;
  }
  expecting_.erase(found);
  co_await settleIfIdle(sessionId, true);
}

// Without `force` a running state keeps the episode open. With it the flag is cleared first, for
// callers that expect no further frame to do so. The three signs of a live session block both.
Awaitable<void> DshConnector::settleIfIdle(std::string sessionId, bool force) {
  auto self = shared_from_this();
  if (webRunning_.contains(sessionId) || pending_.contains(sessionId) ||
      expecting_.contains(sessionId)) {
    co_return;
  }
  auto state = live_.find(sessionId);
  if (force && state != live_.end()) {
    state->second.running = false;
  }
  if (state != live_.end() && state->second.running) {
    co_return;
  }
  cancelSettleTimer(sessionId);
  if (auto follow = follows_.find(sessionId); follow != follows_.end()) {
    follow->second.stop();
    follows_.erase(follow);
  }
  const std::string taskId = DshTaskMapping::taskId(sessionId);
  if (claimed_.contains(taskId)) {
    // The last record goes out while the claim is still held; only then is the task released to
    // the reconciliation below.
    co_await publishLive(sessionId);
    claimed_.erase(taskId);
    store_->releaseLive(taskId, liveOwnerToken_);
  }
  co_await reconcile();
}

Awaitable<void> DshConnector::publishLive(std::string sessionId) {
  auto self = shared_from_this();
  if (!web()) {
    co_return;
  }
  // Remembered before the waits, so a record gathered under a lost link is not written under the
  // next one.
  const std::int64_t generation = web()->generation;
  auto factsFromList = [&]() -> std::optional<DshSessionFacts> {
    auto found = webSessions_.find(sessionId);
    return found == webSessions_.end() ? std::nullopt : DshSessionFacts::fromWeb(found->second);
  };
  auto facts = factsFromList();
  if (!facts && web()) {
    auto found = webSessions_.find(sessionId);
    // Only a missing or blank entry is worth a refresh of the list. If that brings no facts
    // either, they are rebuilt from the stored record, and with no record nothing is published.
    if (found == webSessions_.end() || found->second.blank) {
      co_await refreshWebList();
      facts = factsFromList();
    }
  }
  const std::string taskId = DshTaskMapping::taskId(sessionId);
  if (!facts) {
    auto stored = store_->task(taskId);
    if (!stored) {
      co_return;
    }
    DshSessionFacts made;
    made.sessionId = sessionId;
    // The session runs in the worktree when there is one, so that path goes before the project's.
    made.cwd = stored->worktreePath ? *stored->worktreePath : stored->projectPath;
    made.title = stored->title;
    if (auto started = parseTimestamp(stored->startedAt)) {
      made.createdAt = std::chrono::time_point_cast<WallTime::duration>(*started);
    }
    auto updated = parseTimestamp(stored->updatedAt);
    made.updatedAt = updated ? std::chrono::time_point_cast<WallTime::duration>(*updated) : now();
    facts = made;
  }
  auto side = acp_;
  auto acpTasks = co_await side->staticTasks();
  std::optional<TaskRecord> acpRecord;
  for (auto &record : acpTasks) {
    if (record.id == taskId) {
      acpRecord = std::move(record);
      break;
    }
  }
  if (!webLink_->isCurrent(generation)) {
    co_return;
  }
  // Claimed once per episode. The claim is noted before the store is called, and both conditions
  // are read again afterwards, so one withdrawn in between publishes nothing.
  if (!claimed_.contains(taskId)) {
    claimed_.insert(taskId);
    store_->claimLive(taskId, liveOwnerToken_);
    if (!webLink_->isCurrent(generation) || !claimed_.contains(taskId)) {
      co_return;
    }
  }
  // The live state and the waiting request are read after the last wait, so the record shows them
  // as they are now.
  facts->webRunning = webRunning_.contains(sessionId);
  std::optional<DshLiveState> state;
  if (auto found = live_.find(sessionId); found != live_.end()) {
    state = found->second;
  }
  std::optional<DshWaterfall> waiting;
  if (auto found = pending_.find(sessionId); found != pending_.end()) {
    waiting = found->second;
  }
  auto record = DshTaskMapping::record(*facts, state, waiting, acpRecord, true, now());
  store_->upsert(record, hasBaseline_);
}

} // namespace kestro::dsh
