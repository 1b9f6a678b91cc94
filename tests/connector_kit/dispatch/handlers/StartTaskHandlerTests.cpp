// startTask: the target and its checks, the project folder, the task worktree and the hand-over.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

class StartTaskHandler : public DispatcherTest {
protected:
  // A git worktree folder (below a "worktrees" folder, with the ".git" file git writes) whose
  // main repository is `repository`, and a task working in it.
  std::string worktreeOf(const std::string &repository, const std::string &name,
                         const std::string &taskId) {
    const fs::path folder = dir / "trees" / "worktrees" / name;
    fs::create_directories(folder);
    std::ofstream(folder / ".git")
        << "gitdir: " << repository << "/.git/worktrees/" << name << "\n";
    addTask(taskId, TaskStatus::idle, folder.string());
    return folder.string();
  }
};

TEST_F(StartTaskHandler, AcpStartsNeedAnAgentThatCanTakeTheTaskNow) {
  open();
  Command::StartTask payload = startPayload(TaskSource::acp, repo());
  EXPECT_EQ(start(payload).error, "ACP 任务缺少 connectorId");
  EXPECT_TRUE(acp->availabilityChecks.empty()) << "refused before any availability check";

  payload.connectorId = "alpha";
  payload.model = "m1";
  acp->unavailable = std::make_exception_ptr(
      ConnectorError("这个 Agent 只能在电脑上发起任务", false, std::nullopt));
  EXPECT_EQ(start(payload).error, "这个 Agent 只能在电脑上发起任务");
  acp->unavailable = nullptr;
  EXPECT_EQ(start(payload).error, "这个 agent 不能从手机选模型");

  payload.model.reset();
  const CommandResult started = start(payload);
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(started.taskId, "acp:alpha:session-1");
  ASSERT_EQ(acp->calls.size(), 1u);
  EXPECT_EQ(acp->calls[0].connectorId, "alpha");
  EXPECT_EQ(acp->calls[0].target, repo());
  EXPECT_EQ(store->owner("acp:alpha:session-1"), TaskOwner::live)
      << "the agent keeps driving its new task";
  EXPECT_EQ(acp->availabilityChecks, (std::vector<std::string>{"alpha", "alpha", "alpha"}));
}

TEST_F(StartTaskHandler, AModelCanBeChosenOnlyWhereTheConnectorReportedModels) {
  open();
  codex->takesModelChoice = true;
  Command::StartTask payload = startPayload(TaskSource::codex, repo());
  payload.model = "gpt-x";
  EXPECT_EQ(start(payload).error, "这个 agent 不能从手机选模型");
  EXPECT_TRUE(codex->calls.empty());

  registry->setModels(std::vector<ModelOption>{{"gpt-y", "GPT Y"}}, ConnectorKind::codex);
  payload.effort = "high";
  const CommandResult started = start(payload);
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(started.taskId, "codex:new-1");
  ASSERT_EQ(codex->calls.size(), 1u);
  EXPECT_EQ(codex->calls[0].selection, (ModelSelection{"gpt-x", "high"}))
      << "the choice is not compared with the list";
  EXPECT_EQ(store->owner("codex:new-1"), TaskOwner::observer)
      << "released at once by a connector that keeps no live process";
}

TEST_F(StartTaskHandler, AutoApproveIsForCodexAndClaudeInsideProjects) {
  open();
  struct Case {
    TaskSource source;
    std::string folder;
    bool autoApprove;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {TaskSource::hermes, repo(), false, "这个 agent 不支持自动批准"},
      {TaskSource::claude, home(), true, "不在项目中的会话不能开自动批准"},
      {TaskSource::claude, home() + "/.", true, "不在项目中的会话不能开自动批准"},
      {TaskSource::codex, home() + "/code/..", true, "不在项目中的会话不能开自动批准"},
      {TaskSource::codex, home(), false, std::nullopt},
      {TaskSource::claude, repo(), true, std::nullopt},
  };
  for (const auto &entry : cases) {
    Command::StartTask payload = startPayload(entry.source, entry.folder);
    payload.autoApprove = entry.autoApprove;
    const CommandResult result = start(payload);
    EXPECT_EQ(result.error, entry.error) << toWire(entry.source) << " " << entry.folder;
  }
  EXPECT_FALSE(store->isAutoApproveEnabled(home()));
  EXPECT_FALSE(store->isAutoApproveEnabled(home() + "/."));
  EXPECT_FALSE(store->autoApproves("claude:elsewhere", home() + "/."))
      << "no approval in the home folder is answered automatically";
  EXPECT_TRUE(store->isAutoApproveEnabled(repo()));
  EXPECT_TRUE(hermes->calls.empty());

  Command::StartTask off = startPayload(TaskSource::codex, repo());
  off.autoApprove = false;
  EXPECT_TRUE(start(off).ok);
  EXPECT_FALSE(store->isAutoApproveEnabled(repo())) << "a start with false switches it off";
}

