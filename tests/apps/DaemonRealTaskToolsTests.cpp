// The task tools with the pinned real `codex` through the daemon, its model the loopback Responses
// stand-in: a phone task in which codex calls the `kestro` MCP server that the daemon configured
// for its thread. The tool's effect is real (the link is on the task the phone sees, and the
// tool's answer reaches the model's next request), and the task token reaches `kestro mcp`
// through the environment only.

#include "DaemonFixture.hpp"
#include "TaskTokenSight.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;
using CodexReply = testing::FakeCodexProvider::Reply;

class DaemonRealCodexTaskTools : public DaemonRealCodex {
protected:
  // The bodies codex posted so far, as text.
  std::vector<std::string> requestBodies() {
    return loop.run([&] {
      std::vector<std::string> bodies;
      for (const auto &request : provider->requests()) {
        bodies.push_back(request.body.acpLineOrThrow());
      }
      return bodies;
    });
  }

  // The task's last message once it has completed; empty before.
  std::string lastMessage(const std::string &taskId) {
    const json now = task(taskId);
    return now.is_object() && now.value("status", "") == "completed" ? now.value("lastMessage", "")
                                                                     : "";
  }
};

TEST_F(DaemonRealCodexTaskTools,
       CodexSharesALinkThroughTheTaskToolsWithTheTokenOnlyInItsEnvironment) {
  loop.run([&] { provider->enqueue(CodexReply::text("Ready.")); });
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return appServerGroup().has_value(); }));
  const json started =
      send({{"kind", "startTask"},
            {"startTask",
             {{"source", "codex"}, {"projectPath", project.string()}, {"prompt", "get ready"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] { return lastMessage(taskId) == "Ready."; }, codexTurnBound))
      << task(taskId).dump();

  // The call comes in a follow-up: codex 0.177 offers the model an MCP server's tools as soon as
  // it lists them, but a turn that began while the server was still starting cannot call them
  // ("unsupported call"), and on a loaded machine the first turn may begin that early.
  loop.run([&] {
    provider->enqueue(CodexReply::mcpCall(
        "kestro", "share_link",
        JSONValue::object({{"url", "https://example.com/pull/7"}, {"title", "The pull request"}})));
    provider->enqueue(CodexReply::text("Shared the pull request."));
  });
  const json followed =
      send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "share it"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] { return lastMessage(taskId) == "Shared the pull request."; },
                                  codexTurnBound))
      << task(taskId).dump();
  const auto bodies = requestBodies();
  ASSERT_GE(bodies.size(), 3u);
  // The tool ran without asking anyone, and its answer went back to the model.
  EXPECT_NE(bodies.back().find("Shared with the user"), std::string::npos) << bodies.back();
  ASSERT_EQ(task(taskId).value("artifacts", json::array()).size(), 1u) << task(taskId).dump();
  const json artifact = task(taskId)["artifacts"][0];
  EXPECT_EQ(artifact["kind"], "link") << artifact.dump();
  EXPECT_EQ(artifact["title"], "The pull request") << artifact.dump();
  EXPECT_EQ(artifact["url"], "https://example.com/pull/7") << artifact.dump();

  // codex keeps its MCP server for the thread: the token is in that server's environment, and
  // on no command line nor in any file of the test's folders (codex's home and session logs,
  // the daemon's support folder and logs).
  expectTokenOnlyInEnvironment({dir.path()});

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
