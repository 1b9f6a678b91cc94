/*
 * Runs each prompt as one `hermes` process and describes the session it belongs to. startTask and
 * followUpTask settle the folder, the tools injection and the arguments, then await run(), which
 * checks the program and the folder and launches. The session id is known only after the launch,
 * so the session entry is built then and handed to markRunning as a task record. The entries live
 * in the turn runner, not here; session() reads them back from it. A follow-up must be admitted
 * before its first wait and stay admitted until its turn is registered.
 */
#include "connectors/hermes/HermesConnector.hpp"

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "connectors/hermes/HermesStreamReader.hpp"

namespace kestro::hermes {

namespace {

// The last resort of title(), used when both the prompt and the folder name give nothing.
constexpr std::string_view defaultTitle = "Hermes 会话";

// Makes the phone task id from the bare session id: "abc" becomes "hermes:abc". followUpTask goes
// the other way with nativeTaskId.
std::string taskIdFor(const std::string &sessionId) { return "hermes:" + sessionId; }

// The stream of one run, read by a HermesStreamReader; the turn ends with the process.
class HermesTurnOutput final : public TurnOutputReader {
public:
  std::optional<std::string> consume(std::string_view chunk) override {
    return reader_.consume(chunk);
  }
  // The stream reader gives its verdict only here, once the exit status is known, because the
  // status goes into finish() together with what was read.
  TurnResult exited(std::int32_t status) override {
    auto result = reader_.finish(status);
    return {std::move(result.lastText), result.failed, false, std::move(result.errorMessage)};
  }
  // The reader's error text is appended after a colon when there is one, so the user sees the
  // cause and not just that no session id came.
  std::string endedWithoutSessionId(std::int32_t, const TurnResult &result) override {
    std::string text = "hermes 退出了，没有拿到 session id";
    if (result.errorMessage) {
      text += "：" + *result.errorMessage;
    }
    return text;
  }

private:
  HermesStreamReader reader_;
};

} // namespace

std::shared_ptr<HermesConnector> HermesConnector::make(Executor executor,
                                                       Dependencies dependencies) {
  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr, because the operations call shared_from_this().
  return std::shared_ptr<HermesConnector>(
      new HermesConnector(std::move(executor), std::move(dependencies)));
}

HermesConnector::HermesConnector(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)) {
  // Has to happen before the runner is made below, which receives this checked clock. The
  // dependencies are copied into the runner, since run() and the commands still use deps_.
  deps_.clock = Clock::required(std::move(deps_.clock), "HermesConnector");
  TurnProcessRunner::Settings settings;
  settings.kind = ConnectorKind::hermes;
  settings.program = "hermes";
  settings.missingProgram =
      ConnectorError("本机没找到 hermes 可执行文件", false, FailureDiagnosis::agentNotInstalled());
  settings.busyText = "这个会话还在跑，等这一轮结束再续聊";
  // The same variable that injectedEnvironment() sets; the two must keep naming the same one.
  settings.ownVariables = {std::string(systemPromptVariable)};
  // Limits the idle entries to 200. An entry may therefore be gone when a session is continued,
  // which is why followUpTask has further sources for the folder and the title.
  settings.maxIdleRecords = maxSessions;
  settings.releaseWaitsForPreparedFollowUps = true;
  turns_ = TurnProcessRunner::make(executor_, std::move(settings),
                                   {deps_.store, deps_.binary, deps_.launcher, deps_.clock,
                                    deps_.registry, deps_.onRunFinished, deps_.environment});
}

// ---- pure pieces ---------------------------------------------------------------------------

std::vector<std::string> HermesConnector::arguments(const std::string &projectPath,
                                                    const std::optional<std::string> &resuming) {
  // For the folder /p and the session s1 the list is: chat, --format, stream-json, --in=/p,
  // --resume=s1. Without a session the last element is left out.
  std::vector<std::string> list{"chat", "--format", "stream-json", "--in=" + projectPath};
  if (resuming) {
    list.push_back("--resume=" + *resuming);
  }
  return list;
}

