#pragma once

// Codex threads as tasks of kind codex. The connector owns one app-server client and serves the
// dispatcher through the connector contract over the parts it composes:
//   CodexLiveThreads      the threads it currently follows (the live threads), their task records
//                         in the task store and the live claims on them
//   CodexPendingRequests  the app-server's approvals and questions shown on the threads' tasks
//   CodexAppServerLink    the event loop over the client, the one-line status reported to the
//                         host, and what notifications and exits do to the live threads
//
// A serialised object on the main context: every `co_await` (a request to the app-server) lets
// other operations and event handling run in between, so a live thread is always looked up again
// after a wait, never kept across one.
//
// The files of the connector:
//   CodexConnector.cpp               construction, start, stop, the hand-off flag
//   CodexConnectorOperations.cpp     start, follow-up, approve, interrupt, delete, discard, models

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerLink.hpp"
#include "connectors/codex/CodexLiveThreads.hpp"
#include "connectors/codex/CodexPendingRequests.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

class CodexConnector : public TaskConnector, public std::enable_shared_from_this<CodexConnector> {
public:
  // The task start of the connector contract, beside the lifecycle `start()` below.
  using TaskConnector::start;

  static constexpr std::size_t titleLimit = CodexLiveThreads::titleLimit;
  static constexpr std::size_t messageLimit = CodexLiveThreads::messageLimit;
  static constexpr std::size_t summaryLimit = CodexPendingRequests::summaryLimit;
  static constexpr std::size_t detailLimit = CodexPendingRequests::detailLimit;
  static constexpr std::size_t maxTrackedThreads = CodexLiveThreads::maxTrackedThreads;
  static constexpr std::int64_t unsupportedRequestCode =
      CodexPendingRequests::unsupportedRequestCode;

  // The one-line status of the app-server.
  using Status = CodexAppServerLink::Status;

  // One thread the connector follows.
  using LiveThread = CodexLiveThreads::LiveThread;

  using StatusObserver = CodexAppServerLink::StatusObserver;
  using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;

  struct Configuration {
    std::shared_ptr<CodexAppServer> server;
    std::shared_ptr<TaskStore> store;
    // The time of every startedAt and updatedAt of a live thread.
    // Required.
    std::shared_ptr<Clock> clock{};
    StatusObserver statusObserver;
    ToolsProvider tools;
    std::shared_ptr<TaskContextRegistry> registry;
    // The app-server is the Codex desktop app's, reached through its bridge.
    bool sharedDesktop = false;
    // Checks a new task's folder before Codex is asked; without an access test the folder only
    // has to exist.
    DirectoryProbe directoryProbe;
  };

  static std::shared_ptr<CodexConnector> make(Executor executor, Configuration configuration);
  CodexConnector(Executor executor, Configuration configuration);
  CodexConnector(const CodexConnector &) = delete;
  CodexConnector &operator=(const CodexConnector &) = delete;

  // ---- lifecycle (CodexConnector.cpp) --------------------------------------------------------
  // Starts the event loop and the client; a second call does nothing until `stop`.
  void start();
  // Stops the loop and the client and gives up every live task.
  Awaitable<void> stop();
  const Status &status() const { return link_->status(); }
  // What takes the connector's place: the desktop app's bridge, or a connector in a new home.
  enum class Handoff { desktop, homeMove };
  // Sets the hand-off flag when no operation runs and no live task is owned; commands are then
  // refused with a text naming what takes over.
  bool prepareForDesktopHandoff(Handoff reason = Handoff::desktop);
  void cancelDesktopHandoff() { handoffRequested_ = false; }
  std::vector<std::string> liveThreadIds() const { return threads_->ids(); }
  std::optional<std::string> currentTurnId(const std::string &threadId) const;
  bool isLoaded(const std::string &threadId) const;
  // The live thread, for inspection.
  std::optional<LiveThread> liveThread(const std::string &threadId) const;

