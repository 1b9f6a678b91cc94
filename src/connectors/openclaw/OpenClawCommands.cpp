// The phone's commands on OpenClaw sessions: start, follow-up, approval and interrupt, each one
// or two gateway requests on the connected session.

#include <filesystem>
#include <system_error>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/openclaw/OpenClawConnector.hpp"
#include "connectors/openclaw/OpenClawGateway.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::openclaw {

namespace {

const PlatformLogger &log() {
  static const PlatformLogger logger = PlatformLogger::agent("openclaw");
  return logger;
}

constexpr const char *noPendingApproval = "没有待审批的请求（可能已经处理过了）";
constexpr const char *alreadyAnswered = "这条审批已经处理过了";
// How many answered approvals are remembered to refuse a second answer in these words.
constexpr std::size_t answeredMemory = 64;

// The gateway's refusal of an answer to an approval someone settled first.
bool alreadyResolved(const OpenClawGatewayError &error) {
  return error.kind() == OpenClawGatewayError::Kind::requestFailed &&
         error.message().find("approval already resolved") != std::string::npos;
}

// A gateway's refusal of a command becomes a phone text; everything else passes unchanged.
template <typename F> Awaitable<ConnectorOutcome> translated(F perform) {
  try {
    co_return co_await perform();
  } catch (const OpenClawGatewayError &error) {
    if (error.kind() != OpenClawGatewayError::Kind::requestFailed) {
      throw;
    }
    throw ConnectorError::refusal("OpenClaw 拒绝了这个操作：" + error.message());
  }
}

using LaxJSON::member;

} // namespace

std::string OpenClawConnector::sessionKey(const std::string &taskId) {
  constexpr std::string_view prefix = "openclaw:";
  std::string key = taskId.starts_with(prefix) ? taskId.substr(prefix.size()) : taskId;
  if (text::isBlank(key)) {
    throw ConnectorError::refusal("任务 id 不合法：" + taskId);
  }
  return key;
}

std::string OpenClawConnector::gatewayDecision(Command::Approve::Decision decision,
                                               const std::optional<ApprovalAnswers> &answers) {
  if (decision == Command::Approve::Decision::deny) {
    return "deny";
  }
  if (!answers || answers->empty()) {
    return "allow-once";
  }
  auto scope = answers->find("scope");
  if (scope != answers->end() && scope->second == std::vector<std::string>{"以后都允许"}) {
    return "allow-always";
  }
  return "allow-once";
}

std::shared_ptr<OpenClawGateway> OpenClawConnector::requireGateway() const {
  if (!gateway_) {
    throw ConnectorError::refusal("OpenClaw Gateway 没有连上");
  }
  return gateway_;
}

ConnectorOutcome OpenClawConnector::outcome(const std::string &key) const {
  return ConnectorOutcome{taskId(key), true, true};
}

Awaitable<void> OpenClawConnector::send(std::shared_ptr<OpenClawGateway> gateway, std::string text,
                                        std::string key) {
  Json params = {{"sessionKey", key}, {"message", text}, {"idempotencyKey", UUID::random().text()}};
  co_await gateway->request("chat.send", std::move(params));
}

Awaitable<ConnectorOutcome> OpenClawConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  auto perform = [self, projectPath = std::move(request.projectPath),
                  prompt = std::move(request.prompt), taskMade = std::move(request.taskMade)]() {
    return self->performStart(projectPath, prompt, taskMade);
  };
  co_return co_await translated(std::move(perform));
}

Awaitable<ConnectorOutcome> OpenClawConnector::performStart(std::string projectPath,
                                                            std::string prompt,
                                                            TaskMadeReport taskMade) {
  auto self = shared_from_this();
  auto gateway = requireGateway();
  const std::string folder = text::trimmed(projectPath);
  std::string fallback = folder;
  Json created;
  if (!folder.empty()) {
    // The gateway runs on this computer: a folder that is not there fails here, in plain words.
    // Looked at off the main context: a folder on a stalled mount would hold it up.
    auto isFolder = [folder] {
      std::error_code error;
      return std::filesystem::is_directory(folder, error);
    };
    const bool exists = co_await runBlocking(std::move(isFolder));
    if (!exists) {
      throw ConnectorError::directory(FailureDiagnosis::projectMissing(), folder);
    }
    // A session in another folder than the phone chose would run the task in the wrong place:
    // a refusal fails the start with the gateway's reason.
    try {
      Json params = {{"cwd", folder}};
      created = co_await gateway->request("sessions.create", std::move(params));
    } catch (const OpenClawGatewayError &error) {
      if (error.kind() != OpenClawGatewayError::Kind::requestFailed) {
        throw;
      }
      log().error(LogMessage() << "sessions.create 带 cwd 失败：" << logPublic(error.message()));
      throw ConnectorError::refusal("OpenClaw 没能在项目目录里开会话（" + folder + "）：" +
                                    error.message());
    }
  } else {
    fallback = workspace_;
    created = co_await gateway->request("sessions.create", Json::object());
  }
  const Json *keyValue = member(&created, "key");
  if (keyValue == nullptr || !keyValue->is_string() ||
      keyValue->get_ref<const std::string &>().empty()) {
    throw ConnectorError::refusal("OpenClaw 没有返回新会话的 key");
  }
  const std::string key = keyValue->get<std::string>();
  std::string sessionFolder = fallback;
  if (const Json *dir = member(member(&created, "entry"), "workspaceDir");
      dir != nullptr && dir->is_string() && !text::isBlank(dir->get_ref<const std::string &>())) {
    sessionFolder = dir->get<std::string>();
  }
  ownKeys_.insert(key);
  const WallTime at = now();
  std::string title = SessionFormatting::truncate(prompt, SessionFormatting::titleLimit);
  if (title.empty()) {
    title = SessionFormatting::projectName(sessionFolder);
  }
  sessions_[key] = Session{key, title, sessionFolder, TaskStatus::running, std::nullopt, at, at};
  auto giveUp = [&](std::exception_ptr failure) {
    if (auto found = sessions_.find(key); found != sessions_.end()) {
      found->second.runStatus = TaskStatus::idle;
    }
    publish(false);
    std::rethrow_exception(failure);
  };
  // The task is on record once a restart finds it as the phone's (a full disk fails the start),
  // and before its prompt goes to the gateway.
  std::string madeId = taskId(key);
  publish(false);
  std::exception_ptr unstored;
  try {
    deps_.store->storePhoneTask(madeId);
  } catch (...) {
    unstored = std::current_exception();
  }
  if (unstored) {
    giveUp(unstored);
  }
  co_await taskMade(madeId);
  std::exception_ptr failed;
  try {
    co_await send(gateway, prompt, key);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    giveUp(failed);
  }
  co_await taskMade.promptSent(std::move(madeId));
  publish(false);
  co_return outcome(key);
}

