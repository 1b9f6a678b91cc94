// The task guard of follow-ups, approvals and interrupts: the tasks it refuses, live ownership
// while the connector works, and the task id the connector answers with.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

// Drives follow-up guard checks through approve and interrupt commands against fake connectors.
// Each test opens the dispatcher, registers tasks in the store, sends commands and then compares
// the result, the calls the fakes recorded and the owner the store reports. Where ownership
// matters, a gate parks the connector in the middle of a call so that the state can be read from
// outside.
class TaskGuard : public DispatcherTest {};

TEST_F(TaskGuard, TheGuardRefusesTasksItCannotReach) {
  registry->setEnabled(false, ConnectorKind::hermes);
  configuration.connectors = {codex, claude, hermes};
  open();
  addTask("codex:t1");
  struct Case {
    std::string taskId;
    std::string error;
  };
  // The checks have an order. "hermes:t1" was not added as a task, yet the answer names the
  // disabled connector, so the switch is looked at before the store. "pi" is absent from the
  // configured connectors, and "foo" has no kind in front.
  const Case cases[] = {
      {"foo", "无法识别的任务 id：foo"},
      {"claude:missing", "本机没有这个任务：claude:missing"},
      {"hermes:t1", "hermes 连接器已停用"},
      {"pi:t1", "本机没有 pi 连接器"},
  };
  int n = 0;
  for (const auto &[taskId, error] : cases) {
    const CommandResult result = send(interruptCommand("i" + std::to_string(n++), taskId));
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.taskId, taskId);
  }
  EXPECT_TRUE(codex->calls.empty() && claude->calls.empty() && hermes->calls.empty());
}

TEST_F(TaskGuard, TheGuardHoldsTheTaskLiveOnlyWhileTheConnectorDrivesIt) {
  open();
  addTask("claude:t1");
  // The gate keeps the approval inside the connector, so the owner can be read while the call is
  // still running. begin() returns before the command ends and finish() collects its result.
  claude->gate = std::make_shared<TestGate>();
  auto approving = begin(approveCommand("a1", "claude:t1"));
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::live);
  claude->failure = std::make_exception_ptr(ConnectorError("没有这个请求", false, std::nullopt));
  claude->gate->open();
  const CommandResult failed = finish(approving);
  EXPECT_EQ(failed.error, "没有这个请求");
  EXPECT_EQ(failed.taskId, "claude:t1");
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::observer);

  claude->failure = nullptr;
  // The connector answers with a different id than it was asked about. The claim then moves:
  // claude:t2 stays live after the command, while claude:t1 goes back to the observer.
  claude->answer = [](const ConnectorCall &) { return ConnectorOutcome{"claude:t2", true, true}; };
  const CommandResult moved = send(interruptCommand("i1", "claude:t1"));
  EXPECT_EQ(moved.taskId, "claude:t2");
  EXPECT_EQ(store->owner("claude:t2"), TaskOwner::live) << "the new id stays claimed";
  EXPECT_EQ(store->owner("claude:t1"), TaskOwner::observer);

  const auto &approve = claude->calls.front();
  EXPECT_EQ(approve.requestId, "request-1");
  EXPECT_EQ(approve.decision, Command::Approve::Decision::allow);
}

TEST_F(TaskGuard, TheTaskIdAConnectorHandsBackIsCompletedToItsKind) {
  open();
  addTask("claude:abc");
  struct Case {
    const char *returned;
    bool ok;
    const char *taskId;
  };
  // The returned id is trimmed, then given the connector's kind unless it already has it.
  // "codex:abc" from claude counts as a bare id and becomes "claude:codex:abc". Blank text is a
  // failure, and the result keeps the id that was asked for.
  const Case cases[] = {
      {" abc ", true, "claude:abc"},
      {"claude:abc", true, "claude:abc"},
      {"codex:abc", true, "claude:codex:abc"},
      {" \n", false, "claude:abc"},
  };
  int n = 0;
  for (const auto &[returned, ok, taskId] : cases) {
    std::string answer = returned;
    claude->answer = [answer](const ConnectorCall &) { return ConnectorOutcome{answer}; };
    const CommandResult result = send(approveCommand("a" + std::to_string(n++), "claude:abc"));
    EXPECT_EQ(result.ok, ok) << returned;
    EXPECT_EQ(result.taskId, taskId) << returned;
    if (!ok) {
      EXPECT_EQ(result.error, "claude 连接器没有返回任务 id");
    }
  }
}

} // namespace
} // namespace kestro::testing
