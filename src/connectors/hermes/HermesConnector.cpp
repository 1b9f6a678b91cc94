#include "connectors/hermes/HermesConnector.hpp"

#include <algorithm>

#include "async/Timeout.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "protocol/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::hermes {

namespace {

constexpr std::string_view defaultTitle = "Hermes 会话";
constexpr Duration releaseDelay = std::chrono::seconds(1);

std::string taskIdFor(const std::string &sessionID) { return "hermes:" + sessionID; }

// Removes a session id from `launching` however the follow-up ends.
class LaunchingMark {
public:
  LaunchingMark(std::set<std::string> &launching, std::string sessionID)
      : launching_(launching), sessionID_(std::move(sessionID)) {
    launching_.insert(sessionID_);
  }
  ~LaunchingMark() { launching_.erase(sessionID_); }
  LaunchingMark(const LaunchingMark &) = delete;
  LaunchingMark &operator=(const LaunchingMark &) = delete;

private:
  std::set<std::string> &launching_;
  std::string sessionID_;
};

// Variables of the task tools that a run gets only from its own injection: a value this program
// inherited would point the agent at another task.
constexpr std::string_view inheritedToolVariables[] = {
    AgentToolsInjection::toolsURLVariable, AgentToolsInjection::taskTokenVariable,
    AgentToolsInjection::cliVariable, "KESTRO_CONTEXT_PIPE", HermesConnector::systemPromptVariable};

} // namespace

std::shared_ptr<HermesConnector> HermesConnector::make(Executor executor,
                                                       Dependencies dependencies) {
  return std::shared_ptr<HermesConnector>(
      new HermesConnector(std::move(executor), std::move(dependencies)));
}

HermesConnector::HermesConnector(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)) {
  if (!deps_.clock) {
    deps_.clock = Clock::system();
  }
}

// ---- pure pieces ---------------------------------------------------------------------------

std::vector<std::string> HermesConnector::arguments(const std::string &prompt,
                                                    const std::string &projectPath,
                                                    const std::optional<std::string> &resuming) {
  std::vector<std::string> list{"chat", "--query=" + prompt, "--format", "stream-json",
                                "--in=" + projectPath};
  if (resuming) {
    list.push_back("--resume=" + *resuming);
  }
  return list;
}

Environment
HermesConnector::injectedEnvironment(const std::optional<AgentToolsInjection> &injection) {
  if (!injection) {
    return {};
  }
  Environment added = injection->environment();
  added[std::string(systemPromptVariable)] = injection->cliOnlyInstructions();
  return added;
}

std::string HermesConnector::title(std::string_view prompt, std::string_view projectPath) {
  std::string title = SessionFormatting::truncate(SessionFormatting::singleLine(prompt),
                                                  SessionFormatting::titleLimit);
  if (title.empty()) {
    title = SessionFormatting::projectName(projectPath);
  }
  return title.empty() ? std::string(defaultTitle) : title;
}

Environment
HermesConnector::childEnvironment(const std::string &executable,
                                  const std::optional<AgentToolsInjection> &injection) const {
  Environment base = deps_.environment ? deps_.environment() : System::currentEnvironment();
  for (auto name : inheritedToolVariables) {
    base.erase(std::string(name));
  }
  return AgentBinary::environment(executable, injectedEnvironment(injection), base);
}

std::optional<HermesConnector::Session>
HermesConnector::session(const std::string &sessionID) const {
  auto found = sessions_.find(sessionID);
  return found == sessions_.end() ? std::nullopt : std::optional(found->second);
}

std::string HermesConnector::nowText() const {
  return ProtocolJSON::timestamp(deps_.clock->wallNow());
}