Awaitable<ConnectorOutcome> OpenClawConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  auto perform = [self, taskId = std::move(request.taskId), prompt = std::move(request.prompt)]() {
    return self->performFollowUp(taskId, prompt);
  };
  co_return co_await translated(std::move(perform));
}

Awaitable<ConnectorOutcome> OpenClawConnector::performFollowUp(std::string taskId,
                                                               std::string prompt) {
  auto self = shared_from_this();
  const std::string key = sessionKey(taskId);
  auto gateway = requireGateway();
  // The gateway runs on this computer: a turn in a folder that went away would run elsewhere.
  if (auto known = sessions_.find(key);
      known != sessions_.end() && !known->second.projectPath.empty()) {
    std::error_code error;
    if (!std::filesystem::is_directory(known->second.projectPath, error)) {
      throw ConnectorError::directory(FailureDiagnosis::projectMissing(),
                                      known->second.projectPath);
    }
  }
  co_await send(gateway, prompt, key);
  if (auto found = sessions_.find(key); found != sessions_.end()) {
    found->second.runStatus = TaskStatus::running;
    found->second.updatedAt = now();
    publish(false);
  } else {
    scheduleRefresh(std::nullopt);
  }
  co_return outcome(key);
}

Awaitable<ConnectorOutcome> OpenClawConnector::approve(ApproveRequest request) {
  auto self = shared_from_this();
  const std::string chosen = gatewayDecision(request.decision, request.answers);
  auto perform = [self, taskId = std::move(request.taskId),
                  requestId = std::move(request.requestId),
                  chosen]() { return self->performApprove(taskId, requestId, chosen); };
  co_return co_await translated(std::move(perform));
}

Awaitable<ConnectorOutcome>
OpenClawConnector::performApprove(std::string taskId, std::string requestId, std::string decision) {
  auto self = shared_from_this();
  const std::string key = sessionKey(taskId);
  auto gateway = requireGateway();
  // Only the exact id of an approval this session is waiting on goes out: the gateway matches
  // ids by unique prefix and would settle whatever else an id names.
  if (answered_.contains(requestId)) {
    throw ConnectorError::refusal(alreadyAnswered);
  }
  auto pending = approvals_.find(requestId);
  if (pending == approvals_.end() || pending->second.sessionKey != key ||
      (pending->second.expiresAt && *pending->second.expiresAt <= now())) {
    throw ConnectorError::refusal(noPendingApproval);
  }
  // Taken before the gateway is asked: a second answer meanwhile finds it answered, instead of
  // reaching the gateway as a rival decision.
  const Approval held = pending->second;
  approvals_.erase(pending);
  noteAnswered(requestId);
  std::optional<OpenClawGatewayError> refused;
  try {
    Json params = {{"id", requestId}, {"decision", decision}};
    co_await gateway->request("exec.approval.resolve", std::move(params));
  } catch (const OpenClawGatewayError &error) {
    refused = error;
  } catch (...) {
    forgetAnswered(requestId);
    approvals_.try_emplace(requestId, held);
    throw;
  }
  if (refused) {
    if (alreadyResolved(*refused)) {
      publish(false);
      throw ConnectorError::refusal(alreadyAnswered);
    }
    forgetAnswered(requestId);
    approvals_.try_emplace(requestId, held);
    throw *refused;
  }
  approvals_.erase(requestId);
  publish(false);
  co_return outcome(key);
}

void OpenClawConnector::noteAnswered(const std::string &requestId) {
  if (answered_.insert(requestId).second) {
    answeredOrder_.push_back(requestId);
  }
  while (answeredOrder_.size() > answeredMemory) {
    answered_.erase(answeredOrder_.front());
    answeredOrder_.pop_front();
  }
}

void OpenClawConnector::forgetAnswered(const std::string &requestId) {
  if (answered_.erase(requestId) > 0) {
    std::erase(answeredOrder_, requestId);
  }
}

Awaitable<ConnectorOutcome> OpenClawConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  auto perform = [self, taskId]() { return self->performInterrupt(taskId); };
  co_return co_await translated(std::move(perform));
}

Awaitable<ConnectorOutcome> OpenClawConnector::performInterrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string key = sessionKey(taskId);
  auto gateway = requireGateway();
  Json params = {{"sessionKey", key}};
  co_await gateway->request("chat.abort", std::move(params));
  if (auto found = sessions_.find(key); found != sessions_.end()) {
    found->second.runStatus = TaskStatus::interrupted;
    found->second.updatedAt = now();
    publish(false);
  }
  co_return outcome(key);
}

} // namespace kestro::openclaw
