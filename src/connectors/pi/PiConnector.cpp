#include "connectors/pi/PiConnector.hpp"

#include <filesystem>

#include "async/Timeout.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/pi/PiSessionFile.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "protocol/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::pi {

namespace {

constexpr std::string_view defaultTitle = "Pi 会话";
constexpr Duration releaseDelay = std::chrono::seconds(1);

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("pi");
  return log;
}

std::string taskIdFor(const std::string &sessionID) { return "pi:" + sessionID; }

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
    AgentToolsInjection::cliVariable, "KESTRO_CONTEXT_PIPE"};

// The prompt on one line, cut to 80 characters.
std::string promptTitle(std::string_view prompt) {
  return SessionFormatting::truncate(SessionFormatting::singleLine(prompt),
                                     SessionFormatting::titleLimit);
}

} // namespace

std::shared_ptr<PiConnector> PiConnector::make(Executor executor, Dependencies dependencies) {
  return std::shared_ptr<PiConnector>(
      new PiConnector(std::move(executor), std::move(dependencies)));
}

PiConnector::PiConnector(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)) {
  if (!deps_.clock) {
    deps_.clock = Clock::system();
  }
}

std::vector<std::string>
PiConnector::arguments(const std::string &prompt, const std::optional<std::string> &sessionFile,
                       const std::optional<AgentToolsInjection> &injection) {
  std::vector<std::string> list{"--mode", "json"};
  if (sessionFile) {
    list.push_back("--session");
    list.push_back(*sessionFile);
  }
  if (injection) {
    list.push_back("--append-system-prompt");
    list.push_back(injection->cliOnlyInstructions());
  }
  list.push_back(prompt.starts_with('-') || prompt.starts_with('@') ? " " + prompt : prompt);
  return list;
}

std::optional<TaskRecord> PiConnector::record(const std::string &sessionID) const {
  auto found = records_.find(sessionID);
  return found == records_.end() ? std::nullopt : std::optional(found->second);
}

std::string PiConnector::nowText() const { return ProtocolJSON::timestamp(deps_.clock->wallNow()); }

Environment
PiConnector::childEnvironment(const std::string &executable,
                              const std::optional<AgentToolsInjection> &injection) const {
  Environment base = deps_.environment ? deps_.environment() : System::currentEnvironment();
  for (auto name : inheritedToolVariables) {
    base.erase(std::string(name));
  }
  return AgentBinary::environment(executable, injection ? injection->environment() : Environment{},
                                  base);
}

// ---- one run ---------------------------------------------------------------------------------

Awaitable<void> PiConnector::checkDirectory(const std::string &path) {
  if (path.empty()) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), path);
  }
  auto diagnosis = co_await deps_.directoryProbe.diagnose(path);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, path);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), path);
  }
}

Awaitable<PiConnector::Launched> PiConnector::launch(std::vector<std::string> arguments,
                                                     std::string workingDirectory,
                                                     std::optional<AgentToolsInjection> injection) {
  auto self = shared_from_this();
  auto executable = deps_.binary ? deps_.binary() : std::nullopt;
  if (!executable) {
    throw ConnectorError::refusal("本机没找到 pi 可执行文件");
  }
  const UUID launchID = UUID::random();
  OneShot<std::string> sessionWait;
  auto reader = std::make_shared<PiJSONStreamReader>();
  reader->onSessionID = [sessionWait](const std::string &id) { sessionWait.resume(id); };
  std::weak_ptr<PiConnector> weak = self;
  Executor executor = executor_;
  reader->onFinished = [weak, launchID, executor](const PiJSONStreamReader::Result &result) {
    spawnDetached(executor, finishedLater(weak, launchID, result), "pi finish");
  };

  TurnLaunchRequest request{*executable, std::move(arguments), workingDirectory,
                            childEnvironment(*executable, injection)};
  auto onOutput = [reader](std::string_view chunk) { reader->consume(chunk); };
  auto onExit = [reader, sessionWait](std::int32_t status) {
    sessionWait.resumeThrowing(ConnectorError::refusal("pi 退出了，没有拿到会话 id（退出码 " +
                                                       std::to_string(status) + "）"));
    reader->finish(status);
    // The reader's handlers hold this run's connector and continuation: the run is over.
    reader->onSessionID = nullptr;
    reader->onFinished = nullptr;
  };

  std::shared_ptr<TurnProcessHandle> handle;
  try {
    handle = deps_.launcher->launch(executor_, request, std::move(onOutput), std::move(onExit));
  } catch (...) {
    throw ConnectorError::refusal("起不了 pi：" + describeForUser(std::current_exception()));
  }
  launches_[launchID] = Launch{handle, std::nullopt, false, std::nullopt};

  std::optional<std::string> sessionID;
  std::exception_ptr failure;
  try {
    auto waiting = sessionWait.value();
    sessionID = co_await withTimeout(*deps_.clock, std::move(waiting), sessionIDWait);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!sessionID) {
    handle->terminate();
    launches_.erase(launchID);
    if (failure) {
      std::rethrow_exception(failure);
    }
    throw ConnectorError::refusal("等 pi 回应超时");
  }
  if (auto entry = launches_.find(launchID); entry != launches_.end()) {
    entry->second.sessionID = *sessionID;
  }
  active_[*sessionID] = launchID;
  co_return Launched{launchID, std::move(*sessionID)};
}