TaskRecord HermesConnector::record(const Session &session) const {
  TaskRecord task;
  task.id = taskIdFor(session.sessionID);
  task.source = TaskSource::hermes;
  task.title = session.title;
  task.projectPath = session.projectPath;
  task.projectName = SessionFormatting::projectName(session.projectPath);
  task.status = session.status;
  task.lastMessage = session.lastMessage;
  task.origin = session.origin;
  task.controllable = true;
  task.startedAt = session.startedAt;
  task.updatedAt = session.updatedAt;
  return task;
}

// ---- one run ---------------------------------------------------------------------------------

Awaitable<HermesConnector::Launched>
HermesConnector::run(UUID runID, std::vector<std::string> arguments, std::string workingDirectory,
                     std::optional<AgentToolsInjection> injection) {
  auto self = shared_from_this();
  auto executable = deps_.binary ? deps_.binary() : std::nullopt;
  if (!executable) {
    throw ConnectorError("本机没找到 hermes 可执行文件", false,
                         FailureDiagnosis::agentNotInstalled());
  }
  auto diagnosis = co_await deps_.directoryProbe.diagnose(workingDirectory);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, workingDirectory);
  }
  TurnLaunchRequest request{*executable, std::move(arguments), workingDirectory,
                            childEnvironment(*executable, injection)};

  OneShot<std::string> sessionWait;
  auto reader = std::make_shared<HermesStreamReader>();
  auto onOutput = [reader, sessionWait](std::string_view chunk) {
    if (auto id = reader->consume(chunk)) {
      sessionWait.resume(std::move(*id));
    }
  };
  std::weak_ptr<HermesConnector> weak = self;
  Executor executor = executor_;
  auto onExit = [reader, sessionWait, weak, runID, executor](std::int32_t status) {
    auto result = reader->finish(status);
    std::string text = "hermes 退出了，没有拿到 session id";
    if (result.errorMessage) {
      text += "：" + *result.errorMessage;
    }
    sessionWait.resumeThrowing(ConnectorError::refusal(std::move(text)));
    spawnDetached(executor, finishAfterExit(weak, runID, std::move(result)), "hermes finish");
  };

  std::shared_ptr<TurnProcessHandle> process;
  try {
    process = deps_.launcher->launch(executor_, request, std::move(onOutput), std::move(onExit));
  } catch (...) {
    throw ConnectorError::refusal("起不了 hermes：" + describeForUser(std::current_exception()));
  }

  std::optional<std::string> sessionID;
  std::exception_ptr failure;
  try {
    auto waiting = sessionWait.value();
    sessionID = co_await withTimeout(*deps_.clock, std::move(waiting), sessionIDWait);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!sessionID) {
    process->terminate();
    earlyFinishes_.erase(runID);
    abandoned_.insert(runID);
    if (failure) {
      std::rethrow_exception(failure);
    }
    throw ConnectorError::refusal("等 hermes 回应超时");
  }
  co_return Launched{std::move(*sessionID), std::move(process)};
}

Awaitable<void> HermesConnector::finishAfterExit(std::weak_ptr<HermesConnector> weak, UUID runID,
                                                 HermesStreamReader::Result result) {
  if (auto self = weak.lock()) {
    co_await self->finish(runID, std::move(result), true);
  }
}

// ---- commands --------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> HermesConnector::start(std::string projectPath, std::string prompt,
                                                   ImageFiles images) {
  auto self = shared_from_this();
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry);
  const UUID runID = UUID::random();
  auto list = arguments(prompt, projectPath, std::nullopt);
  Launched launched = co_await run(runID, std::move(list), projectPath, injection);

  const std::string now = nowText();
  Session entry{launched.sessionID,
                projectPath,
                title(prompt, projectPath),
                TaskStatus::running,
                TaskOrigin::watch,
                std::nullopt,
                now,
                now};
  const bool retains = co_await begin(std::move(entry), runID, launched.process, injection);
  co_return ConnectorOutcome{launched.sessionID, retains, true};
}

