// interrupt: the running turn ended through the connector, inside the task guard.

#include <gtest/gtest.h>

#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

class InterruptHandler : public DispatcherTest {};

TEST_F(InterruptHandler, TheConnectorEndsTheTurnAndNamesTheTask) {
  open();
  addTask("codex:t1", TaskStatus::running);
  // A connector that hands back its own id for the task.
  codex->answer = [](const ConnectorCall &) { return ConnectorOutcome{"t1", false, true}; };
  const CommandResult result = send(interruptCommand("i1", "codex:t1"));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, "codex:t1");
  ASSERT_EQ(codex->calls.size(), 1u);
  EXPECT_EQ(codex->calls[0].operation, "interrupt");
  EXPECT_EQ(codex->calls[0].target, "codex:t1");
  EXPECT_EQ(store->owner("codex:t1"), TaskOwner::observer);

  EXPECT_EQ(send(bare(Command::Kind::interrupt, "i2")).error, "缺少 interrupt 载荷");
  EXPECT_EQ(codex->calls.size(), 1u);
}

} // namespace
} // namespace kestro::testing
