// The phone's commands on harness sessions and their transcripts.

#include "connectors/dsh/DshConnector.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connectors/dsh/DshTranscriptParser.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

namespace {

// Routes phone commands and transcript reads between the ACP side and the web link. A start goes
// to the ACP side; a turn or session the ACP side holds in process stays there, and other sessions
// use the link when one is up. A follow-up written while the web session waits on a question is
// sent as the answer to it. Errors from prompts, answers, cancels and page reads on the link pass
// through webFailure before they reach the phone. Coroutines copy the link before a wait, and
// followUpOverWeb compares its generation again, because the link can be lost or replaced
// meanwhile.
ConnectorError plainError(std::string message) {
  return ConnectorError::refusal(std::move(message));
}

} // namespace

// The commands and the transcript read call this before they look anything up, so an id of another
// connector ends in a refusal and never reaches the web service.
std::string DshConnector::sessionId(std::string_view taskId) {
  auto id = DshTaskMapping::sessionId(taskId);
  if (!id) {
    throw plainError("任务 id 不属于 DeepSeek Harness：" + std::string(taskId));
  }
  return *id;
}

// An exception_ptr can only be inspected by rethrowing it. The catch-all hands back whatever else
// was thrown, so a cancellation or a ConnectorError keeps its type; the private-detail flag
// travels with the converted message.
std::exception_ptr DshConnector::webFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DshWebError &failure) {
    std::string message = failure.message();
    if (message.empty()) {
      message = "DeepSeek Harness 网页端出错了";
    }
    return std::make_exception_ptr(
        ConnectorError(std::move(message), failure.containsPrivateDetail(), std::nullopt));
  } catch (...) {
    return std::current_exception();
  }
}

// Liveness is read when this is called, so callers build the outcome after their last wait.
ConnectorOutcome DshConnector::webOutcome(const std::string &taskId,
                                          const std::string &session) const {
  return ConnectorOutcome{taskId, isLive(session), true};
}

// ---- start and follow-up
// ---------------------------------------------------------------------------

Awaitable<ConnectorOutcome> DshConnector::startTask(StartRequest request) {
  // Holds the connector alive across the waits below; the other coroutines here do the same.
  auto self = shared_from_this();
  const std::string projectPath = std::move(request.projectPath);
  std::string prompt = std::move(request.prompt);
  const ImageFiles images = std::move(request.images);
  if (!images.empty()) {
    throw plainError("这个 Agent 暂不支持发图");
  }
  if (!syncAcpSpec()) {
    throw ConnectorError("本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务",
                         false, FailureDiagnosis::agentNotInstalled());
  }
  // A path that cannot be resolved is used as given. The ACP side and the hand-off get the same
  // string, so both name the same folder.
  const std::string resolved = TranscriptFileRefs::realPath(projectPath).value_or(projectPath);
  auto side = acp_;
  auto noImages = ImageFiles{};
  auto outcome = co_await side->start(resolved, std::move(prompt), std::move(noImages));
  // The connector may have been stopped during the wait. The task has started either way, so its
  // outcome is still returned and only the hand-off is left out.
  if (loop_ && !isShutDown_) {
    if (auto id = DshTaskMapping::sessionId(outcome.taskId)) {
      desktopHandoff_->queue(*id, resolved);
    }
  }
  co_return outcome;
}

Awaitable<ConnectorOutcome> DshConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  const std::string taskId = std::move(request.taskId);
  std::string prompt = std::move(request.prompt);
  const ImageFiles images = std::move(request.images);
  if (!images.empty()) {
    throw plainError("这个 Agent 暂不支持发图");
  }
  const std::string session = sessionId(taskId);
  const auto waiting = liveSessions_->pending(session);
  if (waiting && web()) {
    // Only a question takes the phone's text as its answer. With an approval waiting, the text
    // continues below as an ordinary prompt.
    if (const auto *asked = std::get_if<DshWaterfall::Questions>(&waiting->request)) {
      const WebLink link = *web();
      const DshWaterfall waterfall = *waiting;
      auto answers = DshTaskMapping::answers(asked->questions, prompt);
      co_await answerWaterfall(waterfall, link, true, std::move(answers));
      co_return webOutcome(taskId, session);
    }
  }
  auto side = acp_;
  // Tested before the link, so a session held in process stays with the ACP side even while the
  // web service is connected.
  if (side->isInProcess(taskId)) {
    auto noImages = ImageFiles{};
    auto outcome = co_await side->followUp(taskId, std::move(prompt), std::move(noImages));
    co_return outcome;
  }
  if (web()) {
    const WebLink link = *web();
    auto outcome = co_await followUpOverWeb(session, taskId, std::move(prompt), link);
    co_return outcome;
  }
  if (!syncAcpSpec()) {
    throw plainError("DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
  }
  // Kept outside the handler because co_await is not allowed inside a catch block, and the web
  // attempt below has to wait.
  std::optional<acp::AcpConnectorError> busy;
  try {
    auto noImages = ImageFiles{};
    // The prompt is passed without a move, since the web attempt may still need it after a busy
    // refusal.
    auto outcome = co_await side->followUp(taskId, prompt, std::move(noImages));
    co_return outcome;
  } catch (const acp::AcpConnectorError &error) {
    if (error.reason() != acp::AcpConnectorError::Reason::sessionBusyElsewhere) {
      throw;
    }
    busy = error;
  }
  // A link may have come up during the wait above, so a connection is tried only when there is
  // still none.
  if (!web()) {
    auto connection = webLink_;
    co_await connection->connect();
  }
  if (web()) {
    const WebLink link = *web();
    auto outcome = co_await followUpOverWeb(session, taskId, std::move(prompt), link);
    co_return outcome;
  }
  // No link could be made, so the phone gets the busy refusal of the ACP side.
  throw acp::AcpConnectorError(busy->reason(), busy->message());
}

