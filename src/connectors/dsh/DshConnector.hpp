#pragma once

// The connector of the DeepSeek harness (`dsh`). Three sources of truth: the harness's own files
// under its home (session folders, logs, projection cache), a running harness web service on
// loopback when one is found and accepts the browser-session key, and an ACP connector that runs
// the harness as an ACP agent for sessions started from the phone.
//
// Lives on the main context, held by shared_ptr. Its run loop ticks every 5 s: without a web
// link each tick scans the disk, reconciles the `dsh` task list into the store and reports
// health on change. Every wait lets other operations of the connector run, so state read before
// a wait is checked again after it (`loop_`, `isShutDown_`, generations).
//
// The parts it composes, each owning its own state:
//   DshWebConnection   the link to the web service: finding, login, `$events`, ping
//   DshLiveSessions    the web service's session list and the live episodes of its sessions
//   DshSessionBook     the disk scan, the logs, the `dsh` list reconciled into the store
//   DshDesktopHandoff  phone-started sessions handed to the harness's desktop host
//   DshHealth          the health report on change
// The files of the connector itself:
//   DshConnector.cpp           construction and wiring, lifecycle, the run loop
//   DshConnectorWeb.cpp        what follows a login to the web link, and its loss
//   DshConnectorCommands.cpp   phone commands, transcripts

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/dsh/DshDesktopHandoff.hpp"
#include "connectors/dsh/DshHealth.hpp"
#include "connectors/dsh/DshInstallation.hpp"
#include "connectors/dsh/DshLiveSessions.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshSessionBook.hpp"
#include "connectors/dsh/DshSessionScanner.hpp"
#include "connectors/dsh/DshTaskMapping.hpp"
#include "connectors/dsh/DshTranscriptDecoder.hpp"
#include "connectors/dsh/DshWebAuth.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "connectors/dsh/DshWebConnection.hpp"
#include "connectors/dsh/DshWebLocator.hpp"
#include "connectors/dsh/DshWebMux.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro::dsh {

class DshConnector final : public TaskConnector, public std::enable_shared_from_this<DshConnector> {
public:
  // The task start of the connector contract, beside the lifecycle `start()` below.
  using TaskConnector::start;

  struct Timing {
    Duration tick;
    Duration authRetry;
    Duration listRefresh;
    Duration ping;
    Duration readyTimeout;
    Duration settleGrace;
    Duration promptStartTimeout;
    // What the host uses.
    static Timing host() {
      using std::chrono::seconds;
      return {seconds(5), seconds(30), seconds(60), seconds(30),
              seconds(5), seconds(3),  seconds(20)};
    }
  };

  using Health = DshHealth::Sink;
  using InstallationFunction = std::function<std::optional<DshInstallation>()>;
  using SecretLoader = std::function<std::optional<DshBrowserSecret>(const DshPaths &)>;
  // The ids of the whole session folder tree, of any age; none when a folder cannot be listed.
  using SessionTree = DshSessionBook::SessionTree;

  struct Configuration {
    std::shared_ptr<TaskStore> store;
    DshPaths paths;
    InstallationFunction installation;
    // Absent: a child process on `clock`.
    acp::AcpConnector::Launcher launcher{};
    acp::AcpConnector::ToolsProvider tools;
    std::shared_ptr<TaskContextRegistry> registry;
    std::shared_ptr<acp::AcpSessionArchive> archive;
    std::shared_ptr<DshHTTPTransport> http;
    std::shared_ptr<WebSocketTransport> webSocket;
    std::shared_ptr<DshProcessListing> listing;
    SecretLoader loadSecret = DshWebCredentials::loadBrowserSessionSecret;
    DshTranscriptDecoder::Runner transcriptRunner;
    // Absent: the scanner's listing, run on the blocking pool.
    SessionTree sessionTree;
    std::string clientVersion = "0";
    // The connector's clock: `wallNow` is its time, `sleepFor` its sleep.
    // Required.
    std::shared_ptr<Clock> clock{};
    Timing timing = Timing::host();
    Health onHealth;
    // For the ACP side: the folder probe (absent: the live probe of the home with 2 s), where
    // its agent process starts and the environment it inherits.
    std::optional<DirectoryProbe> directoryProbe;
    std::string homeDirectory;
    std::optional<Environment> baseEnvironment;
  };

  // One attached harness web service.
  using WebLink = DshWebConnection::Link;

  using HealthReport = DshHealth::Report;

  static std::shared_ptr<DshConnector> make(Executor executor, Configuration configuration);
  DshConnector(Executor executor, Configuration configuration);
  DshConnector(const DshConnector &) = delete;
  DshConnector &operator=(const DshConnector &) = delete;

  // The ACP side's description: the installation's, or one without a program that still sets
  // DSH_HOME.
  static acp::AcpAgentSpec acpSpec(const std::optional<DshInstallation> &installation,
                                   const DshPaths &paths);

