/*
 * Checks how a folder inside a worktree is mapped to the matching folder of its main repository.
 * The static helpers are tested first: reading the answer from the shape of the path, trimming
 * paths, and parsing the gitdir line of a ".git" file. The later tests go through projectRoot,
 * which joins these with answers kept in memory and in a JSON archive. Those answers depend on
 * earlier calls and on the clock, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "connector_kit/files/WorktreeResolver.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs git with identity and default branch given on the command line, so commits work on a
// machine where neither is configured.
void git(const std::vector<std::string> &arguments) {
  std::vector<std::string> command = {
      "git", "-c", "user.name=Test", "-c", "user.email=t@example", "-c", "init.defaultBranch=main"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = testing::runProgram(command);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// Time moves only when a test advances it.
std::shared_ptr<VirtualClock> clock() { return std::make_shared<VirtualClock>(); }

TEST(WorktreeResolver, AgentWorktreesAreReadFromThePath) {
  struct Case {
    const char *path;
    std::optional<std::string> repository;
  } cases[] = {
      {"C:\\code\\app\\.claude\\worktrees\\feat", "C:\\code\\app"},
      {"C:\\code\\app\\.claude\\worktrees\\feat\\src\\lib", "C:\\code\\app\\src\\lib"},
      {"C:/code/app/.claude/worktrees/feat/src/lib", "C:/code/app/src/lib"},
      {"/code/app/.claude/worktrees/feat/", "/code/app"},
      {"/code/app/.claude/worktrees/a/.claude/worktrees/b/x", "/code/app/.claude/worktrees/a/x"},
      {"/.claude/worktrees/feat", std::nullopt},
      {"/code/app/.claude/worktrees/", std::nullopt},
      {"/code/app/.Claude/worktrees/feat", std::nullopt},
  };
  // The last marker in the path decides: the marker and the worktree name after it are cut out and
  // the rest is joined, so ".../worktrees/a/.claude/worktrees/b/x" becomes ".../worktrees/a/x".
  // There is no answer when nothing stands before the marker or no name follows it.
  for (const auto &c : cases) {
    EXPECT_EQ(WorktreeResolver::resolveByShape(c.path), c.repository) << c.path;
  }
  WorktreeResolver resolver(std::nullopt, clock());
  // Outer whitespace and the trailing slash are dropped before the path is read.
  EXPECT_EQ(resolver.projectRoot(" /code/app/.claude/worktrees/feat/src/ \n"), "/code/app/src");
  EXPECT_EQ(resolver.projectRoot("/code/app"), std::nullopt);
  EXPECT_EQ(resolver.projectRoot("  "), std::nullopt);
}

TEST(WorktreeResolver, NormalisesOnlyTrailingSeparators) {
  struct Case {
    const char *path, *normal;
  } cases[] = {{"C:\\", "C:\\"},   {"C:\\\\", "C:\\"}, {"/", "/"},        {"//", "/"},
               {"/a/b//", "/a/b"}, {"ab\\", "ab"},     {" /x/ \n", "/x"}, {"A\\B\\", "A\\B"}};
  // A root keeps one separator, so "C:\\" with two backslashes shrinks to one, while "ab\" loses
  // its only one. Whitespace has to go first, or the last slash of " /x/ \n" would not be at the
  // end.
  for (const auto &c : cases) {
    EXPECT_EQ(WorktreeResolver::normalized(c.path), c.normal) << c.path;
  }
  // Components count from 0 without the leading slash: wt is 0, worktrees is 1. A name must
  // follow, so "/a/worktrees" gives nothing.
  EXPECT_EQ(WorktreeResolver::worktreesComponent("/wt/worktrees/x"), 1u);
  EXPECT_EQ(WorktreeResolver::worktreesComponent("/a/worktrees"), std::nullopt);
}

TEST(WorktreeResolver, ReadsTheGitdirLineOfAWorktree) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char *content;
    std::optional<std::string> repository;
  } cases[] = {
      {"gitdir: /code/app/.git/worktrees/app\n", "/code/app"},
      {"gitdir:\t/code/app/.git/worktrees/app \r\n", "/code/app"},
      {"gitdir: ../../x/.git/worktrees/w", d + "/x"},
      {"gitdir: /code/one/.git/worktrees/a\ngitdir: /code/two/.git/worktrees/b", "/code/one"},
      {"\n\nsomething: else\ngitdir: /code/app/.git/worktrees/app", "/code/app"},
      {" gitdir: /code/app/.git/worktrees/app", std::nullopt},
      {"GITDIR: /code/app/.git/worktrees/app", std::nullopt},
      {"gitdir: /code/app/.git/modules/app", std::nullopt},
      {"gitdir: /code/app/git/worktrees/app", std::nullopt},
      {"gitdir: /.git/worktrees/app", std::nullopt},
      {"gitdir:   ", std::nullopt},
      {"", std::nullopt},
  };
  // The first line that starts with exactly "gitdir:" counts, and its path must hold
  // ".git/worktrees" below some folder. A relative path starts from the folder of the ".git" file:
  // from a/b, "../../x" leads to x in the temporary folder.
  for (const auto &c : cases) {
    auto file = dir.write("a/b/.git", c.content);
    EXPECT_EQ(WorktreeResolver::mainRepository(file), c.repository) << c.content;
  }
  EXPECT_EQ(WorktreeResolver::mainRepository(dir / "missing" / ".git"), std::nullopt);
}

// A ".git" entry that is no small file is no answer, and reading it neither blocks nor fills
// memory: a FIFO would hold every later lookup behind the resolver's lock.
TEST(WorktreeResolver, AGitEntryThatIsNoSmallFileGivesNothingAtOnce) {
  testing::TempDir dir;
  const fs::path fifo = dir / "fifo" / "worktrees" / "x" / "app";
  fs::create_directories(fifo);
  ASSERT_EQ(testing::runProgram({"/usr/bin/mkfifo", (fifo / ".git").string()}).exitCode, 0);
  const fs::path huge = dir / "huge" / "worktrees" / "x" / "app";
  // The first line is a valid answer, so only the size, over 2 MiB, makes this file give nothing.
  dir.write("huge/worktrees/x/app/.git",
            "gitdir: /code/app/.git/worktrees/app\n" + std::string(2 * 1024 * 1024, '\n'));
  const fs::path linked = dir / "linked" / "worktrees" / "x" / "app";
  fs::create_directories(linked);
  dir.write("gitfile", "gitdir: /code/app/.git/worktrees/app\n");
  fs::create_symlink(dir / "gitfile", linked / ".git");

  EXPECT_EQ(WorktreeResolver::mainRepository(fifo / ".git"), std::nullopt);
  EXPECT_EQ(WorktreeResolver::mainRepository(huge / ".git"), std::nullopt);
  // A ".git" link to a worktree's file is followed, as git follows it.
  EXPECT_EQ(WorktreeResolver::mainRepository(linked / ".git"), "/code/app");
  WorktreeResolver resolver(std::nullopt, clock());
  EXPECT_EQ(resolver.projectRoot(fifo.string()), std::nullopt);
  EXPECT_EQ(resolver.projectRoot(linked.string()), "/code/app");
}

TEST(WorktreeResolver, FindsRealGitWorktreesAndRemembersThem) {
  testing::TempDir dir;
  // Git records resolved paths. If the temporary folder were reached through a symbolic link, the
  // expected strings would differ from git's without this step.
  const std::string d = fs::canonical(dir.path()).string();
  const std::string repository = d + "/code/app";
  const std::string worktree = d + "/wt/worktrees/1a2b/app";
  git({"init", "-q", repository});
  git({"-C", repository, "commit", "-q", "--allow-empty", "-m", "start"});
  git({"-C", repository, "worktree", "add", "-q", worktree});
  fs::create_directories(worktree + "/src/lib");
  // A nested repository inside the worktree is a project of its own.
  git({"init", "-q", worktree + "/vendor/lib"});

  auto archive = dir / "support" / "worktrees.json";
  auto time = clock();
  {
    WorktreeResolver resolver(archive, time);
    EXPECT_EQ(resolver.projectRoot(worktree + "/"), repository);
    // This folder has no ".git" of its own, so the worktree's file above it answers and the
    // remainder "/src/lib" is appended. That folder was made only in the worktree, so the result
    // need not exist in the repository.
    EXPECT_EQ(resolver.projectRoot(worktree + "/src/lib"), repository + "/src/lib");
    EXPECT_EQ(resolver.projectRoot(worktree + "/vendor/lib"), std::nullopt);
  }
  // Successful answers are stored in the order they were found; the lookup of vendor/lib leaves no
  // entry.
  EXPECT_EQ(testing::readFile(archive), "{\"version\":1,\"worktrees\":[{\"path\":\"" + worktree +
                                            "\",\"root\":\"" + repository + "\"},{\"path\":\"" +
                                            worktree + "/src/lib\",\"root\":\"" + repository +
                                            "/src/lib\"}]}");
  // The archive's folder did not exist before; it is created with access for its owner alone.
  EXPECT_EQ(fs::status(archive.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Once the worktree is gone, answers come from the archive, and a worktree of the same folder
  // name maps to the one repository of that name seen so far.
  fs::remove_all(d + "/wt");
  WorktreeResolver reloaded(archive, time);
  EXPECT_EQ(reloaded.projectRoot(worktree), repository);
  // This worktree was never on disk. Its folder name "app" matches the single known repository of
  // that name, while "other" below matches none.
  EXPECT_EQ(reloaded.projectRoot(d + "/wt/worktrees/9f9f/app"), repository);
  EXPECT_EQ(reloaded.projectRoot(d + "/wt/worktrees/9f9f/other"), std::nullopt);
  EXPECT_EQ(reloaded.projectRoot(d + "/elsewhere/app"), std::nullopt); // a second "app" seen
  // The same path had an answer three calls earlier. The lookup of "/elsewhere/app" has since made
  // the name ambiguous, so a match by name does not outlast a second candidate.
  EXPECT_EQ(reloaded.projectRoot(d + "/wt/worktrees/9f9f/app"), std::nullopt);
}

TEST(WorktreeResolver, FailedLookupsAreTrustedForAMinute) {
  testing::TempDir dir;
  const std::string folder = (dir / "wt" / "worktrees" / "x" / "app").string();
  fs::create_directories(folder);
  auto time = clock();
  WorktreeResolver resolver(std::nullopt, time);
  EXPECT_EQ(resolver.projectRoot(folder), std::nullopt);
  // The file that would answer appears only after the failure has been remembered.
  dir.write("wt/worktrees/x/app/.git", "gitdir: /code/app/.git/worktrees/app\n");
  time->advance(seconds(59));
  EXPECT_EQ(resolver.projectRoot(folder), std::nullopt);
  // At exactly 60 seconds the failure has expired and the disk is read again.
  time->advance(seconds(1));
  EXPECT_EQ(resolver.projectRoot(folder), "/code/app");
}

TEST(WorktreeResolver, ArchiveKeepsTheNewestThousandAnswers) {
  testing::TempDir dir;
  WorktreeResolver::File file;
  for (int i = 0; i < 1000; ++i) {
    file.worktrees.push_back(
        {"/gone/worktrees/" + std::to_string(i) + "/w", "/roots/r" + std::to_string(i)});
  }
  // A second entry for a path already listed; the first one wins, as the lookup of
  // "/gone/worktrees/0/w" shows.
  file.worktrees.push_back({"/gone/worktrees/0/w", "/roots/duplicate"});
  auto archive = dir.write("worktrees.json", ProtocolJSON::encode(file));
  dir.write("wt/worktrees/new/app/.git", "gitdir: /code/app/.git/worktrees/app\n");

  WorktreeResolver resolver(archive, clock());
  EXPECT_EQ(resolver.projectRoot("/gone/worktrees/0/w"), "/roots/r0");
  // The archive is full with entries 0 to 999, so this new answer pushes out the oldest, entry 0.
  // Its folder is not on disk, so the next lookup finds nothing.
  EXPECT_EQ(resolver.projectRoot((dir / "wt/worktrees/new/app").string()), "/code/app");
  EXPECT_EQ(resolver.projectRoot("/gone/worktrees/0/w"), std::nullopt);

  auto saved = ProtocolJSON::decode<WorktreeResolver::File>(testing::readFile(archive));
  // Entries 1 to 999 and the new one make 1000. The file is read while the resolver is still
  // alive, so saving does not wait for its destructor.
  ASSERT_EQ(saved.worktrees.size(), 1000u);
  EXPECT_EQ(saved.worktrees.front().path, "/gone/worktrees/1/w");
  EXPECT_EQ(saved.worktrees.back().root, "/code/app");
}

TEST(WorktreeResolver, DamagedArchiveIsIgnoredWithAWarning) {
  testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  // An archive that does not exist yet is a normal start and logs nothing.
  WorktreeResolver missing(dir / "absent.json", clock());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Three kinds of damage: text that is not JSON, a missing field, and a version that is not a
  // whole number.
  for (const char *damaged :
       {"not json", "{\"version\":1}", "{\"version\":1.5,\"worktrees\":[]}"}) {
    auto archive = dir.write("worktrees.json", damaged);
    ::testing::internal::CaptureStderr();
    // The constructor reads the archive, so the warning is captured around it alone; it must not
    // throw.
    WorktreeResolver resolver(archive, clock());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        log.starts_with("[io.kestro.agent:worktrees] WARN: worktrees.json 读不出来，忽略："))
        << log;
    // The prefix takes 73 bytes in UTF-8, 24 of them for the eight Chinese characters and marks,
    // so a size over 80 means more text follows.
    EXPECT_GT(log.size(), 80u) << "the error's description follows: " << log;
  }
}

} // namespace
} // namespace kestro
