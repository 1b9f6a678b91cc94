// A child tied to this process's life: started as the posix_spawn road starts one (streams,
// environment, folder, lookup, clean signals and descriptors, its own group, the same failures),
// and ended by the kernel when the process that started it dies, but not when the thread that
// asked for it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/TiedChild.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

std::string processFixture() { return testing::builtProgram("process_fixture").string(); }

using testing::readToEnd;

SpawnedProcess tied(const SpawnOptions &options) {
  return System::spawnProcessTiedToThisProcess(options, SIGKILL);
}

// The fixture's output, run to its end with standard input on the null device.
std::string output(SpawnOptions options) {
  options.standardInput = SpawnOptions::Stream::null;
  auto child = tied(options);
  std::string text = readToEnd(child.standardOutput);
  EXPECT_EQ(System::collectExitStatus(child.processId, true), (ExitStatus{}));
  return text;
}

TEST(TiedChild, StartsAChildAsThePosixSpawnRoadDoes) {
  SpawnOptions echo;
  echo.arguments = {processFixture(), "echo"};
  auto child = tied(echo);
  ASSERT_EQ(::write(child.standardInput.get(), "hello", 5), 5);
  child.standardInput.reset();
  EXPECT_EQ(readToEnd(child.standardOutput), "hello");
  EXPECT_EQ(readToEnd(child.standardError), "");
  EXPECT_EQ(System::collectExitStatus(child.processId, true), (ExitStatus{}));

  testing::TempDir dir;
  SpawnOptions lookup;
  lookup.arguments = {"process_fixture", "env", "ONLY_HERE"};
  lookup.environment =
      Environment{{"ONLY_HERE", "1"}, {"PATH", "/nonexistent:" + std::string(KESTRO_BIN_DIR)}};
  EXPECT_EQ(output(lookup), "1\n");
  SpawnOptions folder;
  folder.arguments = {processFixture(), "cwd"};
  folder.workingDirectory = dir.path();
  EXPECT_EQ(output(folder), std::filesystem::canonical(dir.path()).string() + "\n");

  // This process ignores SIGPIPE and holds a descriptor without close-on-exec: neither reaches
  // the child.
  const int leaked = ::dup(2);
  SpawnOptions signals;
  signals.arguments = {processFixture(), "signals"};
  EXPECT_EQ(output(signals), "pipe=default mask=empty\n");
  SpawnOptions fds;
  fds.arguments = {processFixture(), "fds"};
  std::istringstream listed(output(fds));
  std::vector<int> open{std::istream_iterator<int>(listed), std::istream_iterator<int>()};
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<int>{0, 1, 2}));
  ::close(leaked);

  SpawnOptions hang;
  hang.arguments = {processFixture(), "hang"};
  hang.standardInput = SpawnOptions::Stream::null;
  auto hanging = tied(hang);
  EXPECT_EQ(::getpgid(hanging.processId), hanging.processId);
  EXPECT_TRUE(System::signalProcessGroup(hanging.processId, SIGTERM));
  EXPECT_EQ(System::collectExitStatus(hanging.processId, true),
            (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));

  std::vector<SpawnOptions> broken(3);
  broken[0].arguments = {"process_fixture", "cwd"};
  broken[0].environment = Environment{{"PATH", "/none"}};
  broken[1].arguments = {processFixture(), "cwd"};
  broken[1].workingDirectory = dir / "missing";
  broken[2].arguments = {(dir / "missing").string()};
  for (const auto &options : broken) {
    try {
      tied(options);
      ADD_FAILURE() << "spawning should fail for " << options.arguments.front();
    } catch (const System::Failure &failure) {
      EXPECT_EQ(failure.call(), "posix_spawn");
      EXPECT_EQ(failure.code(), ENOENT);
    }
  }
}

// The fixture starts a child tied to itself from a thread that ends at once, shows that the child
// outlived the thread, and is then killed: the child, which would otherwise sleep for 10 minutes,
// gets the chosen signal from the kernel.
TEST(TiedChild, TheChildGetsItsSignalWhenTheProcessDiesNotWhenItsThreadEnds) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SpawnOptions options;
    options.arguments = {testing::builtProgram("tied_child_fixture").string(),
                         std::to_string(signal)};
    options.standardInput = SpawnOptions::Stream::null;
    auto starter = System::spawnProcess(options);
    std::string line;
    char byte = 0;
    while (::read(starter.standardOutput.get(), &byte, 1) == 1 && byte != '\n') {
      line += byte;
    }
    int childId = 0;
    std::string echoed;
    std::istringstream(line) >> childId >> echoed;
    ASSERT_GT(childId, 0) << "signal " << signal << ": " << line << " "
                          << System::collectExitStatus(starter.processId, true)->description();
    EXPECT_EQ(line, std::to_string(childId) + " still here");
    EXPECT_TRUE(System::processExists(childId));

    ASSERT_EQ(::kill(starter.processId, SIGKILL), 0);
    EXPECT_EQ(System::collectExitStatus(starter.processId, true),
              (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
    EXPECT_TRUE(testing::processEndsWithin(childId, 20s)) << "signal " << signal;
  }
}

} // namespace
} // namespace kestro