Awaitable<void> PiConnector::finishedLater(std::weak_ptr<PiConnector> weak, UUID launchID,
                                           PiJSONStreamReader::Result result) {
  if (auto self = weak.lock()) {
    co_await self->runFinished(launchID, std::move(result));
  }
}

// ---- commands --------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> PiConnector::start(std::string projectPath, std::string prompt,
                                               ImageFiles images) {
  auto self = shared_from_this();
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  co_await checkDirectory(projectPath);
  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry);
  auto list = arguments(prompt, std::nullopt, injection);
  Launched launched = co_await launch(std::move(list), projectPath, injection);

  const std::string taskId = taskIdFor(launched.sessionID);
  const std::string now = nowText();
  std::string title = promptTitle(prompt);
  const std::string projectName = SessionFormatting::projectName(projectPath);
  if (title.empty()) {
    title = projectName.empty() ? std::string(defaultTitle) : projectName;
  }
  TaskRecord record;
  record.id = taskId;
  record.source = TaskSource::pi;
  record.title = std::move(title);
  record.projectPath = projectPath;
  record.projectName = projectName;
  record.status = TaskStatus::running;
  record.origin = TaskOrigin::watch;
  record.controllable = true;
  record.startedAt = now;
  record.updatedAt = now;
  if (injection) {
    deps_.registry->bind(injection->token, taskId);
  }
  const bool retains = co_await markRunning(std::move(record), launched.launchID);
  co_return ConnectorOutcome{taskId, retains, true};
}

Awaitable<ConnectorOutcome> PiConnector::followUp(std::string taskId, std::string prompt,
                                                  ImageFiles images) {
  auto self = shared_from_this();
  if (!images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  const std::string sessionID = nativeTaskId(taskId, ConnectorKind::pi);
  if (active_.contains(sessionID) || launching_.contains(sessionID)) {
    throw ConnectorError::refusal("这个会话正在运行，等它这一轮结束再续聊");
  }
  LaunchingMark mark(launching_, sessionID);

  auto stored = deps_.store->task(taskIdFor(sessionID));
  if (stored && stored->status == TaskStatus::running && stored->origin == TaskOrigin::desktop) {
    throw ConnectorError::refusal("这个会话正在电脑上运行，等它停下再续聊");
  }
  const auto sessionsFolder = deps_.paths().sessionsDirectory();
  auto lookup = [sessionsFolder, sessionID] {
    std::optional<std::pair<std::filesystem::path, std::optional<PiSessionFile::Header>>> found;
    if (auto file = PiSessionReader::sessionFile(sessionID, sessionsFolder)) {
      found.emplace(*file, PiSessionFile::readHeader(*file));
    }
    return found;
  };
  auto found = co_await runBlocking(std::move(lookup));
  if (!found) {
    throw ConnectorError::refusal("找不到这个 Pi 会话的记录文件");
  }
  if (!found->second) {
    throw ConnectorError::refusal("这个 Pi 会话的记录文件认不出来");
  }
  const PiSessionFile::Header header = *found->second;
  co_await checkDirectory(header.cwd);

  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry, taskIdFor(sessionID));
  auto list = arguments(prompt, found->first.string(), injection);
  Launched launched = co_await launch(std::move(list), header.cwd, injection);

  const std::string newTaskId = taskIdFor(launched.sessionID);
  if (injection) {
    deps_.registry->bind(injection->token, newTaskId);
  }
  const std::string now = nowText();
  std::optional<TaskRecord> record = deps_.store->task(newTaskId);
  if (!record) {
    if (auto known = records_.find(launched.sessionID); known != records_.end()) {
      record = known->second;
    }
  }
  if (!record) {
    record.emplace();
    record->id = newTaskId;
    record->source = TaskSource::pi;
    record->title = promptTitle(prompt);
    record->projectPath = header.cwd;
    record->projectName = SessionFormatting::projectName(header.cwd);
    record->origin = TaskOrigin::watch;
    record->startedAt = header.timestamp ? ProtocolJSON::timestamp(*header.timestamp) : now;
  }
  record->status = TaskStatus::running;
  record->pendingRequest.reset();
  record->controllable = true;
  record->updatedAt = now;
  record->artifacts.reset();
  const bool retains = co_await markRunning(std::move(*record), launched.launchID);
  co_return ConnectorOutcome{newTaskId, retains, true};
}

