// The live side of the web link: the session list and its frames, follow streams, turn
// settling, answers to pending requests and live publishing.

#include "connectors/dsh/DshLiveSessions.hpp"

#include <algorithm>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/dsh/DshTranscriptParser.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::dsh {

namespace {

constexpr std::int64_t followMessages = 20;

const PlatformLogger &liveLog() {
  static const PlatformLogger log = PlatformLogger::agent("dsh");
  return log;
}

} // namespace

// Instances have to be owned by a shared_ptr from the start: the member coroutines call
// `shared_from_this()`, which throws `std::bad_weak_ptr` on an object no shared_ptr owns.
std::shared_ptr<DshLiveSessions> DshLiveSessions::make(Configuration configuration) {
  return std::make_shared<DshLiveSessions>(std::move(configuration));
}

DshLiveSessions::DshLiveSessions(Configuration configuration)
    : executor_(std::move(configuration.executor)), store_(std::move(configuration.store)),
      acp_(std::move(configuration.acp)), link_(std::move(configuration.link)),
      clock_(Clock::required(std::move(configuration.clock), "DshLiveSessions")),
      timing_(configuration.timing), callbacks_(std::move(configuration.callbacks)) {}

// Summaries that `fromWeb` turns into no facts are left out. The running flag comes from
// `webRunning_` because a status frame changes that set and leaves the stored summary as it was.
std::vector<DshSessionFacts> DshLiveSessions::facts() const {
  std::vector<DshSessionFacts> base;
  for (const auto &[id, summary] : webSessions_) {
    if (auto facts = DshSessionFacts::fromWeb(summary)) {
      facts->webRunning = webRunning_.contains(facts->sessionId);
      base.push_back(std::move(*facts));
    }
  }
  return base;
}

