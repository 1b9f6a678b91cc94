#pragma once

// The serialised object that drives one agent speaking the Agent Client Protocol: it starts the
// agent's program on demand, speaks JSON-RPC with it over the program's standard streams, turns
// the agent's sessions into task records, carries prompts, follow-ups, cancellations and
// permission answers from the phone to the agent, and ends the program again once it has been
// idle for a while.
//
// One connector per agent. It lives on the main context: its operations run one at a time, but
// every `co_await` (the launch, the agent's replies, the health and task-list callbacks) lets
// other operations of the same connector run in between, so state is checked again after each.
// Three rules keep the process handling sound: every caller shares one launch in progress; a
// generation number, bumped at every launch and every shutdown of the process, lets late work of
// an abandoned process change nothing; and the process counts as running only after a
// successful handshake of the current generation.
//
// The connector composes parts, each owning its own state; a part holds the connector by
// reference and, as its friend, reads the configuration, the process and its sibling parts:
//   AcpPermissions                 the permission requests held on the phone
//   AcpReverseLinks                the sessions offered and driven over reverse links
//   AcpTurns                       start, follow-up, interrupt and the prompt turns
//   AcpSessionTable                the sessions known here, loading them into the process,
//                                  transcripts, live use
//   AcpSessionLists                the agent's session list, its local history, the task list
//   AcpIdleStop                    the end of the process once it has been idle for a while
//
// The files of the connector:
//   AcpConnector.cpp               construction, the process, health, the parts' entries
//   AcpConnectorHelpers.cpp        what the phone is told of agent failures, new sessions,
//                                  static helpers
//   AcpConnectorAgentMessages.cpp  the agent's session updates, whether the phone can drive one
//
// Reverse links (an agent the user runs on the computer offering its sessions over a local
// socket) are attached by the hub. A session is driven either by the launched process or by one
// link, never by both.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpAgentSpec.hpp"
#include "connectors/acp/AcpClient.hpp"
#include "connectors/acp/AcpHistoryReader.hpp"
#include "connectors/acp/AcpIdleStop.hpp"
#include "connectors/acp/AcpLaunchRequest.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "connectors/acp/AcpPermissions.hpp"
#include "connectors/acp/AcpReverseLinks.hpp"
#include "connectors/acp/AcpRunningAgent.hpp"
#include "connectors/acp/AcpSessionArchive.hpp"
#include "connectors/acp/AcpSessionLists.hpp"
#include "connectors/acp/AcpSessionState.hpp"
#include "connectors/acp/AcpSessionTable.hpp"
#include "connectors/acp/AcpSharedTask.hpp"
#include "connectors/acp/AcpStdinWriter.hpp"
#include "connectors/acp/AcpTurns.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro::acp {

class AcpConnector : public std::enable_shared_from_this<AcpConnector> {
public:
  // (agent id, status, detail, whether the handshake itself failed)
  using HealthReport = std::function<Awaitable<void>(std::string, ConnectorInfo::Status,
                                                     std::optional<std::string>, bool)>;
  using TasksChanged = std::function<Awaitable<void>()>;
  using Launcher = std::function<std::shared_ptr<AgentProcessLauncher>(const AcpLaunchRequest &)>;
  using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;

  // A connection on which an instance of the agent running on the computer offers its sessions.
  using ReverseLink = AcpReverseLink;
  // While a link owns this many sessions, it cannot announce more.
  static constexpr std::size_t maxAnnouncedSessions = 50;

  static constexpr Duration defaultIdleTimeout = std::chrono::seconds(600);
  static constexpr Duration defaultInitializeTimeout = std::chrono::seconds(10);
  static constexpr std::size_t defaultTranscriptLimit = 100;
  // How long after a turn's end live ownership is given up a second time.
  static constexpr std::chrono::seconds releaseDelay{1};
  // How long an agent whose output has ended may take to exit before it is ended: it can no
  // longer answer anything.
  static constexpr std::chrono::seconds outputEndGrace{5};