  // ---- lifecycle (DshConnector.cpp) ------------------------------------------------------------
  // Starts the run loop unless it runs or the connector is shut down.
  void start();
  Awaitable<void> stop();
  Awaitable<void> stopSubprocesses();
  Awaitable<void> shutdown();
  Awaitable<void> reannounceHealth();
  bool isWebConnected() const { return web().has_value(); }
  std::optional<std::int64_t> webPort() const;
  bool isRunning() const { return static_cast<bool>(loop_); }
  bool isShutDown() const { return isShutDown_; }
  const std::shared_ptr<acp::AcpConnector> &acp() const { return acp_; }
  const DshPaths &paths() const { return paths_; }

  // ---- TaskConnector
  // -----------------------------------------------------------------------------
  ConnectorKind kind() const override { return ConnectorKind::dsh; }
  bool runsUnderKestro() const override { return false; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // ---- transcripts (DshConnectorCommands.cpp) -------------------------------------------------
  // The in-memory ACP window, else the session's log, else the web service's newest page.
  Awaitable<TranscriptPage> transcript(std::string taskId, int limit);
  // The session id of a "dsh:" task id; a ConnectorError for any other.
  static std::string sessionId(std::string_view taskId);
  // A DshWebError as the phone's ConnectorError; any other error unchanged.
  static std::exception_ptr webFailure(std::exception_ptr error);
  // Events asked of the web service for a transcript of `limit` entries.
  static std::int64_t webPageSize(int limit);

  // ---- live sessions ---------------------------------------------------------------------------
  bool isLive(const std::string &sessionId) const { return liveSessions_->isLive(sessionId); }

  // ---- reconciliation and health ---------------------------------------------------------------
  // Hands the store the complete `dsh` list; nothing before a first picture of the sessions.
  Awaitable<void> reconcile();
  Awaitable<void> scanDisk();
  Awaitable<void> updateHealth();
  Awaitable<void> acpHealthChanged(ConnectorInfo::Status status,
                                   std::optional<std::string> message);
  // One tick of the run loop.
  Awaitable<void> tick();

private:
  using AttachResult = DshWebConnection::AttachResult;

  static Awaitable<void> runLoop(std::weak_ptr<DshConnector> weak);
  bool syncAcpSpec();
  WallTime now() const { return clock_->wallNow(); }
  const std::optional<WebLink> &web() const { return webLink_->link(); }

  // The web link (DshConnectorWeb.cpp).
  // The link's callbacks, reaching this connector weakly.
  static DshWebConnection::Callbacks webCallbacks(std::weak_ptr<DshConnector> weak);
  // A new link's session list, and the follows and the reconciliation it starts.
  Awaitable<AttachResult> attached(WebLink link);
  Awaitable<void> webLost(std::int64_t generation);
  Awaitable<void> dropWeb();

  // Commands over the web link and the hand-off (DshConnectorCommands.cpp).
  Awaitable<ConnectorOutcome> followUpOverWeb(std::string sessionId, std::string taskId,
                                              std::string prompt, WebLink link);
  // Refuses a follow-up whose session folder (the web service's, else the stored record's) is
  // gone or may not be read, as every family words it.
  Awaitable<void> checkProjectFolder(std::string sessionId, std::string taskId) const;
  Awaitable<void> answerWaterfall(DshWaterfall waterfall, WebLink link, bool allow,
                                  std::optional<std::vector<DshQuestionAnswer>> answers);
  ConnectorOutcome webOutcome(const std::string &taskId, const std::string &sessionId) const;
  void closeToolsContexts();

  Executor executor_;
  DshPaths paths_;
  std::shared_ptr<acp::AcpConnector> acp_;
  std::shared_ptr<TaskStore> store_;
  InstallationFunction installation_;
  DshTranscriptDecoder::Runner transcriptRunner_;
  std::shared_ptr<Clock> clock_;
  Timing timing_;
  // Checks a session's folder before a follow-up goes over the web link.
  DirectoryProbe directoryProbe_;

  std::int64_t toolsContextGeneration_ = 0;
  TaskHandle loop_;
  bool isShutDown_ = false;
  std::shared_ptr<DshWebConnection> webLink_;
  std::shared_ptr<DshLiveSessions> liveSessions_;
  std::shared_ptr<DshSessionBook> sessionBook_;
  std::shared_ptr<DshDesktopHandoff> desktopHandoff_;
  std::shared_ptr<DshHealth> health_;
};

// The phone's transcript of a harness task, read through the connector.
class DshMessageReader final : public MessageReader {
public:
  explicit DshMessageReader(std::shared_ptr<DshConnector> connector)
      : connector_(std::move(connector)) {}
  ConnectorKind kind() const override { return ConnectorKind::dsh; }
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

private:
  std::shared_ptr<DshConnector> connector_;
};

} // namespace kestro::dsh
