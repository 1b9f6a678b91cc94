// The phone's commands that become prompt turns on the agent's own process: a new session
// (`start`), a further prompt in a known session (`followUp`), `interrupt`, and the turn
// machinery behind them.

#include "connectors/acp/AcpTurns.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Base64.hpp"
#include "util/Base64URL.hpp"

namespace kestro::acp {

namespace {

// A history that reads a turn as still going, with nothing written since this host saw that turn
// cut (its agent ended with the host), reads the cut turn: the agent never wrote its end.
bool cutHere(const std::optional<TaskRecord> &known, const TaskRecord &read) {
  if (!known || known->status != TaskStatus::interrupted) {
    return false;
  }
  const auto cutAt = parseTimestamp(known->updatedAt);
  const auto writtenAt = parseTimestamp(read.updatedAt);
  return cutAt && writtenAt && *writtenAt <= *cutAt;
}

} // namespace

Awaitable<ConnectorOutcome> AcpTurns::start(std::string projectPath, std::string prompt,
                                            ImageFiles images, TaskMadeReport taskMade) {
  auto self = connector_.shared_from_this();
  if (!AcpConnector::isDirectory(projectPath)) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), projectPath);
  }
  // A running agent that linked itself and offers new sessions takes the phone's task, rather
  // than a separate copy started here.
  if (!self->spec_.executable || self->reverse_.offersNewSession()) {
    ConnectorOutcome outcome = co_await self->reverse_.start(projectPath, prompt, images);
    co_return outcome;
  }
  if (!images.empty() && self->knownCapabilities_ && !self->knownCapabilities_->images) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  const DirectoryProbe probe = self->directoryProbe_;
  std::optional<FailureDiagnosis> diagnosis = co_await probe.diagnose(projectPath);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, projectPath);
  }

  AcpConnector::CommandActivity activity(self);
  std::optional<std::string> noMissingCommandText;
  AcpRunningAgent running = co_await self->ensureRunning(noMissingCommandText);
  std::vector<AcpImage> acpImages;
  if (!images.empty()) {
    if (!running.capabilities.images) {
      throw ConnectorError::refusal("这个 Agent 暂不支持发图");
    }
    acpImages = co_await readImages(images);
  }
  AcpClient client = running.client;
  AcpConnector::OpenedSession opened = co_await self->openSession(client, projectPath);
  const std::string sessionId = opened.sessionId;
  const std::optional<AgentToolsInjection> injection = std::move(opened.injection);
  co_await self->reportRecovered();

  TaskRecord record = self->sessions_.newRecord(sessionId, projectPath, TaskOrigin::watch, true);
  const std::string taskId = record.id;
  AcpSessionState state(std::move(record));
  state.transcript.setComplete(true); // a session that starts here has its whole history here

  if (injection) {
    self->registry_->bind(injection->token, taskId);
  }
  if (self->running_ && self->running_->generation == running.generation) {
    self->sessions_.markLoaded(sessionId);
  }
  state.beginTurn(prompt, acpImages, self->nowText());
  std::optional<ConnectorOutcome> outcome = co_await commitTurn(
      sessionId, std::move(state), taskId, prompt, acpImages, running, std::move(taskMade));
  if (!outcome) {
    ConnectorOutcome overLink = co_await self->reverse_.followUp(sessionId, taskId, prompt, images);
    co_return overLink;
  }
  co_return *outcome;
}