Awaitable<ConnectorOutcome> DshConnector::followUpOverWeb(std::string session, std::string taskId,
                                                          std::string prompt, WebLink link) {
  auto self = shared_from_this();
  co_await checkProjectFolder(session, taskId);
  // The folder check waits, and the link may be gone or replaced by then. Stopping here means the
  // prompt has not been sent at all.
  if (!webLink_->isCurrent(link.generation)) {
    std::rethrow_exception(webFailure(std::make_exception_ptr(DshWebError::disconnected())));
  }
  // Each call gets a fresh id, so the same text sent twice makes two distinct requests.
  const std::string requestId = "kestro-" + text::asciiUppercased(UUID::random().text());
  bool accepted = false;
  try {
    auto client = link.client;
    accepted = co_await client->prompt(session, prompt, requestId);
  } catch (...) {
    std::rethrow_exception(webFailure(std::current_exception()));
  }
  if (!accepted) {
    throw plainError("DeepSeek Harness 网页端没有接受这条消息");
  }
  // The prompt was already accepted, so losing the link now is no failure. The outcome reports the
  // session as not live, and no turn is expected on a link that is gone.
  if (!webLink_->isCurrent(link.generation)) {
    co_return ConnectorOutcome{taskId, false, true};
  }
  auto live = liveSessions_;
  co_await live->expectTurn(session);
  co_return webOutcome(taskId, session);
}

// The folder in the web list comes first, and the stored record is asked when that one is missing
// or empty. Returning normally lets the prompt go out; a diagnosis is thrown with the folder it
// concerns.
Awaitable<void> DshConnector::checkProjectFolder(std::string session, std::string taskId) const {
  auto self = shared_from_this();
  std::string folder;
  const auto &sessions = liveSessions_->sessions();
  if (auto listed = sessions.find(session); listed != sessions.end() && listed->second.cwd) {
    folder = *listed->second.cwd;
  }
  if (folder.empty()) {
    if (std::optional<TaskRecord> stored = store_->task(taskId)) {
      folder = stored->workingDirectory();
    }
  }
  if (folder.empty()) {
    co_return; // nothing to check: the web service knows where the session runs
  }
  std::optional<FailureDiagnosis> diagnosis;
  // Without a probe a plain directory test decides. The error_code overload does not throw on a
  // file system error but answers false, which counts as a missing project.
  if (directoryProbe_.access) {
    const DirectoryProbe probe = directoryProbe_;
    diagnosis = co_await probe.diagnose(folder);
  } else if (std::error_code error; !std::filesystem::is_directory(folder, error)) {
    diagnosis = FailureDiagnosis::projectMissing();
  }
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, folder);
  }
}

// ---- approvals and interrupts
// ----------------------------------------------------------------------

