#include <gtest/gtest.h>

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"

// This test program's own kill(): while `recordingKills` is set it notes the calls instead of
// making them, so the tree walk can be checked on real process ids without signalling anything.
namespace {
bool recordingKills = false;
std::vector<std::pair<int, int>> recordedKills;
} // namespace

extern "C" int kill(pid_t processId, int signal) {
  if (recordingKills) {
    recordedKills.emplace_back(processId, signal);
    return 0;
  }
  return static_cast<int>(::syscall(SYS_kill, processId, signal));
}

namespace kestro {
namespace {

std::vector<std::pair<int, int>> killsMadeBy(void (*action)(int), int processId) {
  recordedKills.clear();
  recordingKills = true;
  action(processId);
  recordingKills = false;
  return recordedKills;
}

TEST(ProcessTreeSignals, NeverReachEveryProcessThisProcessOrItsGroup) {
  auto interrupt = [](int id) { PlatformProcess::interrupt(id); };
  auto terminate = [](int id) { System::terminateProcessTree(id, SIGKILL); };
  const int self = static_cast<int>(::getpid());
  const int group = static_cast<int>(::getpgrp());

  for (auto action : {+interrupt, +terminate}) {
    for (int id : {-1, 0, 1}) {
      EXPECT_TRUE(killsMadeBy(action, id).empty()) << id;
    }
    // Ending the tree of an ancestor leaves this process, its group and every process alone.
    auto kills = killsMadeBy(action, static_cast<int>(::getppid()));
    EXPECT_FALSE(kills.empty());
    for (auto [target, signal] : kills) {
      EXPECT_NE(target, self);
      EXPECT_NE(target, -self);
      EXPECT_NE(target, -group);
      EXPECT_NE(target, -1);
    }
  }
}

} // namespace
} // namespace kestro
