/*
 * Sends start and delete commands through the dispatcher and checks what the connector fakes were
 * asked to do, what the store remembers afterwards and which error the phone gets. A start passes
 * its checks on agent, model, auto-approval and folder before a connector is called, so a refused
 * one normally leaves the fake's call list untouched. The folder the connector finally receives,
 * its target, may be the one in the payload, the home folder, a worktree or a newly made project.
 * Tests therefore compare targets and call counts as well as results, and those counts add up over
 * a whole test.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

class TaskCommands : public DispatcherTest {
protected:
  // Takes the payload by value, so a test can keep its own copy, change one field and send it
  // again. The counter gives the commands the ids s1, s2 and so on, which keeps repeated starts
  // distinct.
  CommandResult start(Command::StartTask payload) {
    return send(startCommand("s" + std::to_string(++counter), std::move(payload)));
  }

  // A git worktree folder (below a "worktrees" folder, with the ".git" file git writes) whose
  // main repository is `repository`, and a task working in it.
  std::string worktreeOf(const std::string &repository, const std::string &name,
                         const std::string &taskId) {
    const fs::path folder = dir / "trees" / "worktrees" / name;
    fs::create_directories(folder);
    // Nothing is created at the repository path itself. The link in this file is what ties the
    // existing worktree to a project folder that may be absent from disk.
    std::ofstream(folder / ".git")
        << "gitdir: " << repository << "/.git/worktrees/" << name << "\n";
    addTask(taskId, TaskStatus::idle, folder.string());
    return folder.string();
  }

  // GoogleTest builds a new fixture object for each test, so the numbering begins again at s1.
  int counter = 0;
};

TEST_F(TaskCommands, AcpStartsNeedAnAgentThatCanTakeTheTaskNow) {
  open();
  Command::StartTask payload = startPayload(TaskSource::acp, repo());
  EXPECT_EQ(start(payload).error, "ACP 任务缺少 connectorId");
  EXPECT_TRUE(acp->availabilityChecks.empty()) << "refused before any availability check";

  payload.connectorId = "alpha";
  payload.model = "m1";
  // The payload has both faults now, an agent that is unavailable and a model it cannot take.
  // Unavailability is reported first; the model error appears once the agent is available again.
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
  // Three of the four starts got as far as the check: the unavailable one, the one with a model
  // and the one that succeeded.
  EXPECT_EQ(acp->availabilityChecks, (std::vector<std::string>{"alpha", "alpha", "alpha"}));
}

TEST_F(TaskCommands, AModelCanBeChosenOnlyWhereTheConnectorReportedModels) {
  open();
  // The connector's own ability to take a model is not enough; the registry must also hold a
  // reported list, which is still missing at this point.
  codex->takesModelChoice = true;
  Command::StartTask payload = startPayload(TaskSource::codex, repo());
  payload.model = "gpt-x";
  EXPECT_EQ(start(payload).error, "这个 agent 不能从手机选模型");
  EXPECT_TRUE(codex->calls.empty());

  // The list offers gpt-y while the payload asks for gpt-x. The start goes through with gpt-x, so
  // the list opens the choice without limiting it.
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

TEST_F(TaskCommands, AutoApproveIsForCodexAndClaudeInsideProjects) {
  open();
  struct Case {
    TaskSource source;
    std::string folder;
    bool autoApprove;
    std::optional<std::string> error;
  };
  // The hermes row is refused even with false, because the field being present is what counts
  // there. For codex and claude the value matters: in the home folder true is refused and false is
  // accepted.
  const Case cases[] = {
      {TaskSource::hermes, repo(), false, "这个 agent 不支持自动批准"},
      {TaskSource::claude, home(), true, "不在项目中的会话不能开自动批准"},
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
  EXPECT_TRUE(store->isAutoApproveEnabled(repo()));
  EXPECT_TRUE(hermes->calls.empty());

  // The setting belongs to the folder and not to the agent: a claude start switched it on for this
  // project, and a codex start switches it off.
  Command::StartTask off = startPayload(TaskSource::codex, repo());
  off.autoApprove = false;
  EXPECT_TRUE(start(off).ok);
  EXPECT_FALSE(store->isAutoApproveEnabled(repo())) << "a start with false switches it off";
}

TEST_F(TaskCommands, TheStartFolderFallsBackToHomeOrToTheOneWorktreeThatStillExists) {
  open();
  // A blank folder, spaces included, means home for claude, whereas openclaw receives an empty
  // target.
  EXPECT_TRUE(start(startPayload(TaskSource::claude, "  ")).ok);
  EXPECT_TRUE(start(startPayload(TaskSource::openclaw, "")).ok);
  ASSERT_EQ(claude->calls.size(), 1u);
  EXPECT_EQ(claude->calls[0].target, home());
  ASSERT_EQ(openclaw->calls.size(), 1u);
  EXPECT_EQ(openclaw->calls[0].target, "");

  // Three projects whose own folders do not exist: solo has one worktree, pair has two and gone
  // has none.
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
  // The start for pair was refused before the connector, so solo and gone are calls 0 and 1.
  ASSERT_EQ(codex->calls.size(), 2u);
  EXPECT_EQ(codex->calls[0].target, soloTree);
  EXPECT_EQ(codex->calls[1].target, gone) << "the connector reports the missing folder";

  // With its folder deleted, solo has no worktree left on disk and is handled like gone: the
  // target is the project path itself.
  fs::remove_all(soloTree);
  EXPECT_TRUE(start(startPayload(TaskSource::codex, solo)).ok);
  EXPECT_EQ(codex->calls[2].target, solo) << "a deleted worktree no longer counts";
}

TEST_F(TaskCommands, AStartInATaskWorktreeRunsThereAndDropsTheWorktreeIfTheAgentRefuses) {
  open();
  // The fake service treats the listed folders as git repositories. home() is not listed, which
  // the last start of this test depends on.
  worktrees->repositories = {repo()};
  Command::StartTask payload = startPayload(TaskSource::codex, repo());
  payload.worktree = true;

  const CommandResult started = start(payload);
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_EQ(worktrees->known.size(), 1u);
  EXPECT_EQ(codex->calls.back().target, worktrees->known[0].path);
  EXPECT_TRUE(worktrees->discarded.empty());

  // The worktree is made before the agent is asked, so a refusal leaves a second one behind,
  // known[1], and that is the one to discard. The first belongs to a running task and has to stay.
  codex->failure = std::make_exception_ptr(ConnectorError("codex 启动失败", false, std::nullopt));
  EXPECT_EQ(start(payload).error, "codex 启动失败");
  ASSERT_EQ(worktrees->discarded.size(), 1u);
  EXPECT_EQ(worktrees->discarded[0], worktrees->known[1]);

  codex->failure = nullptr;
  // A blank id is an error for the phone, but the agent did not refuse, so work may already be
  // going on in that worktree.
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

TEST_F(TaskCommands, AWorktreeRequestWithoutTheServiceStartsInTheProject) {
  configuration.worktrees = nullptr;
  open();
  Command::StartTask payload = startPayload(TaskSource::claude, repo());
  // The worktree is a wish and not a condition: without the service the start succeeds and uses
  // the project folder.
  payload.worktree = true;
  EXPECT_TRUE(start(payload).ok);
  EXPECT_EQ(claude->calls.back().target, repo());
}

TEST_F(TaskCommands, AChosenParentMustBeAnAbsoluteWritableFolder) {
  storeConfiguration.supportsProjectParent = true;
  open();
  const fs::path parent = dir / "parent";
  fs::create_directories(parent);
  const fs::path file = dir / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string parent;
    std::string error;
  };
  // The cases go from the text of the path to the disk: a relative path, an absolute one that does
  // not exist, and an existing one that is a file. Each has its own message, which names the path.
  const Case cases[] = {
      {"Work", "新项目的位置必须是完整路径：Work"},
      {(dir / "missing").string(), "放新项目的文件夹不存在：" + (dir / "missing").string()},
      {file.string(), "放新项目的位置不是文件夹：" + file.string()},
  };
  ::testing::internal::CaptureStderr();
  for (const auto &entry : cases) {
    // The payload is built anew on each pass, with an empty folder because the target follows from
    // the parent and the project name.
    Command::StartTask payload = startPayload(TaskSource::codex, "");
    payload.newProject = "app";
    payload.newProjectParent = entry.parent;
    EXPECT_EQ(start(payload).error, entry.error);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  if (!LogMessage::revealsPrivate()) {
    EXPECT_EQ(log.find(dir.path().string()), std::string::npos) << "paths are logged privately";
  }

  Command::StartTask orphan = startPayload(TaskSource::codex, "");
  orphan.newProjectParent = parent.string();
  EXPECT_EQ(start(orphan).error, "newProjectParent 只能和 newProject 一起用");

  Command::StartTask good = startPayload(TaskSource::codex, "");
  good.newProject = "  My App ";
  good.newProjectParent = parent.string();
  ASSERT_TRUE(start(good).ok);
  EXPECT_TRUE(fs::is_directory(parent / "My App"));
  EXPECT_EQ(codex->calls.back().target, (parent / "My App").string());

  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // Read and execute stay, write goes. The branch below asks the system whether that really blocks
  // writing, since permission bits do not bind a superuser.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (!System::isWritableDirectory(locked.string())) { // a superuser may write anywhere
    Command::StartTask denied = startPayload(TaskSource::codex, "");
    denied.newProject = "app";
    denied.newProjectParent = locked.string();
    EXPECT_EQ(start(denied).error, "没有权限在这个文件夹里新建项目：" + locked.string());
  }
  // Runs outside the branch, so the owner gets full access back whether or not the refusal was
  // tested.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(TaskCommands, WithoutTheParentChoiceEveryParentIsRefused) {
  open();
  Command::StartTask payload = startPayload(TaskSource::codex, "");
  payload.newProject = "app";
  payload.newProjectParent = "Work";
  EXPECT_EQ(start(payload).error, "这台电脑不支持选择新项目的位置");
}

TEST_F(TaskCommands, NewProjectsGoIntoTheProjectsRootUnderOneValidName) {
  open();
  Command::StartTask payload = startPayload(TaskSource::codex, "");
  // With no parent chosen, the projects root is the place for the folder, and until one is set a
  // valid name is refused too.
  payload.newProject = "app";
  EXPECT_EQ(start(payload).error, "这台电脑没有设置新项目的存放目录");

  // The tilde stands for the home folder: the project "app" ends up at home()/Kestro Projects/app.
  store->setProjectsRoot("~/Kestro Projects");
  const std::string longName(81, 'n');
  for (const std::string name : {".hidden", "a/b", "a\\b", "a:b", longName.c_str()}) {
    payload.newProject = name;
    EXPECT_EQ(start(payload).error,
              "项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
  }
  // The name is checked before any folder is made, so five refused names have not even created the
  // root.
  EXPECT_FALSE(fs::exists(fs::path(home()) / "Kestro Projects"));

  payload.newProject = "app";
  ASSERT_TRUE(start(payload).ok);
  const fs::path made = fs::path(home()) / "Kestro Projects" / "app";
  EXPECT_TRUE(fs::is_directory(made)) << "the root is made on the way";
  EXPECT_EQ(codex->calls.back().target, made.string());

  std::ofstream(made.parent_path() / "notes") << "keep me";
  for (const std::string name : {"app", "notes"}) {
    payload.newProject = name;
    EXPECT_EQ(start(payload).error, "「" + name + "」已经存在了，请直接从项目列表里选它");
  }
  EXPECT_EQ(readFile(made.parent_path() / "notes"), "keep me");
  // The one call is the successful start of "app"; neither the invalid names nor the taken ones
  // reached the connector.
  EXPECT_EQ(codex->calls.size(), 1u);
}

TEST_F(TaskCommands, DeletingNeedsAStoppedCodexOrClaudeSession) {
  open();
  subscribe();
  claude->deletesSessions = true;
  addTask("claude:t1");
  // A session waiting for input still counts as in progress, although the agent itself is doing
  // nothing.
  addTask("claude:busy", TaskStatus::waitingInput);
  addTask("hermes:t1");

  const CommandResult missing = send(deleteCommand("d1", "claude:none"));
  EXPECT_EQ(missing.error, "本机没有这个会话");
  const CommandResult busy = send(deleteCommand("d2", "claude:busy"));
  EXPECT_EQ(busy.error, "会话还在进行中，等它停下来再删除");
  EXPECT_EQ(busy.taskId, "claude:busy");
  const CommandResult unsupported = send(deleteCommand("d3", "hermes:t1"));
  EXPECT_EQ(unsupported.error, "这个 Agent 不支持删除电脑端会话");
  EXPECT_EQ(unsupported.taskId, "hermes:t1");
  EXPECT_TRUE(hermes->calls.empty());

  // The gate holds the connector's deletion open, so the next two commands arrive while it is
  // under way. begin() does not wait for the result; finish() can return only after the gate is
  // opened.
  claude->gate = std::make_shared<TestGate>();
  delivered();
  auto first = begin(deleteCommand("d4", "claude:t1"));
  // A second delete and a follow-up are both refused meanwhile, each with its own message, and
  // neither gets to the connector.
  EXPECT_EQ(send(deleteCommand("d5", "claude:t1")).error, "会话还在进行中，等它停下来再删除");
  EXPECT_EQ(send(followUpCommand("f1", "claude:t1")).error, "这个会话正在删除");
  claude->gate->open();
  const CommandResult deleted = finish(first);
  EXPECT_TRUE(deleted.ok) << deleted.error.value_or("");
  EXPECT_EQ(deleted.taskId, "claude:t1");
  EXPECT_TRUE(store->isHidden("claude:t1"));
  const auto removed = delivered(Event::Kind::taskRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].taskId, "claude:t1");

  // Repeating a finished deletion succeeds without asking the connector again, so a phone that
  // missed the first answer can simply send it once more.
  const CommandResult again = send(deleteCommand("d6", "claude:t1"));
  EXPECT_TRUE(again.ok) << "a hidden task is deleted already";
  EXPECT_EQ(claude->count("deleteTask"), 1u);
}

} // namespace
} // namespace kestro::testing
