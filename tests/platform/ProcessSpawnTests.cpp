/*
 * Starts a small fixture program through System::spawnProcess and checks what the child receives
 * and how its end is reported. The fixture's first argument selects what it does, such as echoing
 * its input or listing its open descriptors. Tests that need only the output and status go through
 * run(); the others hold the child themselves to write to it, signal it or wait on its pidfd. Each
 * child started is collected by process id.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

std::string fixture() { return testing::builtProgram("process_fixture").string(); }

// Runs the fixture to its end and returns what it printed and how it ended.
std::pair<std::string, ExitStatus> run(SpawnOptions options) {
  // The options are a copy, so this does not change the caller's. With no input pipe, nobody has
  // to close one.
  options.standardInput = SpawnOptions::Stream::null;
  auto child = System::spawnProcess(options);
  // Read before collecting: a child that fills the pipe blocks until someone empties it, and would
  // never end.
  std::string output = testing::readToEnd(child.standardOutput);
  auto status = System::collectExitStatus(child.processId, true);
  EXPECT_TRUE(status.has_value());
  return {output, status.value_or(ExitStatus{})};
}

TEST(ProcessSpawn, PipesAllThreeStreams) {
  SpawnOptions options;
  options.arguments = {fixture(), "echo"};
  auto child = System::spawnProcess(options);
  ASSERT_EQ(::write(child.standardInput.get(), "hello", 5), 5);
  // The child sees the end of its input only once this write end is closed; until then reading its
  // output to the end could wait forever.
  child.standardInput.reset();
  EXPECT_EQ(testing::readToEnd(child.standardOutput), "hello");
  EXPECT_EQ(testing::readToEnd(child.standardError), "");
  EXPECT_EQ(System::collectExitStatus(child.processId, true), (ExitStatus{}));
}

TEST(ProcessSpawn, EnvironmentWorkingFolderAndProgramLookup) {
  testing::TempDir dir;
  SpawnOptions options;
  options.arguments = {"process_fixture", "env", "ONLY_HERE"};
  // The bare program name is looked up in the PATH given to the child, past a first folder that
  // does not exist.
  options.environment =
      Environment{{"ONLY_HERE", "1"}, {"PATH", "/nonexistent:" + std::string(KESTRO_BIN_DIR)}};
  EXPECT_EQ(run(options).first, "1\n");

  options.arguments = {fixture(), "cwd"};
  options.workingDirectory = dir.path();
  // The child reports its folder with links resolved, and the temporary folder may lie behind one.
  EXPECT_EQ(run(options).first, std::filesystem::canonical(dir.path()).string() + "\n");

  // An unknown program name, a missing working folder and a missing program path all surface as
  // the same failure, before any child is returned.
  std::vector<SpawnOptions> broken(3);
  broken[0].arguments = {"process_fixture", "cwd"};
  broken[0].environment = Environment{{"PATH", "/none"}};
  broken[1].arguments = {fixture(), "cwd"};
  broken[1].workingDirectory = dir / "missing";
  broken[2].arguments = {(dir / "missing").string()};
  for (const auto &options : broken) {
    try {
      System::spawnProcess(options);
      ADD_FAILURE() << "spawning should fail for " << options.arguments.front();
    } catch (const System::Failure &failure) {
      EXPECT_EQ(failure.call(), "posix_spawn");
      EXPECT_EQ(failure.code(), ENOENT);
    }
  }
}

TEST(ProcessSpawn, ChildStartsCleanInItsOwnGroup) {
  // This process ignores SIGPIPE and holds a descriptor without close-on-exec: neither reaches
  // the child.
  int leaked = ::dup(2);
  SpawnOptions options;
  options.arguments = {fixture(), "signals"};
  EXPECT_EQ(run(options).first, "pipe=default mask=empty\n");
  options.arguments = {fixture(), "fds"};
  std::istringstream fds(run(options).first);
  std::vector<int> open{std::istream_iterator<int>(fds), std::istream_iterator<int>()};
  // Sorted because the order in which the fixture lists them does not matter.
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<int>{0, 1, 2}));
  ::close(leaked);

  options.arguments = {fixture(), "hang"};
  options.standardInput = SpawnOptions::Stream::null;
  // Spawned directly, since run() would wait for an end that comes only with the signal below.
  auto child = System::spawnProcess(options);
  EXPECT_EQ(::getpgid(child.processId), child.processId);
  EXPECT_TRUE(System::signalProcessGroup(child.processId, SIGTERM));
  EXPECT_EQ(System::collectExitStatus(child.processId, true),
            (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
  // The child has been collected, so its group no longer exists. The caller's own group is refused
  // as well, tried with signal 0, which delivers nothing.
  EXPECT_FALSE(System::signalProcessGroup(child.processId, SIGTERM));
  EXPECT_FALSE(System::signalProcessGroup(::getpgrp(), 0));
}

TEST(ProcessSpawn, PidfdTurnsReadableWhenTheChildEnds) {
  SpawnOptions options;
  options.arguments = {fixture(), "exit", "3"};
  options.standardOutput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::inherit;
  auto child = System::spawnProcess(options);
  // Only a piped stream hands the parent a descriptor.
  EXPECT_FALSE(child.standardOutput.valid());
  pollfd wait{child.pidfd.get(), POLLIN, 0};
  // The wait is bounded at 30 seconds. A readable pidfd does not reap the child, so its status is
  // still there to collect.
  ASSERT_EQ(::poll(&wait, 1, 30000), 1);
  EXPECT_EQ(System::collectExitStatus(child.processId, false),
            (ExitStatus{ExitStatus::Kind::exited, 3}));
}

} // namespace
} // namespace kestro