TurnLaunchRequest::InputFile HermesConnector::promptFile(std::string prompt) {
  return {"--query-file", std::move(prompt)};
}

Environment
HermesConnector::injectedEnvironment(const std::optional<AgentToolsInjection> &injection) {
  if (!injection) {
    return {};
  }
  Environment added = injection->environment();
  // Assigned after the injection's own variables are copied, so this value wins if the name is
  // already among them.
  added[std::string(systemPromptVariable)] = injection->cliOnlyInstructions();
  return added;
}

// Each fallback is tried only when the text before it came out empty: an empty prompt in
// /work/shop gives "shop".
std::string HermesConnector::title(std::string_view prompt, std::string_view projectPath) {
  std::string title = SessionFormatting::truncate(SessionFormatting::singleLine(prompt),
                                                  SessionFormatting::titleLimit);
  if (title.empty()) {
    title = SessionFormatting::projectName(projectPath);
  }
  return title.empty() ? std::string(defaultTitle) : title;
}

std::optional<HermesConnector::Session>
HermesConnector::session(const std::string &sessionId) const {
  auto found = turns_->record(sessionId);
  if (!found) {
    return std::nullopt;
  }
  // Filled by position, so the order here must follow the declaration of Session. The result is a
  // copy; changing it does not change the runner's entry.
  return Session{sessionId,     found->projectPath, found->title,     found->status,
                 found->origin, found->lastMessage, found->startedAt, found->updatedAt};
}

TaskRecord HermesConnector::record(const Session &session) const {
  TaskRecord task;
  // The record carries the prefixed id, while Session and the launch result carry the bare one.
  task.id = taskIdFor(session.sessionId);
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

Awaitable<TurnProcessRunner::Launched>
HermesConnector::run(std::string prompt, std::vector<std::string> arguments,
                     std::string workingDirectory,
                     const std::optional<AgentToolsInjection> &injection,
                     const TurnProcessRunner::FollowUp *followUp) {
  // Keeps the connector alive across the waits below, as the coroutine itself holds only a plain
  // `this`. `injection` is a reference and `followUp` a plain pointer, so the caller must keep
  // both alive until this run has been awaited; both callers hold them in locals.
  auto self = shared_from_this();
  // A missing program is reported before a folder the probe rejects.
  const std::string executable = turns_->executable();
  // Checked before anything is started, so a rejected folder leaves no process behind.
  auto diagnosis = co_await deps_.directoryProbe.diagnose(workingDirectory);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, workingDirectory);
  }
  TurnLaunchRequest request{executable, std::move(arguments), workingDirectory,
                            turns_->environment(executable, injectedEnvironment(injection))};
  request.inputFile = promptFile(std::move(prompt));
  // Each launch gets a new reader, because a reader gathers the text and errors of a single
  // stream.
  co_return co_await turns_->launch(std::move(request), std::make_shared<HermesTurnOutput>(),
                                    followUp);
}

// ---- commands --------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> HermesConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  const std::string projectPath = std::move(request.projectPath);
  const std::string prompt = std::move(request.prompt);
  // Refused before the tools are asked for or a process is started, so a refusal has no side
  // effects.
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  // No task id can be given here, because a new session has none until Hermes reports it; a
  // follow-up passes its own.
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry);
  auto list = arguments(projectPath, std::nullopt);
  // The prompt is copied into the run, not moved, because the title is made from it afterwards.
  const auto launched = co_await run(prompt, std::move(list), projectPath, injection);

  const std::string now = turns_->nowText();
  // A new session starts and was last updated at the same moment, and it has no last message yet.
  Session entry{launched.sessionId,
                projectPath,
                title(prompt, projectPath),
                TaskStatus::running,
                TaskOrigin::watch,
                std::nullopt,
                now,
                now};
  // Registered only after a successful launch: if run() throws, no entry is written for the
  // session.
  const bool retains = co_await turns_->markRunning(launched, record(entry), injection);
  co_return ConnectorOutcome{launched.sessionId, retains, true};
}

