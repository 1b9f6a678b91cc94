#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "agent_core/worktrees/GitRunner.hpp"
#include "agent_core/worktrees/GitSandbox.hpp"
#include "agent_core/worktrees/WorktreeGit.hpp"
#include "async/TaskHandle.hpp"
#include "support/ProgramRun.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::GitSandbox;

GitRunner runner(std::chrono::milliseconds timeout = 20s, bool captureStderr = true) {
  GitRunnerSettings settings;
  settings.timeout = timeout;
  settings.timeoutMessage = "超时了";
  settings.captureStderr = captureStderr;
  settings.clock = Clock::system();
  return GitRun::make(settings);
}

GitOutput runGit(const GitRunner &run, std::vector<std::string> arguments,
                 const std::filesystem::path &folder, std::size_t limit = GitOutput::defaultLimit) {
  return testing::run(run(std::move(arguments), folder.string(), limit));
}

std::string failureText(const std::function<void()> &body) {
  try {
    body();
  } catch (const ConnectorError &error) {
    return error.message();
  }
  return "(no failure)";
}

// The pid a fixture command wrote before the run ended.
int readPid(const std::filesystem::path &file) { return std::stoi(GitSandbox::read(file)); }

TEST(GitRunText, SplitsFiltersCheckoutsAndVersions) {
  using namespace std::string_literals;
  EXPECT_EQ(GitRun::split0("a\0\0b\0"s), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(GitRun::neutralizedFilterConfig(""), std::vector<std::string>{});
  const auto lfs = GitRun::neutralizedFilterConfig(
      "filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\nx\0filter.lfs.process\ny\0"s);
  EXPECT_EQ(lfs, (std::vector<std::string>{"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=",
                                           "-c", "filter.lfs.required=false"}));
  EXPECT_EQ(GitRun::neutralizedFilterConfig("filter.a.b.smudge\nx\0filter.nodot\0"s)->at(1),
            "filter.a.b.clean=");
  EXPECT_EQ(GitRun::neutralizedFilterConfig("filter.x=y.clean\nz\0"s), std::nullopt);
  std::string many;
  for (int i = 0; i < 33; ++i) {
    many += "filter.d" + std::to_string(i) + ".clean\nc" + '\0';
  }
  EXPECT_EQ(GitRun::neutralizedFilterConfig(many), std::nullopt);

  const auto checkouts = WorktreeGit::parseCheckouts(
      "worktree /r\0HEAD abc\0branch refs/heads/main\0\0worktree /r/.claude/worktrees/1a2b3c\0"
      "HEAD def\0detached\0\0"s);
  EXPECT_EQ(checkouts,
            (std::vector<WorktreeGit::Checkout>{{"/r", "refs/heads/main"},
                                                {"/r/.claude/worktrees/1a2b3c", std::nullopt}}));

  EXPECT_EQ(WorktreeGit::version("git version 2.38.0.windows.1"), (std::vector<int>{2, 38, 0}));
  EXPECT_EQ(WorktreeGit::version("git version 2.39.5\n"), (std::vector<int>{2, 39, 5}));
  EXPECT_TRUE(WorktreeGit::version("git 2").empty());
}

TEST(GitRunText, CandidatesAndTheChildEnvironment) {
  EXPECT_EQ(GitRun::candidates("/a::relative:/b/"), (std::vector<std::string>{"/a/git", "/b/git"}));

  const Environment base{{"PATH", "/usr/bin:/x:/usr/bin"},
                         {"GIT_DIR", "/elsewhere"},
                         {"GIT_INDEX_FILE", "/elsewhere/index"},
                         {"GIT_CONFIG_PARAMETERS", "'core.hookspath'='/tmp'"},
                         {"LC_ALL", "de_DE.UTF-8"},
                         {"KEEP", "1"}};
  const auto env = GitRun::environment(base, {"GIT_DIR", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS"},
                                       "/usr/bin/git", true, {{"KEEP", "2"}});
  EXPECT_FALSE(env.contains("GIT_DIR"));
  EXPECT_FALSE(env.contains("GIT_INDEX_FILE"));
  EXPECT_FALSE(env.contains("GIT_CONFIG_PARAMETERS"));
  EXPECT_EQ(env.at("LC_ALL"), "C");
  EXPECT_EQ(env.at("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(env.at("GIT_PAGER"), "cat");
  EXPECT_EQ(env.at("KEEP"), "2");
  EXPECT_TRUE(env.at("PATH").starts_with("/usr/bin:"));
  EXPECT_EQ(env.at("PATH").find("/usr/bin", 1), std::string::npos) << env.at("PATH");
  EXPECT_NE(env.at("PATH").find(":/x"), std::string::npos);
}

TEST(GitRunner, AnExitStatusIsDataAndStandardErrorKeepsItsEnd) {
  GitSandbox sandbox;
  std::filesystem::create_directories(sandbox / "plain");
  auto out = runGit(runner(), {"rev-parse", "--show-toplevel"}, sandbox / "plain");
  EXPECT_EQ(out.status, 128);
  EXPECT_NE(out.standardError.find("not a git repository"), std::string::npos);

  // Without capture nothing of standard error is kept.
  EXPECT_TRUE(runGit(runner(20s, false), {"rev-parse"}, sandbox / "plain").standardError.empty());

  auto repo = sandbox.repository("repo");
  const std::string alias = "alias.noisy=!printf '%10000s' | tr ' ' e >&2; printf END >&2; exit 3";
  auto noisy = runGit(runner(), {"-c", alias, "noisy"}, repo);
  EXPECT_EQ(noisy.status, 3);
  EXPECT_EQ(noisy.standardError.size(), GitOutput::standardErrorLimit);
  EXPECT_TRUE(noisy.standardError.ends_with("eeeEND"));
}

TEST(GitRunner, IgnoresInheritedVariablesThatPointGitElsewhere) {
  GitSandbox sandbox;
  auto repo = sandbox.repository("repo");
  auto other = sandbox.repository("other");
  sandbox.environment().set("GIT_DIR", (other / ".git").string());
  sandbox.environment().set("GIT_INDEX_FILE", (other / "nowhere").string());
  sandbox.environment().set("GIT_CONFIG_PARAMETERS", "'core.bare'='true'");
  auto out = runGit(runner(), {"rev-parse", "--show-toplevel"}, repo);
  EXPECT_EQ(out.status, 0) << out.standardError;
  EXPECT_EQ(GitRun::trimmedText(out.standardOutput), repo.string());
}

// A descendant that keeps git's pipes open (a filter's or alias's background child) neither
// hangs the run nor outlives it.
TEST(GitRunner, ABackgroundChildHoldingThePipesEndsWithTheRun) {
  GitSandbox sandbox;
  auto repo = sandbox.repository("repo");
  const auto filterPid = sandbox / "filter.pid";
  sandbox.git(repo,
              {"config", "filter.bg.clean",
               "sh -c 'sleep 60 >/dev/null & echo $! > \"" + filterPid.string() + "\"; cat'"});
  GitSandbox::write(repo / ".gitattributes", "*.txt filter=bg\n");
  GitSandbox::write(repo / "a.txt", "content\n");
  auto added = runGit(runner(15s), {"add", "-A"}, repo);
  EXPECT_EQ(added.status, 0) << added.standardError;
  EXPECT_TRUE(testing::processEndsWithin(readPid(filterPid), 5s));

  const auto aliasPid = sandbox / "alias.pid";
  const std::string alias =
      "alias.bg=!sleep 60 & echo $! > \"" + aliasPid.string() + "\"; echo started";
  auto held = runGit(runner(15s), {"-c", alias, "bg"}, repo);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.standardOutput, "started\n");
  EXPECT_TRUE(testing::processEndsWithin(readPid(aliasPid), 5s));
}

TEST(GitRunner, ATimeOutFailsWithItsMessageAndLeavesNoProcess) {
  GitSandbox sandbox;
  auto repo = sandbox.repository("repo");
  const auto pid = sandbox / "slow.pid";
  const std::string alias = "alias.slow=!sleep 60 & echo $! > \"" + pid.string() + "\"; wait";
  EXPECT_EQ(failureText([&] { runGit(runner(2s), {"-c", alias, "slow"}, repo); }), "超时了");
  EXPECT_TRUE(testing::processEndsWithin(readPid(pid), 5s));
}

// A repository whose `add` runs a clean filter that notes its pid in `pid` and then sleeps, while
// git holds the index lock.
std::filesystem::path withSlowFilter(const GitSandbox &sandbox, const std::filesystem::path &pid) {
  auto repo = sandbox.repository("repo");
  sandbox.git(repo, {"config", "filter.slow.clean",
                     "sh -c 'echo $$ > \"" + pid.string() + "\"; exec sleep 60'"});
  GitSandbox::write(repo / ".gitattributes", "*.txt filter=slow\n");
  GitSandbox::write(repo / "a.txt", "content\n");
  return repo;
}

// A git ended at its deadline gets to remove its lock files: one left behind would refuse every
// later git command in the repository (the agent's, the next merge's, the user's own).
TEST(GitRunner, ATimeOutLeavesNoLockBehind) {
  GitSandbox sandbox;
  const auto pid = sandbox / "filter.pid";
  const auto repo = withSlowFilter(sandbox, pid);
  EXPECT_EQ(failureText([&] { runGit(runner(2s), {"add", "-A"}, repo); }), "超时了");
  EXPECT_TRUE(std::filesystem::exists(pid)); // git held the index lock when it was ended
  EXPECT_TRUE(testing::processEndsWithin(readPid(pid), 5s));
  EXPECT_FALSE(std::filesystem::exists(repo / ".git/index.lock"));
  EXPECT_EQ(runGit(runner(), {"-c", "filter.slow.clean=cat", "add", "-A"}, repo).status, 0);
}

Awaitable<void> addAll(GitRunner run, std::string repo) {
  std::vector<std::string> arguments{"add", "-A"};
  auto adding = run(std::move(arguments), std::move(repo), GitOutput::defaultLimit);
  co_await std::move(adding);
}

// A run cancelled while git holds the index lock (a merge at the daemon's shutdown) ends git as
// its deadline does: it removes the lock before it goes.
TEST(GitRunner, ACancelledRunLeavesNoLockBehind) {
  GitSandbox sandbox;
  const auto pid = sandbox / "filter.pid";
  const auto repo = withSlowFilter(sandbox, pid);
  boost::asio::io_context context;
  TaskHandle task = spawnTask(context.get_executor(), addAll(runner(), repo.string()), "add");
  const auto runUntil = [&context](const std::function<bool()> &done) {
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < bound) {
      context.restart();
      context.run_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(runUntil([&] {
    return std::filesystem::exists(pid) && std::filesystem::exists(repo / ".git/index.lock") &&
           !GitSandbox::read(pid).empty();
  }));
  task.cancel();
  EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(repo / ".git/index.lock"); }));
  EXPECT_TRUE(testing::processEndsWithin(readPid(pid), 5s));
  EXPECT_EQ(runGit(runner(), {"-c", "filter.slow.clean=cat", "add", "-A"}, repo).status, 0);
}

TEST(GitRunner, OutputPastTheLimitKillsTheRun) {
  GitSandbox sandbox;
  auto repo = sandbox.repository("repo");
  const std::string alias = "alias.big=!head -c 300000 /dev/zero";
  EXPECT_THROW(runGit(runner(), {"-c", alias, "big"}, repo, 100000), GitOutputTooLarge);
  EXPECT_EQ(runGit(runner(), {"-c", alias, "big"}, repo, 300000).standardOutput.size(), 300000u);
}

TEST(WorktreeGit, RequireNamesTheStepOrTheLock) {
  GitSandbox sandbox;
  auto repo = sandbox.repository("repo");
  WorktreeGit git{runner()};
  EXPECT_EQ(failureText([&] {
              testing::run(git.require({"rev-parse", "--verify", "nope"}, repo.string(), "读不了"));
            }),
            "读不了（git 退出码 128）");
  GitSandbox::write(repo / ".git/index.lock", "");
  GitSandbox::write(repo / "b.txt", "b\n");
  EXPECT_EQ(failureText([&] {
              testing::run(git.require({"add", "-A"}, repo.string(), "暂存失败"));
            }),
            GitRun::lockedMessage);
  EXPECT_EQ(testing::run(git.output({"symbolic-ref", "-q", "HEAD"}, repo.string())),
            "refs/heads/main");
  EXPECT_EQ(testing::run(git.output({"rev-parse", "--verify", "-q", "nope"}, repo.string())),
            std::nullopt);
  const auto checkouts = testing::run(git.checkouts(repo.string()));
  ASSERT_EQ(checkouts.size(), 1u);
  EXPECT_EQ(checkouts[0].branch, "refs/heads/main");
}

TEST(WorktreeGit, OperationsInProgressAndBranchesBusyElsewhere) {
  testing::TempDir dir;
  const std::string common = dir.path().string();
  EXPECT_FALSE(WorktreeGit::operationInProgress(common));
  dir.write("REVERT_HEAD", "x");
  EXPECT_TRUE(WorktreeGit::operationInProgress(common));

  EXPECT_FALSE(WorktreeGit::branchBusyElsewhere("main", common));
  dir.write("worktrees/wt1/rebase-merge/head-name", "refs/heads/main\n");
  EXPECT_TRUE(WorktreeGit::branchBusyElsewhere("main", common));
  EXPECT_FALSE(WorktreeGit::branchBusyElsewhere("other", common));
  dir.write("BISECT_START", "other\n");
  EXPECT_TRUE(WorktreeGit::branchBusyElsewhere("other", common));
}

} // namespace
} // namespace kestro
