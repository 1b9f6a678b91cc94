// The connector-contract operations of the Codex connector: starting a task, following up,
// answering approvals and questions, interrupting, deleting and archiving threads, and checking a
// phone's model choice. Each waits on the app-server client and looks its live thread up again
// after every wait.

#include <filesystem>

#include "async/Async.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexconnector");
  return log;
}

ConnectorError failure(std::string message) { return ConnectorError::refusal(std::move(message)); }

} // namespace

// ---- turn parameters --------------------------------------------------------------------------

JSONValue::Object CodexConnector::turnStartParams(const std::string &threadId,
                                                  const std::string &prompt,
                                                  const ImageFiles &images,
                                                  const ModelSelection &selection) {
  // An empty prompt adds no text item, so a message of images alone is valid. A prompt with two
  // images gives three items, text first; no prompt and one image gives one "localImage" item,
  // which carries a file path and not the image's bytes.
  JSONValue::Array input;
  if (!prompt.empty()) {
    input.push_back(JSONValue::object(
        {{"type", "text"}, {"text", prompt}, {"text_elements", JSONValue(JSONValue::Array{})}}));
  }
  for (const auto &image : images) {
    input.push_back(JSONValue::object({{"type", "localImage"}, {"path", image.string()}}));
  }
  JSONValue::Object params{{"threadId", threadId}, {"input", JSONValue(std::move(input))}};
  // Model and effort are set independently, and an unchosen one is left out of the params
  // altogether, not sent as null.
  if (selection.model) {
    params["model"] = *selection.model;
  }
  if (selection.effort) {
    params["effort"] = *selection.effort;
  }
  return params;
}

JSONValue::Object
CodexConnector::withInjection(JSONValue::Object params,
                              const std::optional<AgentToolsInjection> &injection) {
  // Without an injection the params come back unchanged. With one, both keys are assigned, so
  // values already under "developerInstructions" or "config" are replaced.
  if (injection) {
    params["developerInstructions"] = injection->instructions();
    params["config"] = JSONValue(injection->codexConfig());
  }
  return params;
}

// ---- start ------------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> CodexConnector::startTask(StartRequest task) {
  // The coroutine frame holds this reference, so the connector outlives every wait below even if
  // its other owners let go.
  auto self = shared_from_this();
  const std::string projectPath = std::move(task.projectPath);
  const std::string prompt = std::move(task.prompt);
  ImageFiles images = std::move(task.images);
  const ModelSelection selection = std::move(task.selection);
  checkHandoff();
  ActiveCommand active(self);
  // Both are checked and sent in trimmed form, so a path or prompt of nothing but whitespace
  // counts as empty.
  const std::string path = text::trimmed(projectPath);
  const std::string text = text::trimmed(prompt);
  if (path.empty()) {
    throw failure("startTask 没有给项目目录");
  }
  if (text.empty() && images.empty()) {
    throw failure("startTask 的 prompt 是空的");
  }
  // There is no thread yet, so an effort chosen without a model is checked against the first model
  // in the list.
  validate(selection, std::nullopt);
  // Codex itself starts a thread in any folder and only its commands fail there.
  co_await checkProjectFolder(path);
  // The task id is unknown until Codex answers, so the injection is made without one and its token
  // is bound to the task further down.
  const std::optional<AgentToolsInjection> injection =
      AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_);

  JSONValue::Object params = withInjection({{"cwd", path}}, injection);
  JSONValue result = co_await request("thread/start", std::move(params));
  // A missing, non-string or empty id ends the start here, before anything has been put in the
  // thread table or claimed.
  const JSONValue *id = result.path("thread", "id");
  if (id == nullptr || id->stringValue() == nullptr || id->stringValue()->empty()) {
    throw failure("Codex 没有返回线程 id");
  }
  const std::string threadId = *id->stringValue();
  // Task ids are the native thread id behind a "codex:" prefix: thread "abc" becomes task
  // "codex:abc".
  const std::string taskId = "codex:" + threadId;
  if (injection) {
    registry_->bind(injection->token, taskId);
  }
  // The folder Codex reports wins over the one asked for; the requested path is used only when the
  // answer has no string "cwd".
  const JSONValue *cwd = result["cwd"];
  const std::string workingPath = cwd && cwd->stringValue() ? *cwd->stringValue() : path;
  const std::string title =
      text.empty() ? std::string("图片") : text::prefix(oneLine(text), titleLimit);
  // The thread has to be in the table before the model, the generation and the claim below can be
  // recorded on it.
  threads_->registerThread(threadId, workingPath, title, TaskOrigin::watch);
  threads_->applyModel(result, threadId);
  const std::int64_t generation = server_->processGeneration();
  threads_->change(threadId, [generation](LiveThread &thread) {
    thread.loadedGeneration = generation;
    thread.status = TaskStatus::running;
  });
  threads_->claim(threadId);
  threads_->publish(threadId);
  // Set before the prompt is sent, so that the turn already counts as the phone's when it starts;
  // giveUp clears it again if the start fails.
  threads_->change(threadId, [](LiveThread &thread) { thread.phoneTurn = true; });
  // Undoes the start for a failure in storing the task or sending the turn: the phone mark is
  // cleared, the claim is released together with control of the thread, and the same exception
  // goes on to the caller. It never returns normally, so the code after a call to it runs only on
  // success.
  auto giveUp = [&](std::exception_ptr error) {
    threads_->change(threadId, [](LiveThread &thread) { thread.phoneTurn = false; });
    release(threadId, true);
    std::rethrow_exception(error);
  };
  // The task is on record once a restart finds it as the phone's (a full disk fails the start),
  // and before its prompt goes to Codex.
  std::exception_ptr unstored;
  try {
    store_->storePhoneTask(taskId);
  } catch (...) {
    unstored = std::current_exception();
  }
  if (unstored) {
    giveUp(unstored);
  }
  // The caller learns the task id before the prompt is sent, and Codex gets no turn until this
  // wait is over.
  co_await task.taskMade(taskId);

  // The model choice travels with the turn; thread/start above was sent without it.
  JSONValue::Object turn = turnStartParams(threadId, text, images, selection);
  std::exception_ptr refused;
  try {
    co_await request("turn/start", std::move(turn));
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    giveUp(refused);
  }
  // Reported only once Codex has accepted turn/start, so a refused turn never counts as a sent
  // prompt.
  co_await task.taskMade.promptSent(taskId);
  // The choice is recorded only after Codex took the turn. A part that was not chosen keeps what
  // applyModel read from the thread/start answer.
  threads_->change(threadId, [&](LiveThread &thread) {
    if (selection.model) {
      thread.model = selection.model;
    }
    if (selection.effort) {
      thread.effort = selection.effort;
    }
  });
  threads_->publish(threadId);
  co_return ConnectorOutcome{taskId, true, true};
}

