/*
 * Checks that mergeAndRemove lands a worktree's work as one commit on its base branch and then
 * removes the worktree, or refuses with a message that names the reason. A typical test makes a
 * worktree, puts work in it, stages an obstacle in the repository or through a git hook, and
 * merges. It then compares the tip of the base and checks that folder, branch and record are gone
 * together or kept together. The tests' own sandbox.git calls do not pass through the hooks. Tests
 * that go on after a staged failure clear the hook first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_core/worktrees/WorktreeFixture.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

struct MergeFixture : ::testing::Test {
  GitSandbox sandbox;
  std::shared_ptr<testing::GitHooks> hooks = std::make_shared<testing::GitHooks>();
  // The initializer reads hooks, so that member must stay declared above this one. The runner
  // shares the same GitHooks object, which is why a hook set in the middle of a test works from
  // the next git run on.
  std::shared_ptr<WorktreeManager> worktrees =
      WorktreeManager::make(sandbox / "support/kestro-worktrees.json", testing::hooked(hooks));
  fs::path repo = sandbox.repository(
      "the repo", {{"README.md", "one\ntwo\nthree\n"}, {"notes.txt", "notes\n"}});

  // ASSERT cannot be used in a function that returns a value, so a failed creation is noted and
  // the test goes on with an empty record.
  ManagedWorktree make() {
    auto made = testing::run(worktrees->create(repo.string()));
    EXPECT_TRUE(made);
    return made ? made->worktree : ManagedWorktree{};
  }
  std::string tip(const std::string &branch = "main") {
    return sandbox.git(repo, {"rev-parse", branch});
  }
  WorktreeMergeOutcome merge(const ManagedWorktree &worktree, const std::string &message) {
    return testing::run(worktrees->mergeAndRemove(worktree, message));
  }
  // Turns a refusal into its message. A merge that goes through, even one that keeps the worktree,
  // gives "(merged)", so a comparison with an expected message fails with readable text. Other
  // exception types pass through.
  std::string mergeFailure(const ManagedWorktree &worktree, const std::string &message = "t") {
    try {
      merge(worktree, message);
    } catch (const ConnectorError &error) {
      return error.message();
    }
    return "(merged)";
  }
  // Looks at all task branches and records of the repository, not just those of this worktree, so
  // it holds only when no other worktree is alive.
  void expectGone(const ManagedWorktree &worktree) {
    EXPECT_FALSE(fs::exists(worktree.path));
    EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
    EXPECT_TRUE(worktrees->records().empty());
  }
  // The counts of one likewise need this to be the only worktree alive at that point.
  void expectKept(const ManagedWorktree &worktree) {
    EXPECT_TRUE(fs::exists(worktree.path));
    EXPECT_EQ(testing::taskBranches(sandbox, repo).size(), 1u);
    EXPECT_EQ(worktrees->records().size(), 1u);
  }
};

TEST_F(MergeFixture, SquashesCommittedAndLeftoverWorkOntoTheCheckedOutBase) {
  const auto worktree = make();
  const fs::path folder = worktree.path;
  GitSandbox::write(folder / "feature.txt", "feature\n");
  sandbox.git(folder, {"add", "feature.txt"});
  sandbox.git(folder, {"commit", "-q", "-m", "agent step"});
  GitSandbox::write(folder / "left over.txt", "untracked\n");
  // The user's own edit in the main folder is unrelated and stays.
  GitSandbox::write(repo / "notes.txt", "my edit\n");
  const std::string before = tip();

  // A title that looks like options stays a message.
  EXPECT_EQ(merge(worktree, "  --amend -m evil \n"), WorktreeMergeOutcome::merged);
  // The old tip is the direct parent of the new one, so both pieces of work arrived in a single
  // commit and "agent step" did not become part of main's history.
  EXPECT_EQ(tip("main~1"), before);
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%B", "main"}), "--amend -m evil");
  // sandbox.git gives output without the final newline, while GitSandbox::read keeps it; hence
  // "feature" here and "feature\n" below.
  EXPECT_EQ(sandbox.git(repo, {"show", "main:feature.txt"}), "feature");
  EXPECT_EQ(sandbox.git(repo, {"show", "main:left over.txt"}), "untracked");
  // main is checked out in this folder, so landing has to update the files here as well as move
  // the branch.
  EXPECT_EQ(GitSandbox::read(repo / "feature.txt"), "feature\n");
  EXPECT_EQ(GitSandbox::read(repo / "notes.txt"), "my edit\n");
  expectGone(worktree);
}

TEST_F(MergeFixture, MovesABaseCheckedOutNowhereWithItsOwnReflogLine) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
  // The base was recorded as main when the worktree was made. After this switch no folder has main
  // checked out, so landing moves only the ref.
  sandbox.git(repo, {"checkout", "-q", "-b", "elsewhere"});
  EXPECT_EQ(merge(worktree, ""), WorktreeMergeOutcome::merged);
  // An empty title falls back to a fixed subject.
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s", "main"}), "Kestro 会话");
  EXPECT_EQ(sandbox.git(repo, {"reflog", "show", "-n1", "--format=%gs", "main"}),
            "kestro: merge " + worktree.branch);
  EXPECT_FALSE(fs::exists(repo / "feature.txt")); // the checkout of "elsewhere" is untouched
  expectGone(worktree);
}

TEST_F(MergeFixture, NothingToMergeOnlyRemoves) {
  const std::string before = tip();
  // No file is touched in this worktree, so there is neither a commit nor leftover work, and main
  // must keep its tip.
  const auto idle = make();
  EXPECT_EQ(merge(idle, "t"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(tip(), before);
  expectGone(idle);

  // Work the base already received gives the base's own tree: nothing is landed.
  const auto same = make();
  GitSandbox::write(fs::path(same.path) / "notes.txt", "shared\n");
  GitSandbox::write(repo / "notes.txt", "shared\n");
  sandbox.git(repo, {"commit", "-q", "-am", "same change"});
  const std::string moved = tip();
  EXPECT_EQ(merge(same, "t"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(tip(), moved);
  expectGone(same);
}

TEST_F(MergeFixture, AConflictKeepsEverything) {
  const auto worktree = make();
  // Both sides change the second line of the same starting file in different ways, which a
  // three-way merge cannot settle by itself.
  GitSandbox::write(fs::path(worktree.path) / "README.md", "one\nTWO (agent)\nthree\n");
  GitSandbox::write(repo / "README.md", "one\nTWO (user)\nthree\n");
  sandbox.git(repo, {"commit", "-q", "-am", "user"});
  const std::string before = tip();
  EXPECT_EQ(mergeFailure(worktree), "和 main 的最新代码有冲突，可以让 agent 先把它合进来");
  EXPECT_EQ(tip(), before);
  expectKept(worktree);
  // The leftover work is committed on the worktree's branch by then.
  EXPECT_EQ(sandbox.git(fs::path(worktree.path), {"status", "--porcelain"}), "");
}

TEST_F(MergeFixture, ABaseThatMovesBeforeLandingIsNeverRewritten) {
  // Once with "main" checked out in the main folder (fast-forward), once checked out nowhere
  // (update-ref with the expected old tip).
  for (const bool checkedOut : {true, false}) {
    SCOPED_TRACE(checkedOut);
    const auto worktree = make();
    if (!checkedOut) {
      // This has to come after make(), which takes the branch checked out at that moment as the
      // base.
      sandbox.git(repo, {"checkout", "-q", "-b", "elsewhere"});
    }
    GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
    std::string concurrent;
    // commit-tree makes the merge commit, so moving main right after it falls between computing
    // the result and landing it. The commit-tree inside the hook goes through sandbox.git and
    // therefore does not call the hook again.
    hooks->after = [&](const testing::Args &command, GitOutput &) {
      if (testing::startsWith(command, {"commit-tree"})) {
        // The new commit reuses main's tree, so only the tip changes. No file differs, and the
        // refusal can come from nothing but the moved branch.
        concurrent =
            sandbox.git(repo, {"commit-tree", "main^{tree}", "-p", "main", "-m", "meanwhile"});
        sandbox.git(repo, {"update-ref", "refs/heads/main", concurrent});
      }
    };
    EXPECT_EQ(mergeFailure(worktree), "分支 main 刚刚有了新提交，请再试一次");
    EXPECT_EQ(tip(), concurrent);
    expectKept(worktree);
    // The hook goes first so that it cannot act on later runs. The discard then clears the way for
    // the second round, where expectKept again counts exactly one branch and one record.
    hooks->after = nullptr;
    testing::run(worktrees->discard(worktree));
  }
}

// A branch move that fails while the branch stays where it was (a ref git cannot write, as on a
// full disk) is not reported as a concurrent commit: trying again would not help.
TEST_F(MergeFixture, ABranchMoveThatCannotBeWrittenSaysSo) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
  sandbox.git(repo, {"checkout", "-q", "-b", "elsewhere"});
  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    // Matching "-m" as well limits this to the update that writes a reflog message, which is how a
    // base checked out nowhere is moved.
    if (testing::startsWith(command, {"update-ref", "-m"})) {
      return GitOutput{128, "",
                       "fatal: cannot lock ref 'refs/heads/main': unable to write: No space left "
                       "on device"};
    }
    return std::nullopt;
  };
  const std::string before = tip();
  EXPECT_EQ(mergeFailure(worktree), "没能把分支 main 移到合并结果上（git 退出码 128）");
  EXPECT_EQ(tip(), before);
  expectKept(worktree);
}

TEST_F(MergeFixture, ALockedRepositoryAndAFailingSignerAreNamed) {
  const auto locked = make();
  GitSandbox::write(fs::path(locked.path) / "feature.txt", "feature\n");
  // The lock appears once the merge commit exists, so everything before the landing succeeds. git
  // refuses to change an index while index.lock is there, which stops the fast-forward in the main
  // folder.
  hooks->after = [&](const testing::Args &command, GitOutput &) {
    if (testing::startsWith(command, {"commit-tree"})) {
      GitSandbox::write(repo / ".git/index.lock", "");
    }
  };
  const std::string before = tip();
  EXPECT_EQ(mergeFailure(locked), GitRun::lockedMessage);
  EXPECT_EQ(tip(), before);
  // No git process owns this lock, so nothing else would remove it before the second attempt.
  fs::remove(repo / ".git/index.lock");
  hooks->after = nullptr;

  sandbox.git(repo, {"config", "commit.gpgsign", "true"});
  // The program "false" does nothing but exit with a failure, so any signature git asks for fails.
  sandbox.git(repo, {"config", "gpg.program", "false"});
  // The first attempt already committed feature.txt on the worktree's branch. A new file gives the
  // second attempt leftovers to commit while signing is broken.
  GitSandbox::write(fs::path(locked.path) / "more.txt", "more\n");
  EXPECT_EQ(mergeFailure(locked), "生成合并提交失败：电脑上可能需要确认 git 签名");
  EXPECT_EQ(tip(), before);
  // The worktree's own commit of its leftovers is made unsigned and succeeds.
  EXPECT_EQ(sandbox.git(fs::path(locked.path), {"status", "--porcelain"}), "");
  expectKept(locked);
}

TEST_F(MergeFixture, UncommittedEditsInTheWayOfTheFastForwardStopIt) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "notes.txt", "agent notes\n");
  // main has no commit that touches notes.txt, so the merge itself is without conflict. The
  // obstacle is this uncommitted edit, which the fast-forward would have to overwrite.
  GitSandbox::write(repo / "notes.txt", "my own notes\n");
  const std::string before = tip();
  EXPECT_EQ(mergeFailure(worktree), "电脑上 main 有未提交的改动和这次合并冲突，先在电脑上处理一下");
  EXPECT_EQ(tip(), before);
  EXPECT_EQ(GitSandbox::read(repo / "notes.txt"), "my own notes\n");
  expectKept(worktree);
}

// merge-tree also exits 1 for a revision it cannot read; only a tree id first means a conflict.
TEST_F(MergeFixture, AMergeTreeFailureWithoutATreeIsNoConflict) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    if (testing::startsWith(command, {"merge-tree"})) {
      return GitOutput{1, "", "fatal: unknown revision"};
    }
    return std::nullopt;
  };
  EXPECT_EQ(mergeFailure(worktree), "算合并结果失败（git 退出码 1）");
  expectKept(worktree);
}

TEST_F(MergeFixture, RefusesWhatItCannotMerge) {
  const auto worktree = make();
  const fs::path folder = worktree.path;
  // A linked worktree has its own git directory inside that of the repository, and its .git is a
  // plain file. git is asked for the path, since a MERGE_HEAD in the main .git would concern the
  // main folder.
  const std::string gitDir =
      sandbox.git(folder, {"rev-parse", "--path-format=absolute", "--git-dir"});

  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    // 2.37.1 lies just under the required 2.38. Only the version query is answered; other commands
    // still reach the real git.
    if (command == testing::Args{"version"}) {
      return GitOutput{0, "git version 2.37.1\n", ""};
    }
    return std::nullopt;
  };
  EXPECT_EQ(mergeFailure(worktree),
            "这台电脑的 git 太旧了（需要 2.38 或更新），用系统的包管理器装新版 git 后再试");
  hooks->answer = nullptr;

  GitSandbox::write(fs::path(gitDir) / "MERGE_HEAD", "x\n");
  EXPECT_EQ(mergeFailure(worktree), "worktree 里还有没解决完的合并或 rebase，先让 agent 处理完");
  fs::remove(fs::path(gitDir) / "MERGE_HEAD");

  sandbox.git(folder, {"checkout", "-q", "--detach"});
  EXPECT_EQ(mergeFailure(worktree), "worktree 当前不在 " + worktree.branch + " 分支上，没法合并");
  // Each obstacle is undone before the next is staged, so every message can be traced to one
  // cause.
  sandbox.git(folder, {"checkout", "-q", worktree.branch});

  // git does not delete a branch that is checked out, so the main folder has to leave main first.
  sandbox.git(repo, {"checkout", "-q", "-b", "other"});
  sandbox.git(repo, {"branch", "-D", "main"});
  EXPECT_EQ(mergeFailure(worktree), "分支 main 已经不在了，没法合并");
  expectKept(worktree);

  // Only the copy's path changes; the real worktree stays. main is still deleted at this point, so
  // the message also shows that the folder is checked before the base branch.
  ManagedWorktree gone = worktree;
  gone.path = (sandbox / "nowhere").string();
  EXPECT_EQ(mergeFailure(gone), "这个会话的 worktree 已经不在了");
}

TEST_F(MergeFixture, OneOperationAtATimePerWorktree) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
  // Holds the first merge at its version query, before anything has landed but after the worktree
  // was marked busy.
  hooks->holds = [](const testing::Args &command) { return command == testing::Args{"version"}; };
  boost::asio::io_context context;
  runMain(context, [&]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<WorktreeMergeOutcome> first;
    // A named local, not a temporary, because the spawned coroutine uses its captures until the
    // join below.
    auto running = [&]() -> Awaitable<void> {
      first = co_await worktrees->mergeAndRemove(worktree, "first");
    };
    TaskHandle handle = spawnTask(executor, running);
    while (hooks->gate->arrivals() == 0) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    std::string second;
    try {
      co_await worktrees->mergeAndRemove(worktree, "second");
    } catch (const ConnectorError &error) {
      second = error.message();
    }
    // A second merge is refused with an error, since its caller waits for a result, while the
    // discard that follows simply returns.
    EXPECT_EQ(second, "这个 worktree 正在处理，请稍后");
    co_await worktrees->discard(worktree); // returns at once
    EXPECT_TRUE(fs::exists(worktree.path));
    hooks->gate->open();
    co_await handle.join();
    // first is filled in only when the spawned merge ends, so it can be read only after the join.
    EXPECT_EQ(first, WorktreeMergeOutcome::merged);
  }());
  expectGone(worktree);
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s", "main"}), "first");
}

TEST_F(MergeFixture, AWorktreeThatCannotBeRemovedIsMergedButKept) {
  const auto worktree = make();
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");
  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    if (testing::startsWith(command, {"worktree", "remove"})) {
      return GitOutput{1, "", "error: busy"};
    }
    return std::nullopt;
  };
  // The work lands before the removal is tried, so a failed removal does not take the merge back.
  // It shows as a different outcome, not as an exception.
  EXPECT_EQ(merge(worktree, "t"), WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(sandbox.git(repo, {"show", "main:feature.txt"}), "feature");
  expectKept(worktree);
}

// git will not remove a worktree holding a repository of its own; its status is clean, but
// forcing the removal would delete that repository and its commits with it.
TEST_F(MergeFixture, ARepositoryClonedInsideTheWorktreeIsNotDeleted) {
  const auto worktree = make();
  const fs::path nested = fs::path(worktree.path) / "vendor/lib";
  fs::create_directories(nested);
  sandbox.git(nested, {"init", "-q", "-b", "main"});
  GitSandbox::write(nested / "lib.c", "int lib;\n");
  sandbox.git(nested, {"add", "-A"});
  sandbox.git(nested, {"commit", "-q", "-m", "only here"});
  const std::string commit = sandbox.git(nested, {"rev-parse", "HEAD"});
  GitSandbox::write(fs::path(worktree.path) / "feature.txt", "feature\n");

  // No hook is set here: the refusal to remove the folder comes from git itself.
  EXPECT_EQ(merge(worktree, "t"), WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(sandbox.git(repo, {"show", "main:feature.txt"}), "feature");
  // This commit exists only in the nested repository, so finding it again shows that its history
  // was not deleted.
  EXPECT_EQ(sandbox.git(nested, {"rev-parse", "HEAD"}), commit);
  expectKept(worktree);
}

// The folder, the branch and the title each carry a shell command. If one of them were put through
// a shell on its way to git, a file named "pwned" would appear.
TEST(WorktreeMergeNames, HostileBranchNamesStayArguments) {
  GitSandbox sandbox;
  const auto repo = sandbox.repository("repo $(touch pwned)");
  // A git branch name cannot contain a blank, so ${IFS}, which a shell expands to one, takes its
  // place.
  const std::string branch = "main;$(touch${IFS}pwned)`touch${IFS}pwned`";
  sandbox.git(repo, {"checkout", "-q", "-b", branch});
  auto worktrees =
      WorktreeManager::make(std::nullopt, WorktreeManager::makeRunner({}, Clock::system()));
  auto made = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->worktree.baseBranch, branch);
  GitSandbox::write(fs::path(made->worktree.path) / "feature.txt", "feature\n");
  EXPECT_EQ(testing::run(worktrees->mergeAndRemove(made->worktree, "$(touch pwned)")),
            WorktreeMergeOutcome::merged);
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s", branch}), "$(touch pwned)");
  // The repository, its parent and the test's own working directory are the places where a command
  // run by a shell would most likely leave the file.
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  EXPECT_FALSE(fs::exists(sandbox / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

} // namespace
} // namespace kestro
