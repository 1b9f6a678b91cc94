#pragma once

// The one object through which the host drives Claude Code. It keeps every Claude Code session
// this computer has shown it, each one task on the phone: sessions it runs for the phone with
// `claude -p` in stream-JSON mode (one process per turn, permissions asked over the process's
// standard streams), and sessions started on the desktop that report through Claude Code's hooks
// (permission requests held on the hook call until the phone answers).
//
// A serialised object on the main context. Its sessions live in a `ClaudeSessionTable`, through
// which every change goes and reaches the task store. Every `co_await` lets other operations run
// in between; state is checked again after each.
//
// The files of the connector:
//   ClaudeConnector.cpp           construction, stop, helpers
//   ClaudeConnectorRuns.cpp       print-mode runs: start, follow-up, resume, the process
//   ClaudeConnectorApprovals.cpp  the phone's answers, late answers, the holds' timers
//   ClaudeConnectorEvents.cpp     the hook route and the session state machine
//   ClaudeConnectorSessions.cpp   interrupt, delete, discard, restore, presence, turn ends, titles

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connector_kit/rpc/StreamJSONReader.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/claude/ClaudeAskedQuestions.hpp"
#include "connectors/claude/ClaudeControl.hpp"
#include "connectors/claude/ClaudeControlChannel.hpp"
#include "connectors/claude/ClaudeDesktopSessionIndex.hpp"
#include "connectors/claude/ClaudeHolds.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudeLateRequest.hpp"
#include "connectors/claude/ClaudeModelOffer.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/claude/ClaudeSessionPresence.hpp"
#include "connectors/claude/ClaudeSessionTable.hpp"
#include "connectors/claude/ClaudeTitleSource.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ChildProcess;

