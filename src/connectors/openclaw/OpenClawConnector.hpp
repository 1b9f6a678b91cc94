#pragma once

// The connector of kind `openclaw`. It never starts OpenClaw itself: it keeps one operator
// session open to the OpenClaw gateway on the loopback interface, learns the agent's sessions,
// their chat activity and their pending command approvals from it, writes them to the task store
// as live tasks, and sends the phone's prompts, approvals and stops back through the same session.
//
// A serialised object on the main context. The run loop connects, bootstraps (subscribe, list,
// approvals), reports `ok`, then handles events one at a time; a failed attempt or an ended
// connection reports `degraded` (only on change) and waits 1, 2, 4 … 60 s before the next one.
// Phone commands use the gateway present when they run and never wait for one.
//
// Approvals are sent to the gateway only for an id that is pending, unexpired, for the task's own
// session: the gateway settles approvals by unique id prefix, so any other id could answer a
// different request.

#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/openclaw/OpenClawConfig.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::openclaw {

using Json = nlohmann::json;
class OpenClawGateway;

class OpenClawConnector final : public TaskConnector,
                                public std::enable_shared_from_this<OpenClawConnector> {
public:
  // The task start of the connector contract, beside the lifecycle `start()` below.
  using TaskConnector::start;

  using HealthReport =
      std::function<Awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;

  // Delays and time-outs.
  struct Timing {
    Duration initialBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(60);
    Duration refreshDelay = std::chrono::milliseconds(500);
    Duration refreshRetryDelay = std::chrono::seconds(10);
    Duration requestTimeout = std::chrono::seconds(15);
    Duration challengeTimeout = std::chrono::seconds(2);
    Duration pingInterval = std::chrono::seconds(30);
  };

  struct Dependencies {
    std::shared_ptr<TaskStore> store;
    // The configuration now; read before each connection attempt.
    std::function<OpenClawConfig()> config;
    std::shared_ptr<WebSocketTransport> transport;
    std::string clientVersion;
    HealthReport onHealth;
    // Required.
    std::shared_ptr<Clock> clock{};
    Timing timing;
    // The user's home folder: the workspace before the first configuration is read is
    // "<home>/.openclaw/workspace".
    std::string home;
  };

  struct Session {
    std::string key;
    std::string title;
    std::string projectPath;
    TaskStatus runStatus = TaskStatus::idle;
    std::optional<std::string> lastMessage;
    WallTime startedAt;
    WallTime updatedAt;
    // `lastMessage` is the final answer of the session's last run, from its chat event; the
    // gateway's list preview lags behind it and does not replace it until another run begins.
    bool finalAnswer = false;
    bool operator==(const Session &) const = default;
  };

  struct Approval {
    std::string id;
    std::string sessionKey;
    std::string command;
    std::optional<std::string> cwd;
    WallTime createdAt;
    std::optional<WallTime> expiresAt;
    bool operator==(const Approval &) const = default;
  };

  static std::shared_ptr<OpenClawConnector> make(Executor executor, Dependencies dependencies);
  ~OpenClawConnector() override;
  OpenClawConnector(const OpenClawConnector &) = delete;
  OpenClawConnector &operator=(const OpenClawConnector &) = delete;

  // ---- lifecycle -------------------------------------------------------------------------
  // Starts the run loop unless it runs.
  void start();
  // Ends the loop and the connection, then publishes every session as not controllable.
  void stop();
  // Stops and waits for every task of the connector to end; the last call.
  Awaitable<void> shutdown();
  bool isConnected() const { return gateway_ != nullptr; }
  // Hands the last health report to the host again.
  Awaitable<void> reannounceHealth();
  // The gateway's `chat.history` answer for a session.
  Awaitable<Json> chatHistory(std::string sessionKey, int limit);

  // ---- TaskConnector ---------------------------------------------------------------------
  ConnectorKind kind() const override { return ConnectorKind::openclaw; }
  bool runsUnderKestro() const override { return false; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // ---- records (pure) --------------------------------------------------------------------
  // The question attached to every approval shown to the phone.
  static PendingQuestion scopeQuestion();
  static TaskStatus runStatus(const std::optional<std::string> &status,
                              std::optional<bool> hasActiveRun);
  static std::optional<Approval> approval(const Json &payload, WallTime now);
  // One session row of the gateway; `now` stands in for missing times.
  static std::optional<Session> parse(const Json &row, WallTime now, const std::string &workspace);
  static std::string gatewayDecision(Command::Approve::Decision decision,
                                     const std::optional<ApprovalAnswers> &answers);
  // The session key of a task id ("openclaw:" dropped when present).
  static std::string sessionKey(const std::string &taskId);

  // ---- state, for the records' rules and tests -------------------------------------------
  void applyList(const Json &payload);
  void merge(Session session);
  // What a listed session takes over from the one known before: the last message when the list
  // has none, a final answer while no new run has begun, and the final answer's end of the run
  // against a row that is no newer than it.
  void carryOver(Session &session) const;
  TaskRecord record(const Session &session, bool connected, WallTime now) const;
  void publish(bool silently);
  const std::map<std::string, Session> &sessions() const { return sessions_; }
  const std::map<std::string, Approval> &approvals() const { return approvals_; }
  std::map<std::string, Approval> &mutableApprovals() { return approvals_; }
  std::set<std::string> &ownKeys() { return ownKeys_; }
  // Applies one gateway event, as the run loop does for each event it takes.
  void handle(const std::string &event, const std::optional<Json> &payload);

private:
  OpenClawConnector(Executor executor, Dependencies dependencies);

  static Awaitable<void> runLoop(std::shared_ptr<OpenClawConnector> self);
  Awaitable<void> bootstrap(std::shared_ptr<OpenClawGateway> gateway);
  Awaitable<void> report(ConnectorInfo::Status status, std::optional<std::string> message);
  void scheduleRefresh(std::optional<Duration> delay);
  Awaitable<void> refresh();

  Awaitable<ConnectorOutcome> performStart(std::string projectPath, std::string prompt,
                                           TaskMadeReport taskMade);
  Awaitable<ConnectorOutcome> performFollowUp(std::string taskId, std::string prompt);
  Awaitable<ConnectorOutcome> performApprove(std::string taskId, std::string requestId,
                                             std::string decision);
  Awaitable<ConnectorOutcome> performInterrupt(std::string taskId);
  static Awaitable<void> send(std::shared_ptr<OpenClawGateway> gateway, std::string text,
                              std::string key);
  std::shared_ptr<OpenClawGateway> requireGateway() const;
  void noteAnswered(const std::string &requestId);
  void forgetAnswered(const std::string &requestId);
  ConnectorOutcome outcome(const std::string &key) const;
  WallTime now() const { return deps_.clock->wallNow(); }

  Executor executor_;
  Dependencies deps_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Approval> approvals_;
  // Approvals the phone answered here, newest last, the one whose answer is on its way included.
  std::set<std::string> answered_;
  std::deque<std::string> answeredOrder_;
  std::set<std::string> ownKeys_;
  std::set<std::string> published_;
  std::shared_ptr<OpenClawGateway> gateway_;
  TaskHandle loop_;
  TaskHandle refreshTask_;
  std::vector<TaskHandle> cleanups_;
  struct Health {
    ConnectorInfo::Status status;
    std::optional<std::string> error;
  };
  std::optional<Health> lastHealth_;
  std::string address_ = "127.0.0.1:18789";
  std::string workspace_;
};

} // namespace kestro::openclaw
