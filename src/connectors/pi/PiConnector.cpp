/*
 * Turns a start or a follow-up request into one child process and one task record. Both commands
 * refuse images, check the folder, build the tools' injection and the command line, launch, and
 * then hand a running record to markRunning. The launch has to come before the record, because the
 * record's id is made from the session id that pi reports in its output. PiTurnOutput stands
 * between the two sides: it stores what the stream reader's callbacks deliver, and the turn runner
 * collects it through return values.
 */
#include "connectors/pi/PiConnector.hpp"

#include <filesystem>
#include <utility>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/pi/PiJSONStreamReader.hpp"
#include "connectors/pi/PiSessionFile.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::pi {

namespace {

constexpr std::string_view defaultTitle = "Pi 会话";

// Session "abc" is task "pi:abc" in the records, in the outcomes and in the injection of a
// follow-up, so these must keep using this one function. nativeTaskId makes the way back from a
// task id to a session id.
std::string taskIdFor(const std::string &sessionId) { return "pi:" + sessionId; }

// The prompt on one line, cut to 80 characters.
std::string promptTitle(std::string_view prompt) {
  // Flattened first and cut second, so that the limit counts the characters of the finished line.
  return SessionFormatting::truncate(SessionFormatting::singleLine(prompt),
                                     SessionFormatting::titleLimit);
}

// The stream of one run, read by a PiJSONStreamReader; the turn ends when pi reports the agent
// settled or when the process ends.
class PiTurnOutput final : public TurnOutputReader {
public:
  // Both callbacks run synchronously inside reader_.consume or reader_.finish, so sessionId_ and
  // result_ are up to date as soon as those calls return.
  PiTurnOutput() {
    reader_.onSessionId = [this](const std::string &id) { sessionId_ = id; };
    reader_.onFinished = [this](const PiJSONStreamReader::Result &result) {
      result_ = TurnResult{result.lastText, result.failed, result.aborted, result.errorMessage};
    };
  }
  // The reader's callbacks hold this object's address; a copy would carry callbacks that write
  // into the first object. Declaring these also leaves the class without move operations.
  PiTurnOutput(const PiTurnOutput &) = delete;
  PiTurnOutput &operator=(const PiTurnOutput &) = delete;

  std::optional<std::string> consume(std::string_view chunk) override {
    reader_.consume(chunk);
    // The exchange hands the id over once: the chunk that completes the "session" line returns it,
    // and later chunks return nothing.
    return std::exchange(sessionId_, std::nullopt);
  }
  // Already set while the process still runs when the stream has carried "agent_settled"; empty
  // until then.
  std::optional<TurnResult> settled() override { return result_; }
  TurnResult exited(std::int32_t status) override {
    // If the stream has settled already, finish changes nothing, so a non-zero exit code after
    // that does not turn a finished turn into a failed one. Otherwise finish sets result_ before
    // it returns.
    reader_.finish(status);
    return result_.value_or(TurnResult{});
  }
  std::string endedWithoutSessionId(std::int32_t status, const TurnResult &) override {
    return "pi 退出了，没有拿到会话 id（退出码 " + std::to_string(status) + "）";
  }

private:
  PiJSONStreamReader reader_;
  std::optional<std::string> sessionId_;
  std::optional<TurnResult> result_;
};

} // namespace

std::shared_ptr<PiConnector> PiConnector::make(Executor executor, Dependencies dependencies) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr from the start because the commands call shared_from_this.
  return std::shared_ptr<PiConnector>(
      new PiConnector(std::move(executor), std::move(dependencies)));
}

PiConnector::PiConnector(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)) {
  // Settled before the runner is made below, since the runner is given this same clock.
  deps_.clock = Clock::required(std::move(deps_.clock), "PiConnector");
  TurnProcessRunner::Settings settings;
  settings.kind = ConnectorKind::pi;
  settings.program = "pi";
  settings.missingProgram = ConnectorError::refusal("本机没找到 pi 可执行文件");
  settings.busyText = "这个会话正在运行，等它这一轮结束再续聊";
  settings.stopMarksRunsInterrupted = true;
  settings.logger = PlatformLogger::agent("pi");
  // The dependencies are passed on but also kept: the connector itself still uses the store, the
  // registry, the tools, the paths and the folder probe.
  turns_ = TurnProcessRunner::make(executor_, std::move(settings),
                                   {deps_.store, deps_.binary, deps_.launcher, deps_.clock,
                                    deps_.registry, deps_.onRunFinished, deps_.environment});
}

std::vector<std::string>
PiConnector::arguments(const std::optional<std::string> &sessionFile,
                       const std::optional<AgentToolsInjection> &injection) {
  // An option and its value are separate elements. Continuing the file "/s/a b.jsonl" without
  // tools gives "--mode", "json", "--session", "/s/a b.jsonl", with the space in the path left as
  // it is.
  std::vector<std::string> list{"--mode", "json"};
  if (sessionFile) {
    list.push_back("--session");
    list.push_back(*sessionFile);
  }
  if (injection) {
    list.push_back("--append-system-prompt");
    list.push_back(injection->cliOnlyInstructions());
  }
  return list;
}

std::optional<TaskRecord> PiConnector::record(const std::string &sessionId) const {
  return turns_->record(sessionId);
}

// ---- one run ---------------------------------------------------------------------------------

Awaitable<void> PiConnector::checkDirectory(const std::string &path) {
  // An empty path is refused here, before the probe or the file system is asked about it.
  if (path.empty()) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), path);
  }
  // The path is a reference held across suspensions. That works because both callers await this
  // call at once and keep the string in their own frame. The probe goes first, so its diagnosis is
  // the one reported when it has one.
  auto diagnosis = co_await deps_.directoryProbe.diagnose(path);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, path);
  }
  // Off the main context: a folder on a stalled mount would hold it up.
  auto isFolder = [path] {
    // With an error code is_directory returns false instead of throwing, so a path that cannot be
    // examined ends in the same refusal as a missing folder or a plain file.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  };
  const bool folder = co_await runBlocking(std::move(isFolder));
  if (!folder) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), path);
  }
}