Awaitable<void> CodexConnector::checkProjectFolder(const std::string &path) const {
  // With an access probe the diagnosis comes from it; without one the only test is whether the
  // path is a directory. The error_code overload does not throw, so a path that cannot be examined
  // is reported as a missing project too. The path is held by reference across the wait, so
  // callers must await this while their string is still alive, as both do.
  std::optional<FailureDiagnosis> diagnosis;
  if (directoryProbe_.access) {
    diagnosis = co_await directoryProbe_.diagnose(path);
  } else if (std::error_code error; !std::filesystem::is_directory(path, error)) {
    diagnosis = FailureDiagnosis::projectMissing();
  }
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, path);
  }
}

std::optional<std::string> CodexConnector::projectFolder(const std::string &threadId) const {
  // The live thread is asked first and the stored record second, with an empty path counting as
  // unknown at either. Without a result the follow-up skips its folder check and does not refuse.
  if (const LiveThread *thread = threads_->find(threadId); thread && !thread->projectPath.empty()) {
    return thread->projectPath;
  }
  if (std::optional<TaskRecord> stored = store_->task("codex:" + threadId);
      stored && !stored->workingDirectory().empty()) {
    return stored->workingDirectory();
  }
  return std::nullopt;
}

// ---- follow-up --------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> CodexConnector::followUpTask(FollowUpRequest task) {
  auto self = shared_from_this();
  const std::string taskId = std::move(task.taskId);
  const std::string prompt = std::move(task.prompt);
  ImageFiles images = std::move(task.images);
  const ModelSelection selection = std::move(task.selection);
  checkHandoff();
  ActiveCommand active(self);
  const std::string threadId = nativeId(taskId);
  // Rebuilt from the native id, so the outcome, the token binding and the injection all use the
  // same prefixed form.
  const std::string outcomeId = "codex:" + threadId;
  const std::string text = text::trimmed(prompt);
  if (text.empty() && images.empty()) {
    throw failure("followUp 的 prompt 是空的");
  }
  // Here the thread is known, so an effort without a model is checked against the model that
  // thread runs on.
  validate(selection, threadId);

  // While Codex waits on a question, the text is taken as its answer and starts no turn. Only text
  // can answer, so any image is refused, even one sent along with text.
  if (std::optional<CodexServerRequest> question = requests_->pendingUserInput(threadId)) {
    if (!images.empty()) {
      throw failure("Agent 正在等你回答问题，先回答再发图");
    }
    // When this gives false the question was not answered, and the same text goes on below as an
    // ordinary message.
    bool answered = co_await requests_->answerUserInput(*question, text);
    if (answered) {
      threads_->change(threadId, [](LiveThread &thread) {
        thread.pendingRequest.reset();
        thread.pendingKey.reset();
        // Only a thread still waiting for input moves to running; a status that changed during the
        // wait is kept.
        if (thread.status == TaskStatus::waitingInput) {
          thread.status = TaskStatus::running;
        }
      });
      // Another request may still be open for this thread, so it is brought up before the state is
      // published.
      requests_->showWaitingRequest(threadId);
      threads_->publish(threadId);
      co_return ConnectorOutcome{outcomeId, true, true};
    }
  }

  // A new turn in a folder that went away would run somewhere the person never chose; steering
  // the desktop's running turn starts none.
  const LiveThread *known = threads_->find(threadId);
  // Kept as a plain bool because the pointer must not be used after a wait. It decides only about
  // the folder check; whether to steer is decided again from a fresh lookup just before sending.
  const bool steers = sharedDesktop_ && known && known->currentTurnId;
  if (const std::optional<std::string> folder = projectFolder(threadId); folder && !steers) {
    co_await checkProjectFolder(*folder);
  }

  // With a shared desktop the app-server may already have this thread loaded although the
  // connector has not recorded it. Such a thread is adopted without a thread/resume.
  if (sharedDesktop_ && !isLoaded(threadId)) {
    JSONValue::Object noParams;
    JSONValue loaded = co_await request("thread/loaded/list", std::move(noParams));
    bool listed = false;
    // An answer without a "data" array counts as not listed, which leads to the resume below.
    if (const JSONValue *data = loaded["data"]; data && data->arrayValue()) {
      for (const auto &entry : *data->arrayValue()) {
        if (entry.stringValue() && *entry.stringValue() == threadId) {
          listed = true;
        }
      }
    }
    if (listed) {
      threads_->adopt(threadId, std::nullopt);
      const std::int64_t generation = server_->processGeneration();
      threads_->change(threadId,
                       [generation](LiveThread &thread) { thread.loadedGeneration = generation; });
    }
  }

  if (isLoaded(threadId)) {
    threads_->claim(threadId);
  } else {
    // The task id is known this time, so it is passed along when the injection is made. The token
    // is still bound only after the resume succeeded; a failed one leaves no binding, adoption or
    // claim behind.
    const std::optional<AgentToolsInjection> injection =
        AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_, outcomeId);
    JSONValue::Object params = withInjection({{"threadId", threadId}}, injection);
    JSONValue result = co_await request("thread/resume", std::move(params));
    if (injection) {
      registry_->bind(injection->token, outcomeId);
    }
    // Adopting puts the thread in the table, which the generation mark and the claim need.
    threads_->adopt(threadId, result);
    const std::int64_t generation = server_->processGeneration();
    threads_->change(threadId,
                     [generation](LiveThread &thread) { thread.loadedGeneration = generation; });
    threads_->claim(threadId);
  }

  JSONValue::Object turn = turnStartParams(threadId, text, images, selection);
  const LiveThread *before = threads_->find(threadId);
  // Read before the flag is overwritten, for the handler below. If the phone's own turn was
  // already running, a failed message leaves the flag true; on a desktop turn it goes back to
  // false.
  const bool previousPhoneTurn = before ? before->phoneTurn : false;
  threads_->change(threadId, [](LiveThread &thread) { thread.phoneTurn = true; });

  try {
    // Looked up again because the waits above may have ended the turn or started another. A turn
    // running on the shared desktop takes the message through turn/steer; otherwise a new turn
    // starts.
    const LiveThread *thread = threads_->find(threadId);
    if (sharedDesktop_ && thread && thread->currentTurnId) {
      // Steering takes only the input items out of the turn params. The chosen model and effort
      // are not sent, so the thread's recorded ones are left alone on this branch.
      auto given = turn.find("input");
      JSONValue input = given != turn.end() ? given->second : JSONValue(JSONValue::Array{});
      JSONValue::Object steer{
          {"threadId", threadId}, {"expectedTurnId", *thread->currentTurnId}, {"input", input}};
      co_await request("turn/steer", std::move(steer));
    } else {
      co_await request("turn/start", std::move(turn));
      threads_->change(threadId, [&](LiveThread &edited) {
        if (selection.model) {
          edited.model = selection.model;
        }
        if (selection.effort) {
          edited.effort = selection.effort;
        }
      });
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    threads_->change(threadId, [previousPhoneTurn](LiveThread &thread) {
      thread.phoneTurn = previousPhoneTurn;
    });
    std::rethrow_exception(error);
  }
  threads_->change(threadId, [](LiveThread &thread) { thread.status = TaskStatus::running; });
  threads_->publish(threadId);
  co_return ConnectorOutcome{outcomeId, true, true};
}