  struct Configuration {
    AcpAgentSpec spec;
    // Absent: "acp:<spec.id>:<session>".
    std::optional<AcpTaskIdentity> identity;
    std::shared_ptr<TaskStore> store;
    // Absent: a child process (AcpLaunchRequest::subprocess) on `clock`.
    Launcher launcher{};
    // The current task-tools settings, asked for each new or continued session.
    ToolsProvider tools;
    std::shared_ptr<TaskContextRegistry> registry;
    std::shared_ptr<AcpSessionArchive> archive;
    // The agent's own history of its sessions, for the agents that keep one.
    std::shared_ptr<AcpHistoryReader> historyReader;
    // Absent: the live probe of the home folder with a 2-second limit.
    std::optional<DirectoryProbe> directoryProbe;
    // The version the host gives in `initialize`.
    std::string clientVersion = "0";
    Duration idleTimeout = defaultIdleTimeout;
    Duration initializeTimeout = defaultInitializeTimeout;
    // Required.
    std::shared_ptr<Clock> clock{};
    HealthReport onHealth;
    TasksChanged onTasksChanged;
    // Where the agent's process starts (empty: the user's home folder) and the environment it
    // inherits (absent: this process's own).
    std::string homeDirectory;
    std::optional<Environment> baseEnvironment;
  };

  static std::shared_ptr<AcpConnector> make(Executor executor, Configuration configuration);

  AcpConnector(const AcpConnector &) = delete;
  AcpConnector &operator=(const AcpConnector &) = delete;

  const std::string &id() const { return id_; }
  const AcpAgentSpec &spec() const { return spec_; }
  const AcpTaskIdentity &identity() const { return identity_; }
  bool isRunning() const { return running_.has_value(); }
  // The capabilities of the last successful handshake; kept after the process ends.
  const std::optional<AcpCapabilities> &knownCapabilities() const { return knownCapabilities_; }
  const std::optional<ConnectorInfo::Status> &reportedHealth() const { return reportedHealth_; }

  // ---- the process (AcpConnector.cpp) -----------------------------------------------------
  // Takes the new spec at once; a changed command line ends the current process.
  void update(AcpAgentSpec spec);
  // Answers every held permission request, ends the process and the turns in it.
  Awaitable<void> stop();
  // Ends the process and the turns in it; sessions of reverse links stay.
  Awaitable<void> stopSubprocess();
  // `stop`, and no process is ever started again; waits for the connector's own coroutines.
  Awaitable<void> shutdown();