Awaitable<ConnectorOutcome> AcpTurns::followUp(std::string taskId, std::string prompt,
                                               ImageFiles images) {
  auto self = connector_.shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  if (self->reverse_.owns(sessionId)) {
    ConnectorOutcome outcome = co_await self->reverse_.followUp(sessionId, taskId, prompt, images);
    co_return outcome;
  }
  if (turns_.contains(sessionId) || preparing_.contains(sessionId)) {
    throw ConnectorError::refusal("这个会话正在运行，等它这一轮结束再续聊");
  }
  // Marked before the history is read, so that a second follow-up arriving meanwhile is refused.
  Preparing preparing(*this, sessionId);
  if (self->historyReader_) {
    auto reader = self->historyReader_;
    const WallTime now = self->wallNow();
    auto scanning = [reader, now] { return reader->scan(now); };
    AcpHistoryReader::Scan scan = co_await runBlocking(std::move(scanning));
    const std::optional<TaskRecord> known = self->store_->task(taskId);
    for (const auto &task : scan.tasks) {
      if (task.id == taskId &&
          (task.status == TaskStatus::running || task.status == TaskStatus::waitingApproval ||
           task.status == TaskStatus::waitingInput) &&
          !cutHere(known, task)) {
        throw ConnectorError::refusal("这个会话正在电脑上运行，等它这一轮结束再续聊");
      }
    }
  }
  co_await checkSessionFolder(sessionId, taskId);
  if (!images.empty() && self->knownCapabilities_ && !self->knownCapabilities_->images) {
    throw ConnectorError::refusal("这个 Agent 暂不支持发图");
  }
  AcpConnector::CommandActivity activity(self);
  std::optional<std::string> missingCommand =
      self->spec_.name + " 没有配置启动命令，只能在电脑上继续这个会话";
  AcpRunningAgent running = co_await self->ensureRunning(missingCommand);
  std::vector<AcpImage> acpImages;
  if (!images.empty()) {
    if (!running.capabilities.images) {
      throw ConnectorError::refusal("这个 Agent 暂不支持发图");
    }
    acpImages = co_await readImages(images);
  }
  bool takenOver = false;
  try {
    co_await self->sessions_.loadIfNeeded(sessionId, taskId, running, false);
  } catch (const AcpConnector::TakenOverByReverse &) {
    takenOver = true;
  }
  if (takenOver || self->reverse_.owns(sessionId)) {
    ConnectorOutcome outcome = co_await self->reverse_.followUp(sessionId, taskId, prompt, images);
    co_return outcome;
  }
  const AcpSessionState *found = self->sessions_.find(sessionId);
  if (found == nullptr) {
    throw ConnectorError::refusal("本机没有这个任务：" + taskId);
  }
  AcpSessionState state = *found;
  state.beginTurn(prompt, acpImages, self->nowText());
  state.record.controllable = true;
  std::optional<ConnectorOutcome> outcome =
      co_await commitTurn(sessionId, std::move(state), taskId, prompt, acpImages, running);
  if (!outcome) {
    ConnectorOutcome overLink = co_await self->reverse_.followUp(sessionId, taskId, prompt, images);
    co_return overLink;
  }
  co_return *outcome;
}

// A turn in a folder that went away would run somewhere the person never chose.
Awaitable<void> AcpTurns::checkSessionFolder(std::string sessionId, std::string taskId) {
  auto self = connector_.shared_from_this();
  std::string folder;
  if (const AcpSessionState *known = self->sessions_.find(sessionId)) {
    folder = known->record.workingDirectory();
  }
  if (folder.empty()) {
    if (std::optional<TaskRecord> stored = self->store_->task(taskId)) {
      folder = stored->workingDirectory();
    }
  }
  if (folder.empty()) {
    co_return;
  }
  if (!AcpConnector::isDirectory(folder)) {
    throw ConnectorError::directory(FailureDiagnosis::projectMissing(), folder);
  }
  const DirectoryProbe probe = self->directoryProbe_;
  std::optional<FailureDiagnosis> diagnosis = co_await probe.diagnose(folder);
  if (diagnosis) {
    throw ConnectorError::directory(*diagnosis, folder);
  }
}

