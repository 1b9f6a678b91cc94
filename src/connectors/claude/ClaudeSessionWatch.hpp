#pragma once

// What the connector watches of its sessions outside the hooks: the adoption of recent sessions
// at start, the presence sweep that drops sessions gone from the disk or the desktop app, the
// turn-end check for turns that ended without a Stop hook, and the titles Claude Code records
// in the transcripts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/claude/ClaudeDesktopSessionIndex.hpp"
#include "connectors/claude/ClaudeHolds.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/claude/ClaudeRuns.hpp"
#include "connectors/claude/ClaudeSessionPresence.hpp"
#include "connectors/claude/ClaudeSessionTable.hpp"

namespace kestro {

class ClaudeSessionWatch {
public:
  using Session = ClaudeSessionTable::Session;
  using TitleSource = ClaudeTitleSource;
  // The object the watch belongs to: its coroutines keep it alive, and its timers stop once it
  // is gone.
  using Owner = std::function<std::shared_ptr<void>()>;
  // Forgets a session deleted in the desktop app as a discarded task.
  using Discard = std::function<Awaitable<void>(std::string taskId)>;

  static constexpr std::chrono::seconds turnEndTolerance{2};
  static constexpr int restoreLimit = 200;
  static constexpr std::chrono::seconds restoreWindow{604800};

  struct Dependencies {
    Executor executor;
    TaskScope *tasks = nullptr;
    std::shared_ptr<Clock> clock;
    Owner owner;
    ClaudeSessionTable *sessions = nullptr;
    ClaudeHolds *holds = nullptr;
    ClaudeRuns *runs = nullptr;
    std::shared_ptr<TaskStore> store;
    ClaudePaths paths;
    Discard discard;
    std::vector<Duration> titleRetryDelays;
    Duration turnEndCheckInterval{};
    Duration presenceSweepInterval{};
  };

  explicit ClaudeSessionWatch(Dependencies dependencies);
  ClaudeSessionWatch(const ClaudeSessionWatch &) = delete;
  ClaudeSessionWatch &operator=(const ClaudeSessionWatch &) = delete;

  // Adopts the sessions of the last seven days, then starts the presence sweep.
  Awaitable<void> restoreRecentSessions();
  // Starts the turn-end check when a desktop session is mid-turn with a transcript.
  void scheduleTurnEndCheck();
  // Looks for the title Claude Code records for the event's session.
  void refreshAppTitle(const ClaudeHookEvent &event);
  bool isArchived(const std::string &sessionId) const {
    return desktopArchived_.contains(sessionId);
  }
  // Cancels the timers and title refreshes; what was learnt of the sessions stays.
  void stop();

  std::size_t titleRefreshCount() const { return titleRefreshes_.size(); }
  bool hasTurnEndCheck() const { return turnEndCheck_.has_value(); }
  bool hasPresenceSweep() const { return presenceSweep_.has_value(); }
  const std::set<std::string> &transcriptMissing() const { return transcriptMissing_; }
  const std::set<std::string> &desktopMissing() const { return desktopMissing_; }
  const std::set<std::string> &desktopArchived() const { return desktopArchived_; }
  const std::vector<Duration> &titleRetryDelays() const { return titleRetryDelays_; }
  Duration turnEndCheckInterval() const { return turnEndCheckInterval_; }
  Duration presenceSweepInterval() const { return presenceSweepInterval_; }

private:
  void startPresenceSweep();
  Awaitable<void> sweepPresence();
  Awaitable<bool> checkTurnEndings();
  bool isOwnTurn(const std::string &sessionId) const { return runs_.isOwnTurn(sessionId); }
  static std::string taskId(const std::string &sessionId) {
    return ClaudeSessionTable::taskIdOf(sessionId);
  }

  Executor executor_;
  TaskScope &tasks_;
  const std::shared_ptr<Clock> clock_;
  const Owner owner_;
  ClaudeSessionTable &sessions_;
  ClaudeHolds &holds_;
  ClaudeRuns &runs_;
  const std::shared_ptr<TaskStore> store_;
  const ClaudePaths paths_;
  const Discard discard_;
  const std::vector<Duration> titleRetryDelays_;
  const Duration turnEndCheckInterval_;
  const Duration presenceSweepInterval_;

  // Session id to the refresh's serial and task.
  std::map<std::string, std::pair<std::uint64_t, TaskHandle>> titleRefreshes_;
  std::uint64_t titleRefreshSerial_ = 0;
  std::optional<TaskHandle> turnEndCheck_;
  std::optional<TaskHandle> presenceSweep_;
  std::set<std::string> transcriptSeen_;
  std::set<std::string> transcriptMissing_;
  std::map<std::string, std::string> desktopRecorded_;
  std::set<std::string> desktopMissing_;
  std::set<std::string> desktopArchived_;
  ClaudeDesktopSessionIndex::Cache desktopRecordCache_;
  // The transcript listing the sweeps keep up to date; one sweep at a time uses it.
  std::shared_ptr<ClaudeSessionPresence::TranscriptIndex> transcriptIndex_ =
      std::make_shared<ClaudeSessionPresence::TranscriptIndex>();
};

} // namespace kestro
