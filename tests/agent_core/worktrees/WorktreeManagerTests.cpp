/*
 * Checks how a WorktreeManager creates, records, looks up and discards worktrees, with real git in
 * a sandbox. The fixture binds its managers to one record file, so building a second manager plays
 * the part of a restart. Failures are staged with links in the repository, a simulated write error
 * or hooks around git. After a failed creation the tests look at the folders, the task branches
 * and the records together, because an undone worktree must leave nothing in any of them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "agent_core/worktrees/WorktreeFixture.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/TaskHandle.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

struct ManagerFixture : ::testing::Test {
  GitSandbox sandbox;
  fs::path archive = sandbox / "support/kestro-worktrees.json";

  // Each call builds a new manager on the same archive path, so a later one knows earlier
  // worktrees only through that file. A test that needs the same manager twice has to keep the
  // pointer.
  std::shared_ptr<WorktreeManager>
  manager(GitRunner run = WorktreeManager::makeRunner({}, Clock::system())) {
    return WorktreeManager::make(archive, std::move(run));
  }
};

TEST_F(ManagerFixture, CreatesFromTheTopAndFromATrackedSubfolder) {
  const auto repo =
      sandbox.repository("my repo", {{"README.md", "hi\n"}, {"app/web/index.js", "1\n"}});
  auto worktrees = manager();

  const auto top = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(top);
  const ManagedWorktree &record = top->worktree;
  EXPECT_EQ(top->workingDirectory, record.path);
  EXPECT_EQ(fs::path(record.path).parent_path(), repo / ".claude/worktrees");
  // The folder name is also the end of the branch name: six lowercase hex digits, so a folder
  // 0a1b2c goes with the branch kestro/0a1b2c.
  const std::string name = fs::path(record.path).filename().string();
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(record.repository, repo.string());
  EXPECT_EQ(record.branch, "kestro/" + name);
  EXPECT_EQ(record.baseBranch, "main");
  EXPECT_EQ(record.baseCommit, sandbox.git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(sandbox.git(fs::path(record.path), {"symbolic-ref", "HEAD"}),
            "refs/heads/kestro/" + name);
  // The pattern goes into .git/info/exclude, which is local to this clone and never committed, so
  // the project's own .gitignore stays as it is.
  EXPECT_EQ(GitSandbox::read(repo / ".git/info/exclude").find("/.claude/worktrees/\n") ==
                std::string::npos,
            false);
  // The main working tree does not see the worktree folders.
  EXPECT_EQ(sandbox.git(repo, {"status", "--porcelain"}), "");

  // The worktree still covers the whole repository; only the working directory moves down to the
  // matching subfolder. That folder exists in the new checkout because index.js in it is tracked.
  const auto sub = testing::run(worktrees->create((repo / "app/web").string()));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->workingDirectory, sub->worktree.path + "/app/web");
  EXPECT_NE(sub->worktree.path, record.path);

  // The record file holds both, owner-only, sorted by folder.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto document = ProtocolJSON::parse(GitSandbox::read(archive));
  EXPECT_EQ(document["version"], 1);
  ASSERT_EQ(document["worktrees"].size(), 2u);
  EXPECT_LT(document["worktrees"][0]["path"].get<std::string>(),
            document["worktrees"][1]["path"].get<std::string>());

  // Lookups by any folder inside, and a fresh manager reads the records back.
  EXPECT_EQ(testing::run(worktrees->worktree(sub->workingDirectory + "/deeper")), sub->worktree);
  // The main folder contains the worktrees but lies inside none of them, so the lookup finds
  // nothing.
  EXPECT_EQ(testing::run(worktrees->worktree(repo.string())), std::nullopt);
  EXPECT_EQ(manager()->records().size(), 2u);
}

TEST_F(ManagerFixture, AProjectGitDoesNotTrackGetsNoWorktree) {
  const auto repo = sandbox.repository("repo", {{".gitignore", "build/\n"}, {"a.txt", "a\n"}});
  // This folder exists on disk but only under the ignored build/, so a checkout of the commit
  // would not contain it. The answer is an empty optional, not an exception, and no folder, branch
  // or record may be left.
  fs::create_directories(repo / "build/out");
  auto worktrees = manager();
  EXPECT_EQ(testing::run(worktrees->create((repo / "build/out").string())), std::nullopt);
  EXPECT_TRUE(testing::worktreeFolders(repo).empty());
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
  EXPECT_TRUE(worktrees->records().empty());

  // Folders that are not fit for a worktree at all.
  fs::create_directories(sandbox / "plain");
  EXPECT_EQ(testing::run(worktrees->create((sandbox / "plain").string())), std::nullopt);
  EXPECT_EQ(testing::run(worktrees->create((sandbox / "missing").string())), std::nullopt);
  const auto unborn = sandbox.repository("unborn", {});
  EXPECT_EQ(testing::run(worktrees->create(unborn.string())), std::nullopt);
  const auto detached = sandbox.repository("detached");
  // A detached HEAD names no branch, so there would be no base for a later merge to land on.
  sandbox.git(detached, {"checkout", "-q", "--detach"});
  EXPECT_EQ(testing::run(worktrees->create(detached.string())), std::nullopt);
  EXPECT_TRUE(testing::worktreeFolders(detached).empty());
}

TEST_F(ManagerFixture, KeepsTheExclusionLineOnce) {
  struct Case {
    std::optional<std::string> exclude; // none: no file
    std::optional<std::string> gitignore;
    std::string expected;
  };
  // In order: a line already present is not doubled; a last line without a newline gets one first,
  // or "# mine" would swallow the pattern into the comment; an absent file is created; and a
  // .gitignore that already hides .claude/ leaves the exclude file untouched, even without its
  // final newline.
  const std::vector<Case> cases{
      {"# mine\n/.claude/worktrees/\n", std::nullopt, "# mine\n/.claude/worktrees/\n"},
      {"# mine", std::nullopt, "# mine\n/.claude/worktrees/\n"},
      {std::nullopt, std::nullopt, "/.claude/worktrees/\n"},
      {"# untouched", ".claude/\n", "# untouched"},
  };
  int index = 0;
  for (const auto &c : cases) {
    std::map<std::string, std::string> files{{"a.txt", "a\n"}};
    if (c.gitignore) {
      files[".gitignore"] = *c.gitignore;
    }
    const auto repo = sandbox.repository("repo" + std::to_string(index++), files);
    // git init can fill this file from its template, so it is removed to give each row a known
    // start. Removing a file that is not there is no error.
    fs::remove(repo / ".git/info/exclude");
    if (c.exclude) {
      GitSandbox::write(repo / ".git/info/exclude", *c.exclude);
    }
    ASSERT_TRUE(testing::run(manager()->create(repo.string())));
    // index was already raised when the repository was named, so a failure in the first row prints
    // 1.
    EXPECT_EQ(GitSandbox::read(repo / ".git/info/exclude"), c.expected) << index;
  }
}

TEST_F(ManagerFixture, ReadsTheRecordFileAtStart) {
  const auto repo = sandbox.repository("repo");
  const auto live = testing::run(manager()->create(repo.string()));
  ASSERT_TRUE(live);
  // Builds an element with all five keys. The branch, commit and repository are made up and do not
  // fit the real worktree, yet the live record is kept: at load the folder's existence decides.
  auto entry = [](const std::string &path) {
    return "{\"baseBranch\":\"main\",\"baseCommit\":\"abc\",\"branch\":\"kestro/000000\","
           "\"path\":\"" +
           path + "\",\"repository\":\"/r\"}";
  };
  // A record whose folder is gone is dropped and the file rewritten; version 7 reads like 1.
  GitSandbox::write(archive, "{\"version\":7,\"worktrees\":[" + entry(live->worktree.path) + "," +
                                 entry((sandbox / "gone").string()) + "]}");
  EXPECT_EQ(manager()->records().size(), 1u);
  const auto rewritten = ProtocolJSON::parse(GitSandbox::read(archive));
  EXPECT_EQ(rewritten["version"], 1);
  EXPECT_EQ(rewritten["worktrees"].size(), 1u);

  // One element without a key makes the whole file unreadable.
  GitSandbox::write(archive,
                    "{\"version\":1,\"worktrees\":[{\"path\":\"" + live->worktree.path + "\"}]}");
  // The path is that of a live folder, so the empty result comes from the absent keys and not from
  // a vanished worktree.
  EXPECT_TRUE(manager()->records().empty());
}

// A repository may bring ".claude" or ".claude/worktrees" as a link: the checkout of a new
// worktree would land wherever it points.
TEST_F(ManagerFixture, AWorktreesFolderThatLinksOutOfTheRepositoryIsRefused) {
  const std::vector<std::string> links{".claude", ".claude/worktrees"};
  int index = 0;
  for (const auto &link : links) {
    const fs::path outside = sandbox / ("outside" + std::to_string(index));
    fs::create_directories(outside);
    const auto repo = sandbox.repository("repo" + std::to_string(index++));
    // For ".claude/worktrees" this makes a real .claude to hold the link. For ".claude" the parent
    // is the repository itself and nothing is made.
    fs::create_directories((repo / link).parent_path());
    fs::create_symlink(outside, repo / link);
    // Committing the link makes it part of the repository's own content, as it would be after a
    // clone.
    sandbox.git(repo, {"add", "-A"});
    sandbox.git(repo, {"commit", "-q", "-m", "link"});
    auto worktrees = manager();
    try {
      testing::run(worktrees->create(repo.string()));
      // Reached only when create returned normally. Unlike FAIL, ADD_FAILURE does not leave the
      // test, so the checks below still show what was left behind.
      ADD_FAILURE() << link << ": no failure";
    } catch (const ConnectorError &error) {
      EXPECT_TRUE(error.message().starts_with("建不了 .claude/worktrees 目录："))
          << error.message();
    }
    EXPECT_TRUE(fs::is_empty(outside)) << link;
    EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty()) << link;
    EXPECT_TRUE(worktrees->records().empty()) << link;
    // git's own list is asked too, since a worktree registered there would block its branch even
    // with its folder gone.
    EXPECT_EQ(sandbox.git(repo, {"worktree", "list", "--porcelain"}).find("kestro/"),
              std::string::npos)
        << link;
  }

  // A link put in place while git is about to add the worktree: the checkout that landed
  // through it is removed again.
  const fs::path outside = sandbox / "outside-late";
  fs::create_directories(outside);
  const auto repo = sandbox.repository("late");
  auto hooks = std::make_shared<testing::GitHooks>();
  // The hook runs right before git does, when the manager has already prepared the folder, and the
  // empty answer lets the real command go on. fs::remove deletes a folder only while it is empty,
  // which holds here because this is the repository's first worktree.
  hooks->answer = [&](const testing::Args &command) -> std::optional<GitOutput> {
    if (testing::startsWith(command, {"worktree", "add"})) {
      fs::remove(repo / ".claude/worktrees");
      fs::create_symlink(outside, repo / ".claude/worktrees");
    }
    return std::nullopt;
  };
  auto worktrees = manager(testing::hooked(hooks));
  EXPECT_THROW(testing::run(worktrees->create(repo.string())), ConnectorError);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
  EXPECT_TRUE(worktrees->records().empty());
}

// A worktree whose record cannot be kept would be unknown after the next start: no merge from
// the phone, no removal with its task. It is undone and the start fails with the reason.
TEST_F(ManagerFixture, AWorktreeWhoseRecordCannotBeWrittenIsUndone) {
  const auto repo = sandbox.repository("repo");
  // Making the folder beforehand leaves the write itself as the step that fails, not the creation
  // of its parent.
  fs::create_directories(archive.parent_path());
  auto worktrees = manager();
  System::simulateWriteFailure(archive.parent_path(), ENOSPC);
  std::optional<std::string> failure;
  try {
    testing::run(worktrees->create(repo.string()));
  } catch (const ConnectorError &error) {
    failure = error.message();
  }
  // Ended before the first ASSERT, which returns from the test when it fails and would skip this
  // call, leaving the simulated full disk in force.
  System::endSimulatedWriteFailure();
  ASSERT_TRUE(failure) << "a worktree without a record was made";
  EXPECT_TRUE(failure->starts_with("记不下新建的 worktree，已撤销：")) << *failure;
  EXPECT_TRUE(testing::worktreeFolders(repo).empty());
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
  EXPECT_TRUE(worktrees->records().empty());

  // With room again the worktree is made, and a restarted manager knows it and merges it.
  const auto made = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(made);
  GitSandbox::write(fs::path(made->worktree.path) / "feature.txt", "feature\n");
  auto restarted = manager();
  EXPECT_EQ(testing::run(restarted->worktree(made->workingDirectory)), made->worktree);
  EXPECT_EQ(testing::run(restarted->mergeAndRemove(made->worktree, "feature")),
            WorktreeMergeOutcome::merged);
  EXPECT_EQ(sandbox.git(repo, {"show", "main:feature.txt"}), "feature");
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
}

TEST_F(ManagerFixture, AFailedAddIsUndone) {
  const auto repo = sandbox.repository("repo");
  auto hooks = std::make_shared<testing::GitHooks>();
  // git makes the worktree and its branch, then "fails".
  hooks->after = [](const testing::Args &command, GitOutput &output) {
    if (testing::startsWith(command, {"worktree", "add"})) {
      output.status = 128;
      output.standardError = "fatal: something broke";
    }
  };
  auto worktrees = manager(testing::hooked(hooks));
  try {
    testing::run(worktrees->create(repo.string()));
    FAIL() << "no failure";
  } catch (const ConnectorError &error) {
    // The message carries the exit code 128 but not git's own error text.
    EXPECT_EQ(error.message(), "建 worktree 失败（git 退出码 128）");
  }
  EXPECT_TRUE(testing::worktreeFolders(repo).empty());
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
  EXPECT_TRUE(worktrees->records().empty());
  // Nothing was ever recorded, so not even an empty record file may appear.
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ManagerFixture, DiscardRemovesEverythingOnceAndKeepsWhatItCannotDelete) {
  const auto repo = sandbox.repository("repo");
  auto hooks = std::make_shared<testing::GitHooks>();
  bool holdRemoval = true;
  // Only the removal waits at the gate, so create runs through. The flag is captured by reference,
  // which lets the second half of the test switch the waiting off.
  hooks->holds = [&](const testing::Args &command) {
    return holdRemoval && testing::startsWith(command, {"worktree", "remove"});
  };
  auto worktrees = manager(testing::hooked(hooks));
  const auto made = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(made);
  GitSandbox::write(fs::path(made->worktree.path) / "dirty.txt", "uncommitted\n");

  boost::asio::io_context context;
  // The lambda is a temporary, and its captures are used until the coroutine ends. That works
  // because runMain drives the coroutine to its end within this same statement.
  runMain(context, [&]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle first = spawnTask(executor, worktrees->discard(made->worktree));
    // Waits until the first discard stands at the gate, with the worktree marked busy. Each post
    // gives the executor a turn; a loop without it would starve the spawned task, and no arrival
    // would ever be counted.
    while (hooks->gate->arrivals() == 0) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    // A second discard of the busy worktree returns at once and changes nothing.
    co_await worktrees->discard(made->worktree);
    EXPECT_TRUE(fs::exists(made->worktree.path));
    // Still one arrival: the second discard started no removal of its own, or it would have been
    // counted at the gate too.
    EXPECT_EQ(hooks->gate->arrivals(), 1u);
    hooks->gate->open();
    co_await first.join();
  }());
  EXPECT_FALSE(fs::exists(made->worktree.path));
  EXPECT_TRUE(testing::taskBranches(sandbox, repo).empty());
  EXPECT_TRUE(worktrees->records().empty());

  // A folder git cannot delete keeps its branch and record; a later discard tries again.
  holdRemoval = false;
  const auto kept = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(kept);
  // The answer takes the place of the run, so git never touches the folder or its registration,
  // and the later discard finds a complete worktree to remove.
  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    if (testing::startsWith(command, {"worktree", "remove"})) {
      return GitOutput{1, "", "error: cannot remove"};
    }
    return std::nullopt;
  };
  // discard does not throw when the removal fails; the folder, branch and record that remain are
  // the only sign.
  testing::run(worktrees->discard(kept->worktree));
  EXPECT_TRUE(fs::exists(kept->worktree.path));
  EXPECT_EQ(testing::taskBranches(sandbox, repo).size(), 1u);
  EXPECT_EQ(worktrees->records().size(), 1u);
  hooks->answer = nullptr;
  testing::run(worktrees->discard(kept->worktree));
  EXPECT_FALSE(fs::exists(kept->worktree.path));
  EXPECT_TRUE(worktrees->records().empty());
}

} // namespace
} // namespace kestro
