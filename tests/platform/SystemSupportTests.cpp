/*
 * Exercises the system helpers against real files, processes and environment variables: error
 * texts, private and runtime writes, the sweep of temporaries, whole-file reads, folder rights,
 * path resolution, home and support folders, and ending process trees. File tests work in a
 * temporary folder of their own and compare both modes and folder listings, so a stray temporary
 * shows up. Checks that root would pass regardless run in a fixture program through
 * runUnprivileged. The umask and HOME belong to the whole process, so the tests that change them
 * put them back.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/DaemonSupport.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode, not its target's. The mask keeps the permission bits
// with setuid, setgid and sticky, and drops the file type. A failed lstat is recorded as a test
// failure and gives 0.
unsigned modeOf(const fs::path &path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot files are included, which is what makes forgotten temporaries visible.
std::vector<std::string> entriesOf(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one scope.
struct UmaskScope {
  // umask sets the new mask and returns the previous one in a single call, which the destructor
  // puts back.
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

TEST(SystemSupport, ErrorTexts) {
  // The number follows the system's text in full-width brackets. A number the system has no text
  // for gets a fallback that still shows it, and Failure puts the name of the call in front.
  EXPECT_EQ(System::errorMessage(ENOENT), "No such file or directory（2）");
  EXPECT_EQ(System::errorMessage(99999), "Linux 错误 99999");
  EXPECT_STREQ(System::Failure("open", EACCES).what(), "open：Permission denied（13）");
}

TEST(SystemSupport, PrivateFileIsOwnerOnlyWhateverTheUmask) {
  testing::TempDir dir;
  // This mask strips owner write too: a file created with 0600 would end up 0400, and a folder
  // created with 0777 would get 0500, where an ordinary user cannot create the next level. The
  // modes expected below therefore cannot come from the creation mode alone.
  UmaskScope mask(0277);
  auto target = dir / "a" / "b" / "secret";
  System::writePrivateFile("", target);
  EXPECT_EQ(testing::readFile(target), "");
  EXPECT_EQ(modeOf(target), 0600u);

  auto existing = dir.write("settings.json", "old");
  fs::permissions(existing, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The existing file is readable by all and writable by nobody. Replacing it must neither be
  // stopped by that mode nor carry it over.
  System::writePrivateFile("new content", existing);
  EXPECT_EQ(testing::readFile(existing), "new content");
  EXPECT_EQ(modeOf(existing), 0600u);
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"a", "settings.json"}));

  // The unsynced write of runtime files keeps the same promises but the flush.
  auto pid = dir.write("run/daemon.pid", "old pid, longer than the new one\n");
  fs::permissions(pid, fs::perms::owner_all | fs::perms::others_read);
  System::writeRuntimeFile("42\n", pid);
  // The new text is shorter than the old, so a write in place without truncation would leave a
  // tail here.
  EXPECT_EQ(testing::readFile(pid), "42\n");
  EXPECT_EQ(modeOf(pid), 0600u);
  EXPECT_EQ(entriesOf(dir / "run"), std::vector<std::string>{"daemon.pid"});
}

// Only regular files named as the atomic write names its temporaries go; links are neither
// removed nor followed, and folders deeper than asked are left alone.
TEST(SystemSupport, LeftoversOfAtomicWritesAreSweptAndNothingElse) {
  testing::TempDir dir;
  // The shape is a dot, the target's name, a dash, hex groups of 8-4-4-4-12 digits and ".tmp". The
  // near miss further down has 11 digits in its last group and must stay.
  const std::string ours = ".a.json-0f8e7d6c-5b4a-4392-8171-6a5b4c3d2e1f.tmp";
  const auto top = dir.write("support/" + ours, "x");
  const auto nested = dir.write("support/one/" + ours, "x");
  const auto tooDeep = dir.write("support/one/two/" + ours, "x");
  const auto outside = dir.write("elsewhere/" + ours, "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "support" / "linked");
  fs::create_symlink(outside,
                     dir / "support" / "one" / ".b-0f8e7d6c-5b4a-4392-8171-6a5b4c3d2e1f.tmp");
  const auto almost = dir.write("support/.a.json-0f8e7d6c-5b4a-4392-8171-6a5b4c3d2e1.tmp", "x");

  // Depth 1 covers the folder itself and its direct subfolders, so the two removed are those in
  // "support" and "support/one". The one in "support/one/two" lies a level too deep, and "linked"
  // is a link that must not be entered.
  EXPECT_EQ(System::removeAtomicWriteLeftovers(dir / "support", 1), 2u);
  EXPECT_FALSE(fs::exists(top));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(tooDeep));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(
      fs::is_symlink(dir / "support" / "one" / ".b-0f8e7d6c-5b4a-4392-8171-6a5b4c3d2e1f.tmp"));
  EXPECT_TRUE(fs::exists(almost));
  // A folder that does not exist counts as having nothing to sweep and is no error.
  EXPECT_EQ(System::removeAtomicWriteLeftovers(dir / "missing"), 0u);

  // One that another program is writing (its writer holds it locked) stays until it is let go.
  const auto writing = dir.write("support/" + ours, "half");
  int error = 0;
  FileDescriptor writer = System::openLockFile(writing, true, error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(System::tryLockExclusive(writer.get()));
  // Writer and sweep run in the same process here, so the lock must conflict between two
  // descriptors of one process. Classic fcntl record locks would not.
  EXPECT_EQ(System::removeAtomicWriteLeftovers(dir / "support", 1), 0u);
  EXPECT_TRUE(fs::exists(writing));
  // Closing the descriptor gives up the lock, and the same sweep then removes the file.
  writer.reset();
  EXPECT_EQ(System::removeAtomicWriteLeftovers(dir / "support", 1), 1u);
  EXPECT_FALSE(fs::exists(writing));
}

TEST(SystemSupport, ReadFileTakesEveryByteAndLeavesWhyItCouldNot) {
  testing::TempDir dir;
  // Longer than one read, with NUL bytes in it.
  std::string bytes;
  // The pattern repeats every 251 bytes, which fits no power-of-two buffer: a 4096-byte block in
  // the wrong place is off by 80 (4096 % 251), so the comparison fails.
  for (int i = 0; i < 200'000; ++i) {
    bytes += static_cast<char>(i % 251);
  }
  dir.write("large", bytes);
  dir.write("empty", "");
  EXPECT_EQ(System::readFile(dir / "large"), bytes);
  EXPECT_EQ(System::readFile(dir / "empty"), "");
  // Cleared before each failing read, so the value checked afterwards cannot be left from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(System::readFile(dir / "missing"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  // A read that fails is no file read: a folder opens but cannot be read, and /proc/self/mem
  // fails at its unmapped first page; neither is an empty file.
  errno = 0;
  EXPECT_EQ(System::readFile(dir.path()), std::nullopt);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(System::readFile("/proc/self/mem"), std::nullopt);
  EXPECT_EQ(errno, EIO);
}

TEST(SystemSupport, FailedPrivateWriteLeavesDestinationAndNoTemporaryFile) {
  testing::TempDir dir;
  // A folder in the destination's place makes the final rename fail.
  dir.write("taken/inside", "keep");
  // Caught by hand because both the failing call and its error number matter. The temporary has
  // already been written when rename fails, so the folder listing at the end shows that it was
  // cleaned up.
  try {
    System::writePrivateFile("data", dir / "taken");
    FAIL() << "the write should fail";
  } catch (const System::Failure &failure) {
    EXPECT_EQ(failure.call(), "rename");
    EXPECT_EQ(failure.code(), EISDIR);
  }
  EXPECT_EQ(testing::readFile(dir / "taken" / "inside"), "keep");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"taken"}));
}

TEST(SystemSupport, PrivateWriteIntoAFolderOfAnotherUserFailsAtOpen) {
  testing::TempDir dir;
  // Other users must be able to pass through the parent. Without that the helper would get the
  // same EACCES from this folder, and the test would pass without ever reaching "locked".
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "locked");
  // Nobody may write here: not the user "nobody" (when the tests run as root), nor the owner.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  auto result = testing::runUnprivileged({testing::builtProgram("platform_fixture").string(),
                                          "write-private", (dir / "locked" / "file").string()});
  EXPECT_EQ(result.exitCode, 1) << result.output;
  // Naming open shows that the write failed while creating a file, before any rename.
  EXPECT_EQ(result.output, "open：Permission denied（13）\n");
  EXPECT_TRUE(entriesOf(dir / "locked").empty());
}

TEST(SystemSupport, WritableDirectoriesAreFoldersThisUserMayCreateIn) {
  testing::TempDir dir;
  // Without search permission for others on the parent, the unprivileged program could not reach
  // "open" and would answer "no" there too.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  // Nobody may write here: not the user "nobody" (when the tests run as root), nor the owner.
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const auto file = dir.write("file", "x");
  EXPECT_TRUE(System::isWritableDirectory(dir.path().string()));
  EXPECT_FALSE(System::isWritableDirectory(file.string()));
  EXPECT_FALSE(System::isWritableDirectory((dir / "missing").string()));
  // An empty path names no folder and is not taken for the current one.
  EXPECT_FALSE(System::isWritableDirectory(""));

  const auto fixture = testing::builtProgram("platform_fixture").string();
  auto open = testing::runUnprivileged({fixture, "writable-dir", (dir / "open").string()});
  EXPECT_EQ(open.output, "yes\n");
  auto locked = testing::runUnprivileged({fixture, "writable-dir", (dir / "locked").string()});
  EXPECT_EQ(locked.output, "no\n");
}

TEST(SystemSupport, PrivateDirectoriesAreOwnerOnly) {
  testing::TempDir dir;
  auto nested = dir / "x" / "y" / "Kestro";
  // The missing parents "x" and "y" are created on the way; the mode is checked on the last folder
  // only.
  System::makePrivateDirectory(nested);
  EXPECT_EQ(modeOf(nested), 0700u);
  fs::permissions(nested, fs::perms::all);
  // On a folder that already exists the call narrows 0777 back to 0700, so it can be repeated at
  // any time.
  System::makePrivateDirectory(nested);
  EXPECT_EQ(modeOf(nested), 0700u);

  // A file in the folder's place is an error and stays as it was.
  auto file = dir.write("file", "data");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(System::makePrivateDirectory(file), System::Failure);
  // The file starts at 0600, so a change to the folder mode 0700 made before the error would be
  // seen here.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(testing::readFile(file), "data");

  try {
    System::restrictToCurrentUser(dir / "missing", false);
    FAIL() << "restricting a missing file should fail";
  } catch (const System::Failure &failure) {
    EXPECT_EQ(failure.call(), "chmod");
    EXPECT_EQ(failure.code(), ENOENT);
  }
}

TEST(SystemSupport, ReplaceFileAndFinalPaths) {
  testing::TempDir dir;
  auto source = dir.write("new", "fresh");
  auto destination = dir.write("old", "stale");
  // The destination comes first and the source second. With no source the call throws and the
  // destination keeps its content.
  EXPECT_THROW(System::replaceFile(destination, dir / "missing"), System::Failure);
  EXPECT_EQ(testing::readFile(destination), "stale");
  System::replaceFile(destination, source);
  EXPECT_EQ(testing::readFile(destination), "fresh");
  EXPECT_FALSE(fs::exists(source));

  // The temporary folder may itself lie behind a link, so expected paths are built from its
  // resolved form.
  auto real = fs::canonical(dir.path());
  fs::create_directories(dir / "target" / "inner");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(System::finalPath((dir / "link" / "inner").string()),
            (real / "target" / "inner").string());
  // A missing last component gives no result, even though the part before it resolves.
  EXPECT_EQ(System::finalPath((dir / "link" / "missing").string()), std::nullopt);

  int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(System::finalPathOfDescriptor(fd), (real / "old").string());
  ::close(fd);
}

TEST(SystemSupport, SupportDirectoryFollowsTheDataHome) {
  // The environment is passed in as a map, so this test does not touch the process's own
  // variables.
  EXPECT_EQ(System::defaultSupportDirectory({{"XDG_DATA_HOME", "/data"}}, "/home/me"),
            fs::path("/data/Kestro"));
  // An empty or relative XDG_DATA_HOME is treated as if it were not set.
  for (const char *ignored : {"", "relative/data"}) {
    EXPECT_EQ(System::defaultSupportDirectory({{"XDG_DATA_HOME", ignored}}, "/home/me"),
              fs::path("/home/me/.local/share/Kestro"))
        << ignored;
  }
  EXPECT_EQ(System::defaultSupportDirectory({}, "/home/me"),
            fs::path("/home/me/.local/share/Kestro"));
}

// HOME counts only as an absolute path; anything else gives the user database's entry.
TEST(SystemSupport, TheHomeFolderIsHomeOnlyWhenItIsAnAbsolutePath) {
  const char *saved = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  const std::string original = saved != nullptr ? saved : "";
  ::unsetenv("HOME");
  // With HOME unset this is the user database's answer, the baseline that each unusable value
  // below must give as well.
  const std::string fromDatabase = System::homeDirectory();
  ASSERT_FALSE(fromDatabase.empty());
  ASSERT_EQ(fromDatabase.front(), '/');
  for (const char *home : {"", "relative/home", "./home", "~"}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(System::homeDirectory(), fromDatabase) << "HOME=" << home;
  }
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(System::homeDirectory(), "/somewhere/else");
  if (saved != nullptr) {
    ::setenv("HOME", original.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(SystemSupport, ProcessIdentity) {
  // kill treats 0 as the caller's own process group and -5 as group 5, so a bare kill(pid, 0)
  // could report either as existing. Neither is a process id.
  EXPECT_FALSE(PlatformProcess::exists(0));
  EXPECT_FALSE(PlatformProcess::exists(-5));
  EXPECT_TRUE(PlatformProcess::exists(PlatformProcess::currentPID()));
  EXPECT_EQ(System::userId(PlatformProcess::currentPID()), System::currentUserId());
  EXPECT_EQ(System::userId(-1), std::nullopt);
}

// Reads one line from a descriptor, a byte at a time.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

TEST(SystemSupport, TerminateProcessTreeReachesDescendantsOutsideTheGroup) {
  for (const char *mode : {"ignore-term", "escape"}) {
    SpawnOptions options;
    options.arguments = {testing::builtProgram("process_fixture").string(), "tree", mode};
    options.standardInput = SpawnOptions::Stream::null;
    auto child = System::spawnProcess(options);
    int grandchild = 0;
    // The fixture prints two numbers: "%*d" skips the first and the second is the grandchild, so
    // "100 101" gives 101. A line that does not match leaves 0, which the next assertion catches.
    std::sscanf(readLine(child.standardOutput.get()).c_str(), "%*d %d", &grandchild);
    ASSERT_GT(grandchild, 0) << mode;
    ASSERT_TRUE(PlatformProcess::exists(grandchild));

    System::terminateProcessTree(child.processId, SIGKILL);
    auto status = System::collectExitStatus(child.processId, true);
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
    // The grandchild is not this process's own child, so its exit status cannot be collected here.
    // Its end is watched for with a time limit instead.
    EXPECT_TRUE(testing::processEndsWithin(grandchild, std::chrono::seconds(10))) << mode;
  }
}

TEST(SystemSupport, AZombieDoesNotCountAsAlive) {
  SpawnOptions options;
  options.arguments = {testing::builtProgram("process_fixture").string(), "exit", "0"};
  auto child = System::spawnProcess(options);
  // Not collected yet: it stays a zombie after it ends.
  EXPECT_TRUE(testing::processEndsWithin(child.processId, std::chrono::seconds(10)));
  // The status can still be collected, which shows that the check above did not reap the child.
  EXPECT_EQ(System::collectExitStatus(child.processId, false),
            (ExitStatus{ExitStatus::Kind::exited, 0}));
}

} // namespace
} // namespace kestro