Awaitable<ConnectorOutcome> HermesConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  const std::string taskId = std::move(request.taskId);
  const std::string prompt = std::move(request.prompt);
  if (!request.images.empty()) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  const std::string sessionId = nativeTaskId(taskId, ConnectorKind::hermes);
  // Admission comes before the first co_await. During the waits below another follow-up could
  // arrive, and it is refused while this one is being prepared. `admitted` has to live until the
  // end of the function.
  auto admitted = turns_->admitFollowUp(sessionId);
  const std::optional<TaskRecord> stored = admitted->stored();

  // Everything the lookup needs is captured by value, since it runs as blocking work apart from
  // this coroutine.
  auto lookup =
      [reader = HermesStateReader(deps_.paths, HermesStateReader::homeDirectory(), deps_.clock),
       sessionId] { return reader.cwd(sessionId); };
  std::optional<std::string> folder = co_await runBlocking(std::move(lookup));
  // The folder comes from the first source that knows it: the state database, then this
  // connector's entry, then the stored task record. If the database says /a and the record says
  // /b, the turn runs in /a.
  if (!folder) {
    if (auto known = session(sessionId)) {
      folder = known->projectPath;
    }
  }
  if (!folder && stored) {
    std::string candidate = stored->workingDirectory();
    // An empty path counts as unknown, so that the refusal below is given instead of a run in no
    // folder.
    if (!candidate.empty()) {
      folder = std::move(candidate);
    }
  }
  if (!folder) {
    throw ConnectorError::refusal("找不到这个 Hermes 会话的项目目录");
  }

  auto configuration = deps_.tools ? deps_.tools() : std::nullopt;
  auto injection = AgentToolsInjection::make(configuration, *deps_.registry, taskIdFor(sessionId));
  auto list = arguments(*folder, sessionId);
  const auto launched = co_await run(prompt, std::move(list), *folder, injection, admitted.get());

  const std::string now = turns_->nowText();
  // Described as a new session at first. These values remain if the launch reports another session
  // id, or if nothing earlier is known about this one.
  Session entry{launched.sessionId,
                *folder,
                title(prompt, *folder),
                TaskStatus::running,
                TaskOrigin::watch,
                std::nullopt,
                now,
                now};
  // Resuming can end in a different session id, and the old title and start time would not belong
  // to that session. With the same id they are kept: a session titled "Fix build" that is
  // continued with "now test it" stays "Fix build", and only updatedAt moves.
  if (launched.sessionId == sessionId) {
    // Read again here and not reused from above, because the entry can change while the launch is
    // awaited.
    if (auto known = session(sessionId)) {
      entry.title = known->title;
      entry.origin = known->origin;
      entry.lastMessage = known->lastMessage;
      // The entry may not have a message yet; the one from the stored record then stays visible.
      if (!entry.lastMessage && stored) {
        entry.lastMessage = stored->lastMessage;
      }
      entry.startedAt = known->startedAt;
    } else if (stored) {
      entry.title = stored->title;
      entry.origin = stored->origin;
      entry.lastMessage = stored->lastMessage;
      entry.startedAt = stored->startedAt;
    }
  }
  const bool retains = co_await turns_->markRunning(launched, record(entry), injection);
  co_return ConnectorOutcome{launched.sessionId, retains, true};
}

Awaitable<ConnectorOutcome> HermesConnector::approve(ApproveRequest) {
  throw ConnectorError::refusal(
      "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode "
      "处理，请在电脑上操作");
  // Not reached, but the co_return makes this function a coroutine, so the refusal travels in the
  // returned Awaitable like those of the other commands.
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> HermesConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  // The task id is passed on as received; unlike in followUpTask, no prefix is removed here.
  co_return co_await turns_->interrupt(taskId);
}

void HermesConnector::stop() { turns_->stop(); }

} // namespace kestro::hermes
