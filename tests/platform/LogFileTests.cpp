#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/LogFile.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

fs::perms modeOf(const fs::path &file) { return fs::status(file).permissions() & fs::perms::all; }

constexpr fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Created owner-only under the loosest mask, appended to after what it holds, and an older
// world-readable log of this user made owner-only.
TEST(LogFile, IsOwnerOnlyFromItsFirstByte) {
  testing::TempDir dir;
  const mode_t mask = ::umask(0);
  const fs::path fresh = dir / "daemon.log";
  {
    const FileDescriptor log = System::openLogFile(fresh);
    EXPECT_EQ(modeOf(fresh), ownerOnly);
    EXPECT_TRUE(System::appendToLog(log, "one\n"));
  }
  {
    const FileDescriptor log = System::openLogFile(fresh);
    EXPECT_TRUE(System::appendToLog(log, "two\n"));
  }
  EXPECT_EQ(testing::readFile(fresh), "one\ntwo\n");

  const fs::path old = dir.write("old.log", "kept\n");
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  {
    const FileDescriptor log = System::openLogFile(old);
    EXPECT_TRUE(System::appendToLog(log, "more\n"));
  }
  ::umask(mask);
  EXPECT_EQ(modeOf(old), ownerOnly);
  EXPECT_EQ(testing::readFile(old), "kept\nmore\n");
}

// Whatever stands in the log's place that is not a plain file is refused without waiting (a FIFO
// without a reader), and what a link points at is never written or changed.
TEST(LogFile, IsNeverOpenedThroughALinkOrAsAnotherKindOfFile) {
  testing::TempDir dir;
  const fs::path target = dir.write("elsewhere", "theirs\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(target, dir / "link.log");
  fs::create_symlink(dir / "missing", dir / "dangling.log");
  fs::create_directory(dir / "folder.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  const struct {
    const char *name;
    int code;
  } cases[] = {
      {"link.log", ELOOP}, {"dangling.log", ELOOP}, {"folder.log", EISDIR}, {"fifo.log", ENXIO}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)System::openLogFile(dir / c.name);
      ADD_FAILURE() << "opened";
    } catch (const System::Failure &failure) {
      EXPECT_EQ(failure.call(), "open");
      EXPECT_EQ(failure.code(), c.code);
    }
  }
  EXPECT_EQ(testing::readFile(target), "theirs\n");
  EXPECT_NE(modeOf(target), ownerOnly);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A child's output file is opened the same way: a link in its place fails the start as an
// "open" (the callers then start the child without its log) and is left as it was.
TEST(LogFile, AChildsOutputFileIsOpenedTheSameWay) {
  testing::TempDir dir;
  const fs::path target = dir.write("elsewhere", "");
  fs::create_symlink(target, dir / "daemon.log");
  SpawnOptions options;
  options.arguments = {"/bin/true"};
  options.outputFile = dir / "daemon.log";
  try {
    (void)System::spawnProcess(options);
    ADD_FAILURE() << "started with its output through a link";
  } catch (const System::Failure &failure) {
    EXPECT_EQ(failure.call(), "open");
    EXPECT_EQ(failure.code(), ELOOP);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "daemon.log"));
  EXPECT_EQ(testing::readFile(target), "");
}

} // namespace
} // namespace kestro
