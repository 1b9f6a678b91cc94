// deleteTask: a stopped desktop session of Codex or Claude Code deleted and hidden.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

// Walks deletion through its refusals, one deletion held open in the connector, and a repeat after
// success. Success shows in three places: the result, the hidden mark in the store and the event
// sent to the subscriber.
class DeleteTaskHandler : public DispatcherTest {};

TEST_F(DeleteTaskHandler, DeletingNeedsAStoppedCodexOrClaudeSession) {
  open();
  subscribe();
  claude->deletesSessions = true;
  addTask("claude:t1");
  addTask("claude:busy", TaskStatus::waitingInput);
  addTask("hermes:t1");

  const CommandResult missing = send(deleteCommand("d1", "claude:none"));
  EXPECT_EQ(missing.error, "本机没有这个会话");
  const CommandResult busy = send(deleteCommand("d2", "claude:busy"));
  EXPECT_EQ(busy.error, "会话还在进行中，等它停下来再删除");
  EXPECT_EQ(busy.taskId, "claude:busy");
  const CommandResult unsupported = send(deleteCommand("d3", "hermes:t1"));
  EXPECT_EQ(unsupported.error, "这个 Agent 不支持删除电脑端会话");
  EXPECT_EQ(unsupported.taskId, "hermes:t1");
  EXPECT_TRUE(hermes->calls.empty());

  claude->gate = std::make_shared<TestGate>();
  // Discards the events caused by the setup, so that the later count of taskRemoved covers only
  // the deletion.
  delivered();
  auto first = begin(deleteCommand("d4", "claude:t1"));
  // While the first deletion is held at the gate, a second one is refused as if the session were
  // busy, and a follow-up gets a text of its own.
  EXPECT_EQ(send(deleteCommand("d5", "claude:t1")).error, "会话还在进行中，等它停下来再删除");
  EXPECT_EQ(send(followUpCommand("f1", "claude:t1")).error, "这个会话正在删除");
  claude->gate->open();
  const CommandResult deleted = finish(first);
  EXPECT_TRUE(deleted.ok) << deleted.error.value_or("");
  EXPECT_EQ(deleted.taskId, "claude:t1");
  EXPECT_TRUE(store->isHidden("claude:t1"));
  const auto removed = delivered(Event::Kind::taskRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].taskId, "claude:t1");

  // Repeating a deletion is harmless: the hidden mark answers it with success, and the connector's
  // count stays at 1.
  const CommandResult again = send(deleteCommand("d6", "claude:t1"));
  EXPECT_TRUE(again.ok) << "a hidden task is deleted already";
  EXPECT_EQ(claude->count("deleteTask"), 1u);
}

} // namespace
} // namespace kestro::testing
