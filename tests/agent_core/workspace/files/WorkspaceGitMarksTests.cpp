/*
 * Checks the git marks of a folder's children on real repositories in a sandbox, and the pure
 * rules behind them on literal text. Each lookup builds a fresh marks object, but all of them
 * share the fixture's limiter, so a slot that is not given back by one lookup affects the next. An
 * absent result means that no marks can be given, which differs from a result with an empty set of
 * marks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agent_core/workspace/files/WorkspaceGitMarks.hpp"
#include "agent_core/worktrees/GitSandbox.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using Marks = std::map<std::string, std::string>;
using namespace std::string_literals;

// The marks' runner settings with a time-out that a loaded test machine cannot overrun.
GitRunner patientRunner() {
  GitRunnerSettings settings;
  settings.timeout = std::chrono::seconds(60);
  // Stops git from fetching missing objects of a partial clone while it works out the status.
  settings.environment = Environment{{"GIT_NO_LAZY_FETCH", "1"}};
  settings.clock = Clock::system();
  return GitRun::make(std::move(settings));
}

class WorkspaceGitMarksTest : public ::testing::Test {
protected:
  std::optional<WorkspaceGitMarks::Result> marksOf(const fs::path &folder,
                                                   std::string home = "/nonexistent-home") {
    // The default home lies outside the sandbox, so the rule about repositories that hold the home
    // folder applies only where a test passes its own.
    WorkspaceGitMarks git(patientRunner(), std::move(home), limiter);
    return testing::run(git.marks(folder.string()));
  }

  // A repository holding every kind of change: a modified file below src/app, an added, a
  // deleted and a conflicted file, an untracked folder and an untracked file in a tracked folder.
  fs::path busyRepository() {
    auto repo = sandbox.repository("repo", {{"README.md", "hello\n"},
                                            {"src/app/main.c", "int main;\n"},
                                            {"src/lib.c", "lib\n"},
                                            {"docs/a.md", "a\n"},
                                            {"c.txt", "base\n"}});
    // Both branches change the same line of c.txt from one common base, which makes the merge
    // below conflict.
    sandbox.git(repo, {"checkout", "-q", "-b", "other"});
    GitSandbox::write(repo / "c.txt", "other\n");
    sandbox.git(repo, {"commit", "-q", "-am", "other"});
    sandbox.git(repo, {"checkout", "-q", "main"});
    GitSandbox::write(repo / "c.txt", "main\n");
    sandbox.git(repo, {"commit", "-q", "-am", "main"});
    // The merge has to fail: a non-zero exit leaves c.txt unmerged in the index, and that state
    // gives the "U". The remaining changes come afterwards, since a merge wants a clean start.
    EXPECT_NE(sandbox.tryGit(repo, {"merge", "-q", "other"}).exitCode, 0);
    GitSandbox::write(repo / "src/app/main.c", "int main = 1;\n");
    GitSandbox::write(repo / "new.txt", "new\n");
    sandbox.git(repo, {"add", "new.txt"});
    fs::remove(repo / "docs/a.md");
    GitSandbox::write(repo / "docs/b.md", "b\n");
    GitSandbox::write(repo / "build/out.o", "o\n");
    return repo;
  }

  GitSandbox sandbox;
  // Two slots, so a test can fill the limiter by hand with two acquisitions.
  std::shared_ptr<WorkspaceGitMarks::Limiter> limiter =
      std::make_shared<WorkspaceGitMarks::Limiter>(2);
};

TEST_F(WorkspaceGitMarksTest, TheTopLevelGetsOneMarkPerChildAndTheRepositoryRoot) {
  auto repo = busyRepository();
  auto result = marksOf(repo);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->repoRoot, fs::canonical(repo).string());
  // The folder docs holds a deleted and an untracked file, yet gets a single "M": changes inside a
  // folder that has tracked files are summed up as modified.
  EXPECT_EQ(result->marks,
            (Marks{{"c.txt", "U"}, {"new.txt", "A"}, {"src", "M"}, {"docs", "M"}, {"build", "?"}}));

  // Below src/ only its paths count, named by their first component.
  auto src = marksOf(repo / "src");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->marks, (Marks{{"app", "M"}}));
  auto docs = marksOf(repo / "docs");
  ASSERT_TRUE(docs);
  // One level down the same two changes keep their own marks, and a.md has one although the file
  // is gone from the disk.
  EXPECT_EQ(docs->marks, (Marks{{"a.md", "D"}, {"b.md", "?"}}));
}

TEST_F(WorkspaceGitMarksTest, AFolderReachedThroughALinkGetsThePhysicalRoot) {
  auto repo = sandbox.repository("linked", {{"src/a.c", "a\n"}});
  GitSandbox::write(repo / "src/a.c", "changed\n");
  fs::create_directory_symlink(repo, sandbox / "shortcut");
  // Asked through the link, while git works with physical paths; without resolving the folder
  // first, src would not match as a place below the root.
  auto result = marksOf(sandbox / "shortcut" / "src");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->repoRoot, fs::canonical(repo).string());
  EXPECT_EQ(result->marks, (Marks{{"a.c", "M"}}));
}

TEST_F(WorkspaceGitMarksTest, NoMarksOutsideRepositoriesOrForOneThatHoldsTheHomeFolder) {
  fs::create_directories(sandbox / "plain");
  EXPECT_EQ(marksOf(sandbox / "plain"), std::nullopt);

  auto repo = sandbox.repository("home-repo");
  fs::create_directories(repo / "me");
  // The home folder below the root and the home folder being the root are both refused; a home
  // elsewhere leaves the marks in place.
  EXPECT_EQ(marksOf(repo, (repo / "me").string()), std::nullopt);
  EXPECT_EQ(marksOf(repo, repo.string()), std::nullopt);
  EXPECT_TRUE(marksOf(repo, (sandbox / "elsewhere").string()));
}

TEST_F(WorkspaceGitMarksTest, FilterDriversAreSwitchedOffOrTheMarksLeftOut) {
  auto repo = sandbox.repository("filtered");
  GitSandbox::write(repo / "README.md", "changed\n");
  // The command "false" fails whenever it runs, and "required" turns that into an error for git.
  // An "M" can therefore only appear when the driver was switched off.
  sandbox.git(repo, {"config", "filter.lfs.clean", "false"});
  sandbox.git(repo, {"config", "filter.lfs.smudge", "false"});
  sandbox.git(repo, {"config", "filter.lfs.required", "true"});
  GitSandbox::write(repo / ".gitattributes", "*.md filter=lfs\n");
  auto result = marksOf(repo);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->marks.at("README.md"), "M");

  // No attribute uses this driver, but its name has a space and is not accepted for an override.
  // All marks are then left out rather than risk running its command.
  sandbox.git(repo, {"config", "filter.a b.clean", "cat"});
  EXPECT_EQ(marksOf(repo), std::nullopt);
}

TEST_F(WorkspaceGitMarksTest, ARepositoryWithoutCommitsStillShowsUntrackedFiles) {
  auto repo = sandbox.repository("fresh", {});
  GitSandbox::write(repo / "staged.txt", "s\n");
  sandbox.git(repo, {"add", "staged.txt"});
  GitSandbox::write(repo / "loose.txt", "l\n");
  auto result = marksOf(repo);
  ASSERT_TRUE(result);
  // Without a commit there is nothing to compare the index with, so the staged file gets no mark
  // and only the untracked one shows.
  EXPECT_EQ(result->marks, (Marks{{"loose.txt", "?"}}));
}

TEST_F(WorkspaceGitMarksTest, ABusyLimiterOrAFailingGitGivesNoMarksAndFreesItsSlot) {
  auto repo = sandbox.repository("limited");
  GitSandbox::write(repo / "README.md", "changed\n");
  ASSERT_TRUE(limiter->tryAcquire());
  ASSERT_TRUE(limiter->tryAcquire());
  EXPECT_EQ(marksOf(repo), std::nullopt);
  // One slot stays taken by the test, which leaves exactly one for the lookups. The second success
  // below is possible only if the first gave it back.
  limiter->release();
  EXPECT_TRUE(marksOf(repo));
  EXPECT_TRUE(marksOf(repo)); // the slot came back

  GitRunner failing = [](std::vector<std::string>, std::string,
                         std::size_t) -> Awaitable<GitOutput> {
    throw ConnectorError("读取 git 状态超时", false, std::nullopt);
    // Never reached, but it makes the lambda a coroutine, so the error appears when the result is
    // awaited and not at the call itself.
    co_return GitOutput{};
  };
  WorkspaceGitMarks broken(failing, "", limiter);
  EXPECT_EQ(testing::run(broken.marks(repo.string())), std::nullopt);
  // Takes the one free slot, which shows that the failing lookup released it although the runner
  // threw.
  EXPECT_TRUE(limiter->tryAcquire());
}

TEST(WorkspaceGitMarkRules, StatusesProjectionAndFilterOptions) {
  EXPECT_EQ(WorkspaceGitMarks::mark(""), "M");
  EXPECT_EQ(WorkspaceGitMarks::mark("A"), "A");
  EXPECT_EQ(WorkspaceGitMarks::mark("D"), "D");
  EXPECT_EQ(WorkspaceGitMarks::mark("U"), "U");
  // A status without a mark of its own, like the empty one above, falls back to "M".
  EXPECT_EQ(WorkspaceGitMarks::mark("T"), "M");

  Marks byPath{{"src/app/main.c", "M"}, {"src/app/conflict.c", "U"},
               {"src/new.c", "A"},      {"src/build/", "?"},
               {"other/x", "M"},        {"src/", "M"}};
  // Paths are grouped by their first component after the prefix. "app" has both "M" and "U", and
  // the conflict wins; "src/build/" loses its slash; "src/" itself has nothing left after the
  // prefix and gives no entry.
  EXPECT_EQ(WorkspaceGitMarks::project(byPath, "src/"),
            (Marks{{"app", "U"}, {"new.c", "A"}, {"build", "?"}}));
  EXPECT_EQ(WorkspaceGitMarks::project(byPath, ""), (Marks{{"src", "U"}, {"other", "M"}}));

  using Options = std::optional<std::vector<std::string>>;
  // Records have the form key, line feed, value, NUL. The s suffix is needed because a plain
  // literal would be cut at the first NUL.
  std::string clean = "filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\ngit-lfs smudge\0"s;
  // Two settings of one driver give one group of overrides, and the process and required keys are
  // covered even though the input does not name them.
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig(clean),
            (Options{{"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c",
                      "filter.lfs.required=false"}}));
  // An empty list means there is nothing to switch off and git may run; an absent one means the
  // drivers cannot be switched off.
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig(""), Options{std::vector<std::string>{}});
  // git splits a -c option at the first equals sign, so an override for a driver with that sign in
  // its name would set a different key.
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig("filter.a=b.clean\0"s), std::nullopt);
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig("filter..clean\0"s), std::nullopt);
  std::string many;
  for (int i = 0; i < 33; ++i) {
    many += "filter.d" + std::to_string(i) + ".clean";
    many.push_back('\0');
  }
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig(many), std::nullopt);
  // Cuts the last record off, leaving the 32 drivers that are still accepted. Each gives three
  // "-c" and setting pairs, six strings, so 192 in all.
  many.resize(many.rfind("filter.d32"));
  EXPECT_EQ(WorkspaceGitMarks::neutralizedFilterConfig(many)->size(), 32u * 6);
}

} // namespace
} // namespace kestro
