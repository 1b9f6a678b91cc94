// startTask: checks what the start goes to, takes the phone's images, settles the project folder
// (a new project's, the home folder for a blank path, or the one task worktree a vanished project
// lives on in), holds that folder against merges, makes a task worktree when asked, and hands the
// prompt to the connector. A worktree made for a start the agent refused goes again.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/ProjectFolders.hpp"
#include "platform/PlatformPath.hpp"
#include "util/Text.hpp"

namespace kestro::dispatch {

namespace {

// What a start goes to, checked before anything is made on disk.
struct StartTarget {
  Command::StartTask payload;
  ConnectorKind kind = ConnectorKind::codex;
  std::shared_ptr<TaskConnector> connector;
  // The ACP agent that takes the task.
  std::optional<std::string> agent;
  ModelSelection selection;
  // The checked parent folder of a new project.
  std::optional<std::filesystem::path> parent;
};

// Where the agent starts, and the task worktree made for it, if any.
struct StartFolder {
  std::string path;
  std::optional<ManagedWorktree> worktree;
};

// The folders of one start, held until it ends so that a merge leaves them alone.
class HeldFolders {
public:
  explicit HeldFolders(std::map<std::string, std::int64_t> &counts) : counts_(counts) {}
  HeldFolders(const HeldFolders &) = delete;
  HeldFolders &operator=(const HeldFolders &) = delete;
  ~HeldFolders() {
    for (const auto &folder : folders_) {
      auto found = counts_.find(folder);
      if (found != counts_.end() && --found->second <= 0) {
        counts_.erase(found);
      }
    }
  }
  void hold(const std::string &folder) {
    ++counts_[folder];
    folders_.push_back(folder);
  }

private:
  std::map<std::string, std::int64_t> &counts_;
  std::vector<std::string> folders_;
};

constexpr const char *startMergingText = "这个会话正在合并";

// The folder with every link resolved, or its canonical text when it does not exist.
std::string realOrCanonical(const std::string &path) {
  return TranscriptFileRefs::realPath(path).value_or(PlatformPath::canonical(path));
}

// The checks that make nothing on disk: the connector, the ACP agent, the model choice,
// auto-approve and the parent folder of a new project.
Awaitable<StartTarget> checkedTarget(std::shared_ptr<DispatchContext> context,
                                     Command::StartTask payload) {
  StartTarget target;
  target.kind = connectorKind(payload.source);
  target.connector = context->connector(target.kind);
  if (target.kind == ConnectorKind::acp) {
    auto agents = std::dynamic_pointer_cast<MultiAgentConnector>(target.connector);
    if (!payload.connectorId || !agents) {
      throw DispatchFailure::refusal("ACP 任务缺少 connectorId");
    }
    co_await agents->checkAvailable(*payload.connectorId);
    target.agent = payload.connectorId;
  }

  target.selection = ModelSelection::from(payload);
  if (!target.selection.isEmpty() &&
      (target.agent || !context->store->connectors()->models(target.kind))) {
    throw DispatchFailure::refusal("这个 agent 不能从手机选模型");
  }

  if (payload.autoApprove) {
    if (!supportsAutoApprove(target.kind)) {
      throw DispatchFailure::refusal("这个 agent 不支持自动批准");
    }
    if (*payload.autoApprove && !payload.newProject &&
        !context->store->autoApproveProject(payload.projectPath)) {
      throw DispatchFailure::refusal("不在项目中的会话不能开自动批准");
    }
  }

  if (payload.newProjectParent) {
    if (!payload.newProject) {
      throw DispatchFailure::refusal("newProjectParent 只能和 newProject 一起用");
    }
    target.parent = projectParentDirectory(*context, *payload.newProjectParent);
  }
  target.payload = std::move(payload);
  co_return target;
}

// The project folder: a new project's, else the chosen path, which becomes the home folder when
// blank (OpenClaw keeps a blank path) or, when it no longer exists, the one task worktree it
// still lives in.
Awaitable<std::string> projectFolder(std::shared_ptr<DispatchContext> context, StartTarget target) {
  if (target.payload.newProject) {
    co_return co_await createProjectDirectory(context, *target.payload.newProject, target.parent);
  }
  std::string projectPath = target.payload.projectPath;
  if (target.kind != ConnectorKind::openclaw && text::trimmed(projectPath).empty()) {
    projectPath = context->store->homeDirectory();
  }
  std::error_code error;
  if (!projectPath.empty() && !std::filesystem::exists(projectPath, error)) {
    auto folders = context->existingWorktreeDirectories(projectPath);
    if (folders.size() >= 2) {
      throw DispatchFailure::refusal(
          "这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
    }
    if (folders.size() == 1) {
      projectPath = folders.front();
    }
  }
  co_return projectPath;
}

// A start with auto-approve present switches it on or off for its project.
void applyAutoApprove(DispatchContext &context, const Command::StartTask &payload,
                      const std::string &projectPath) {
  if (payload.autoApprove) {
    if (auto key = context.store->autoApproveProject(projectPath)) {
      context.store->setAutoApprove(*payload.autoApprove, *key);
    }
  }
}

// A new task worktree when the phone asked for one and the project can have one; else the
// project folder itself.
Awaitable<StartFolder> startFolder(std::shared_ptr<DispatchContext> context, bool worktreeWanted,
                                   std::string projectPath) {
  StartFolder folder{projectPath, std::nullopt};
  auto manager = context->worktrees;
  if (worktreeWanted && manager) {
    std::optional<WorktreeCreation> creation = co_await manager->create(projectPath);
    if (creation) {
      folder.path = creation->workingDirectory;
      folder.worktree = creation->worktree;
    }
  }
  co_return folder;
}

Awaitable<void> dropWorktree(std::shared_ptr<DispatchContext> context,
                             std::optional<ManagedWorktree> worktree) {
  auto manager = context->worktrees;
  if (worktree && manager) {
    co_await manager->discard(*worktree);
  }
}

// Tells the host which task the start made; a blank id names none.
Awaitable<void> reportStarted(TaskStartedObserver observer, std::string commandId,
                              ConnectorKind kind, std::string taskId) {
  if (observer && !text::trimmed(taskId).empty()) {
    std::string phoneTaskId = DispatchContext::normalized(taskId, kind);
    co_await observer(std::move(commandId), std::move(phoneTaskId));
  }
}

// Hands the start to the connector; the worktree made for it goes again when the agent refuses.
Awaitable<ConnectorOutcome> handOver(std::shared_ptr<DispatchContext> context,
                                     std::string commandId, StartTarget target, StartFolder folder,
                                     ImageFiles images) {
  StartRequest request{folder.path, target.payload.prompt, std::move(images), target.selection};
  request.connectorId = target.agent;
  request.taskMade = TaskMadeReport(
      [observer = context->onTaskStarted, commandId, kind = target.kind](std::string taskId) {
        return reportStarted(observer, commandId, kind, std::move(taskId));
      },
      [observer = context->onPromptSent, commandId, kind = target.kind](std::string taskId) {
        return reportStarted(observer, commandId, kind, std::move(taskId));
      });
  ConnectorOutcome outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await target.connector->start(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await dropWorktree(context, folder.worktree);
    std::rethrow_exception(failure);
  }
  co_return outcome;
}

} // namespace

Awaitable<CommandResult> handleStartTask(std::shared_ptr<DispatchContext> context,
                                         Command command) {
  if (!command.startTask) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  StartTarget target = co_await checkedTarget(context, *command.startTask);
  ImageFiles images =
      co_await context->receiveImages(command, target.payload.attachments, target.kind);
  const std::string projectPath = co_await projectFolder(context, target);

  // From the merge check to the hold nothing suspends: no merge can slip in between.
  HeldFolders held(context->activeStartDirectories);
  const std::string sourceFolder = realOrCanonical(projectPath);
  if (context->isInMerge(sourceFolder)) {
    throw DispatchFailure::refusal(startMergingText);
  }
  held.hold(sourceFolder);
  applyAutoApprove(*context, target.payload, projectPath);

  StartFolder folder = co_await startFolder(context, target.payload.worktree == true, projectPath);
  const std::string startingFolder = realOrCanonical(folder.path);
  if (context->isInMerge(startingFolder)) {
    co_await dropWorktree(context, folder.worktree);
    throw DispatchFailure::refusal(startMergingText);
  }
  if (startingFolder != sourceFolder) {
    held.hold(startingFolder);
  }

  ConnectorOutcome outcome =
      co_await handOver(context, command.id, target, folder, std::move(images));
  // The agent has accepted the start: its worktree stays even if the id is unusable.
  const std::string taskId = DispatchContext::normalized(outcome.taskId, target.kind);
  context->store->claimLive(taskId, std::nullopt);
  if (!outcome.retainsLiveOwnership) {
    context->store->releaseLive(taskId, std::nullopt);
  }
  if (outcome.runsUnderKestro && target.connector->runsUnderKestro()) {
    context->store->markKestroTurn(taskId, 0);
  }
  // A task that a restart would not find as the phone's is not answered as started.
  context->store->storePhoneTask(taskId);
  // A start the connector finished has handed its prompt over; a connector that did not report
  // the task as it made it is heard now.
  auto sent = reportStarted(context->onPromptSent, command.id, target.kind, taskId);
  co_await std::move(sent);
  auto report = reportStarted(context->onTaskStarted, command.id, target.kind, taskId);
  co_await std::move(report);
  co_return context->success(command, taskId);
}

} // namespace kestro::dispatch
