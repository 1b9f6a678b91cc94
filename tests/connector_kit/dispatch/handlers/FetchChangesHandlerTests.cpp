// fetchChanges: the working changes of the task's real folder, compared against its worktree,
// uploaded through the service.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "connector_kit/dispatch/handlers/WorktreeFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// Requests working changes for tasks in a plain project, in a worktree and in unusable folders,
// and inspects which directory and worktree reach the fake upload service. A service that finds
// nothing to upload still yields success, only without an artifact id.
class FetchChangesHandler : public DispatcherTest {};
// Builds on the worktree fixture, whose task codex:m2 lives in a worktree of the test repository.
class FetchChangesInWorktree : public WorktreeTaskTest {};

TEST_F(FetchChangesHandler, WorkingChangesWithoutAnUploadSucceedWithoutAnArtifact) {
  open();
  addTask("codex:t1");
  changes->artifactId.reset();
  const CommandResult result = send(Command::makeFetchChanges(
      Command::FetchChanges{"codex:t1"}, "2024-05-01T09:29:00Z", "w1", thisAgent));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:t1");
  EXPECT_EQ(result.artifactId, std::nullopt);
}

TEST_F(FetchChangesInWorktree, WorkingChangesAreReadFromTheRealFolderAndItsWorktree) {
  ASSERT_TRUE(send(changesCommand("w1", "codex:m2")).ok);
  addTask("claude:plain");
  const CommandResult plain = send(changesCommand("w2", "claude:plain"));
  EXPECT_EQ(plain.artifactId, "changes-1");
  // The worktree task passes its tree both as the directory and as the worktree, while the plain
  // task passes the repository and no worktree. The directories are compared in canonical form
  // because symbolic links in the path are resolved.
  ASSERT_EQ(changes->uploads.size(), 2u);
  EXPECT_EQ(changes->uploads[0].directory, fs::canonical(tree()).string());
  EXPECT_EQ(changes->uploads[0].worktree, worktree);
  EXPECT_EQ(changes->uploads[1].directory, fs::canonical(repo()).string());
  EXPECT_EQ(changes->uploads[1].worktree, std::nullopt);

  addTask("claude:home", TaskStatus::idle, home());
  EXPECT_EQ(send(changesCommand("w3", "claude:home")).error, "这个会话不在项目中，没有可看的改动");
  // This folder is never created, so the task exists but its directory cannot be resolved.
  addTask("claude:gone", TaskStatus::idle, (dir / "gone").string());
  EXPECT_EQ(send(changesCommand("w4", "claude:gone")).error,
            "这个任务的目录已经不在了，或者不能读取");
  changes->failure = std::make_exception_ptr(ConnectorError("git 读不出改动", false, std::nullopt));
  const CommandResult failed = send(changesCommand("w5", "claude:plain"));
  EXPECT_EQ(failed.error, "git 读不出改动");
  EXPECT_EQ(failed.taskId, "claude:plain");
  // Three uploads, from w1, w2 and w5. The tasks at home and in the missing folder were refused
  // before the service was asked, while the failing call was still recorded.
  EXPECT_EQ(changes->uploads.size(), 3u);
}

TEST_F(FetchChangesInWorktree, WorkingChangesNeedTheService) {
  configuration.changes = nullptr;
  // The fixture's dispatcher already has the service, so a second one is built from the changed
  // configuration. The test must shut it down itself.
  auto withoutChanges = CommandDispatcher::make(context.get_executor(), configuration);
  const CommandResult refused =
      runMain(context, withoutChanges->handle(changesCommand("w1", "claude:m1")));
  EXPECT_EQ(refused.error, "本机无法读取改动");
  runMain(context, withoutChanges->shutdown());
}

} // namespace
} // namespace kestro::testing