Awaitable<ConnectorOutcome> PiConnector::approve(std::string, std::string,
                                                 Command::Approve::Decision) {
  throw ConnectorError::refusal("Pi 没有审批机制，工具调用不需要批准");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> PiConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string sessionID = nativeTaskId(taskId, ConnectorKind::pi);
  auto running = active_.find(sessionID);
  auto launch = running == active_.end() ? launches_.end() : launches_.find(running->second);
  if (launch == launches_.end()) {
    throw ConnectorError::refusal("这个会话是在电脑上启动的，只能在电脑上中断");
  }
  launch->second.handle->interrupt();
  if (auto known = records_.find(sessionID); known != records_.end()) {
    known->second.status = TaskStatus::interrupted;
    known->second.updatedAt = nowText();
    deps_.store->upsert(known->second, true);
  }
  co_return ConnectorOutcome{taskIdFor(sessionID), true, true};
}

void PiConnector::stop() {
  for (const auto &[sessionID, launchID] : active_) {
    if (auto known = records_.find(sessionID); known != records_.end()) {
      known->second.status = TaskStatus::interrupted;
    }
  }
  for (const auto &[launchID, launch] : launches_) {
    launch.handle->terminate();
  }
}

// ---- turn registration and end ------------------------------------------------------------------

Awaitable<bool> PiConnector::markRunning(TaskRecord record, UUID launchID) {
  auto self = shared_from_this();
  const std::string sessionID = record.id.substr(3);
  records_[sessionID] = record;
  deps_.store->claimLive(record.id, std::nullopt);
  deps_.store->upsert(record, true);
  auto launch = launches_.find(launchID);
  if (launch == launches_.end()) {
    co_return false;
  }
  launch->second.ready = true;
  if (launch->second.result) {
    co_await complete(launchID, false);
    co_return false;
  }
  co_return true;
}

Awaitable<void> PiConnector::runFinished(UUID launchID, PiJSONStreamReader::Result result) {
  auto self = shared_from_this();
  auto launch = launches_.find(launchID);
  if (launch == launches_.end() || launch->second.result) {
    co_return;
  }
  launch->second.result = std::move(result);
  if (launch->second.ready) {
    co_await complete(launchID, true);
  }
}

Awaitable<void> PiConnector::complete(UUID launchID, bool releasing) {
  auto self = shared_from_this();
  auto found = launches_.find(launchID);
  if (found == launches_.end()) {
    co_return;
  }
  Launch launch = std::move(found->second);
  launches_.erase(found);
  if (!launch.result || !launch.sessionID) {
    co_return;
  }
  const std::string sessionID = *launch.sessionID;
  if (auto running = active_.find(sessionID);
      running != active_.end() && running->second == launchID) {
    active_.erase(running);
  }
  auto known = records_.find(sessionID);
  if (known == records_.end()) {
    co_return;
  }
  TaskRecord &record = known->second;
  const auto &result = *launch.result;
  if (record.status != TaskStatus::interrupted) {
    record.status = result.failed    ? TaskStatus::failed
                    : result.aborted ? TaskStatus::interrupted
                                     : TaskStatus::completed;
  }
  if (result.lastText && !text::isBlank(*result.lastText)) {
    record.lastMessage =
        SessionFormatting::truncate(*result.lastText, SessionFormatting::lastMessageLimit);
  } else if (result.failed && result.errorMessage && !text::isBlank(*result.errorMessage)) {
    record.lastMessage =
        SessionFormatting::truncate(*result.errorMessage, SessionFormatting::lastMessageLimit);
  }
  record.pendingRequest.reset();
  record.updatedAt = nowText();
  const TaskRecord written = record;
  deps_.store->upsert(written, true);
  if (releasing && !active_.contains(sessionID)) {
    deps_.store->releaseLive(written.id, std::nullopt);
    spawnDetached(executor_, releaseLater(self, deps_.clock, sessionID, written.id), "pi release");
  }
  logger().info(LogMessage() << "pi run finished: "
                             << logPublic(std::string(toWire(written.status))));
  if (deps_.onRunFinished) {
    co_await deps_.onRunFinished();
  }
}

Awaitable<void> PiConnector::releaseLater(std::weak_ptr<PiConnector> weak,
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

void PiConnector::releaseIfIdle(const std::string &sessionID, const std::string &taskId) {
  if (active_.contains(sessionID)) {
    return;
  }
  deps_.store->releaseLive(taskId, std::nullopt);
}

} // namespace kestro::pi
