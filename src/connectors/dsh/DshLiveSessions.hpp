#pragma once

// The harness sessions the web link reports and the live episodes among them: the session list
// and the `$events` frames about it, the follow stream of each running session, the expectation
// of a turn after a prompt, the grace before a stopped session counts as interrupted, the
// requests waiting for the phone and their answers, and the task record published while an
// episode runs (claimed live in the store until it ends).
//
// Lives on the main context, held by shared_ptr; its follows and timers run in its own task
// scope. Every wait lets other operations run, so the link's generation and the maps are checked
// again after it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/dsh/DshTaskMapping.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "connectors/dsh/DshWebConnection.hpp"
#include "connectors/dsh/DshWebMux.hpp"
#include "connectors/dsh/DshWebRecords.hpp"

namespace kestro::dsh {

class DshLiveSessions final : public std::enable_shared_from_this<DshLiveSessions> {
public:
  using WebLink = DshWebConnection::Link;

  struct Timing {
    Duration listRefresh;
    Duration settleGrace;
    Duration promptStartTimeout;
  };

  struct Callbacks {
    // Hands the store the complete `dsh` list.
    std::function<Awaitable<void>()> reconcile;
    // Whether the connector has a first picture of the sessions.
    std::function<bool()> hasBaseline;
    // The link of `generation` is to be let go of (its login was refused).
    std::function<Awaitable<void>(std::int64_t generation)> lose;
  };

  struct Configuration {
    Executor executor;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<acp::AcpConnector> acp;
    std::shared_ptr<DshWebConnection> link;
    std::shared_ptr<Clock> clock;
    Timing timing;
    Callbacks callbacks;
  };

  static std::shared_ptr<DshLiveSessions> make(Configuration configuration);
  explicit DshLiveSessions(Configuration configuration);
  DshLiveSessions(const DshLiveSessions &) = delete;
  DshLiveSessions &operator=(const DshLiveSessions &) = delete;

  // ---- what the web link reports
  const std::map<std::string, DshWebSessionSummary> &sessions() const { return webSessions_; }
  // The listed sessions as the facts of a reconciliation.
  std::vector<DshSessionFacts> facts() const;
  const std::map<std::string, DshLiveState> &states() const { return live_; }
  bool isLive(const std::string &sessionId) const;
  // The request of a session that waits for the phone.
  std::optional<DshWaterfall> pending(const std::string &sessionId) const;

  // A new link's list replaces the one there was, and each running session is followed.
  void adopt(const std::vector<DshWebSessionSummary> &list);
  // A frame of the `$events` stream of the link of `generation`.
  Awaitable<void> handleEvents(DshEventsFrame frame, std::int64_t generation);
  Awaitable<void> refreshList();
  // `refreshList` once the last list is older than the refresh period.
  Awaitable<void> refreshListIfDue();
  // A prompt went over the web link: a session not running counts as starting a turn until the
  // turn runs or the wait for it ends; then publishes the session.
  Awaitable<void> expectTurn(std::string sessionId);
  // Answers a pending request over `link`; it stays pending unless the answer went through.
  Awaitable<void> answer(DshWaterfall waterfall, WebLink link, bool allow,
                         std::optional<std::vector<DshQuestionAnswer>> answers);

  // The link is gone: ends the follows and timers, forgets the list and the requests and marks
  // every session stopped. Returns the task ids that were claimed live, for `release`.
  std::set<std::string> detach();
  Awaitable<void> release(std::set<std::string> taskIds);
  // Forgets the live states (the connector stopped).
  void clear() { live_.clear(); }
  Awaitable<void> shutdown();

private:
  struct Follow {
    UUID id;
    TaskHandle task;
    // The stream once opened; cancelling it ends the task without cancelling its coroutine.
    std::shared_ptr<std::optional<DshWebStream>> stream;
    void stop();
  };
  struct SettleTimer {
    std::uint64_t serial = 0;
    TaskHandle task;
  };

  Awaitable<void> handleEmit(DshSessionEmit emit);
  void applyList(const std::vector<DshWebSessionSummary> &list);
  void startFollow(const std::string &sessionId);
  static Awaitable<void> followTask(std::weak_ptr<DshLiveSessions> weak,
                                    std::shared_ptr<DshWebMux> mux, std::int64_t generation,
                                    std::string sessionId, UUID followId,
                                    std::shared_ptr<std::optional<DshWebStream>> slot);
  void markWebRunning(const std::string &sessionId);
  Awaitable<void> followEnded(std::string sessionId, UUID followId);
  Awaitable<void> handleFollow(std::string sessionId, DshFollowFrame frame, std::int64_t generation,
                               UUID followId);
  void scheduleSettle(const std::string &sessionId, Duration wait);
  void cancelSettleTimer(const std::string &sessionId);
  Awaitable<void> abandonTurn(std::string sessionId);
  void scheduleExpectationTimeout(const std::string &sessionId);
  Awaitable<void> expectationTimedOut(std::string sessionId, std::optional<WallTime> sentAt);
  Awaitable<void> settleIfIdle(std::string sessionId, bool force);
  Awaitable<void> publishLive(std::string sessionId);
  Awaitable<void> reconcile();
  const std::optional<WebLink> &web() const { return link_->link(); }
  WallTime now() const { return clock_->wallNow(); }

  Executor executor_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<acp::AcpConnector> acp_;
  std::shared_ptr<DshWebConnection> link_;
  std::shared_ptr<Clock> clock_;
  Timing timing_;
  Callbacks callbacks_;

  // The follow streams and the timers.
  TaskScope tasks_;
  std::map<std::string, DshWebSessionSummary> webSessions_;
  std::set<std::string> webRunning_;
  WallTime lastListRefresh_ = WallTime::min();
  std::map<std::string, DshLiveState> live_;
  std::map<std::string, Follow> follows_;
  std::map<std::string, DshWaterfall> pending_;
  // The event ids of the requests whose answer is on its way to the web service.
  std::set<std::string> answering_;
  std::map<std::string, WallTime> expecting_;
  std::map<std::string, SettleTimer> settleTimers_;
  std::uint64_t timerSerial_ = 0;
  std::set<std::string> claimed_;
  UUID liveOwnerToken_ = UUID::random();
};

} // namespace kestro::dsh