TEST_F(StartTaskHandler, AnAutoApproveSwitchThatCannotBeStoredFailsTheCommandAndChangesNothing) {
  const fs::path support = dir / "support";
  storeConfiguration.autoApproveURL = support / "auto-approve.json";
  open();
  addTask("codex:t1");
  Command::StartTask on = startPayload(TaskSource::codex, repo());
  on.autoApprove = true;
  ASSERT_TRUE(start(on).ok);

  // The phone switches it off while the disk is full: the command must not be answered as done,
  // or the next start of the daemon answers approvals automatically again.
  System::simulateWriteFailure(support, ENOSPC);
  Command::StartTask off = startPayload(TaskSource::codex, repo());
  off.autoApprove = false;
  const CommandResult started = start(off);
  Command::FollowUp followUp{"codex:t1", "go on"};
  followUp.autoApprove = false;
  const CommandResult continued =
      send(Command::makeFollowUp(followUp, "2024-05-01T09:29:00Z", "f1", thisAgent));
  System::endSimulatedWriteFailure();

  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.error, "磁盘已满，没能写入");
  EXPECT_FALSE(continued.ok);
  EXPECT_EQ(continued.error, "磁盘已满，没能写入");
  EXPECT_EQ(continued.taskId, "codex:t1");
  EXPECT_EQ(codex->calls.size(), 1u) << "no prompt went out under a switch the phone did not get";
  // What a store started afresh on the same files reads.
  auto afterRestart = [&] {
    auto restarted = TaskStore::make(context.get_executor(), storeConfiguration);
    const bool enabled = restarted->isAutoApproveEnabled(repo());
    runMain(context, restarted->shutdown());
    return enabled;
  };
  EXPECT_TRUE(store->isAutoApproveEnabled(repo())) << "this run keeps what the file holds";
  EXPECT_TRUE(afterRestart());

  EXPECT_TRUE(start(off).ok) << "with room on the disk the switch goes through";
  EXPECT_FALSE(afterRestart());
}

TEST_F(StartTaskHandler, AStartWhoseTaskCannotBeStoredAsThePhonesIsNotAnsweredOk) {
  const fs::path support = dir / "support";
  storeConfiguration.phoneTasksURL = support / "phone-tasks.json";
  std::vector<std::string> heard;
  configuration.onTaskStarted = [&heard](std::string commandId,
                                         std::string taskId) -> Awaitable<void> {
    heard.push_back(commandId + " " + taskId);
    co_return;
  };
  open();
  System::simulateWriteFailure(support, ENOSPC);
  const CommandResult full = start(startPayload(TaskSource::codex, repo()));
  System::endSimulatedWriteFailure();
  EXPECT_FALSE(full.ok) << "a restart would not know the task as the phone's";
  EXPECT_EQ(full.error, "磁盘已满，没能写入");
  EXPECT_TRUE(heard.empty()) << "nothing is on record as started";

  const CommandResult started = start(startPayload(TaskSource::codex, repo()));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(heard, (std::vector<std::string>{"s2 codex:new-1"}));
  EXPECT_TRUE(PhoneTaskArchive::load(support / "phone-tasks.json").contains("codex:new-1"))
      << "on disk before the answer";
}