// ---- approve ----------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> CodexConnector::approve(ApproveRequest approval) {
  auto self = shared_from_this();
  const std::string taskId = std::move(approval.taskId);
  const std::string requestId = std::move(approval.requestId);
  const Command::Approve::Decision decision = approval.decision;
  std::optional<ApprovalAnswers> answers = std::move(approval.answers);
  checkHandoff();
  ActiveCommand active(self);
  const std::string threadId = nativeId(taskId);
  // The phone's request id finds the request; the key taken from it further down is what the
  // answer is sent under.
  std::optional<CodexServerRequest> request = server_->pendingServerRequestForPhone(requestId);
  if (!request) {
    // The request is gone, but the table may still show it to the phone. It is forgotten only if
    // it is this very request, so a newer one stays on display.
    if (const LiveThread *thread = threads_->find(threadId);
        thread && thread->pendingKey && thread->pendingRequest &&
        thread->pendingRequest->id == requestId) {
      requests_->forgetPendingRequest(threadId, *thread->pendingKey);
    }
    throw failure("审批请求 " + requestId + " 已失效：所属轮次已经结束，或者它已经被回答过了");
  }
  const std::string key = request->key();
  // A request may come from a thread that another one owns, and it is then answered under the
  // owner. If "b" is owned by "a", task "codex:a" may answer it and "codex:b" is refused. A thread
  // without a recorded owner stands for itself, and a request without a thread id skips the check.
  if (request->threadId &&
      requests_->requestOwner(*request->threadId).value_or(*request->threadId) != threadId) {
    throw failure("审批请求 " + requestId + " 属于另一个 Codex 线程，不是 " + taskId);
  }
  std::optional<JSONValue> result;
  const bool question =
      request->kind == CodexServerRequest::Kind(CodexServerRequestCase::userInput);
  // Answers are used only when a question is allowed. A denied question takes the general approval
  // path below, whatever answers came with it.
  if (question && decision == Command::Approve::Decision::allow) {
    const ApprovalAnswers given = answers.value_or(ApprovalAnswers{});
    // Blank answers, or answers naming none of the questions, leave nothing to send: the user
    // chose to skip, and Codex gets the empty answer below so that its turn goes on.
    result = userInputAnswers(given, *request);
  }
  if (!result) {
    result = approvalResult(*request, CodexApprovalDecisions::from(decision));
  }
  // A request kind with no known reply is refused here, so nothing is sent to Codex and the thread
  // is not claimed.
  if (!result) {
    throw failure("不认识的审批请求 " + request->method);
  }
  threads_->claim(threadId);
  // The local copy keeps this wait on the client that was current when the answer was sent,
  // whatever happens to the member meanwhile.
  auto server = server_;
  co_await server->respond(key, *result);
  logger().info(LogMessage() << "回答审批 " << logPublic(request->method) << " "
                             << logPublic(requestId) << " → "
                             << logPublic(std::string(decision == Command::Approve::Decision::deny
                                                          ? "decline"
                                                          : "accept")));
  // An older request answered leaves the one the phone shows waiting.
  threads_->change(threadId, [&](LiveThread &thread) {
    if (thread.pendingKey == key) {
      thread.pendingKey.reset();
      thread.pendingRequest.reset();
    }
    // Runs only once no request is shown any more. If request 1 is answered while the phone shows
    // request 2, the key does not match, request 2 stays and the status goes on waiting; if the
    // shown request is answered, the thread moves to running.
    if (!thread.pendingKey && (thread.status == TaskStatus::waitingApproval ||
                               thread.status == TaskStatus::waitingInput)) {
      thread.status = TaskStatus::running;
    }
  });
  requests_->showWaitingRequest(threadId);
  threads_->publish(threadId);
  co_return ConnectorOutcome{"codex:" + threadId, true, true};
}