Awaitable<std::optional<ConnectorOutcome>>
AcpTurns::commitTurn(std::string sessionId, AcpSessionState state, std::string taskId,
                     std::string prompt, std::vector<AcpImage> images, AcpRunningAgent running,
                     std::optional<TaskMadeReport> newTask) {
  auto self = connector_.shared_from_this();
  self->store_->claimLive(taskId, self->liveOwnerToken_);
  self->store_->upsert(state.record, true);
  self->archive_->remember(self->id_, state.record);
  if (newTask) {
    // A task the phone cannot find after a restart is not started: without its record on disk
    // the start fails and leaves no task behind.
    std::exception_ptr unstored;
    try {
      self->store_->storePhoneTask(taskId);
      if (std::exception_ptr failure = self->archive_->saveFailure()) {
        std::rethrow_exception(failure);
      }
    } catch (...) {
      unstored = std::current_exception();
    }
    if (unstored) {
      self->archive_->forget(self->id_, {taskId});
      self->store_->remove(taskId);
      self->store_->releaseLive(taskId, self->liveOwnerToken_);
      std::rethrow_exception(unstored);
    }
  }
  if (self->reverse_.owns(sessionId)) {
    // A reverse link took the session over meanwhile: publish what it holds instead.
    if (const AcpSessionState *held = self->sessions_.find(sessionId)) {
      self->store_->upsert(held->record, true);
      self->archive_->remember(self->id_, held->record);
    }
    co_return std::nullopt;
  }
  self->sessions_.put(sessionId, std::move(state));
  self->sessions_.trimTranscripts(sessionId);
  auto processChanged = [&] {
    return !self->running_ || self->running_->generation != running.generation;
  };
  if (processChanged()) {
    co_await finalizeInterrupted(sessionId);
    co_return ConnectorOutcome{taskId, false, true};
  }
  if (newTask) {
    // On record once the phone can find the task, and then nothing waits before the prompt goes:
    // a start cut by a crash is answered with its task only when its prompt went out. A
    // follow-up arriving meanwhile finds the session busy.
    {
      Preparing preparing(*this, sessionId);
      co_await (*newTask)(taskId);
    }
    if (self->reverse_.owns(sessionId)) {
      co_return std::nullopt;
    }
    if (processChanged()) {
      co_await finalizeInterrupted(sessionId);
      co_return ConnectorOutcome{taskId, false, true};
    }
  }
  const std::uint64_t queuedBefore = running.stdin ? running.stdin->queued : 0;
  runTurn(sessionId, std::move(prompt), std::move(images), running);
  if (newTask && running.stdin) {
    // The turn queues its prompt as soon as it runs; once that line is written into the agent's
    // standard input, the start is marked as handed over (a restart answers it with its task).
    co_await boost::asio::post(self->executor_, boost::asio::use_awaitable);
    const std::uint64_t queued = running.stdin->queued;
    bool handedOver = false;
    if (queued > queuedBefore) {
      handedOver = co_await running.stdin->writtenUpTo(queued);
    }
    if (handedOver) {
      co_await newTask->promptSent(taskId);
    }
  }
  co_return ConnectorOutcome{taskId, true, true};
}

void AcpTurns::runTurn(const std::string &sessionId, std::string prompt,
                       std::vector<AcpImage> images, const AcpRunningAgent &running) {
  const UUID turnId = UUID::random();
  // Registered before the task exists, so that a prompt refused at once still finds its turn.
  turns_[sessionId] = Turn{turnId, {}, running.generation};
  std::weak_ptr<AcpConnector> weak = connector_.weak_from_this();
  auto turn = [weak, client = running.client, sessionId, turnId, prompt = std::move(prompt),
               images = std::move(images)]() -> Awaitable<void> {
    const auto end = co_await AcpConnector::runPrompt(client, sessionId, prompt, images);
    if (auto self = weak.lock()) {
      co_await self->turns_.finishTurn(sessionId, turnId, end.stop, end.error);
    }
  };
  TaskHandle task = connector_.tasks_.spawn(connector_.executor_, std::move(turn), "acp turn");
  if (auto found = turns_.find(sessionId); found != turns_.end() && found->second.id == turnId) {
    found->second.task = task;
  }
}

