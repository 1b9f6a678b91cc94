// mergeWorktree: the merge of a task worktree once nothing holds it, and what happens to its tasks.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/handlers/WorktreeFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char *mergeHeldText = "会话还在进行中，等它停下来再合并";

class MergeWorktreeHandler : public WorktreeTaskTest {};

TEST_F(MergeWorktreeHandler, AMergeHidesEveryTaskOfTheWorktreeAndLetsTheirConnectorsForgetThem) {
  subscribe();
  const CommandResult merged = send(mergeCommand("g1", "claude:m1"));
  ASSERT_TRUE(merged.ok) << merged.error.value_or("");
  EXPECT_EQ(merged.taskId, "claude:m1");
  ASSERT_EQ(worktrees->merged.size(), 1u);
  EXPECT_EQ(worktrees->merged[0], (std::pair{worktree, std::string("title of claude:m1")}));

  std::vector<std::string> removed;
  for (const auto &event : delivered(Event::Kind::taskRemoved)) {
    removed.push_back(*event.taskId);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"claude:m1", "codex:m2", "pi:m3"}));
  runReady(context);
  EXPECT_EQ(claude->count("discard"), 1u);
  EXPECT_EQ(codex->count("discard"), 1u);

  EXPECT_TRUE(send(mergeCommand("g2", "claude:m1")).ok) << "a repeat after the merge succeeds";
  EXPECT_EQ(worktrees->merged.size(), 1u);
  EXPECT_EQ(worktrees->lookups, 1);
}

TEST_F(MergeWorktreeHandler, AnyBusyTaskOrCommandInTheWorktreeHoldsTheMergeOff) {
  addTask("codex:m2", TaskStatus::waitingApproval, tree() + "/sub");
  EXPECT_EQ(send(mergeCommand("g1", "claude:m1")).error, mergeHeldText);
  addTask("codex:m2", TaskStatus::idle, tree() + "/sub");

  codex->gate = std::make_shared<TestGate>();
  auto approving = begin(approveCommand("a1", "codex:m2"));
  EXPECT_EQ(send(mergeCommand("g2", "claude:m1")).error, mergeHeldText) << "a command in flight";
  codex->gate->release();
  finish(approving);

  auto starting = begin(startCommand("s1", startPayload(TaskSource::codex, tree() + "/sub")));
  EXPECT_EQ(send(mergeCommand("g3", "claude:m1")).error, mergeHeldText) << "a start in a subfolder";
  codex->gate->open();
  EXPECT_TRUE(finish(starting).ok);

  EXPECT_TRUE(send(mergeCommand("g4", "claude:m1")).ok) << "idle and interrupted tasks merge";
  EXPECT_TRUE(worktrees->discarded.empty());
}

TEST_F(MergeWorktreeHandler, WhileAMergeRunsItsTasksAndFoldersAreLeftAlone) {
  worktrees->mergeGate = std::make_shared<TestGate>();
  auto merging = begin(mergeCommand("g1", "claude:m1"));
  ASSERT_EQ(worktrees->merged.size(), 1u);

  EXPECT_EQ(send(followUpCommand("f1", "codex:m2")).error, "这个会话正在合并")
      << "another task in the worktree";
  EXPECT_EQ(send(startCommand("s1", startPayload(TaskSource::codex, tree() + "/sub"))).error,
            "这个会话正在合并");
  EXPECT_EQ(send(mergeCommand("g2", "codex:m2")).error, "这个会话正在合并");
  EXPECT_EQ(send(deleteCommand("d1", "codex:m2")).error, "会话还在进行中，等它停下来再删除");
  EXPECT_TRUE(codex->calls.empty());

  worktrees->mergeGate->open();
  EXPECT_TRUE(finish(merging).ok);
}

TEST_F(MergeWorktreeHandler, ATaskThatTurnsBusyDuringTheLookupIsCaught) {
  worktrees->lookupGate = std::make_shared<TestGate>();
  auto merging = begin(mergeCommand("g1", "claude:m1"));
  addTask("codex:m2", TaskStatus::running, tree() + "/sub");
  worktrees->lookupGate->open();
  EXPECT_EQ(finish(merging).error, mergeHeldText);
  EXPECT_TRUE(worktrees->merged.empty());
  EXPECT_TRUE(send(followUpCommand("f1", "claude:m1")).ok) << "no merge is registered";
}

TEST_F(MergeWorktreeHandler, AMergeThatKeptTheWorktreeOrFailedChangesNoTask) {
  worktrees->mergeOutcome = WorktreeMergeOutcome::mergedButKept;
  const CommandResult kept = send(mergeCommand("g1", "claude:m1"));
  EXPECT_EQ(kept.error, "已经合并到 main，但 worktree 里又有新的改动，没有删除；可以再合并一次");
  EXPECT_EQ(kept.taskId, "claude:m1");

  worktrees->mergeFailure =
      std::make_exception_ptr(ConnectorError("合并时有冲突", false, std::nullopt));
  EXPECT_EQ(send(mergeCommand("g2", "claude:m1")).error, "合并时有冲突")
      << "tried again, not refused as merging";
  EXPECT_EQ(worktrees->merged.size(), 2u);
  EXPECT_FALSE(store->isHidden("claude:m1"));
  EXPECT_FALSE(store->isHidden("codex:m2"));
}

TEST_F(MergeWorktreeHandler, OnlyTasksInAManagedWorktreeMerge) {
  addTask("claude:plain");
  EXPECT_EQ(send(mergeCommand("g1", "claude:plain")).error,
            "这个会话不是从手机开的 worktree，没法合并");
  EXPECT_EQ(send(mergeCommand("g2", "claude:none")).error, "本机没有这个任务：claude:none");
  EXPECT_EQ(send(mergeCommand("g3", "nope")).error, "无法识别的任务 id：nope");
}

} // namespace
} // namespace kestro::testing