  // ---- the connector contract (CodexConnectorOperations.cpp) ----------------------------------
  ConnectorKind kind() const override { return ConnectorKind::codex; }
  bool runsUnderKestro() const override { return !sharedDesktop_; }
  bool choosesModels() const override { return true; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  Awaitable<void> deleteTask(std::string taskId) override;
  Awaitable<void> discard(std::string taskId) override;

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // ---- models --------------------------------------------------------------------------------
  Awaitable<void> refreshModels() { return link_->refreshModels(); }

  // ---- pure translations (CodexConnectorOperations.cpp and the parts') ----------------------
  static TaskRecord record(const LiveThread &thread, const std::string &agentId) {
    return CodexLiveThreads::record(thread, agentId);
  }
  // The thread id of a task id ("codex:<id>" or a bare id); throws ConnectorError.
  static std::string nativeId(std::string_view taskId) {
    return CodexLiveThreads::nativeId(taskId);
  }
  static std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &errorInfo) {
    return CodexLiveThreads::diagnosis(errorInfo);
  }
  static std::optional<std::string> exitDetail(const AgentProcessExit &exit) {
    return CodexAppServerLink::exitDetail(exit);
  }
  static std::optional<JSONValue> approvalResult(const CodexServerRequest &request,
                                                 CodexApprovalDecision decision) {
    return CodexPendingRequests::approvalResult(request, decision);
  }
  static JSONValue::Object grantedPermissions(const JSONValue *requested) {
    return CodexPendingRequests::grantedPermissions(requested);
  }
  static std::optional<JSONValue> refusalResult(const CodexServerRequest &request) {
    return CodexPendingRequests::refusalResult(request);
  }
  static std::string describePermissions(const JSONValue *permissions) {
    return CodexPendingRequests::describePermissions(permissions);
  }
  static std::optional<JSONValue> userInputAnswers(const ApprovalAnswers &answers,
                                                   const CodexServerRequest &request) {
    return CodexPendingRequests::userInputAnswers(answers, request);
  }
  static JSONValue::Object turnStartParams(const std::string &threadId, const std::string &text,
                                           const ImageFiles &images,
                                           const ModelSelection &selection);
  static JSONValue::Object withInjection(JSONValue::Object params,
                                         const std::optional<AgentToolsInjection> &injection);
  static std::vector<ModelOption> modelOptions(const JSONValue &result) {
    return CodexAppServerLink::modelOptions(result);
  }
  // The pending request shown on the phone for an app-server request.
  static PendingRequest pendingRequest(const CodexServerRequest &request,
                                       PendingRequest::Kind kind) {
    return CodexPendingRequests::pendingRequest(request, kind);
  }
  static std::optional<std::vector<PendingQuestion>>
  pendingQuestions(const std::vector<JSONValue> &questions) {
    return CodexPendingRequests::pendingQuestions(questions);
  }
  // Words joined by single spaces.
  static std::string oneLine(std::string_view text) { return CodexLiveThreads::oneLine(text); }

  // Checks a phone's model choice against the stored model list; throws ConnectorError.
  void validate(const ModelSelection &selection, const std::optional<std::string> &threadId) const;

private:
  // Counts a task operation while it runs, on every way out.
  class ActiveCommand {
  public:
    explicit ActiveCommand(std::shared_ptr<CodexConnector> connector)
        : connector_(std::move(connector)) {
      ++connector_->activeCommands_;
    }
    ~ActiveCommand() { --connector_->activeCommands_; }
    ActiveCommand(const ActiveCommand &) = delete;
    ActiveCommand &operator=(const ActiveCommand &) = delete;

  private:
    std::shared_ptr<CodexConnector> connector_;
  };

  void checkHandoff() const;
  // Ends the live claim on the thread, handing its control back to the app-server when asked.
  void release(const std::string &threadId, bool relinquishControl);

  // Refuses a project folder that is missing or may not be read.
  Awaitable<void> checkProjectFolder(const std::string &path) const;
  // The thread's folder as the live thread or else its stored task knows it.
  std::optional<std::string> projectFolder(const std::string &threadId) const;
  // A request to the app-server with object params.
  Awaitable<JSONValue> request(std::string_view method, JSONValue::Object params) {
    return requestWithObject(server_, method, std::move(params));
  }

  Executor executor_;
  std::shared_ptr<CodexAppServer> server_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<Clock> clock_;
  ToolsProvider tools_;
  std::shared_ptr<TaskContextRegistry> registry_;
  bool sharedDesktop_;
  DirectoryProbe directoryProbe_;
  std::shared_ptr<CodexLiveThreads> threads_;
  std::shared_ptr<CodexPendingRequests> requests_;
  std::shared_ptr<CodexAppServerLink> link_;
  int activeCommands_ = 0;
  bool handoffRequested_ = false;
  Handoff handoffReason_ = Handoff::desktop;
};

} // namespace kestro::codex