Awaitable<TurnProcessRunner::Launched>
PiConnector::launch(std::vector<std::string> arguments, std::string prompt,
                    std::string workingDirectory,
                    const std::optional<AgentToolsInjection> &injection,
                    const TurnProcessRunner::FollowUp *followUp) {
  // Keeps the connector alive while this coroutine is suspended, even if its last outside owner
  // lets go.
  auto self = shared_from_this();
  // Asked for once, so that the program started and the environment made for it come from the same
  // answer.
  const std::string executable = turns_->executable();
  TurnLaunchRequest request{
      executable, std::move(arguments), workingDirectory,
      turns_->environment(executable, injection ? injection->environment() : Environment{})};
  // Pi reads piped input as the prompt: no length limit, the bytes as given, and no trace of it
  // in the process list.
  request.standardInput = std::move(prompt);
  // The output object is new for each run because it holds the state of a single stream. The
  // followUp pointer is not owned here; the caller keeps its admission alive until this await is
  // over.
  co_return co_await turns_->launch(std::move(request), std::make_shared<PiTurnOutput>(), followUp);
}

// ---- commands --------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> PiConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  const std::string projectPath = std::move(request.projectPath);
  const std::string prompt = std::move(request.prompt);
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  co_await checkDirectory(projectPath);
  // Asked again for each run, so a change of the tools' settings takes effect with the next
  // prompt. An unset function counts as no tools, but the registry is dereferenced either way and
  // must be set.
  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  // No task id is passed, since a new session has none before launch returns. A follow-up passes
  // its own.
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry);
  auto list = arguments(std::nullopt, injection);
  // The prompt is copied into the launch because the title is made from it afterwards.
  const auto launched = co_await launch(std::move(list), prompt, projectPath, injection);

  const std::string taskId = taskIdFor(launched.sessionId);
  const std::string now = turns_->nowText();
  std::string title = promptTitle(prompt);
  const std::string projectName = SessionFormatting::projectName(projectPath);
  // A prompt that yields no title falls back to the project's name, and to the fixed title if that
  // is empty too.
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
  const bool retains = co_await turns_->markRunning(launched, std::move(record), injection);
  co_return ConnectorOutcome{taskId, retains, true};
}

Awaitable<ConnectorOutcome> PiConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  const std::string taskId = std::move(request.taskId);
  const std::string prompt = std::move(request.prompt);
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  const std::string sessionId = nativeTaskId(taskId, ConnectorKind::pi);
  // Taken before the first suspension, because other commands may run on this executor while the
  // file is being looked up. The handle stays in this frame until the end, so it is also given up
  // when one of the checks below throws.
  auto admitted = turns_->admitFollowUp(sessionId);

  const auto sessionsFolder = deps_.paths().sessionsDirectory();
  // Captures copies and not the connector, since it runs away from the executor that the
  // connector's state belongs to.
  auto lookup = [sessionsFolder, sessionId] {
    // Two levels of absence: an empty outer value means no file was found, an empty inner one that
    // the file has no readable header. Each gets its own refusal below.
    std::optional<std::pair<std::filesystem::path, std::optional<PiSessionFile::Header>>> found;
    if (auto file = PiSessionReader::sessionFile(sessionId, sessionsFolder)) {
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
  // The folder comes from the session's header, not from the request, and may have been removed
  // since the session began.
  co_await checkDirectory(header.cwd);

  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry, taskIdFor(sessionId));
  auto list = arguments(found->first.string(), injection);
  const auto launched =
      co_await launch(std::move(list), prompt, header.cwd, injection, admitted.get());

  const std::string newTaskId = taskIdFor(launched.sessionId);
  const std::string now = turns_->nowText();
  // The store's record is preferred, then the last one the runner holds, and a new one is built
  // when neither has it. An existing record thus keeps its title, origin and start time.
  std::optional<TaskRecord> record = deps_.store->task(newTaskId);
  if (!record) {
    record = turns_->record(launched.sessionId);
  }
  if (!record) {
    record.emplace();
    record->id = newTaskId;
    record->source = TaskSource::pi;
    record->title = promptTitle(prompt);
    record->projectPath = header.cwd;
    record->projectName = SessionFormatting::projectName(header.cwd);
    record->origin = TaskOrigin::watch;
    // The session began before this turn, so the header's time is used and the present time only
    // stands in when the header has none.
    record->startedAt = header.timestamp ? ProtocolJSON::timestamp(*header.timestamp) : now;
  }
  // Applied to the record wherever it came from: the pending request and the artifacts of an
  // earlier turn must not show on the turn now running.
  record->status = TaskStatus::running;
  record->pendingRequest.reset();
  record->controllable = true;
  record->updatedAt = now;
  record->artifacts.reset();
  const bool retains = co_await turns_->markRunning(launched, std::move(*record), injection);
  co_return ConnectorOutcome{newTaskId, retains, true};
}

Awaitable<ConnectorOutcome> PiConnector::approve(ApproveRequest) {
  throw ConnectorError::refusal("Pi 没有审批机制，工具调用不需要批准");
  // Not reached, but its presence makes this function a coroutine, so the refusal comes out
  // through the awaitable like those of the other commands.
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> PiConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  co_return co_await turns_->interrupt(taskId);
}

void PiConnector::stop() { turns_->stop(); }

} // namespace kestro::pi
