// The phone's commands reaching the Claude connector through the command dispatcher: a start
// whose permission request the phone approves, and the deletion of a finished desktop session.

#include <gtest/gtest.h>

#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"

namespace kestro::testing {
namespace {

constexpr const char *issued = "2024-05-01T09:29:00Z";

class ClaudeDispatchTest : public ClaudeConnectorTest {
protected:
  // Has to run before handle(), which goes straight through the dispatcher pointer. It hands over
  // the fixture's own store and clock, so what a command changes can be read back with task().
  void dispatchTo() {
    CommandDispatcher::Configuration with;
    with.store = store;
    with.connectors = {connector};
    with.clock = clock;
    dispatcher = CommandDispatcher::make(context.get_executor(), with);
  }
  // Runs before the fixture's members are destroyed, so the shutdown still has the context it
  // needs. The pointer is null when a test stops before dispatchTo().
  ~ClaudeDispatchTest() override {
    if (dispatcher) {
      run(dispatcher->shutdown());
    }
  }
  CommandResult handle(Command command) { return run(dispatcher->handle(std::move(command))); }

  std::shared_ptr<CommandDispatcher> dispatcher;
};

TEST_F(ClaudeDispatchTest, ThePhonesApprovalReachesTheRunAsAnAllowWithItsInput) {
  // The ask step carries two ids: r1 comes back as the request_id of the answer, while toolu_1 is
  // the id the task shows and the phone approves.
  script({"init read ask=r1,toolu_1 say=ran result eof"});
  connect();
  dispatchTo();
  Command::StartTask start;
  start.source = TaskSource::claude;
  start.projectPath = project().string();
  start.prompt = "list the files";
  auto started = handle(Command::makeStartTask(start, issued, "c1", "computer-1"));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(started.taskId, std::string("claude:") + sessionOne);

  // The start returns before the permission request is known to have arrived, and the next line
  // dereferences pendingRequest.
  waitForStatus(sessionOne, TaskStatus::waitingApproval);
  EXPECT_EQ(task(*started.taskId)->pendingRequest->id, "toolu_1");
  auto approved = handle(Command::makeApprove(
      Command::Approve{*started.taskId, "toolu_1", Command::Approve::Decision::allow}, issued, "c2",
      "computer-1"));
  ASSERT_TRUE(approved.ok) << approved.error.value_or("");
  // The answer is read at index 1, so two lines must have arrived first.
  waitForStdinLines(0, 2);
  // The approval names only toolu_1, yet the reply must carry r1 and give the command's input back
  // as updatedInput.
  EXPECT_EQ(stdinLines(0)[1]["response"],
            nlohmann::json::parse(R"({"subtype":"success","request_id":"r1",
                "response":{"behavior":"allow","updatedInput":{"command":"ls"}}})"));
  waitForStatus(sessionOne, TaskStatus::completed);
  EXPECT_EQ(task(*started.taskId)->lastMessage, "ran");
}

TEST_F(ClaudeDispatchTest, DeletingADesktopSessionRemovesItsTranscriptAndHidesTheTask) {
  const std::string id = "50000000-0000-4000-8000-000000000001";
  // The file is named after the session id and sits under the folder /work/app written with
  // dashes. The hook below sends no transcript_path, so the deletion has to find the file without
  // being told where it is.
  auto transcript = dir.write("claude-home/projects/-work-app/" + id + ".jsonl", "{}\n");
  connect();
  dispatchTo();
  // A Stop with no prompt before it is enough to make the session known, and leaves it finished.
  hook({{"hook_event_name", "Stop"}, {"session_id", id}, {"cwd", "/work/app"}});
  ASSERT_TRUE(task("claude:" + id));
  auto deleted = handle(
      Command::makeDeleteTask(Command::DeleteTask{"claude:" + id}, issued, "c3", "computer-1"));
  ASSERT_TRUE(deleted.ok) << deleted.error.value_or("");
  EXPECT_FALSE(std::filesystem::exists(transcript));
  EXPECT_FALSE(task("claude:" + id));
  EXPECT_TRUE(store->isHidden("claude:" + id));
}

} // namespace
} // namespace kestro::testing