Awaitable<ConnectorOutcome> HermesConnector::followUp(std::string taskId, std::string prompt,
                                                      ImageFiles images) {
  auto self = shared_from_this();
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  const std::string sessionID = nativeTaskId(taskId, ConnectorKind::hermes);
  if (runs_.contains(sessionID) || launching_.contains(sessionID)) {
    throw ConnectorError::refusal("这个会话还在跑，等这一轮结束再续聊");
  }
  LaunchingMark mark(launching_, sessionID);

  auto stored = deps_.store->task(taskIdFor(sessionID));
  if (stored && stored->status == TaskStatus::running && stored->origin == TaskOrigin::desktop) {
    throw ConnectorError::refusal("这个会话正在电脑上运行，等它停下再续聊");
  }

  auto lookup = [reader = HermesStateReader(deps_.paths, HermesStateReader::homeDirectory(),
                                            [clock = deps_.clock] { return clock->wallNow(); }),
                 sessionID] { return reader.cwd(sessionID); };
  std::optional<std::string> folder = co_await runBlocking(std::move(lookup));
  if (!folder) {
    if (auto entry = sessions_.find(sessionID); entry != sessions_.end()) {
      folder = entry->second.projectPath;
    }
  }
  if (!folder && stored) {
    std::string candidate = stored->workingDirectory();
    if (!candidate.empty()) {
      folder = std::move(candidate);
    }
  }
  if (!folder) {
    throw ConnectorError::refusal("找不到这个 Hermes 会话的项目目录");
  }

  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry, taskIdFor(sessionID));
  const UUID runID = UUID::random();
  auto list = arguments(prompt, *folder, sessionID);
  Launched launched = co_await run(runID, std::move(list), *folder, injection);

  const std::string now = nowText();
  Session entry{launched.sessionID,
                *folder,
                title(prompt, *folder),
                TaskStatus::running,
                TaskOrigin::watch,
                std::nullopt,
                now,
                now};
  if (launched.sessionID == sessionID) {
    if (auto known = sessions_.find(sessionID); known != sessions_.end()) {
      entry.title = known->second.title;
      entry.origin = known->second.origin;
      entry.lastMessage = known->second.lastMessage;
      if (!entry.lastMessage && stored) {
        entry.lastMessage = stored->lastMessage;
      }
      entry.startedAt = known->second.startedAt;
    } else if (stored) {
      entry.title = stored->title;
      entry.origin = stored->origin;
      entry.lastMessage = stored->lastMessage;
      entry.startedAt = stored->startedAt;
    }
  }
  const bool retains = co_await begin(std::move(entry), runID, launched.process, injection);
  co_return ConnectorOutcome{launched.sessionID, retains, true};
}

Awaitable<ConnectorOutcome> HermesConnector::approve(std::string, std::string,
                                                     Command::Approve::Decision) {
  throw ConnectorError::refusal(
      "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode "
      "处理，请在电脑上操作");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> HermesConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string sessionID = nativeTaskId(taskId, ConnectorKind::hermes);
  auto running = runs_.find(sessionID);
  if (running == runs_.end()) {
    throw ConnectorError::refusal("这个会话是在电脑上启动的，只能在电脑上中断");
  }
  running->second.process->interrupt();
  if (auto entry = sessions_.find(sessionID); entry != sessions_.end()) {
    entry->second.status = TaskStatus::interrupted;
    entry->second.updatedAt = nowText();
    deps_.store->upsert(record(entry->second), true);
  }
  co_return ConnectorOutcome{sessionID, true, true};
}

void HermesConnector::stop() {
  for (const auto &[sessionID, run] : runs_) {
    run.process->terminate();
  }
}

// ---- turn registration and end ------------------------------------------------------------------

