/*
 * Checks how the changes of a git folder are turned into a list of files with statuses, line
 * counts and patches. Most tests build a real repository in a sandbox, change it and then read it
 * through a fixture whose reader runs git by way of shared hooks. Those hooks record the commands,
 * so a test can inspect them after a read, and can replace an answer to force a failure. The tests
 * of the parts skip git and hand made-up input straight to the static functions. Repository state
 * and hook answers have to be in place before the read they are meant to affect.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_core/worktrees/WorkingChangesReader.hpp"
#include "agent_core/worktrees/WorktreeFixture.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

// A clock stopped at 2026-12-15T12:18:21Z.
std::shared_ptr<VirtualClock> stoppedClock() {
  auto clock = std::make_shared<VirtualClock>();
  // The count is 20,802 days of 86,400 seconds plus 44,301 seconds, which is 12:18:21 on that day.
  // Nothing here advances the clock, so generatedAt can be compared exactly.
  clock->setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1797337101)));
  return clock;
}

// Member order matters: the sandbox sets HOME before the reader exists, and the hooks must be
// built before the reader that takes them. GoogleTest makes a new fixture for each test, so
// recorded commands do not carry over.
struct ReaderFixture : ::testing::Test {
  GitSandbox sandbox;
  std::shared_ptr<testing::GitHooks> hooks = std::make_shared<testing::GitHooks>();
  WorkingChangesReader reader{testing::hooked(hooks), stoppedClock()};

  // Runs the coroutine to its end on a fresh context. Without a worktree record the folder is read
  // as an ordinary checkout; with one, the comparison starts at the worktree's fork point.
  WorkingChanges read(const fs::path &folder, std::optional<ManagedWorktree> worktree = {}) {
    return testing::run(reader.changes(folder.string(), std::move(worktree)));
  }
  // Gives the error's message, or "(read)" when the read succeeds, so a missing refusal shows up
  // as a plain text mismatch. Exceptions of other types pass through and fail the test.
  std::string failure(const fs::path &folder) {
    try {
      read(folder);
    } catch (const ConnectorError &error) {
      return error.message();
    }
    return "(read)";
  }
  // The pointer leads into the given changes and is valid while they live unmodified. A renamed
  // file is found by its new path, and an absent path gives null.
  const ChangedFile *find(const WorkingChanges &changes, const std::string &path) {
    for (const auto &file : changes.files) {
      if (file.path == path) {
        return &file;
      }
    }
    return nullptr;
  }
};

TEST_F(ReaderFixture, OnlyReadsGitWorkingTrees) {
  fs::create_directories(sandbox / "plain");
  EXPECT_EQ(failure(sandbox / "plain"), "这个目录不是 git 仓库");
  const auto repo = sandbox.repository("repo");
  // The .git folder belongs to a repository but is not a working tree, so it gets the same refusal
  // as a plain folder.
  EXPECT_EQ(failure(repo / ".git"), "这个目录不是 git 仓库");
  const auto clean = read(repo);
  EXPECT_EQ(clean.totalFiles, 0);
  EXPECT_EQ(clean.branch, "main");
  EXPECT_EQ(clean.generatedAt, "2026-12-15T12:18:21Z");
  EXPECT_EQ(clean.directory, repo.string());
}

TEST_F(ReaderFixture, TrackedChangesWithTheirPatches) {
  // Each file stands for one case: edited, deleted, renamed, a name git has to quote, a name that
  // looks like an option, and binary content. The binary string is given its length because it
  // starts with a NUL, where a plain literal would end.
  const auto repo = sandbox.repository("my repo", {{"a.txt", "alpha\n"},
                                                   {"gone.txt", "bye\n"},
                                                   {"old name.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"},
                                                   {"we\"ird\tname.txt", "x\n"},
                                                   {"--output=pwned", "y\n"},
                                                   {"image.bin", std::string("\0\1\2", 3)}});
  GitSandbox::write(repo / "a.txt", "alpha\nbeta\n");
  fs::remove(repo / "gone.txt");
  // The added ninth line leaves 16 of 18 bytes unchanged, about 88 percent, well above git's
  // default threshold of 50 percent for calling it a rename.
  sandbox.git(repo, {"mv", "old name.txt", "new name.txt"});
  GitSandbox::write(repo / "new name.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  GitSandbox::write(repo / "we\"ird\tname.txt", "x\nz\n");
  GitSandbox::write(repo / "--output=pwned", "y\ny\n");
  GitSandbox::write(repo / "image.bin", std::string("\0\1\3", 3));
  // Once everything is staged, the index and the working tree agree, so these files show up only
  // if the comparison is with the last commit.
  sandbox.git(repo, {"add", "-A"});

  const auto changes = read(repo);
  // A file of this name would mean that git had taken "--output=pwned" as an option instead of a
  // path.
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  // The rename counts once, under its new path, which makes six files and not seven.
  EXPECT_EQ(changes.totalFiles, 6);
  std::vector<std::string> order;
  for (const auto &file : changes.files) {
    order.push_back(file.path);
  }
  // The order is by bytes, so the name starting with a hyphen comes before the letters.
  EXPECT_EQ(order, (std::vector<std::string>{"--output=pwned", "a.txt", "gone.txt", "image.bin",
                                             "new name.txt", "we\"ird\tname.txt"}));

  const auto *a = find(changes, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ChangedFile::Status::modified);
  EXPECT_EQ(a->added, 1);
  EXPECT_EQ(a->removed, 0);
  // The patch starts at the hunk header; git's file header lines are not part of it. A count of
  // one is left out, so "-1" means one old line.
  EXPECT_EQ(a->patch, "@@ -1 +1,2 @@\n alpha\n+beta\n");

  const auto *gone = find(changes, "gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, ChangedFile::Status::deleted);
  EXPECT_EQ(gone->patch, "@@ -1 +0,0 @@\n-bye\n");

  const auto *renamed = find(changes, "new name.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, ChangedFile::Status::renamed);
  EXPECT_EQ(renamed->oldPath, "old name.txt");
  EXPECT_EQ(renamed->added, 1);
  ASSERT_TRUE(renamed->patch);
  EXPECT_TRUE(renamed->patch->ends_with("+9\n"));

  // A name git writes in C quotes still gets its patch.
  const auto *quoted = find(changes, "we\"ird\tname.txt");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->patch, "@@ -1 +1,2 @@\n x\n+z\n");
  EXPECT_EQ(find(changes, "--output=pwned")->patch, "@@ -1 +1,2 @@\n y\n+y\n");

  const auto *binary = find(changes, "image.bin");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->binary, true);
  // Git reports no line counts for binary files, so the count stays unset instead of becoming
  // zero.
  EXPECT_EQ(binary->added, std::nullopt);
  EXPECT_EQ(binary->patch, std::nullopt);

  // Every diff switches off external diffs and text conversion.
  for (const auto &command : hooks->seen) {
    if (std::find(command.begin(), command.end(), "diff") != command.end()) {
      EXPECT_NE(std::find(command.begin(), command.end(), "--no-ext-diff"), command.end());
      EXPECT_NE(std::find(command.begin(), command.end(), "--no-textconv"), command.end());
    }
  }
}

TEST_F(ReaderFixture, UntrackedFilesAreReadSafely) {
  const auto repo = sandbox.repository("repo");
  // Lies beside the repository, so its text could reach the result only through the link made
  // below.
  sandbox.write(sandbox / "outside.txt", "secret\n");
  GitSandbox::write(repo / "empty.txt", "");
  GitSandbox::write(repo / "one.txt", "only line");
  GitSandbox::write(repo / "crlf.txt", "a\r\nb\r\n");
  // The explicit length keeps the bytes after the NUL; the NUL is what makes this file binary.
  GitSandbox::write(repo / "nul.dat", std::string("ab\0cd", 5));
  // A lone 0xE9 byte followed by a newline is not valid UTF-8, so the file is reported as binary.
  GitSandbox::write(repo / "latin1.txt", "caf\xe9\n");
  // This file and exact.txt stand on the two sides of the size limit: 1,000,001 bytes are not
  // read, while 999,999 plus a newline, 1,000,000 in all, are.
  GitSandbox::write(repo / "big.txt", std::string(1000001, 'x'));
  GitSandbox::write(repo / "exact.txt", std::string(999999, 'x') + "\n");
  fs::create_symlink(sandbox / "outside.txt", repo / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did so
  // would hang the test.
  ASSERT_EQ(testing::runProgram({"/usr/bin/mkfifo", (repo / "pipe").string()}).exitCode, 0);

  const auto changes = read(repo);
  // Returns a copy, or a blank record when the file is missing, so the later expectations fail
  // without dereferencing null.
  auto check = [&](const std::string &path) {
    const auto *file = find(changes, path);
    EXPECT_TRUE(file) << path;
    if (file) {
      EXPECT_EQ(file->status, ChangedFile::Status::untracked) << path;
    }
    return file ? *file : ChangedFile{};
  };
  const auto empty = check("empty.txt");
  EXPECT_EQ(empty.added, 0);
  EXPECT_EQ(empty.removed, 0);
  // An empty file has known counts of zero but no patch, since there are no lines to show.
  EXPECT_EQ(empty.patch, std::nullopt);
  const auto one = check("one.txt");
  EXPECT_EQ(one.added, 1);
  // A last line without a newline still counts as a line, and the patch adds git's marker for the
  // missing newline.
  EXPECT_EQ(one.patch, "@@ -0,0 +1,1 @@\n+only line\n\\ No newline at end of file\n");
  EXPECT_EQ(check("crlf.txt").patch, "@@ -0,0 +1,2 @@\n+a\r\n+b\r\n");
  EXPECT_EQ(check("nul.dat").binary, true);
  EXPECT_EQ(check("latin1.txt").binary, true);
  const auto big = check("big.txt");
  EXPECT_EQ(big.truncated, true);
  // The content was not read, so both the count and the binary flag stay unset: unknown, not zero
  // or false.
  EXPECT_EQ(big.added, std::nullopt);
  EXPECT_EQ(big.binary, std::nullopt);
  EXPECT_EQ(check("exact.txt").added, 1);
  // A link is not followed and a FIFO is not opened for reading: neither shows content.
  const auto link = check("link.txt");
  EXPECT_EQ(link.binary, true);
  EXPECT_EQ(link.patch, std::nullopt);
  // git does not list a FIFO, but one swapped in after the listing is not opened for reading.
  const auto pipe = WorkingChangesReader::untrackedFile("pipe", repo.string());
  EXPECT_EQ(pipe.binary, true);
  EXPECT_EQ(pipe.patch, std::nullopt);
  // A file of many short lines is held only as far as its patch is kept, already cut.
  std::string many;
  // 500,000 lines of two bytes make 1,000,000 bytes, just within the size limit, while the patch
  // needs three bytes a line and has to be cut.
  for (int i = 0; i < 500000; ++i) {
    many += "x\n";
  }
  GitSandbox::write(repo / "lines.txt", many);
  const auto lines = WorkingChangesReader::untrackedFile("lines.txt", repo.string());
  // The count covers the whole file even though the patch stops early.
  EXPECT_EQ(lines.added, 500000);
  EXPECT_EQ(lines.truncated, true);
  ASSERT_TRUE(lines.patch);
  const std::string header = "@@ -0,0 +1,500000 @@\n";
  std::string expected = header;
  // Rebuilds the cut patch: a 21-byte header, then whole three-byte lines for as long as the next
  // one fits. The header keeps the full line count.
  while (expected.size() + 3 <= WorkingChanges::maxPatchBytes) {
    expected += "+x\n";
  }
  EXPECT_EQ(*lines.patch, expected);
  // Nor is a file reached through a folder that became a link after the listing.
  fs::create_directories(sandbox / "elsewhere");
  sandbox.write(sandbox / "elsewhere/notes.txt", "secret\n");
  // Here notes.txt is a regular file and the link is its parent folder, so checking the last path
  // component alone would not notice it.
  fs::create_symlink(sandbox / "elsewhere", repo / "docs");
  const auto through = WorkingChangesReader::untrackedFile("docs/notes.txt", repo.string());
  EXPECT_EQ(through.binary, true);
  EXPECT_EQ(through.patch, std::nullopt);
}

TEST_F(ReaderFixture, AnUnbornBranchComparesWithTheEmptyTree) {
  // With no files given, the sandbox runs git init without a commit, so HEAD names a branch that
  // does not exist yet.
  const auto repo = sandbox.repository("fresh", {});
  GitSandbox::write(repo / "staged.txt", "s\n");
  sandbox.git(repo, {"add", "staged.txt"});
  GitSandbox::write(repo / "loose.txt", "l\n");
  const auto changes = read(repo);
  EXPECT_EQ(changes.branch, "main");
  EXPECT_EQ(changes.mergeTarget, std::nullopt);
  ASSERT_EQ(changes.files.size(), 2u);
  // Staged and untracked files are merged into one list sorted by path, so the untracked
  // "loose.txt" comes before "staged.txt".
  EXPECT_EQ(changes.files[0].path, "loose.txt");
  EXPECT_EQ(changes.files[0].status, ChangedFile::Status::untracked);
  EXPECT_EQ(changes.files[1].status, ChangedFile::Status::added);
}

TEST_F(ReaderFixture, AWorktreeComparesWithItsForkPoint) {
  const auto repo = sandbox.repository("repo");
  auto worktrees =
      WorktreeManager::make(std::nullopt, WorktreeManager::makeRunner({}, Clock::system()));
  const auto made = testing::run(worktrees->create(repo.string()));
  ASSERT_TRUE(made);
  const fs::path folder = made->worktree.path;
  // One change is committed in the worktree and the README edit further down is not. Both must
  // appear, which a comparison with the worktree's own HEAD would not give.
  GitSandbox::write(folder / "committed.txt", "c\n");
  sandbox.git(folder, {"add", "-A"});
  sandbox.git(folder, {"commit", "-q", "-m", "agent"});
  GitSandbox::write(folder / "README.md", "changed\n");

  const auto changes = read(folder, made->worktree);
  EXPECT_EQ(changes.mergeTarget, "main");
  EXPECT_EQ(changes.branch, made->worktree.branch);
  ASSERT_EQ(changes.files.size(), 2u);
  EXPECT_EQ(changes.files[0].path, "README.md");
  EXPECT_EQ(changes.files[1].path, "committed.txt");

  // With the base branch gone, the recorded base commit stands in.
  sandbox.git(repo, {"checkout", "-q", "-b", "other"});
  sandbox.git(repo, {"branch", "-D", "main"});
  const auto orphaned = read(folder, made->worktree);
  // There is no longer a branch to merge into, yet the same two files are found from the recorded
  // commit.
  EXPECT_EQ(orphaned.mergeTarget, std::nullopt);
  EXPECT_EQ(orphaned.files.size(), 2u);
}

// The user's own diff settings do not keep the patches from their files: each setting renames
// the "a/" and "b/" sides of git's diff headers.
TEST_F(ReaderFixture, PatchesSurviveTheUsersDiffPrefixSettings) {
  const auto repo = sandbox.repository("repo", {{"a.txt", "alpha\n"}, {"gone.txt", "bye\n"}});
  GitSandbox::write(repo / "a.txt", "alpha\nbeta\n");
  fs::remove(repo / "gone.txt");
  for (const auto &setting : {"diff.noprefix", "diff.mnemonicPrefix"}) {
    // The global configuration is the one in the sandbox's HOME, so the user's real file is
    // untouched. The setting is unset at the end of each pass, so the two are tried separately.
    sandbox.git(sandbox.root(), {"config", "--global", setting, "true"});
    const auto changes = read(repo);
    ASSERT_EQ(changes.files.size(), 2u) << setting;
    EXPECT_EQ(find(changes, "a.txt")->patch, "@@ -1 +1,2 @@\n alpha\n+beta\n") << setting;
    // In git's headers the new side of a deleted file is /dev/null, so its name has to come from
    // the old side, which these settings also change.
    EXPECT_EQ(find(changes, "gone.txt")->patch, "@@ -1 +0,0 @@\n-bye\n") << setting;
    sandbox.git(sandbox.root(), {"config", "--global", "--unset", setting});
  }
}

TEST_F(ReaderFixture, FiltersAreSwitchedOffOrRefused) {
  // The attributes are committed before the filter is configured. In the other order the failing
  // clean command would stop the sandbox's own git add.
  const auto repo =
      sandbox.repository("repo", {{".gitattributes", "*.txt filter=lfs\n"}, {"a.txt", "a\n"}});
  sandbox.git(repo, {"config", "filter.lfs.clean", "false"});
  // The clean command "false" exits with an error, and "required" turns that into a failure of the
  // git operation. The read below succeeds because the reader overrides the setting.
  sandbox.git(repo, {"config", "filter.lfs.required", "true"});
  GitSandbox::write(repo / "a.txt", "a\nb\n");
  const auto changes = read(repo);
  ASSERT_EQ(changes.files.size(), 1u);
  EXPECT_EQ(changes.files[0].added, 1);
  for (const auto &command : hooks->seen) {
    if (std::find(command.begin(), command.end(), "diff") != command.end()) {
      // The override travels on the command line of each diff, so the repository's configuration
      // is left as it is.
      EXPECT_NE(std::find(command.begin(), command.end(), "filter.lfs.required=false"),
                command.end());
    }
  }
  // Together with lfs this makes 34 configured filters, and the whole read is refused instead of
  // running with some of them active.
  for (int i = 0; i < 33; ++i) {
    sandbox.git(repo, {"config", "filter.f" + std::to_string(i) + ".clean", "cat"});
  }
  EXPECT_EQ(failure(repo), "这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动");
}

TEST_F(ReaderFixture, KeepsTheFirstThreeHundredFilesAndDropsHugePatchOutput) {
  std::map<std::string, std::string> files;
  const auto repo = sandbox.repository("repo");
  for (int i = 0; i < 301; ++i) {
    // Starting at 1000 keeps the numbers equally long, so order by name equals order by number:
    // f1000 to f1299 are kept and f1300 is dropped, though totalFiles still counts it.
    GitSandbox::write(repo / ("f" + std::to_string(1000 + i) + ".txt"), "x\n");
  }
  auto changes = read(repo);
  EXPECT_EQ(changes.totalFiles, 301);
  ASSERT_EQ(changes.files.size(), 300u);
  EXPECT_EQ(changes.files.front().path, "f1000.txt");
  EXPECT_EQ(changes.files.back().path, "f1299.txt");

  // Patch output past its limit is dropped: the files stay, without patches.
  GitSandbox::write(repo / "README.md", "changed\n");
  // Fails just the command that asks for patches, recognised by "-U3"; returning nullopt leaves
  // the others to run normally. That is why the added count survives while the patch is missing.
  hooks->answer = [](const testing::Args &command) -> std::optional<GitOutput> {
    if (std::find(command.begin(), command.end(), "-U3") != command.end()) {
      throw GitOutputTooLarge();
    }
    return std::nullopt;
  };
  changes = read(repo);
  const auto *readme = find(changes, "README.md");
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->patch, std::nullopt);
  EXPECT_EQ(readme->added, 1);
}

TEST(WorkingChangesParts, LimitsCutPatchesAndSpendTheBudget) {
  std::string longPatch;
  // Ends at 2,500 lines, exactly 250,000 bytes, so each patch is over the limit for a single file.
  while (longPatch.size() < 250000) {
    longPatch += "+" + std::string(98, 'a') + "\n"; // 100-byte lines
  }
  std::vector<ChangedFile> files(45);
  for (auto &file : files) {
    file.patch = longPatch;
  }
  // One file without a patch and one with an empty patch show that neither uses any of the budget.
  files[1].patch.reset();
  files[44].patch = "";
  WorkingChangesReader::applyLimits(files);
  // The limit falls on a line end here: 2,000 lines of 100 bytes.
  EXPECT_EQ(files[0].patch->size(), 200000u);
  EXPECT_EQ(files[0].truncated, true);
  EXPECT_EQ(files[1].truncated, std::nullopt);
  // 20 cut patches of 200,000 bytes fill the budget; the next is removed, and so are the rest.
  EXPECT_TRUE(files[20].patch);
  // File 1 has no patch, so files 0 and 2 to 20 are the twenty that use up 4,000,000 bytes. A
  // removed patch is marked as truncated, which tells it apart from a file that had none.
  EXPECT_FALSE(files[21].patch);
  EXPECT_EQ(files[21].truncated, true);
  EXPECT_FALSE(files[43].patch);
  // An empty patch costs nothing, so it is kept even after the budget is spent.
  EXPECT_EQ(files[44].patch, "");

  std::string odd(150000, 'b');
  odd += "\n" + std::string(100000, 'c');
  std::vector<ChangedFile> one(1);
  one[0].patch = odd;
  WorkingChangesReader::applyLimits(one);
  // The text is 250,001 bytes, and byte 200,000 falls inside the second line. The cut goes back to
  // the last line end, leaving 150,000 bytes and the newline.
  EXPECT_EQ(one[0].patch->size(), 150001u);
}

TEST(WorkingChangesParts, ParsesNumstatAndNameStatus) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs that separate the fields. The literals are split where a
  // digit follows "\0", because "\02" would be read as one octal escape. A rename has an empty
  // path in the first list, followed by its old and new names.
  const auto files = WorkingChangesReader::parseTracked(
      "3\t1\ta.txt\0-\t-\tbin\0"s
      "2\t0\t\0old\0new\0"s
      "1\t1\ttab\tname\0"s,
      "M\0a.txt\0A\0bin\0R087\0old\0new\0T\0tab\tname\0D\0nostat\0U\0c.txt\0"s);
  // The second list decides which files there are and in what order; the first supplies counts by
  // path. "nostat" appears in the second alone and gets zero counts.
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].added, 3);
  EXPECT_EQ(files[1].binary, true);
  EXPECT_EQ(files[1].status, ChangedFile::Status::added);
  EXPECT_EQ(files[2].status, ChangedFile::Status::renamed);
  EXPECT_EQ(files[2].oldPath, "old");
  EXPECT_EQ(files[2].path, "new");
  EXPECT_EQ(files[2].added, 2);
  // Only the first two tabs of a count record separate fields, so a tab within the name is kept.
  EXPECT_EQ(files[3].path, "tab\tname");
  // The letter T, a change of file type, is reported as modified.
  EXPECT_EQ(files[3].status, ChangedFile::Status::modified);
  EXPECT_EQ(files[4].status, ChangedFile::Status::deleted);
  EXPECT_EQ(files[4].added, 0);
  EXPECT_EQ(files[5].status, ChangedFile::Status::conflicted);

  // Git writes bytes outside ASCII as octal escapes: \303 is 0xC3 and \251 is 0xA9, together one
  // UTF-8 letter. Escaped quotes, backslashes and tabs are undone as well, while a path without
  // surrounding quotes is returned unchanged.
  EXPECT_EQ(WorkingChangesReader::unquotedPath("\"b/we\\\"ird\\\\\\t\\303\\251.txt\""),
            "b/we\"ird\\\t\xc3\xa9.txt");
  EXPECT_EQ(WorkingChangesReader::unquotedPath("b/plain"), "b/plain");
}

} // namespace
} // namespace kestro
