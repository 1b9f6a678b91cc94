#pragma once

// The app-server's requests to the host as the live threads show them: an approval or a question
// becomes the pending request of its thread's task (of the spawning thread's task for a
// sub-agent's request), the oldest one still waiting is shown once the shown one is settled, and
// the requests no task shows are answered at once. Owns which sub-agent thread works for which
// tracked thread.
//
// A serialised object on the main context, like the connector that holds it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexLiveThreads.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexServerRequest.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

// The answer given to an approval request; the raw value is the case name.
enum class CodexApprovalDecision { accept, acceptForSession, decline, cancel };

namespace CodexApprovalDecisions {
inline constexpr std::array<CodexApprovalDecision, 4> allCases{
    CodexApprovalDecision::accept, CodexApprovalDecision::acceptForSession,
    CodexApprovalDecision::decline, CodexApprovalDecision::cancel};
std::string_view rawValue(CodexApprovalDecision decision);
// Exactly the four raw values.
std::optional<CodexApprovalDecision> fromRawValue(std::string_view text);
bool grantsPermission(CodexApprovalDecision decision);
// "session" for acceptForSession, "turn" otherwise.
std::string_view permissionScope(CodexApprovalDecision decision);
// allow → accept, deny → decline.
CodexApprovalDecision from(Command::Approve::Decision decision);
} // namespace CodexApprovalDecisions

class CodexPendingRequests : public std::enable_shared_from_this<CodexPendingRequests> {
public:
  static constexpr std::size_t summaryLimit = 200;
  static constexpr std::size_t detailLimit = 4000;
  static constexpr std::int64_t unsupportedRequestCode = -32601;

  // With a shared desktop app-server the requests of threads no task shows are the desktop's to
  // answer, and a sub-agent's thread is a task of its own.
  CodexPendingRequests(std::shared_ptr<CodexAppServer> server, std::shared_ptr<TaskStore> store,
                       std::shared_ptr<CodexLiveThreads> threads, bool sharedDesktop);
  CodexPendingRequests(const CodexPendingRequests &) = delete;
  CodexPendingRequests &operator=(const CodexPendingRequests &) = delete;

  // ---- pure translations (CodexPendingRequestsTranslations.cpp) ------------------------------
  static std::optional<JSONValue> approvalResult(const CodexServerRequest &request,
                                                 CodexApprovalDecision decision);
  static JSONValue::Object grantedPermissions(const JSONValue *requested);
  static std::optional<JSONValue> refusalResult(const CodexServerRequest &request);
  static std::string describePermissions(const JSONValue *permissions);
  static std::optional<JSONValue> userInputAnswers(const ApprovalAnswers &answers,
                                                   const CodexServerRequest &request);
  // The pending request shown on the phone for an app-server request.
  static PendingRequest pendingRequest(const CodexServerRequest &request,
                                       PendingRequest::Kind kind);
  static std::optional<std::vector<PendingQuestion>>
  pendingQuestions(const std::vector<JSONValue> &questions);

  // ---- requests (CodexPendingRequests.cpp) ----------------------------------------------------
  // A request from the app-server: shown on its task, or answered at once.
  Awaitable<void> apply(CodexServerRequest request);
  // The question the thread shows, while the app-server still waits on it.
  std::optional<CodexServerRequest> pendingUserInput(const std::string &threadId) const;
  // Answers every question of the request with the text; false when it has none to answer.
  Awaitable<bool> answerUserInput(const CodexServerRequest &request, const std::string &text);
  // Shows the oldest request of the thread (or of its sub-agents) the app-server still waits on,
  // when the thread shows none; true when it shows one.
  bool showWaitingRequest(const std::string &threadId);
  // Forgets the request the thread shows when it is this one, and shows the next one waiting.
  void forgetPendingRequest(const std::string &threadId, const std::string &key);
  // The tracked thread whose task shows the requests of this thread: itself, or the thread
  // whose sub-agent it is.
  std::optional<std::string> requestOwner(const std::string &threadId) const;
  // Records the sub-agent threads a tracked thread (or one of its sub-agents) spawned.
  void noteSubAgents(const std::string &threadId, const CodexItem &item);
  // Forgets every sub-agent.
  void clear();

private:
  using LiveThread = CodexLiveThreads::LiveThread;

  Awaitable<bool> autoApprove(const CodexServerRequest &request, const std::string &threadId);
  Awaitable<void> autoAnswer(const CodexServerRequest &request);

  std::shared_ptr<CodexAppServer> server_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<CodexLiveThreads> threads_;
  bool sharedDesktop_;
  // Sub-agent thread → the tracked thread whose task it works for, oldest first in the order.
  std::map<std::string, std::string> subAgentParents_;
  std::deque<std::string> subAgentOrder_;
};

} // namespace kestro::codex
