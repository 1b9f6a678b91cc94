#pragma once

// The one object through which the host drives Claude Code. It keeps every Claude Code session
// this computer has shown it, each one task on the phone: sessions it runs for the phone with
// `claude -p` in stream-JSON mode (one process per turn, permissions asked over the process's
// standard streams), and sessions started on the desktop that report through Claude Code's hooks
// (permission requests held on the hook call until the phone answers).
//
// A serialised object on the main context, made of parts that each own their state:
//   ClaudeSessionTable  the sessions, every change to them, and their publishing
//   ClaudeHolds         the requests held for the phone and the phone's answers to them
//   ClaudeRuns          the connector's own turns, each run started by a ClaudeRunLauncher
//   ClaudeSessionWatch  adoption at start, the presence sweep, turn ends and recorded titles
// Every `co_await` lets other operations run in between; state is checked again after each.
//
// The files of the connector:
//   ClaudeConnector.cpp           construction, stop, interrupt, delete, discard, start, follow-up
//   ClaudeConnectorApprovals.cpp  the phone's answers, late answers, a desktop session's end
//   ClaudeConnectorEvents.cpp     the hook route and the changes hook events make

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/claude/ClaudeHolds.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudeModelOffer.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/claude/ClaudeRuns.hpp"
#include "connectors/claude/ClaudeSessionTable.hpp"
#include "connectors/claude/ClaudeSessionWatch.hpp"
#include "connectors/claude/ClaudeTitleSource.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ClaudeConnector final : public TaskConnector,
                              public std::enable_shared_from_this<ClaudeConnector> {
public:
  using TitleSource = ClaudeTitleSource;
  using BinaryFunction = ClaudeRuns::BinaryFunction;
  using ToolsProvider = ClaudeRuns::ToolsProvider;

  static constexpr std::chrono::seconds defaultApprovalTimeout{1800};
  static constexpr std::chrono::seconds hookHoldLimit = ClaudeHolds::hookHoldLimit;
  static constexpr std::chrono::seconds hookHoldCleanup = ClaudeHolds::hookHoldCleanup;
  static constexpr std::chrono::seconds defaultTurnEndCheckInterval{30};
  static constexpr std::chrono::seconds defaultPresenceSweepInterval{15};
  static constexpr std::chrono::seconds sessionIdTimeout = ClaudeRuns::sessionIdTimeout;
  static constexpr std::chrono::seconds outputGrace = ClaudeRuns::outputGrace;
  static constexpr std::chrono::seconds resultExitGrace = ClaudeRuns::resultExitGrace;
  static constexpr std::chrono::seconds turnEndTolerance = ClaudeSessionWatch::turnEndTolerance;
  static constexpr std::size_t maxSessions = ClaudeSessionTable::maxSessions;
  static constexpr std::size_t maxLateRequests = ClaudeHolds::maxLateRequests;
  static constexpr std::size_t detailLimit = ClaudeHolds::detailLimit;
  static constexpr std::size_t messageLimit = ClaudeRuns::messageLimit;
  static constexpr std::size_t titleLimit = ClaudeRuns::titleLimit;
  static constexpr int restoreLimit = ClaudeSessionWatch::restoreLimit;
  static constexpr std::chrono::seconds restoreWindow = ClaudeSessionWatch::restoreWindow;
  static constexpr std::chrono::seconds idleAge = ClaudeSessionTable::idleAge;
  // What a held request and a run still starting are told when the connector stops.
  static constexpr std::string_view stoppedText = ClaudeRuns::stoppedText;
  static std::vector<Duration> defaultTitleRetryDelays();

  struct Configuration {
    std::shared_ptr<TaskStore> store;
    ClaudePaths paths{ClaudePaths::defaultClaudeHome()};
    // Absent: `ClaudePaths::detect` on the connector's clock each time.
    BinaryFunction binary;
    // Required.
    std::shared_ptr<Clock> clock{};
    ToolsProvider tools;
    std::shared_ptr<TaskContextRegistry> registry;
    // Absent: no folder check before a run.
    std::optional<DirectoryProbe> directoryProbe;
    std::optional<std::vector<Duration>> titleRetryDelays;
    std::optional<Duration> turnEndCheckInterval;
    std::optional<Duration> presenceSweepInterval;
    std::optional<Duration> approvalTimeout;
    // The environment runs inherit (absent: this process's own) and the folder a follow-up of
    // an unknown session runs in (empty: this process's current folder).
    std::optional<Environment> baseEnvironment;
    std::string currentDirectory;
  };

  using Session = ClaudeSessionTable::Session;

  using QueuedTurn = ClaudeRuns::QueuedTurn;
  using PendingHold = ClaudeHolds::PendingHold;
  using QuestionHold = ClaudeHolds::QuestionHold;

  // Builds the connector, reads the program's effort levels once and hands the model offer to
  // the store's connector registry.
  static Awaitable<std::shared_ptr<ClaudeConnector>> create(Executor executor,
                                                            Configuration configuration);

  ClaudeConnector(Executor executor, Configuration configuration);
  ClaudeConnector(const ClaudeConnector &) = delete;
  ClaudeConnector &operator=(const ClaudeConnector &) = delete;

  // ---- the connector interface -------------------------------------------------------------
  ConnectorKind kind() const override { return ConnectorKind::claude; }
  bool choosesModels() const override { return true; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  Awaitable<void> deleteTask(std::string taskId) override;
  Awaitable<void> discard(std::string taskId) override;

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // ---- entry points of the host --------------------------------------------------------------
  // The hook route "/hooks/claude"; reads only the body.
  Awaitable<LocalHookServer::Reply> handleHook(LocalHookServer::Request request);
  // Adopts the sessions of the last seven days, then starts the presence sweep.
  Awaitable<void> restoreRecentSessions();
  // Answers every hold, closes every run's input, ends every run's process tree and stops the
  // timers. The sessions stay; the connector can be started again.
  void stop();
  // `stop`, then waits for the connector's own timers and clean-ups to end.
  Awaitable<void> shutdown();

  // ---- what tests look at -------------------------------------------------------------------
  const std::map<std::string, Session> &sessions() const { return sessions_.all(); }
  std::size_t holdCount() const { return holds_.count(); }
  bool holds(const std::string &key) const { return holds_.holds(key); }
  std::size_t questionHoldCount() const { return holds_.questionCount(); }
  std::size_t lateRequestCount() const { return holds_.lateCount(); }
  bool remembersLate(const std::string &key) const { return holds_.remembersLate(key); }
  std::size_t controlCount() const { return runs_.controlCount(); }
  std::size_t ownProcessCount() const { return runs_.ownProcessCount(); }
  // How many runs' ends have been taken in.
  std::size_t runEndCount() const { return runs_.runEndCount(); }
  std::size_t queuedCount(const std::string &sessionId) const {
    return runs_.queuedCount(sessionId);
  }
  bool isSuperseded(const std::string &sessionId) const {
    return sessions_.isSuperseded(sessionId);
  }
  std::size_t titleRefreshCount() const { return watch_.titleRefreshCount(); }
  bool hasTurnEndCheck() const { return watch_.hasTurnEndCheck(); }
  bool hasPresenceSweep() const { return watch_.hasPresenceSweep(); }
  const std::set<std::string> &transcriptMissing() const { return watch_.transcriptMissing(); }
  const std::set<std::string> &desktopMissing() const { return watch_.desktopMissing(); }
  const std::set<std::string> &desktopArchived() const { return watch_.desktopArchived(); }
  const std::vector<Duration> &titleRetryDelays() const { return watch_.titleRetryDelays(); }
  Duration turnEndCheckInterval() const { return watch_.turnEndCheckInterval(); }
  Duration presenceSweepInterval() const { return watch_.presenceSweepInterval(); }
  Duration approvalTimeout() const { return holds_.approvalTimeout(); }
  const std::shared_ptr<ClaudeModelOffer> &modelOffer() const { return offer_; }
  // The resolved program started without "--name" after it gave no init with one.
  const std::optional<std::string> &binaryWithoutName() const { return runs_.binaryWithoutName(); }

  // ---- helpers -------------------------------------------------------------------------------
  // The standard-input line: image blocks, then a text block unless the prompt is blank and
  // images were given; sorted keys, one LF.
  static std::string stdinPayload(const std::string &prompt,
                                  const std::vector<std::pair<std::string, std::string>> &images) {
    return ClaudeRunLauncher::stdinPayload(prompt, images);
  }
  static std::string mediaType(const std::filesystem::path &file) {
    return ClaudeRunLauncher::mediaType(file);
  }
  // The model and effort for a selection, checked against the options.
  static std::pair<std::optional<std::string>, std::optional<std::string>>
  resolve(const ModelSelection &selection, const Session *current,
          const std::vector<ModelOption> &options) {
    return ClaudeRuns::resolve(selection, current, options);
  }
  // The name a new session gets from its prompt: 80 characters, blanks collapsed.
  static std::optional<std::string> sessionName(const std::string &prompt) {
    return ClaudeRuns::sessionName(prompt);
  }
  // The session id of a task id: the part after the first ":" (the whole text without one).
  static std::string nativeId(const std::string &taskId) {
    return ClaudeSessionTable::nativeId(taskId);
  }
  // The last path component, "/" and "\" both separators, one trailing "/" ignored.
  static std::string folderName(const std::string &path) {
    return ClaudeSessionTable::folderName(path);
  }
  // Titles a record just made from a phone prompt.
  static void applyPromptTitle(Session &session, const std::string &prompt, bool hasImages) {
    ClaudeRuns::applyPromptTitle(session, prompt, hasImages);
  }

private:
  // Approvals (ClaudeConnectorApprovals.cpp).
  // Runs `job` on the holds once `after` has passed, unless the connector is gone by then.
  void startCleanup(Duration after, std::function<void(ClaudeHolds &)> job);
  LocalHookServer::Reply endSession(const ClaudeHookEvent &event);
  Awaitable<ConnectorOutcome> answerLate(std::string taskId, std::string requestId,
                                         Command::Approve::Decision decision,
                                         std::optional<ApprovalAnswers> answers);

  // Events (ClaudeConnectorEvents.cpp).
  bool isOwnTurn(const std::string &sessionId) const { return runs_.isOwnTurn(sessionId); }
  Awaitable<void> applyStop(ClaudeHookEvent event);

  Executor executor_;
  TaskScope tasks_;
  std::shared_ptr<Clock> clock_;
  const std::shared_ptr<TaskStore> store_;
  const ClaudePaths paths_;
  const BinaryFunction binary_;
  std::shared_ptr<ClaudeModelOffer> offer_;

  ClaudeSessionTable sessions_;
  ClaudeHolds holds_;
  ClaudeRuns runs_;
  ClaudeSessionWatch watch_;
};

} // namespace kestro
