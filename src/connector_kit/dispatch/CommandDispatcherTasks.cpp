// Task commands: start, follow-up, approve, interrupt, delete and project removal, and the
// connector lookup they share with the per-task guard.

#include <filesystem>
#include <system_error>
#include <utility>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/DispatchTexts.hpp"
#include "platform/PlatformPath.hpp"
#include "util/Text.hpp"

namespace kestro {

using dispatch_detail::isBusy;
using dispatch_detail::missingPayload;

namespace {

// The folder with every link resolved, or its canonical text when it does not exist.
std::string realOrCanonical(const std::string &path) {
  // Folders are compared as text in the checks of a start, so a project reached through a link and
  // the folder behind the link must give the same string here. The canonical text is worked out
  // even when the real path is found.
  return TranscriptFileRefs::realPath(path).value_or(PlatformPath::canonical(path));
}

} // namespace

// Refuses in two steps: a kind without an entry in `connectors_`, then one that the store has
// switched off. `start` and `deleteTask` call it before they change anything, and the shared
// pointer keeps the connector alive while they are suspended.
std::shared_ptr<TaskConnector> CommandDispatcher::connector(ConnectorKind kind) const {
  auto found = connectors_.find(kind);
  if (found == connectors_.end()) {
    throw DispatchFailure::refusal("本机没有 " + std::string(toWire(kind)) + " 连接器");
  }
  if (!store_->connectors()->isEnabled(kind)) {
    throw DispatchFailure::refusal(std::string(toWire(kind)) + " 连接器已停用");
  }
  return found->second;
}

// The kind and the payloads are separate fields, so a command can arrive with a kind whose payload
// is absent; each case that reads a payload refuses that first. Approve and interrupt pass their
// work to `onTask` as a body that receives the connector.
Awaitable<CommandDispatcher::RunResult> CommandDispatcher::run(Command command) {
  // Keeps the dispatcher alive while this coroutine is suspended, since the code after a
  // `co_await` still uses its members.
  auto self = shared_from_this();
  switch (command.kind) {
  case Command::Kind::followUp:
    co_return co_await followUp(std::move(command));
  case Command::Kind::approve: {
    if (!command.approve) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    const Command::Approve payload = *command.approve;
    // The body captures its own copy of the request and so depends on no local of this case.
    ApproveRequest request{payload.taskId, payload.requestId, payload.decision, payload.answers};
    TaskBody body = [request](std::shared_ptr<TaskConnector> target) {
      return target->approve(request);
    };
    GuardedOutcome guarded = co_await onTask(payload.taskId, std::move(body));
    // The id comes from the guard, not from the payload: the two can differ, as `followUp` allows
    // for.
    co_return RunResult{guarded.taskId, std::nullopt};
  }
  case Command::Kind::interrupt: {
    if (!command.interrupt) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    std::string taskId = command.interrupt->taskId;
    TaskBody body = [taskId](std::shared_ptr<TaskConnector> target) {
      return target->interrupt(taskId);
    };
    GuardedOutcome guarded = co_await onTask(taskId, std::move(body));
    co_return RunResult{guarded.taskId, std::nullopt};
  }
  case Command::Kind::removeProject:
    if (!command.removeProject) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    store_->removeProject(command.removeProject->projectPath);
    co_return RunResult{};
  case Command::Kind::startTask:
    co_return co_await start(std::move(command));
  case Command::Kind::deleteTask:
    co_return co_await deleteTask(std::move(command));
  case Command::Kind::fetchMessages: {
    if (!command.fetchMessages) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    const std::string taskId = command.fetchMessages->taskId;
    co_await fetchMessages(*command.fetchMessages);
    co_return RunResult{taskId, std::nullopt};
  }
  case Command::Kind::fetchFile: {
    if (!command.fetchFile) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    const std::string taskId = command.fetchFile->taskId;
    co_await fetchFile(*command.fetchFile);
    co_return RunResult{taskId, std::nullopt};
  }
  case Command::Kind::mergeWorktree: {
    if (!command.mergeWorktree) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    std::string taskId = co_await mergeWorktree(*command.mergeWorktree);
    co_return RunResult{std::move(taskId), std::nullopt};
  }
  case Command::Kind::setConnectorEnabled:
  case Command::Kind::fetchChanges:
  case Command::Kind::remoteControl:
  case Command::Kind::restartConnector:
    co_return RunResult{};
  }
  co_return RunResult{};
}

// Compares folders only, because a start has no task id yet. Callers pass the result of
// `realOrCanonical`; `isMerging` is the counterpart for tasks that already have an id.
bool CommandDispatcher::isInMerge(const std::string &folder) const {
  for (const auto &[id, worktree] : merging_) {
    if (worktree.contains(folder)) {
      return true;
    }
  }
  return false;
}

// The order matters: refusals that need only the payload, the connector and the store come first,
// then the images, then the folders, then the agent. Each later step leaves more behind if a
// following one fails.
Awaitable<CommandDispatcher::RunResult> CommandDispatcher::start(Command command) {
  auto self = shared_from_this();
  if (!command.startTask) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::StartTask payload = *command.startTask;
  const ConnectorKind kind = connectorKind(payload.source);
  std::shared_ptr<TaskConnector> target = connector(kind);

  // Stays null for every kind but ACP. Later steps use it as the sign of an ACP start: it rules
  // out a model selection and adds the connector id to the request.
  std::shared_ptr<MultiAgentConnector> agents;
  if (kind == ConnectorKind::acp) {
    agents = std::dynamic_pointer_cast<MultiAgentConnector>(target);
    if (!payload.connectorId || !agents) {
      throw DispatchFailure::refusal("ACP 任务缺少 connectorId");
    }
    co_await agents->checkAvailable(*payload.connectorId);
  }

  ModelSelection selection = ModelSelection::from(payload);
  // An empty selection passes for every kind. A filled one is refused for ACP, and for a kind
  // whose model list the store does not have.
  if (!selection.isEmpty() && (agents || !store_->connectors()->models(kind))) {
    throw DispatchFailure::refusal("这个 agent 不能从手机选模型");
  }

  // Absent, false and true are three cases. Absent changes nothing; false passes even outside a
  // project; true needs a project key from the store, except for a new project, whose folder does
  // not exist yet.
  if (payload.autoApprove) {
    if (!supportsAutoApprove(kind)) {
      throw DispatchFailure::refusal("这个 agent 不支持自动批准");
    }
    if (*payload.autoApprove && !payload.newProject &&
        !store_->autoApproveProject(payload.projectPath)) {
      throw DispatchFailure::refusal("不在项目中的会话不能开自动批准");
    }
  }

  std::optional<std::filesystem::path> parent;
  if (payload.newProjectParent) {
    if (!payload.newProject) {
      throw DispatchFailure::refusal("newProjectParent 只能和 newProject 一起用");
    }
    parent = projectParentDirectory(*payload.newProjectParent);
  }

  // Received before `createProjectDirectory` runs, so a failed attachment does not leave an empty
  // new project folder.
  ImageFiles images = co_await receiveImages(command, payload.attachments, kind);

  std::string projectPath;
  if (payload.newProject) {
    projectPath = co_await createProjectDirectory(*payload.newProject, parent);
  } else {
    projectPath = payload.projectPath;
    // A blank path means the home directory, except for openclaw, which gets the path as the phone
    // sent it.
    if (kind != ConnectorKind::openclaw && text::trimmed(projectPath).empty()) {
      projectPath = store_->homeDirectory();
    }
    std::error_code error;
    // With an error code the test does not throw: a path that cannot be queried counts as missing
    // and goes on to the worktree lookup.
    if (!projectPath.empty() && !std::filesystem::exists(projectPath, error)) {
      // For a missing project the count decides: none keeps the path as it is, one replaces it,
      // two or more refuse because nothing says which is meant.
      auto folders = existingWorktreeDirectories(projectPath);
      if (folders.size() >= 2) {
        throw DispatchFailure::refusal(
            "这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
      }
      if (folders.size() == 1) {
        projectPath = folders.front();
      }
    }
  }

  const std::string sourceFolder = realOrCanonical(projectPath);
  // Nothing suspends between this check and the reservation below, so a merge cannot register the
  // folder in between.
  if (isInMerge(sourceFolder)) {
    throw DispatchFailure::refusal("这个会话正在合并");
  }
  // Holds the folders of this start until it ends, so that a merge leaves them alone.
  struct Reservation {
    // Counted, because several starts can share a folder. Two starts bring it to 2; the first to
    // end leaves 1 and the entry stays; the second reaches 0 and erases it. `mergeWorktree` looks
    // only at the keys, so an entry left at 0 would still block a merge.
    std::map<std::string, std::int64_t> &counts;
    std::vector<std::string> folders;
    void reserve(const std::string &folder) {
      ++counts[folder];
      folders.push_back(folder);
    }
    // Runs on every exit, a throw included. `self` is declared earlier and so destroyed later,
    // which keeps the referenced map alive until then.
    ~Reservation() {
      for (const auto &folder : folders) {
        auto found = counts.find(folder);
        if (found != counts.end() && --found->second <= 0) {
          counts.erase(found);
        }
      }
    }
  } reservation{activeStartDirectories_, {}};
  reservation.reserve(sourceFolder);

  // Looks the key up again from the final `projectPath`, which may be a new folder or a worktree
  // rather than the payload's path. Without a key nothing is written.
  if (payload.autoApprove) {
    if (auto key = store_->autoApproveProject(projectPath)) {
      store_->setAutoApprove(*payload.autoApprove, *key);
    }
  }

  auto manager = worktrees_;
  std::optional<ManagedWorktree> worktree;
  std::string startFolder = projectPath;
  // An absent flag counts as false. When `create` gives nothing, the start goes on in the project
  // folder itself.
  if (payload.worktree == true && manager) {
    std::optional<WorktreeCreation> creation = co_await manager->create(projectPath);
    if (creation) {
      worktree = creation->worktree;
      startFolder = creation->workingDirectory;
    }
  }

  const std::string startingFolder = realOrCanonical(startFolder);
  // Checked a second time because `create` suspended and a merge may have registered since. The
  // fresh worktree is discarded before the refusal.
  if (isInMerge(startingFolder)) {
    if (worktree) {
      co_await manager->discard(*worktree);
    }
    throw DispatchFailure::refusal("这个会话正在合并");
  }
  // Without a new worktree both texts are usually equal, and the folder then stays counted once.
  if (startingFolder != sourceFolder) {
    reservation.reserve(startingFolder);
  }

  StartRequest request{startFolder, payload.prompt, std::move(images), std::move(selection)};
  if (agents) {
    request.connectorId = payload.connectorId;
  }
  ConnectorOutcome outcome;
  // A handler cannot contain `co_await`, so the exception is carried out of it; the worktree is
  // discarded first and the error then thrown on unchanged.
  std::exception_ptr failure;
  try {
    outcome = co_await target->start(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (worktree) {
      co_await manager->discard(*worktree);
    }
    std::rethrow_exception(failure);
  }

  // The agent has accepted the start: its worktree stays even if the id is unusable.
  const std::string taskId = normalized(outcome.taskId, kind);
  // The claim is taken in either case and given back at once when the outcome says that live
  // ownership is not retained.
  store_->claimLive(taskId, std::nullopt);
  if (!outcome.retainsLiveOwnership) {
    store_->releaseLive(taskId, std::nullopt);
  }
  RunResult result{taskId, std::nullopt};
  // Both the outcome and the connector must say so. The baseline is 0 because no turn of a new
  // task has ended yet.
  if (outcome.runsUnderKestro && target->runsUnderKestro()) {
    result.kestroTurnEndsBefore = 0;
  }
  co_return result;
}

Awaitable<CommandDispatcher::RunResult> CommandDispatcher::deleteTask(Command command) {
  auto self = shared_from_this();
  if (!command.deleteTask) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const std::string taskId = command.deleteTask->taskId;
  // Tested before the record, so that repeating a delete that already went through succeeds
  // instead of being refused.
  if (store_->isHidden(taskId)) {
    co_return RunResult{taskId, std::nullopt};
  }
  const auto record = store_->task(taskId);
  if (!record) {
    throw DispatchFailure::refusal("本机没有这个会话");
  }
  constexpr const char *busyText = "会话还在进行中，等它停下来再删除";
  if (isBusy(record->status) || activeTaskCommands_.contains(taskId) ||
      isMerging(taskId, record->workingDirectory()) || deletingTasks_.contains(taskId)) {
    throw DispatchFailure::refusal(busyText, taskId);
  }
  std::shared_ptr<TaskConnector> target = connector(record->connectorRef().kind());
  if (target->kind() != ConnectorKind::codex && target->kind() != ConnectorKind::claude) {
    throw DispatchFailure::refusal("这个 Agent 不支持删除电脑端会话", taskId);
  }
  // From here a second delete and a merge that covers this task are refused. `marked` lifts the
  // entry on every exit; its `id` refers to `taskId`, which is declared earlier and outlives it.
  deletingTasks_.insert(taskId);
  struct Marked {
    std::set<std::string> &deleting;
    const std::string &id;
    ~Marked() { deleting.erase(id); }
  } marked{deletingTasks_, taskId};

  // `record` is a snapshot, so the status is read afresh once the mark is set.
  const auto current = store_->task(taskId);
  if (!current || isBusy(current->status)) {
    throw DispatchFailure::refusal(busyText, taskId);
  }
  co_await target->deleteTask(taskId);
  // Hidden only after the connector has deleted the session: if that throws, the task stays
  // visible and the command can be sent again.
  store_->hide(taskId);
  co_return RunResult{taskId, std::nullopt};
}

Awaitable<CommandDispatcher::RunResult> CommandDispatcher::followUp(Command command) {
  auto self = shared_from_this();
  if (!command.followUp) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::FollowUp payload = *command.followUp;
  const auto record = store_->task(payload.taskId);
  // A task without a record skips these checks and goes on to `onTask`.
  if (record && record->worktreePath) {
    std::error_code error;
    if (!std::filesystem::exists(*record->worktreePath, error)) {
      // Private because the text quotes the worktree's path.
      throw DispatchFailure::privateRefusal(
          "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath);
    }
  }
  std::optional<std::string> autoApproveProject;
  if (payload.autoApprove && record) {
    if (!supportsAutoApprove(connectorKind(record->source))) {
      throw DispatchFailure::refusal("这个 agent 不支持自动批准", payload.taskId);
    }
    // Outside a project, switching on is refused and switching off is accepted without writing
    // anything, as `autoApproveProject` stays empty.
    if (record->outsideProject == true) {
      if (*payload.autoApprove) {
        throw DispatchFailure::refusal("不在项目中的会话不能开自动批准", payload.taskId);
      }
    } else {
      autoApproveProject = record->projectPath;
    }
  }

  std::int64_t turnEnds = 0;
  // The body uses locals of this frame by reference, so it has to finish before the frame ends;
  // awaiting `onTask` below holds the frame.
  TaskBody body = [this, &turnEnds, &command, &payload, &autoApproveProject](
                      std::shared_ptr<TaskConnector> target) -> Awaitable<ConnectorOutcome> {
    if (payload.autoApprove && autoApproveProject) {
      store_->setAutoApprove(*payload.autoApprove, *autoApproveProject);
    }
    ImageFiles images = co_await receiveImages(command, payload.attachments, target->kind());
    // Read after the images and just before the prompt goes out, so turns that end during the
    // transfer count as earlier ones. With 3 ended before it and 1 during it, the baseline is 4.
    turnEnds = store_->turnEndCount(payload.taskId);
    FollowUpRequest request{payload.taskId, payload.prompt, std::move(images),
                            ModelSelection::from(payload)};
    co_return co_await target->followUp(std::move(request));
  };
  GuardedOutcome guarded = co_await onTask(payload.taskId, std::move(body));
  RunResult result{guarded.taskId, std::nullopt};
  if (guarded.runsUnderKestro) {
    // The count belongs to the old id. With a baseline of 4, the same id reports 4, while a task
    // that went on under a new id reports 0.
    result.kestroTurnEndsBefore = guarded.taskId == payload.taskId ? turnEnds : 0;
  }
  co_return result;
}

} // namespace kestro