Awaitable<ConnectorOutcome> DshConnector::approve(ApproveRequest request) {
  auto self = shared_from_this();
  const std::string taskId = std::move(request.taskId);
  const std::string requestId = std::move(request.requestId);
  const Command::Approve::Decision decision = request.decision;
  std::optional<ApprovalAnswers> answers = std::move(request.answers);
  const std::string session = sessionId(taskId);
  auto side = acp_;
  if (side->isRunningTurn(taskId)) {
    auto outcome = co_await side->approve(taskId, requestId, decision, std::move(answers));
    co_return outcome;
  }
  const auto waiting = liveSessions_->pending(session);
  // The id must match the request waiting now, so a late tap on an earlier request cannot answer a
  // newer one.
  if (!waiting || waiting->eventId != requestId) {
    throw plainError("没有待审批的请求（可能已经处理过了）");
  }
  if (!web()) {
    throw plainError("和 DeepSeek Harness 网页端的连接断开了，请在电脑上处理这个请求");
  }
  const WebLink link = *web();
  const DshWaterfall waterfall = *waiting;
  const bool allow = decision == Command::Approve::Decision::allow;
  if (std::holds_alternative<DshWaterfall::Approval>(waterfall.request)) {
    co_await answerWaterfall(waterfall, link, allow, std::nullopt);
    co_return webOutcome(taskId, session);
  }
  const auto *asked = std::get_if<DshWaterfall::Questions>(&waterfall.request);
  if (asked == nullptr) {
    throw plainError("认不出这个请求，请在电脑上处理");
  }
  std::vector<DshQuestionAnswer> list;
  if (allow) {
    list = DshTaskMapping::answers(asked->questions, answers.value_or(ApprovalAnswers{}));
    // One filled answer is enough: two questions with one answered pass, while none answered, or
    // an empty list, is refused. A denial skips this test and sends every question as skipped.
    const bool usable = std::any_of(list.begin(), list.end(), [](const DshQuestionAnswer &answer) {
      return !answer.isEmpty();
    });
    if (!usable) {
      throw plainError("请先选一个选项或写下回答");
    }
  } else {
    list = DshTaskMapping::skipped(asked->questions);
  }
  co_await answerWaterfall(waterfall, link, allow, std::move(list));
  co_return webOutcome(taskId, session);
}

Awaitable<void>
DshConnector::answerWaterfall(DshWaterfall waterfall, WebLink link, bool allow,
                              std::optional<std::vector<DshQuestionAnswer>> answers) {
  auto self = shared_from_this();
  auto live = liveSessions_;
  try {
    co_await live->answer(std::move(waterfall), std::move(link), allow, std::move(answers));
  } catch (...) {
    std::rethrow_exception(webFailure(std::current_exception()));
  }
}

Awaitable<ConnectorOutcome> DshConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  const std::string session = sessionId(taskId);
  auto side = acp_;
  if (side->isRunningTurn(taskId)) {
    auto outcome = co_await side->interrupt(taskId);
    co_return outcome;
  }
  const auto &sessions = liveSessions_->sessions();
  const auto listed = sessions.find(session);
  // Either sign is enough, a live episode here or the running flag of the web list, but cancelling
  // needs the link.
  if (web() && (isLive(session) || (listed != sessions.end() && listed->second.running))) {
    const WebLink link = *web();
    try {
      auto client = link.client;
      co_await client->cancel(session);
    } catch (...) {
      std::rethrow_exception(webFailure(std::current_exception()));
    }
    co_return webOutcome(taskId, session);
  }
  throw plainError("这个会话现在没有在运行");
}

// ---- transcripts
// -----------------------------------------------------------------------------------

std::int64_t DshConnector::webPageSize(int limit) {
  // Integer division makes the bound 66: a limit of 66 asks for 198 events and 67 for 200. A limit
  // of 5 gives 15, raised to the floor of 30, as are zero and negative limits.
  if (limit > 200 / 3) {
    return 200;
  }
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(limit) * 3, 30, 200);
}

Awaitable<TranscriptPage> DshConnector::transcript(std::string taskId, int limit) {
  auto self = shared_from_this();
  const std::string session = sessionId(taskId);
  auto side = acp_;
  if (side->isInProcess(taskId)) {
    if (auto window = side->completeTranscript(taskId, limit)) {
      co_return *window;
    }
  }
  // A failed log read is held back so the web service can be tried. It is thrown only if that is
  // not possible; if the web read fails too, the web error is the one reported. A cancellation
  // leaves at once.
  std::exception_ptr kept;
  if (auto log = sessionBook_->logFile(session)) {
    try {
      auto installation = installation_();
      DshTranscriptDecoder decoder(installation ? installation->node : std::nullopt,
                                   transcriptRunner_);
      auto read = co_await decoder.read(*log, DshTranscriptDecoder::defaultTailBytes);
      // `truncated` takes the same argument as `hasMore` of the web page below, so the parser
      // learns from either source that earlier events were left out.
      co_return DshTranscriptParser::window(read.events, limit, read.truncated);
    } catch (...) {
      if (isCancellation(std::current_exception())) {
        throw;
      }
      kept = std::current_exception();
    }
  }
  if (web() && isSafeSessionId(session)) {
    const WebLink link = *web();
    try {
      auto client = link.client;
      auto page = co_await client->latestPage(session, webPageSize(limit));
      co_return DshTranscriptParser::window(page.events, limit, page.hasMore);
    } catch (...) {
      std::rethrow_exception(webFailure(std::current_exception()));
    }
  }
  if (kept) {
    std::rethrow_exception(kept);
  }
  throw plainError("没找到这个 DeepSeek Harness 会话的记录");
}

// The local copy keeps the connector alive during the wait, even if the reader is destroyed.
Awaitable<TranscriptPage> DshMessageReader::entries(std::string taskId, int limit) {
  auto connector = connector_;
  auto page = co_await connector->transcript(std::move(taskId), limit);
  co_return page;
}

} // namespace kestro::dsh