Awaitable<void> AcpTurns::finishTurn(std::string sessionId, UUID turnId,
                                     std::optional<AcpStopReason> stop,
                                     std::optional<std::string> error) {
  auto self = connector_.shared_from_this();
  auto turn = turns_.find(sessionId);
  if (turn == turns_.end() || turn->second.id != turnId) {
    co_return; // the end of a superseded turn changes nothing
  }
  turns_.erase(turn);
  const bool cancelled = cancelledTurns_.erase(sessionId) > 0;
  self->permissions_.settle(sessionId, AcpPermissionOutcome::unanswered());
  self->idle_.noteCommandActivity();
  if (!error) {
    co_await self->reportRecovered();
  }
  const AcpSessionState *found = self->sessions_.find(sessionId);
  if (found == nullptr) {
    self->idle_.schedule();
    co_return;
  }
  AcpSessionState state = *found;
  if (cancelled) {
    state.endTurn(AcpStopReason::cancelled, std::nullopt, self->nowText());
  } else {
    state.endTurn(stop, error, self->nowText());
  }
  self->sessions_.put(sessionId, state);
  self->sessions_.trimTranscripts(sessionId);
  self->archive_->remember(self->id_, state.record);
  const TaskRecord record =
      self->sessions_.contains(sessionId) ? self->sessions_.find(sessionId)->record : state.record;
  self->store_->upsert(record, true);
  self->sessions_.release(record.id, sessionId);
  co_await self->tasksChanged();
  self->idle_.schedule();
}

Awaitable<void> AcpTurns::finalizeInterrupted(std::string sessionId) {
  auto self = connector_.shared_from_this();
  AcpSessionState *found = self->sessions_.find(sessionId);
  if (found == nullptr) {
    co_return;
  }
  found->endTurn(AcpStopReason::cancelled, std::nullopt, self->nowText());
  const TaskRecord record = found->record;
  self->archive_->remember(self->id_, record);
  self->store_->upsert(record, true);
  self->sessions_.release(record.id, sessionId);
}

void AcpTurns::cutOff(std::int64_t generation) {
  for (const auto &[sessionId, turn] : turns_) {
    if (turn.generation == generation) {
      cancelledTurns_.insert(sessionId);
    }
  }
}

Awaitable<void> AcpTurns::endAll() {
  auto self = connector_.shared_from_this();
  std::vector<std::string> ids;
  for (const auto &[sessionId, turn] : turns_) {
    ids.push_back(sessionId);
  }
  for (const auto &sessionId : ids) {
    turns_.erase(sessionId);
    cancelledTurns_.erase(sessionId);
  }
  for (const auto &sessionId : ids) {
    co_await finalizeInterrupted(sessionId);
  }
}

Awaitable<ConnectorOutcome> AcpTurns::interrupt(std::string taskId) {
  auto self = connector_.shared_from_this();
  const std::string sessionId = self->sessionId(taskId);
  if (self->reverse_.owns(sessionId)) {
    ConnectorOutcome outcome = co_await self->reverse_.interrupt(sessionId, taskId);
    co_return outcome;
  }
  if (!turns_.contains(sessionId) || !self->running_) {
    throw ConnectorError::refusal("这个会话现在没有在 Kestro 里运行，只能在电脑上中断");
  }
  self->idle_.noteCommandActivity();
  if (self->permissions_.cancelPending(sessionId)) {
    // The answer goes out before the cancellation: its waiter, resumed on this executor ahead
    // of us, writes it in one go.
    co_await boost::asio::post(self->executor_, boost::asio::use_awaitable);
    if (!turns_.contains(sessionId) || !self->running_) {
      co_return ConnectorOutcome{taskId, true, true};
    }
  }
  // Once cancelled, the turn ends interrupted whatever stop reason the agent answers with:
  // agents answer a cancelled prompt with end_turn as well as with cancelled.
  cancelledTurns_.insert(sessionId);
  self->running_->client.cancel(sessionId);
  co_return ConnectorOutcome{taskId, true, true};
}

Awaitable<std::vector<AcpImage>> AcpTurns::readImages(const ImageFiles &images) const {
  ImageFiles files = images;
  auto read = [files]() {
    std::vector<AcpImage> loaded;
    for (const auto &file : files) {
      std::optional<std::string> bytes = System::readFile(file);
      if (!bytes) {
        const int code = errno;
        throw ConnectorError("无法读取图片 " + file.filename().string() + "：" +
                                 System::errorMessage(code),
                             true, std::nullopt);
      }
      std::string extension = file.extension().string();
      if (!extension.empty()) {
        extension.erase(0, 1);
      }
      loaded.push_back(AcpImage{Base64::encode(*bytes), AcpConnector::mimeType(extension)});
    }
    return loaded;
  };
  std::vector<AcpImage> loaded = co_await runBlocking(std::move(read));
  co_return loaded;
}

} // namespace kestro::acp