std::optional<DshWaterfall> DshLiveSessions::pending(const std::string &sessionId) const {
  auto found = pending_.find(sessionId);
  if (found == pending_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void DshLiveSessions::adopt(const std::vector<DshWebSessionSummary> &list) {
  applyList(list);
  // Iterates over a copy, so the loop does not depend on `webRunning_` staying unchanged while
  // follows start. Sessions that already have a follow keep it.
  for (const auto &id : std::set<std::string>(webRunning_)) {
    startFollow(id);
  }
}

Awaitable<void> DshLiveSessions::refreshListIfDue() {
  // Holding `self` in the coroutine frame keeps the object alive across the waits; the other
  // member coroutines do the same.
  auto self = shared_from_this();
  if (web() && now() - lastListRefresh_ >= timing_.listRefresh) {
    co_await refreshList();
  }
}

// The entry in `expecting_` keeps `settleIfIdle` from ending the episode before the harness
// reports the turn. It goes when a status frame arrives, the session is removed, the timeout fires
// or the link is detached.
Awaitable<void> DshLiveSessions::expectTurn(std::string sessionId) {
  auto self = shared_from_this();
  if (!webRunning_.contains(sessionId)) {
    expecting_[sessionId] = now();
    auto &state = live_[sessionId];
    state.running = true;
    state.turnEnd.reset();
    scheduleExpectationTimeout(sessionId);
  }
  co_await publishLive(sessionId);
}

Awaitable<void> DshLiveSessions::reconcile() {
  auto self = shared_from_this();
  // The callable is copied into this frame because a coroutine lambda reads its captures through
  // the callable, which therefore has to last until the awaited pass ends.
  auto pass = callbacks_.reconcile;
  co_await pass();
}

Awaitable<void> DshLiveSessions::shutdown() {
  auto self = shared_from_this();
  co_await tasks_.shutdown();
}

void DshLiveSessions::Follow::stop() {
  // The slot is shared with `followTask`, which fills it once the stream is open. Until then there
  // is no stream to cancel, so the task itself is cancelled.
  if (stream && *stream) {
    (*stream)->cancel();
  } else {
    task.cancel();
  }
}

// The first three conditions are the ones that also block `settleIfIdle`. The last covers a
// session whose turn is still open in `live_` although the list no longer calls it running, as
// during the settle grace.
bool DshLiveSessions::isLive(const std::string &sessionId) const {
  if (webRunning_.contains(sessionId) || pending_.contains(sessionId) ||
      expecting_.contains(sessionId)) {
    return true;
  }
  auto found = live_.find(sessionId);
  return found != live_.end() && found->second.running;
}

void DshLiveSessions::markWebRunning(const std::string &sessionId) {
  auto &state = live_[sessionId];
  state.running = true;
  // An old turn end must not survive into the new turn: `handleEmit` grants the settle grace only
  // while no turn end is recorded.
  state.turnEnd.reset();
}

// Keeps at most one follow per session and does nothing without a link, so callers may call it
// again for a session already followed.
void DshLiveSessions::startFollow(const std::string &sessionId) {
  if (follows_.contains(sessionId) || !web()) {
    return;
  }
  if (webRunning_.contains(sessionId)) {
    markWebRunning(sessionId);
  }
  Follow follow;
  // Tells this follow from a later one of the same session, so that late frames or the end of an
  // old stream cannot touch its successor.
  follow.id = UUID::random();
  follow.stream = std::make_shared<std::optional<DshWebStream>>();
  follow.task = tasks_.spawn(executor_,
                             followTask(weak_from_this(), web()->mux, web()->generation, sessionId,
                                        follow.id, follow.stream),
                             "dsh follow");
  follows_.emplace(sessionId, std::move(follow));
}

// Static and given only a weak pointer, so an open stream does not keep the object alive. A stream
// that ends and one that fails, even while opening, both lead to `followEnded`; cancellation ends
// the task without it.
Awaitable<void> DshLiveSessions::followTask(std::weak_ptr<DshLiveSessions> weak,
                                            std::shared_ptr<DshWebMux> mux, std::int64_t generation,
                                            std::string sessionId, UUID followId,
                                            std::shared_ptr<std::optional<DshWebStream>> slot) {
  try {
    auto stream = co_await mux->follow(sessionId, followMessages);
    *slot = stream;
    auto handle = [&](const std::shared_ptr<DshLiveSessions> &self, JSONValue item) {
      auto frame = DshFollowFrame::fromJSON(item);
      return self->handleFollow(sessionId, std::move(frame), generation, followId);
    };
    if (!co_await forEachWhileAlive(stream, weak, handle)) {
      co_return;
    }
  } catch (...) {
    // Other errors are swallowed here and handled below like a normal end, since C++ does not
    // allow `co_await` inside a catch handler.
    if (isCancellation(std::current_exception())) {
      co_return;
    }
  }
  if (auto self = weak.lock()) {
    co_await self->followEnded(sessionId, followId);
  }
}

Awaitable<void> DshLiveSessions::followEnded(std::string sessionId, UUID followId) {
  auto self = shared_from_this();
  auto found = follows_.find(sessionId);
  // Whoever stops a follow also takes it out of `follows_`, so the end of a stopped stream finds
  // no entry, or one with another id, and changes nothing.
  if (found == follows_.end() || found->second.id != followId) {
    co_return;
  }
  follows_.erase(found);
  // With the stream gone no frame can report the end of the turn, so the settling is forced. A
  // session still listed as running is left alone, and a later list refresh or status frame can
  // follow it again.
  if (!webRunning_.contains(sessionId)) {
    co_await settleIfIdle(sessionId, true);
  }
}

Awaitable<void> DshLiveSessions::handleFollow(std::string sessionId, DshFollowFrame frame,
                                              std::int64_t generation, UUID followId) {
  auto self = shared_from_this();
  auto follow = follows_.find(sessionId);
  // Drops frames from an earlier link and from a follow that was stopped or replaced.
  if (!link_->isCurrent(generation) || follow == follows_.end() || follow->second.id != followId) {
    co_return;
  }
  // `contains` is asked first because `live_[...]` would create an entry. The untouched copy is
  // compared with the new state below to decide whether anything needs publishing.
  const DshLiveState before = live_.contains(sessionId) ? live_[sessionId] : DshLiveState{};
  DshLiveState state = before;
  std::vector<std::string> settled;
  if (const auto *snapshot = std::get_if<DshFollowFrame::Snapshot>(&frame.value)) {
    for (const auto &event : snapshot->events) {
      if (auto callId = state.apply(event)) {
        settled.push_back(*callId);
      }
    }
    // Replaces whatever running flag the replayed events left: the session runs if the snapshot
    // has an open turn or the web list says so.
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
  // The call that the pending approval asks about has been settled, for instance by an answer
  // given elsewhere. With a pending `callId` of "c7" and "c7" among `settled`, the request is
  // dropped and the session published even if its state is otherwise equal.
  if (approval != nullptr && approval->callId &&
      std::find(settled.begin(), settled.end(), *approval->callId) != settled.end()) {
    pending_.erase(waiting);
    publish = true;
  } else if (state.running) {
    publish = changed;
  } else if (before.running) {
    // The turn has just gone from running to stopped, so a request still waiting in it can no
    // longer be answered and is dropped with it.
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
    // Not forced: a session that the web list still calls running, or that has a request or an
    // expected turn, stays live.
    co_await settleIfIdle(sessionId, false);
  }
}

void DshLiveSessions::cancelSettleTimer(const std::string &sessionId) {
  if (auto found = settleTimers_.find(sessionId); found != settleTimers_.end()) {
    found->second.task.cancel();
    settleTimers_.erase(found);
  }
}

// A session has at most one settle timer. The serial covers a replaced timer that wakes all the
// same: if timer 4 was replaced by timer 5, timer 4 finds serial 5 in the map and returns.
void DshLiveSessions::scheduleSettle(const std::string &sessionId, Duration wait) {
  cancelSettleTimer(sessionId);
  const std::uint64_t serial = ++timerSerial_;
  std::weak_ptr<DshLiveSessions> weak = weak_from_this();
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

Awaitable<void> DshLiveSessions::abandonTurn(std::string sessionId) {
  auto self = shared_from_this();
  auto found = live_.find(sessionId);
  // Only a turn still open after the grace becomes interrupted. If the follow stream delivered the
  // end in the meantime, `running` is already false and the recorded turn end is kept.
  if (!webRunning_.contains(sessionId) && found != live_.end() && found->second.running) {
    found->second.running = false;
    found->second.turnEnd = DshTurnEndReason{DshTurnEndReason::Kind::interrupted};
    found->second.updatedAt = now();
  }
  co_await settleIfIdle(sessionId, true);
}

// The time stored in `expecting_` serves as the identity of the expectation. The task's handle is
// not kept, so an outdated timeout runs to its end and is sorted out in `expectationTimedOut`.
void DshLiveSessions::scheduleExpectationTimeout(const std::string &sessionId) {
  std::optional<WallTime> sentAt;
  if (auto found = expecting_.find(sessionId); found != expecting_.end()) {
    sentAt = found->second;
  }
  std::weak_ptr<DshLiveSessions> weak = weak_from_this();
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

Awaitable<void> DshLiveSessions::expectationTimedOut(std::string sessionId,
                                                     std::optional<WallTime> sentAt) {
  auto self = shared_from_this();
  auto found = expecting_.find(sessionId);
  // Acts only on the expectation it was started for. After prompts at 10:00:00 and 10:00:05, the
  // first timeout finds 10:00:05 in the map and leaves the second one waiting.
  if (!sentAt || found == expecting_.end() || found->second != *sentAt) {
    co_return;
  }
  expecting_.erase(found);
  co_await settleIfIdle(sessionId, true);
}

// Ends an episode: stops its timer and follow, publishes the last record, releases the claim and
// reconciles. `force` overrides only the running flag in `live_`; a listed run, a pending request
// or an expected turn prevents settling in either case.
Awaitable<void> DshLiveSessions::settleIfIdle(std::string sessionId, bool force) {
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
    // The last record has to be published while the claim is still held, because `publishLive`
    // claims any task missing from `claimed_` and would take it again after the erase.
    co_await publishLive(sessionId);
    claimed_.erase(taskId);
    store_->releaseLive(taskId, liveOwnerToken_);
  }
  co_await reconcile();
}

// Takes the facts from the session list, after a refresh if need be, or else from the task already
// stored; with neither, nothing is published. The task is claimed before its record is written.
Awaitable<void> DshLiveSessions::publishLive(std::string sessionId) {
  auto self = shared_from_this();
  if (!web()) {
    co_return;
  }
  // Remembered before the first wait, so that a record prepared under one link is not written
  // after that link was lost or replaced.
  const std::int64_t generation = web()->generation;
  auto factsFromList = [&]() -> std::optional<DshSessionFacts> {
    auto found = webSessions_.find(sessionId);
    return found == webSessions_.end() ? std::nullopt : DshSessionFacts::fromWeb(found->second);
  };
  auto facts = factsFromList();
  if (!facts && web()) {
    auto found = webSessions_.find(sessionId);
    // Only a session that is unlisted or listed as blank is worth a new list request; for other
    // summaries without facts the stored task is used directly.
    if (found == webSessions_.end() || found->second.blank) {
      co_await refreshList();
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
    // The worktree takes precedence over the project path, so a task with both gets the worktree
    // as its `cwd`.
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
  // Both the list refresh and `staticTasks` are waits during which the link may have changed.
  if (!link_->isCurrent(generation)) {
    co_return;
  }
  if (!claimed_.contains(taskId)) {
    claimed_.insert(taskId);
    store_->claimLive(taskId, liveOwnerToken_);
    // Checked again after `claimLive`, so nothing is written if the link or the claim was dropped
    // during that call.
    if (!link_->isCurrent(generation) || !claimed_.contains(taskId)) {
      co_return;
    }
  }
  // The running flag, live state and pending request are read only now, after the last wait, so
  // the record shows them as they are at the moment of writing.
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
  store_->upsert(record, callbacks_.hasBaseline());
}

Awaitable<void> DshLiveSessions::handleEvents(DshEventsFrame frame, std::int64_t generation) {
  auto self = shared_from_this();
  if (!link_->isCurrent(generation)) {
    co_return;
  }
  if (auto *emit = std::get_if<DshSessionEmit>(&frame.value)) {
    co_await handleEmit(std::move(*emit));
  } else if (auto *waterfall = std::get_if<DshWaterfall>(&frame.value)) {
    if (std::holds_alternative<DshWaterfall::Other>(waterfall->request)) {
      co_return;
    }
    const std::string id = waterfall->sessionId;
    // One request is kept per session; a newer one replaces the older. The follow is started even
    // for a session not listed as running, so that its events can show the request settled.
    pending_[id] = *waterfall;
    startFollow(id);
    co_await publishLive(id);
  } else if (auto *cancel = std::get_if<DshEventsFrame::Cancel>(&frame.value)) {
    // The pending requests are keyed by session while a cancel is matched by event id, hence the
    // search. An id that is not found, such as that of a request already answered, is ignored.
    std::optional<std::string> found;
    for (const auto &[id, item] : pending_) {
      if (item.eventId == cancel->eventId) {
        found = id;
        break;
      }
    }
    if (!found) {
      co_return;
    }
    pending_.erase(*found);
    co_await publishLive(*found);
    co_await settleIfIdle(*found, false);
  }
}

Awaitable<void> DshLiveSessions::handleEmit(DshSessionEmit emit) {
  auto self = shared_from_this();
  if (auto *added = std::get_if<DshSessionEmit::Added>(&emit.value)) {
    const std::string id = added->summary.sessionId;
    webSessions_[id] = added->summary;
    if (added->summary.running) {
      webRunning_.insert(id);
      startFollow(id);
    }
    co_await reconcile();
  } else if (auto *removed = std::get_if<DshSessionEmit::Removed>(&emit.value)) {
    const std::string id = removed->sessionId;
    // These entries go first because a running mark, a pending request or an expectation would
    // make even a forced `settleIfIdle` return early. That call reconciles by itself, so the other
    // branch does so only for unclaimed sessions.
    webSessions_.erase(id);
    webRunning_.erase(id);
    pending_.erase(id);
    expecting_.erase(id);
    if (claimed_.contains(DshTaskMapping::taskId(id))) {
      co_await settleIfIdle(id, true);
    } else {
      co_await reconcile();
    }
  } else if (auto *status = std::get_if<DshSessionEmit::Status>(&emit.value)) {
    const std::string id = status->sessionId;
    if (status->running) {
      webRunning_.insert(id);
      expecting_.erase(id);
      cancelSettleTimer(id);
      markWebRunning(id);
      startFollow(id);
      co_await publishLive(id);
    } else {
      webRunning_.erase(id);
      expecting_.erase(id);
      auto found = live_.find(id);
      // The list reports the stop, but the follow stream has not yet told how the turn ended. The
      // grace gives that event time to arrive before `abandonTurn` marks the turn interrupted;
      // with an end already known, the session settles at once.
      if (found != live_.end() && found->second.running && !found->second.turnEnd) {
        scheduleSettle(id, timing_.settleGrace);
        co_return;
      }
      co_await settleIfIdle(id, true);
    }
  } else if (auto *activity = std::get_if<DshSessionEmit::Activity>(&emit.value)) {
    if (!webSessions_.contains(activity->sessionId)) {
      co_await refreshList();
    }
  }
}

Awaitable<void> DshLiveSessions::refreshList() {
  auto self = shared_from_this();
  if (!web()) {
    co_return;
  }
  // A copy, because `web()` returns a reference into the connection, whose link may change during
  // the request.
  const WebLink link = *web();
  // Set before the request, so a failed attempt counts too and `refreshListIfDue` waits a full
  // period before the next one.
  lastListRefresh_ = now();
  try {
    auto client = link.client;
    auto list = co_await client->listSessions();
    if (!link_->isCurrent(link.generation)) {
      co_return;
    }
    applyList(list);
    for (const auto &id : std::set<std::string>(webRunning_)) {
      startFollow(id);
    }
    co_await reconcile();
    co_return;
  } catch (const DshWebError &error) {
    if (error.kind() != DshWebError::Kind::unauthorized) {
      liveLog().error(LogMessage()
                      << "dsh session/list failed: " << logPublic(error.logCategory()));
      co_return;
    }
    // Only noted here; the wait for `lose` has to come after the handler, where `co_await` is
    // allowed.
    link_->noteRefused();
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      throw;
    }
    liveLog().error(LogMessage() << "dsh session/list failed: " << logPublic(std::string("other")));
    co_return;
  }
  // Only a refused login gets here.
  auto lose = callbacks_.lose;
  co_await lose(link.generation);
}

void DshLiveSessions::applyList(const std::vector<DshWebSessionSummary> &list) {
  lastListRefresh_ = now();
  webSessions_.clear();
  webRunning_.clear();
  for (const auto &summary : list) {
    // The first summary of an id wins, and the running flag of a repeated one is ignored: "a"
    // stopped followed by "a" running leaves "a" stopped. Live states, requests and expectations
    // are not touched.
    if (webSessions_.emplace(summary.sessionId, summary).second && summary.running) {
      webRunning_.insert(summary.sessionId);
    }
  }
}

// Contains no wait, so no other operation on the main context sees it half done. The maps are
// emptied before their follows and timers are stopped. The live states stay, with their turn ends,
// until `clear()`.
std::set<std::string> DshLiveSessions::detach() {
  for (auto &[id, follow] : std::exchange(follows_, {})) {
    follow.stop();
  }
  for (auto &[id, timer] : std::exchange(settleTimers_, {})) {
    timer.task.cancel();
  }
  webRunning_.clear();
  webSessions_.clear();
  pending_.clear();
  expecting_.clear();
  for (auto &[id, state] : live_) {
    state.running = false;
  }
  return std::exchange(claimed_, {});
}

Awaitable<void> DshLiveSessions::release(std::set<std::string> taskIds) {
  auto self = shared_from_this();
  for (const auto &taskId : taskIds) {
    // A task claimed again since `detach` is skipped: the owner token is the same for the life of
    // the object, so releasing it would take away the new claim.
    if (!claimed_.contains(taskId)) {
      store_->releaseLive(taskId, liveOwnerToken_);
    }
  }
  co_return;
}

Awaitable<void> DshLiveSessions::answer(DshWaterfall waterfall, WebLink link, bool allow,
                                        std::optional<std::vector<DshQuestionAnswer>> answers) {
  auto self = shared_from_this();
  // One answer per request: a second one sent while the first is on its way would reach the
  // harness too, and the phone would be told that both went through. The request stays pending
  // until an answer succeeds, so a failed one can be given again.
  if (!answering_.insert(waterfall.eventId).second) {
    throw ConnectorError::refusal("没有待审批的请求（可能已经处理过了）");
  }
  try {
    auto client = link.client;
    // When `answers` is present it decides the call and `allow` is not used.
    if (answers) {
      co_await client->answerQuestions(link.clientId, waterfall.eventId, std::move(*answers));
    } else {
      co_await client->answerApproval(link.clientId, waterfall.eventId, allow);
    }
  } catch (...) {
    answering_.erase(waterfall.eventId);
    throw;
  }
  answering_.erase(waterfall.eventId);
  auto found = pending_.find(waterfall.sessionId);
  // While the answer was on its way the request may have been cancelled or replaced by a newer one
  // of the same session, so only an entry with the same event id is removed.
  if (found != pending_.end() && found->second.eventId == waterfall.eventId) {
    pending_.erase(found);
    co_await publishLive(waterfall.sessionId);
  }
}

} // namespace kestro::dsh