Awaitable<bool> HermesConnector::begin(Session session, UUID runID,
                                       std::shared_ptr<TurnProcessHandle> process,
                                       std::optional<AgentToolsInjection> injection) {
  auto self = shared_from_this();
  const std::string sessionID = session.sessionID;
  const std::string taskId = taskIdFor(sessionID);
  sessions_[sessionID] = session;
  runs_[sessionID] = Run{runID, std::move(process)};
  registering_.insert(runID);
  pruneIfNeeded();

  deps_.store->claimLive(taskId, std::nullopt);
  auto current = sessions_.find(sessionID);
  deps_.store->upsert(record(current != sessions_.end() ? current->second : session), true);
  if (injection) {
    deps_.registry->bind(injection->token, taskId);
  }

  registering_.erase(runID);
  auto early = earlyFinishes_.find(runID);
  if (early == earlyFinishes_.end()) {
    co_return true;
  }
  HermesStreamReader::Result result = std::move(early->second);
  earlyFinishes_.erase(early);
  co_await finish(runID, std::move(result), false);
  co_return false;
}

Awaitable<void> HermesConnector::finish(UUID runID, HermesStreamReader::Result result,
                                        bool releasing) {
  auto self = shared_from_this();
  const bool wasAbandoned = abandoned_.erase(runID) > 0;
  if (!result.sessionID || wasAbandoned) {
    co_return;
  }
  if (registering_.contains(runID)) {
    earlyFinishes_[runID] = std::move(result);
    co_return;
  }
  const std::string sessionID = *result.sessionID;
  auto running = runs_.find(sessionID);
  if (running == runs_.end() || running->second.runID != runID) {
    earlyFinishes_[runID] = std::move(result);
    co_return;
  }
  auto entry = sessions_.find(sessionID);
  if (entry == sessions_.end()) {
    co_return;
  }
  runs_.erase(running);
  Session &session = entry->second;
  if (session.status != TaskStatus::interrupted) {
    session.status = result.failed ? TaskStatus::failed : TaskStatus::completed;
  }
  if (result.lastText && !text::isBlank(*result.lastText)) {
    session.lastMessage =
        SessionFormatting::truncate(*result.lastText, SessionFormatting::lastMessageLimit);
  } else if (result.failed && result.errorMessage && !text::isBlank(*result.errorMessage)) {
    session.lastMessage =
        SessionFormatting::truncate(*result.errorMessage, SessionFormatting::lastMessageLimit);
  }
  session.updatedAt = nowText();
  const std::string taskId = taskIdFor(sessionID);
  deps_.store->upsert(record(session), true);
  if (releasing) {
    deps_.store->releaseLive(taskId, std::nullopt);
    spawnDetached(executor_, releaseLater(self, deps_.clock, sessionID, taskId), "hermes release");
  }
  if (deps_.onRunFinished) {
    co_await deps_.onRunFinished();
  }
}

Awaitable<void> HermesConnector::releaseLater(std::weak_ptr<HermesConnector> weak,
                                              std::shared_ptr<Clock> clock, std::string sessionID,
                                              std::string taskId) {
  // The pause runs out even when the task is cancelled.
  try {
    co_await clock->sleepFor(releaseDelay);
  } catch (...) {
  }
  if (auto self = weak.lock()) {
    self->releaseIfIdle(sessionID, taskId);
  }
}

void HermesConnector::releaseIfIdle(const std::string &sessionID, const std::string &taskId) {
  if (runs_.contains(sessionID) || launching_.contains(sessionID)) {
    return;
  }
  deps_.store->releaseLive(taskId, std::nullopt);
}

void HermesConnector::pruneIfNeeded() {
  if (sessions_.size() <= maxSessions) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> idle; // updatedAt, session id
  for (const auto &[sessionID, session] : sessions_) {
    if (!runs_.contains(sessionID)) {
      idle.emplace_back(session.updatedAt, sessionID);
    }
  }
  std::stable_sort(idle.begin(), idle.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  const std::size_t excess = std::min(sessions_.size() - maxSessions, idle.size());
  for (std::size_t i = 0; i < excess; ++i) {
    sessions_.erase(idle[i].second);
  }
}

} // namespace kestro::hermes
