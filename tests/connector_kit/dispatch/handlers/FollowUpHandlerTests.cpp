// followUp: images, the model choice and auto-approve passed on through the guard, and a task
// whose worktree was deleted refused.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "connector_kit/dispatch/handlers/WorktreeFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// Sends follow-ups with images, a model choice and auto-approve, and checks what reaches the
// connector, the inbox and the store. Options a connector or task cannot take are refused with a
// text for each, and the tests remove them one at a time to reach the next check.
class FollowUpHandler : public DispatcherTest {};
// Uses the worktree fixture, whose task claude:m1 lives in a worktree.
class FollowUpInWorktree : public WorktreeTaskTest {};

TEST_F(FollowUpHandler, FollowUpsPassImagesAndTheModelChoiceAndCheckAutoApprove) {
  open();
  addTask("codex:t1");
  addTask("hermes:t1");
  addTask("claude:home", TaskStatus::idle, home());
  codex->takesModelChoice = true;
  Command::FollowUp payload{
      "codex:t1", "look",       std::vector<MessageAttachment>{{"img-1", "image/png", 10}},
      "gpt-x",    std::nullopt, true};
  const CommandResult result =
      send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f1", thisAgent));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  ASSERT_EQ(codex->calls.size(), 1u);
  // The connector gets the local path the inbox returned, not the attachment from the command.
  EXPECT_EQ(codex->calls[0].images, ImageFiles{"/inbox/img-1"});
  EXPECT_EQ(codex->calls[0].selection, (ModelSelection{"gpt-x", std::nullopt}));
  // Auto-approve is stored for the project folder, not for the single task.
  EXPECT_TRUE(store->isAutoApproveEnabled(repo()));
  ASSERT_EQ(inbox->received.size(), 1u);
  EXPECT_EQ(inbox->received[0].commandId, "f1");

  // The payload still has its image and auto-approve, and the answer names auto-approve, so that
  // is checked before images. Each later send drops the option just refused.
  payload.taskId = "hermes:t1";
  payload.model.reset();
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f2", thisAgent)).error,
            "这个 agent 不支持自动批准");
  payload.autoApprove.reset();
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f3", thisAgent)).error,
            "这个 Agent 暂不支持发图");
  payload.attachments.reset();
  // An effort without a model already counts as a model choice.
  payload.effort = "high";
  EXPECT_EQ(send(Command::makeFollowUp(payload, "2024-05-01T09:29:00Z", "f4", thisAgent)).error,
            "这个 agent 不能从手机换模型");

  Command::FollowUp outside{"claude:home", "hi"};
  outside.autoApprove = true;
  const CommandResult refused =
      send(Command::makeFollowUp(outside, "2024-05-01T09:29:00Z", "f5", thisAgent));
  EXPECT_EQ(refused.error, "不在项目中的会话不能开自动批准");
  EXPECT_EQ(refused.taskId, "claude:home");
  // Switching auto-approve off is accepted outside a project; only switching it on needs one.
  outside.autoApprove = false;
  EXPECT_TRUE(send(Command::makeFollowUp(outside, "2024-05-01T09:29:00Z", "f6", thisAgent)).ok);
}

TEST_F(FollowUpHandler, ImagesNeedAConnectorThatTakesThemAndAnInbox) {
  configuration.inbox = nullptr;
  open();
  addTask("codex:t1");
  addTask("hermes:t1");
  // An empty attachment list counts as no images: it passes although hermes takes none and there
  // is no inbox.
  Command::FollowUp none{"hermes:t1", "hi", std::vector<MessageAttachment>{}};
  EXPECT_TRUE(send(Command::makeFollowUp(none, "2024-05-01T09:29:00Z", "f1", thisAgent)).ok);
  Command::FollowUp image{"codex:t1", "hi",
                          std::vector<MessageAttachment>{{"img", "image/png", 3}}};
  const CommandResult refused =
      send(Command::makeFollowUp(image, "2024-05-01T09:29:00Z", "f2", thisAgent));
  // Codex does take images, so this refusal comes from the missing inbox alone.
  EXPECT_EQ(refused.error, "本机无法接收图片");
  EXPECT_EQ(refused.taskId, "codex:t1");
}

TEST_F(FollowUpInWorktree, AFollowUpCannotContinueInADeletedWorktree) {
  // The folder is removed after the fixture registered the task, so the store still knows it. The
  // follow-up must notice the loss before the connector is called.
  fs::remove_all(tree());
  const CommandResult refused = send(followUpCommand("f1", "claude:m1"));
  EXPECT_EQ(refused.error, "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + tree());
  EXPECT_TRUE(claude->calls.empty());
}

} // namespace
} // namespace kestro::testing