// ---- interrupt, delete, discard ----------------------------------------------------------------

Awaitable<ConnectorOutcome> CodexConnector::interrupt(std::string taskId) {
  auto self = shared_from_this();
  checkHandoff();
  ActiveCommand active(self);
  const std::string threadId = nativeId(taskId);
  const LiveThread *thread = threads_->find(threadId);
  // Only a turn whose id is known can be interrupted, since Codex is told both the thread and the
  // turn.
  if (thread == nullptr || !thread->currentTurnId || thread->currentTurnId->empty()) {
    throw failure("Codex 线程 " + threadId + " 上没有本机在驱动的轮次，无法中断");
  }
  const std::string turnId = *thread->currentTurnId;
  threads_->claim(threadId);
  JSONValue::Object params{{"threadId", threadId}, {"turnId", turnId}};
  // Success means that Codex accepted the interrupt; the thread's status and turn id are not
  // changed here.
  co_await request("turn/interrupt", std::move(params));
  co_return ConnectorOutcome{"codex:" + threadId, true, true};
}

Awaitable<void> CodexConnector::deleteTask(std::string taskId) {
  auto self = shared_from_this();
  const std::string threadId = nativeId(taskId);
  checkHandoff();
  ActiveCommand active(self);
  // Only a live thread with a turn blocks the deletion. One that is not in the table goes straight
  // on to Codex.
  if (const LiveThread *thread = threads_->find(threadId); thread && thread->currentTurnId) {
    throw failure("会话还在进行中，等它停下来再删除");
  }
  JSONValue::Object params{{"threadId", threadId}};
  co_await request("thread/delete", std::move(params));
  // Comes after the wait, so a deletion Codex refuses leaves the live entry in place.
  threads_->remove(threadId);
}