TEST_F(StartTaskHandler, TheStartFolderFallsBackToHomeOrToTheOneWorktreeThatStillExists) {
  open();
  EXPECT_TRUE(start(startPayload(TaskSource::claude, "  ")).ok);
  EXPECT_TRUE(start(startPayload(TaskSource::openclaw, "")).ok);
  ASSERT_EQ(claude->calls.size(), 1u);
  EXPECT_EQ(claude->calls[0].target, home());
  ASSERT_EQ(openclaw->calls.size(), 1u);
  EXPECT_EQ(openclaw->calls[0].target, "");

  const std::string solo = (dir / "solo").string();
  const std::string soloTree = worktreeOf(solo, "a", "codex:w1");
  const std::string pair = (dir / "pair").string();
  worktreeOf(pair, "b", "codex:w2");
  worktreeOf(pair, "c", "codex:w3");
  const std::string gone = (dir / "gone").string();

  EXPECT_TRUE(start(startPayload(TaskSource::codex, solo)).ok);
  EXPECT_EQ(start(startPayload(TaskSource::codex, pair)).error,
            "这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
  EXPECT_TRUE(start(startPayload(TaskSource::codex, gone)).ok);
  ASSERT_EQ(codex->calls.size(), 2u);
  EXPECT_EQ(codex->calls[0].target, soloTree);
  EXPECT_EQ(codex->calls[1].target, gone) << "the connector reports the missing folder";

  fs::remove_all(soloTree);
  EXPECT_TRUE(start(startPayload(TaskSource::codex, solo)).ok);
  EXPECT_EQ(codex->calls[2].target, solo) << "a deleted worktree no longer counts";
}

TEST_F(StartTaskHandler, AStartInATaskWorktreeRunsThereAndDropsTheWorktreeIfTheAgentRefuses) {
  open();
  worktrees->repositories = {repo()};
  Command::StartTask payload = startPayload(TaskSource::codex, repo());
  payload.worktree = true;

  const CommandResult started = start(payload);
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_EQ(worktrees->known.size(), 1u);
  EXPECT_EQ(codex->calls.back().target, worktrees->known[0].path);
  EXPECT_TRUE(worktrees->discarded.empty());

  codex->failure = std::make_exception_ptr(ConnectorError("codex 启动失败", false, std::nullopt));
  EXPECT_EQ(start(payload).error, "codex 启动失败");
  ASSERT_EQ(worktrees->discarded.size(), 1u);
  EXPECT_EQ(worktrees->discarded[0], worktrees->known[1]);

  codex->failure = nullptr;
  codex->answer = [](const ConnectorCall &) { return ConnectorOutcome{" "}; };
  EXPECT_EQ(start(payload).error, "codex 连接器没有返回任务 id");
  EXPECT_EQ(worktrees->discarded.size(), 1u) << "the agent accepted it, so its worktree stays";

  codex->answer = nullptr;
  EXPECT_TRUE(start(startPayload(TaskSource::codex, home())).ok);
  Command::StartTask outside = startPayload(TaskSource::codex, home());
  outside.worktree = true;
  EXPECT_TRUE(start(outside).ok);
  EXPECT_EQ(codex->calls.back().target, home()) << "no git working tree: the project folder";
}

TEST_F(StartTaskHandler, AWorktreeRequestWithoutTheServiceStartsInTheProject) {
  configuration.worktrees = nullptr;
  open();
  Command::StartTask payload = startPayload(TaskSource::claude, repo());
  payload.worktree = true;
  EXPECT_TRUE(start(payload).ok);
  EXPECT_EQ(claude->calls.back().target, repo());
}

// A connector that reports the task it made (by its native id) before it goes on with the
// prompt, and notes when it goes on.
class ReportingConnector : public TaskConnector {
public:
  explicit ReportingConnector(std::vector<std::string> &heard) : heard_(heard) {}
  ConnectorKind kind() const override { return ConnectorKind::claude; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest) override { co_return ConnectorOutcome{}; }
  Awaitable<ConnectorOutcome> interrupt(std::string) override { co_return ConnectorOutcome{}; }

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override {
    co_await request.taskMade("early-7");
    heard_.push_back("prompt");
    co_return ConnectorOutcome{"claude:early-7", false, true};
  }
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest) override {
    co_return ConnectorOutcome{};
  }

private:
  std::vector<std::string> &heard_;
};

TEST_F(StartTaskHandler, TheTaskAStartMadeIsReportedAsTheConnectorMakesItAndOnReturn) {
  std::vector<std::string> heard;
  configuration.onTaskStarted = [&heard](std::string commandId,
                                         std::string taskId) -> Awaitable<void> {
    heard.push_back(commandId + " " + taskId);
    co_return;
  };
  configuration.connectors = {codex, std::make_shared<ReportingConnector>(heard)};
  open();
  // Reported before the prompt goes on, under its phone task id, and again on return.
  EXPECT_EQ(start(startPayload(TaskSource::claude, repo())).taskId, "claude:early-7");
  EXPECT_EQ(heard, (std::vector<std::string>{"s1 claude:early-7", "prompt", "s1 claude:early-7"}));
  // A connector that does not report is heard on return; a start that failed made no task.
  heard.clear();
  EXPECT_EQ(start(startPayload(TaskSource::codex, repo())).taskId, "codex:new-1");
  codex->failure = std::make_exception_ptr(ConnectorError("Codex 没有返回线程 id", false, {}));
  EXPECT_FALSE(start(startPayload(TaskSource::codex, repo())).ok);
  EXPECT_EQ(heard, (std::vector<std::string>{"s2 codex:new-1"}));
}

} // namespace
} // namespace kestro::testing