class ClaudeConnector final : public TaskConnector,
                              public std::enable_shared_from_this<ClaudeConnector> {
public:
  using TitleSource = ClaudeTitleSource;
  // The `claude` program, asked afresh before every run; none when none is installed.
  using BinaryFunction = std::function<Awaitable<std::optional<std::string>>()>;
  using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;

  static constexpr std::chrono::seconds defaultApprovalTimeout{1800};
  static constexpr std::chrono::seconds hookHoldLimit = ClaudeHolds::hookHoldLimit;
  static constexpr std::chrono::seconds hookHoldCleanup = ClaudeHolds::hookHoldCleanup;
  static constexpr std::chrono::seconds defaultTurnEndCheckInterval{30};
  static constexpr std::chrono::seconds defaultPresenceSweepInterval{15};
  static constexpr std::chrono::seconds sessionIdTimeout{60};
  // How long the output may stay open after the process ended (a descendant holding it).
  static constexpr std::chrono::seconds outputGrace{2};
  // How long a run may live on after its result line before it is ended: its turn is over.
  static constexpr std::chrono::seconds resultExitGrace{10};
  static constexpr std::chrono::seconds turnEndTolerance{2};
  static constexpr std::size_t maxSessions = ClaudeSessionTable::maxSessions;
  static constexpr std::size_t maxLateRequests = ClaudeHolds::maxLateRequests;
  static constexpr std::size_t detailLimit = ClaudeHolds::detailLimit;
  static constexpr std::size_t messageLimit = 500;
  static constexpr std::size_t titleLimit = 80;
  static constexpr int restoreLimit = 200;
  static constexpr std::chrono::seconds restoreWindow{604800};
  static constexpr std::chrono::seconds idleAge = ClaudeSessionTable::idleAge;
  // What a held request and a run still starting are told when the connector stops.
  static constexpr std::string_view stoppedText = "Kestro 已停止，这次没有执行";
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

  struct QueuedTurn {
    std::string prompt;
    // The whole standard-input line.
    std::string input;
    bool hasImages = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
  };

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
  std::size_t controlCount() const { return controls_.size(); }
  std::size_t ownProcessCount() const { return ownProcesses_.size(); }
  // How many runs' ends have been taken in.
  std::size_t runEndCount() const { return runEnds_; }
  std::size_t queuedCount(const std::string &sessionId) const;
  bool isSuperseded(const std::string &sessionId) const {
    return sessions_.isSuperseded(sessionId);
  }
  std::size_t titleRefreshCount() const { return titleRefreshes_.size(); }
  bool hasTurnEndCheck() const { return turnEndCheck_.has_value(); }
  bool hasPresenceSweep() const { return presenceSweep_.has_value(); }
  const std::set<std::string> &transcriptMissing() const { return transcriptMissing_; }
  const std::set<std::string> &desktopMissing() const { return desktopMissing_; }
  const std::set<std::string> &desktopArchived() const { return desktopArchived_; }
  const std::vector<Duration> &titleRetryDelays() const { return titleRetryDelays_; }
  Duration turnEndCheckInterval() const { return turnEndCheckInterval_; }
  Duration presenceSweepInterval() const { return presenceSweepInterval_; }
  Duration approvalTimeout() const { return holds_.approvalTimeout(); }
  const std::shared_ptr<ClaudeModelOffer> &modelOffer() const { return offer_; }
  // The resolved program started without "--name" after it gave no init with one.
  const std::optional<std::string> &binaryWithoutName() const { return binaryWithoutName_; }

  // ---- helpers -------------------------------------------------------------------------------
  // The standard-input line: image blocks, then a text block unless the prompt is blank and
  // images were given; sorted keys, one LF.
  static std::string stdinPayload(const std::string &prompt,
                                  const std::vector<std::pair<std::string, std::string>> &images);
  static std::string mediaType(const std::filesystem::path &file);
  // The model and effort for a selection, checked against the options.
  static std::pair<std::optional<std::string>, std::optional<std::string>>
  resolve(const ModelSelection &selection, const Session *current,
          const std::vector<ModelOption> &options);
  // The name a new session gets from its prompt: 80 characters, blanks collapsed.
  static std::optional<std::string> sessionName(const std::string &prompt);
  // The session id of a task id: the part after the first ":" (the whole text without one).
  static std::string nativeId(const std::string &taskId);
  // The last path component, "/" and "\" both separators, one trailing "/" ignored.
  static std::string folderName(const std::string &path) {
    return ClaudeSessionTable::folderName(path);
  }
  // Titles a record just made from a phone prompt.
  static void applyPromptTitle(Session &session, const std::string &prompt, bool hasImages);

private:
  // A started run: the session id Claude Code reported, and the signal that lets the run's
  // finishing step go ahead once the caller has recorded the session.
  struct Launch {
    std::string sessionId;
    OneShot<void> release;
  };

  // Runs (ClaudeConnectorRuns.cpp).
  Awaitable<std::string> resume(std::string id, QueuedTurn turn);
  // `folderChecked`: the folder already passed its check in this turn, so the run leaves it be.
  Awaitable<Launch> run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                        std::string workingDirectory, std::string stdinLine, bool folderChecked);
  ChildProcess::Options runOptions(const std::string &program, const std::vector<std::string> &head,
                                   const std::optional<AgentToolsInjection> &injection,
                                   const std::optional<std::filesystem::path> &mcpFile,
                                   const std::string &workingDirectory) const;
  std::shared_ptr<StreamJSONReader> runReader(std::shared_ptr<ClaudeControlChannel> channel,
                                              std::weak_ptr<ChildProcess> child,
                                              std::string workingDirectory,
                                              OneShot<std::string> idBox, OneShot<void> finished);
  // The end of the run on `channel`; one that a newer run of its session replaced leaves that
  // run's entries and the session's state alone.
  Awaitable<void> finish(StreamJSONReader::Result result,
                         std::shared_ptr<ClaudeControlChannel> channel);
  Awaitable<std::string> readInput(const std::string &prompt, const ImageFiles &images) const;
  Environment runEnvironment(const std::optional<AgentToolsInjection> &injection) const;

  // Approvals (ClaudeConnectorApprovals.cpp).
  // Runs `job` on the holds once `after` has passed, unless the connector is gone by then.
  void startCleanup(Duration after, std::function<void(ClaudeHolds &)> job);
  LocalHookServer::Reply endSession(const ClaudeHookEvent &event);
  Awaitable<ConnectorOutcome> answerLate(std::string taskId, std::string requestId,
                                         Command::Approve::Decision decision,
                                         std::optional<ApprovalAnswers> answers);

  // Events (ClaudeConnectorEvents.cpp).
  bool isOwnTurn(const std::string &sessionId) const;
  Awaitable<void> applyStop(ClaudeHookEvent event);

  // Stop (ClaudeConnector.cpp).
  // The sessions whose runs `stop` ends before their turn's result read interrupted: the
  // computer cut those turns, and the runs' ends keep that status.
  void markCutRuns();

  // Sessions (ClaudeConnectorSessions.cpp).
  void startPresenceSweep();
  Awaitable<void> sweepPresence();
  void scheduleTurnEndCheck();
  Awaitable<bool> checkTurnEndings();
  void refreshAppTitle(const ClaudeHookEvent &event);

  Executor executor_;
  TaskScope tasks_;
  std::shared_ptr<Clock> clock_;
  const std::shared_ptr<TaskStore> store_;
  const ClaudePaths paths_;
  const BinaryFunction binary_;
  const ToolsProvider tools_;
  const std::shared_ptr<TaskContextRegistry> registry_;
  const std::optional<DirectoryProbe> directoryProbe_;
  const std::optional<Environment> baseEnvironment_;
  const std::string currentDirectory_;
  std::shared_ptr<ClaudeModelOffer> offer_;

  ClaudeSessionTable sessions_;
  ClaudeHolds holds_;
  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> controls_;
  std::map<std::string, std::shared_ptr<ChildProcess>> ownProcesses_;
  // The processes of runs that have not named their session yet, by run serial: `stop` ends
  // them too, and a run started before a stop (`stops_` counts them) fails.
  std::map<std::uint64_t, std::shared_ptr<ChildProcess>> startingRuns_;
  std::uint64_t runSerial_ = 0;
  std::size_t runEnds_ = 0;
  std::uint64_t stops_ = 0;
  // The process trees `stop` is ending, which `shutdown` waits for.
  std::vector<TaskHandle> terminations_;
  std::map<std::string, std::vector<QueuedTurn>> queued_;
  std::set<std::string> launching_;
  // Session id to the refresh's serial and task.
  std::map<std::string, std::pair<std::uint64_t, TaskHandle>> titleRefreshes_;
  std::uint64_t titleRefreshSerial_ = 0;
  std::optional<std::string> binaryWithoutName_;
  std::vector<Duration> titleRetryDelays_;
  std::optional<TaskHandle> turnEndCheck_;
  Duration turnEndCheckInterval_;
  std::optional<TaskHandle> presenceSweep_;
  Duration presenceSweepInterval_;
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