Awaitable<void> CodexConnector::discard(std::string taskId) {
  auto self = shared_from_this();
  std::string threadId;
  // Discarding is best effort: an id that is not a Codex one ends it quietly, where the other
  // operations let the error out.
  try {
    threadId = nativeId(taskId);
  } catch (const ConnectorError &) {
    co_return;
  }
  // During a handoff the archive is skipped with a log line, so the caller sees no error.
  if (handoffRequested_) {
    logger().info("桌面正在接管，跳过 thread/archive");
    co_return;
  }
  ActiveCommand active(self);
  try {
    JSONValue::Object params{{"threadId", threadId}};
    co_await request("thread/archive", std::move(params));
  } catch (const std::exception &error) {
    // Cancellation must still reach the caller; other failures are only logged, and the thread
    // then stays unarchived.
    rethrowIfCancelled(error);
    logger().error(LogMessage() << "thread/archive 失败：" << logPublic(std::string(error.what())));
  }
}

// ---- models -----------------------------------------------------------------------------------

void CodexConnector::validate(const ModelSelection &selection,
                              const std::optional<std::string> &threadId) const {
  // The choice is checked only against a known model list. Without a registry, or before a list
  // for Codex has been set, everything passes and the decision is left to Codex.
  const auto &registry = store_->connectors();
  if (!registry) {
    return;
  }
  const std::optional<std::vector<ModelOption>> options = registry->models(ConnectorKind::codex);
  if (!options) {
    return;
  }
  // Gives null both for no id and for an id that is not listed. The pointer leads into the local
  // options and is valid only within this call.
  auto option = [&](const std::optional<std::string> &id) -> const ModelOption * {
    if (!id) {
      return nullptr;
    }
    auto found = std::find_if(options->begin(), options->end(),
                              [&](const ModelOption &entry) { return entry.id == *id; });
    return found == options->end() ? nullptr : &*found;
  };
  std::optional<std::string> model;
  if (selection.model) {
    if (option(selection.model) == nullptr) {
      throw ConnectorError::refusal("Codex 没有「" + *selection.model + "」这个模型");
    }
    if (!selection.effort) {
      return;
    }
    model = selection.model;
  } else {
    if (!selection.effort) {
      return;
    }
    // An effort alone needs a model to be checked against: the thread's own, or for a new task the
    // first one listed. If the first model offers "low" and "high", a new task with only "high"
    // passes and one with only "max" is refused.
    if (threadId) {
      const LiveThread *thread = threads_->find(*threadId);
      model = thread ? thread->model : std::nullopt;
    } else if (!options->empty()) {
      model = options->front().id;
    }
  }
  const ModelOption *chosen = option(model);
  // A thread whose model is unknown or no longer listed gives nothing to compare with, so the
  // effort passes.
  if (chosen == nullptr) {
    return;
  }
  // A model without a list of efforts fails this test, so every explicit effort is refused for it.
  if (chosen->efforts && std::find(chosen->efforts->begin(), chosen->efforts->end(),
                                   *selection.effort) != chosen->efforts->end()) {
    return;
  }
  throw ConnectorError::refusal(chosen->displayName + " 不支持「" + *selection.effort +
                                "」这档思考强度");
}

} // namespace kestro::codex
