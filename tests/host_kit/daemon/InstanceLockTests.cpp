// The instance lock on daemon.lock: one holder, its pid readable by others, a stale text after a
// killed holder, and the probe that never disturbs the holder. A second holder is played by a
// child process (flock locks belong to open files, so a second open in this process would do).

#include <gtest/gtest.h>

#include <chrono>

#include "host_kit/daemon/InstanceLock.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::TempDir;

TEST(InstanceLock, OneHolderWritesItsPidAndOthersSeeIt) {
  TempDir dir("kestro-lock");
  const auto file = dir / "Kestro" / "daemon.lock";
  EXPECT_EQ(InstanceLock::probe(file), InstanceLock::State{});

  // A longer old text is replaced whole.
  dir.write("Kestro/daemon.lock", "123456789012\n");
  {
    InstanceLock lock(file, std::chrono::seconds(1));
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(testing::readFile(file), std::to_string(PlatformProcess::currentPID()) + "\n");
    EXPECT_EQ(
        (std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all),
        std::filesystem::perms::owner_all);
    // Another open file of this process sees the lock taken, as another process would.
    const auto state = InstanceLock::probe(file);
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.pid, PlatformProcess::currentPID());
    try {
      InstanceLock second(file, std::chrono::milliseconds(100));
      ADD_FAILURE() << "a second lock was taken";
    } catch (const InstanceLock::Failure &failure) {
      EXPECT_EQ(failure.kind(), InstanceLock::Failure::Kind::alreadyRunning);
      EXPECT_EQ(failure.userMessage(), "kestro 后台已经在运行（PID " +
                                           std::to_string(PlatformProcess::currentPID()) + "）");
    }
    lock.release();
    lock.release();
    EXPECT_FALSE(InstanceLock::probe(file).held);
  }
  // The released file keeps the old text; a new holder takes it at once.
  InstanceLock again(file, Duration::zero());
  EXPECT_TRUE(again.isHeld());
}

TEST(InstanceLock, AHeldLockWithoutANumberHasNoPidPart) {
  TempDir dir("kestro-lock");
  const auto file = dir / "daemon.lock";
  InstanceLock lock(file, Duration::zero());
  for (const std::string text : {"", "abc\n", "12x\n"}) {
    dir.write("daemon.lock", text);
    EXPECT_EQ(InstanceLock::probe(file), (InstanceLock::State{true, std::nullopt})) << text;
    try {
      InstanceLock second(file, Duration::zero());
      ADD_FAILURE();
    } catch (const InstanceLock::Failure &failure) {
      EXPECT_EQ(failure.userMessage(), "kestro 后台已经在运行");
    }
  }
}

TEST(InstanceLock, PidTexts) {
  EXPECT_EQ(InstanceLock::parsePID(" 42\n"), 42);
  EXPECT_EQ(InstanceLock::parsePID("+7"), 7);
  EXPECT_EQ(InstanceLock::parsePID("-3"), -3);
  EXPECT_EQ(InstanceLock::parsePID(""), std::nullopt);
  EXPECT_EQ(InstanceLock::parsePID("4 2"), std::nullopt);
  EXPECT_EQ(InstanceLock::parsePID("99999999999"), std::nullopt);
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnIOFailureAndProbesFree) {
  TempDir dir("kestro-lock");
  // A folder where the file should be.
  std::filesystem::create_directories(dir / "daemon.lock");
  EXPECT_FALSE(InstanceLock::probe(dir / "missing.lock").held);
  try {
    InstanceLock lock(dir / "daemon.lock", Duration::zero());
    ADD_FAILURE();
  } catch (const InstanceLock::Failure &failure) {
    EXPECT_EQ(failure.kind(), InstanceLock::Failure::Kind::io);
    EXPECT_TRUE(
        failure.userMessage().starts_with("打不开 " + (dir / "daemon.lock").string() + "："))
        << failure.userMessage();
  }
}

// A link planted in place of the file (while the folder was open to others) is refused: the
// pid text would otherwise replace what the link names.
TEST(InstanceLock, ALinkInPlaceOfTheFileIsRefusedAndWhatItNamesKept) {
  TempDir dir("kestro-lock");
  const auto victim = dir.write("home/.ssh/authorized_keys", "ssh-ed25519 AAAA the user's key\n");
  const auto file = dir / "Kestro" / "daemon.lock";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink(victim, file);
  try {
    InstanceLock lock(file, Duration::zero());
    ADD_FAILURE() << "the lock was taken through a link";
  } catch (const InstanceLock::Failure &failure) {
    EXPECT_EQ(failure.kind(), InstanceLock::Failure::Kind::io);
    EXPECT_TRUE(failure.userMessage().starts_with("打不开 " + file.string() + "："))
        << failure.userMessage();
  }
  EXPECT_EQ(testing::readFile(victim), "ssh-ed25519 AAAA the user's key\n");
}

} // namespace
} // namespace kestro