  // ---- turns (AcpTurns) ---------------------------------------------------------------------
  // The task made goes to `taskMade` once its record is stored where a restart finds it, and
  // before the prompt goes to the agent; a record that cannot be stored fails the start.
  Awaitable<ConnectorOutcome> start(std::string projectPath, std::string prompt, ImageFiles images,
                                    TaskMadeReport taskMade = {});
  Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images);
  Awaitable<ConnectorOutcome> interrupt(std::string taskId);

  // ---- permission requests (AcpPermissions) ------------------------------------------------
  Awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                      Command::Approve::Decision decision,
                                      std::optional<ApprovalAnswers> answers = std::nullopt);
  // The agent's requests and notifications; `link` names the reverse link they came over,
  // none for the launched process. A request fails with the JSONRPCError sent back.
  Awaitable<JSONValue> handleAgentRequest(std::string method, JSONValue params,
                                          std::optional<UUID> link);
  Awaitable<void> handleAgentNotification(std::string method, JSONValue params,
                                          std::optional<UUID> link);
  // Whether the phone can drive the session; `otherwise` when nothing decides it yet.
  bool controllable(const std::string &sessionId, bool otherwise) const;

  // ---- reverse links (AcpReverseLinks) ------------------------------------------------------
  // From then on the connector may send requests over the link and close it.
  void attachReverse(UUID link, ReverseLink reverse);
  // Releases the link's sessions; true when the link was attached. Does not close it.
  Awaitable<bool> releaseReverse(UUID link);
  // A link's notifications other than `session/update`; never fails.
  Awaitable<void> handleReverseNotification(std::string method, JSONValue params, UUID link);
  bool hasReverseLink(const UUID &link) const;
  // The link that owns the session, if any.
  std::optional<UUID> reverseOwner(const std::string &sessionId) const;

  // ---- sessions and transcripts (AcpSessionTable) ------------------------------------------
  Awaitable<TranscriptPage> entries(std::string taskId, int limit);
  // The session's whole replayed transcript, while memory holds one.
  std::optional<TranscriptPage> completeTranscript(const std::string &taskId, int limit) const;
  bool isInProcess(const std::string &taskId) const;
  bool isRunningTurn(const std::string &taskId) const;
  bool isInUse(const std::string &sessionId) const;

  // ---- session lists (AcpSessionLists) -----------------------------------------------------
  // Asks the agent for its sessions (starting it when needed); never fails.
  Awaitable<void> refreshList();
  // Scans the agent's own history, for the agents that keep one; never fails.
  Awaitable<void> refreshLocalSessions();
  // Forgets the known sessions that a source showed before and no longer shows (`present` is
  // what it shows now), updated in [since, until) and not in use. True when any was forgotten.
  Awaitable<bool> forgetDeleted(std::set<std::string> present, WallTime since, WallTime until);
  // Marks sessions as shown by a source.
  Awaitable<void> noteSeen(std::set<std::string> ids);
  // Every task of this agent: listed, archived, in memory and from its own history.
  Awaitable<std::vector<TaskRecord>> staticTasks();
  // Whether the task list is complete enough for the phone to be notified of its changes.
  bool isListBaselined() const;

  // ---- helpers ------------------------------------------------------------------------------
  // The error's user text when it has one, else its description.
  static std::string describe(const std::exception_ptr &error);
  // How a prompt turn ended: the agent's stop reason, or the failure in the user's words.
  struct PromptEnd {
    std::optional<AcpStopReason> stop;
    std::optional<std::string> error;
  };
  // Runs a prompt turn to its end; of its failures only a cancellation is thrown.
  static Awaitable<PromptEnd> runPrompt(AcpClient client, std::string sessionId, std::string prompt,
                                        std::vector<AcpImage> images);
  // A short class of the error for log lines ("timeout session/list", "rpc error -32603", …).
  static std::string logCategory(const std::exception_ptr &error);
  // "agent 进程退出了（退出码 N）", plus "：" and the reason when there is one.
  static std::string exitDescription(const AgentProcessExit &exit);
  static std::string mimeType(std::string_view extension);
  static bool isDirectory(const std::string &path);
  // A record from elsewhere as it stands now: a running or waiting task is interrupted, and
  // one not updated for a day is idle.
  static TaskRecord aged(TaskRecord record, WallTime now);

  // The process handed to the operations that use it, and the progress of its standard input.
  using Running = AcpRunningAgent;
  using StdinProgress = AcpStdinProgress;

  AcpConnector(Executor executor, Configuration configuration);

