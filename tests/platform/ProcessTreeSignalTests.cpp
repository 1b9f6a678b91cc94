#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// A process of the tree that gives itself a name with a line break and a parenthesis (any
// program may) is still found below its parent and ended with it.
TEST(ProcessTreeSignals, ReachAProcessWhoseNameHoldsALineBreak) {
  // The child's id and the grandchild's readiness come through pipes of their own: the two
  // processes write in either order.
  int idPipe[2], readyPipe[2];
  ASSERT_EQ(::pipe(idPipe), 0);
  ASSERT_EQ(::pipe(readyPipe), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, "b\n) Z 1 1 1", 0, 0, 0);
      const char ready = 'r';
      (void)!::write(readyPipe[1], &ready, 1);
      for (;;) {
        ::pause();
      }
    }
    (void)!::write(idPipe[1], &child, sizeof child);
    for (;;) {
      ::pause();
    }
  }
  pid_t child = 0;
  // Should the start fail, neither process outlives the test (they hold its output open).
  struct Leftovers {
    const pid_t &parent, &child;
    bool armed = true;
    ~Leftovers() {
      if (armed) {
        for (pid_t id : {child, parent}) {
          if (id > 0) {
            ::kill(id, SIGKILL);
          }
        }
        ::waitpid(parent, nullptr, 0);
      }
    }
  } leftovers{parent, child};
  char ready = 0;
  pid_t announced = 0;
  const bool known =
      ::read(idPipe[0], &announced, sizeof announced) == static_cast<ssize_t>(sizeof announced);
  child = known ? announced : 0;
  ASSERT_TRUE(known);
  ASSERT_EQ(::read(readyPipe[0], &ready, 1), 1);
  leftovers.armed = false;
  for (int end : {idPipe[0], idPipe[1], readyPipe[0], readyPipe[1]}) {
    ::close(end);
  }

  System::terminateProcessTree(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  // The child, adopted by another process once its parent ended, counts as gone once it has
  // ended, reaped or not.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (System::processExists(child) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  const bool gone = !System::processExists(child);
  if (!gone) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(gone);
}

} // namespace
} // namespace kestro