private:
  friend class AcpIdleStop;
  friend class AcpPermissions;
  friend class AcpReverseLinks;
  friend class AcpSessionLists;
  friend class AcpSessionTable;
  friend class AcpTurns;

  // Thrown inside the connector when a reverse link took a session over meanwhile.
  struct TakenOverByReverse {};
  // Counts a phone command for the idle stop while it runs: its start and its end (however it
  // ends) are command activity, and its end arms the idle timer again.
  class CommandActivity {
  public:
    explicit CommandActivity(std::shared_ptr<AcpConnector> connector)
        : connector_(std::move(connector)) {
      connector_->idle_.commandStarted();
    }
    ~CommandActivity() { connector_->idle_.commandEnded(); }
    CommandActivity(const CommandActivity &) = delete;
    CommandActivity &operator=(const CommandActivity &) = delete;

  private:
    std::shared_ptr<AcpConnector> connector_;
  };

  // Process (AcpConnector.cpp).
  Awaitable<Running> ensureRunning(std::optional<std::string> missingCommand);
  static Awaitable<Running> launch(std::shared_ptr<AcpConnector> self, AcpLaunchRequest request,
                                   std::int64_t generation);
  // The launch's steps: the process (a failure to start it is reported), the handlers of the
  // agent's requests and notifications, the reader that feeds the peer until the process
  // exits, and the handshake (a failure ends the process and is reported).
  static Awaitable<std::shared_ptr<AgentProcess>> startProcess(std::shared_ptr<AcpConnector> self,
                                                               AcpLaunchRequest request,
                                                               std::int64_t generation);
  static void answerAgent(const std::shared_ptr<AcpConnector> &self, JSONRPCPeer &peer);
  static Awaitable<void> readOutput(std::weak_ptr<AcpConnector> connector,
                                    std::shared_ptr<AgentProcess> handle,
                                    std::shared_ptr<JSONRPCPeer> peer,
                                    AsyncQueue<std::string> outgoing, std::shared_ptr<Clock> clock,
                                    std::int64_t generation);
  static Awaitable<AcpCapabilities> handshake(std::shared_ptr<AcpConnector> self, AcpClient client,
                                              std::shared_ptr<AgentProcess> handle,
                                              std::int64_t generation);
  Awaitable<ConnectorError> launchFailed(std::string message, std::int64_t generation,
                                         bool handshakeFailed);
  Awaitable<void> processExited(std::int64_t generation, AgentProcessExit exit);
  void shutDownProcess();
  void forgetProcessSessions();
  Awaitable<std::exception_ptr> failure(std::exception_ptr error);
  Awaitable<void> reportHealth(ConnectorInfo::Status status, std::optional<std::string> detail,
                               bool handshakeFailed);
  Awaitable<void> reportRecovered();
  Awaitable<void> tasksChanged();
  std::string nowText() const;
  WallTime wallNow() const { return clock_->wallNow(); }

  // Sessions.
  std::string sessionId(const std::string &taskId) const;
  std::vector<AcpMcpServer> mcpServers(const std::optional<AgentToolsInjection> &injection) const;
  // The task tools offered to a new session, or to the continued session of `taskId`, while
  // they are on.
  std::optional<AgentToolsInjection> toolsInjection(const std::optional<std::string> &taskId) const;
  // A new session in `projectPath` opened through `client` (`session/new`), offered the task
  // tools while they are on; the tools' token is bound to the task once it has its id. A failure
  // is rethrown as what the phone is told.
  struct OpenedSession {
    std::string sessionId;
    std::optional<AgentToolsInjection> injection;
  };
  Awaitable<OpenedSession> openSession(AcpClient client, std::string projectPath);

  Executor executor_;
  TaskScope tasks_;
  std::shared_ptr<Clock> clock_;

  const std::string id_;
  const AcpTaskIdentity identity_;
  AcpAgentSpec spec_;
  const std::shared_ptr<TaskStore> store_;
  const ToolsProvider tools_;
  const std::shared_ptr<TaskContextRegistry> registry_;
  const std::shared_ptr<AcpSessionArchive> archive_;
  const std::shared_ptr<AcpHistoryReader> historyReader_;
  const DirectoryProbe directoryProbe_;
  const HealthReport onHealth_;
  const TasksChanged onTasksChanged_;
  const Launcher launcher_;
  const std::string clientVersion_;
  const Duration initializeTimeout_;
  const std::string homeDirectory_;
  const std::optional<Environment> baseEnvironment_;
  const UUID liveOwnerToken_ = UUID::random();

  std::optional<Running> running_;
  AcpSharedTask<Running> starting_;
  std::int64_t generation_ = 0;
  std::set<std::int64_t> exitedEarly_;
  std::optional<AcpCapabilities> knownCapabilities_;
  std::optional<ConnectorInfo::Status> reportedHealth_;
  bool isShutDown_ = false;

  // The parts, declared last: they are destroyed first, while what they reach still stands.
  AcpSessionTable sessions_{*this, defaultTranscriptLimit};
  AcpPermissions permissions_{*this};
  AcpReverseLinks reverse_{*this};
  AcpTurns turns_{*this};
  AcpSessionLists lists_{*this};
  AcpIdleStop idle_;
};

} // namespace kestro::acp
