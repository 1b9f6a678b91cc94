// The connector against a tiny agent written on the pinned ACP SDK (tests/support/
// sdk_acp_agent.mjs, run with the machine's node): the real wire, in real time.

#include <gtest/gtest.h>

#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/acp/AcpConnectorFixture.hpp"
#include "support/TestAgents.hpp"

namespace kestro::acp::harness {
namespace {

// Drives a live agent process through two scenarios: a task that asks for permission, completes
// and takes a follow-up, and a session listing that turns into task records. This helper builds
// the launch spec, and each test registers the same "sdk" id with the registry before it connects.
// Results are read back from the task records. Replies arrive asynchronously, so a check on a
// started task follows a wait for the state it needs.
AcpAgentSpec sdkAgent(Environment environment = {}) {
  auto node = AgentBinary::detect("node");
  // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. The
  // spec is still built, with plain "node" as the command.
  EXPECT_TRUE(node) << "node is not installed; run scripts/setup";
  environment["KESTRO_TEST_AGENTS_DIR"] = kestro::testing::testAgentsDirectory();
  return AcpAgentSpec{"sdk",
                      "SDK Agent",
                      node.value_or("node"),
                      {std::string(KESTRO_SOURCE_DIR) + "/tests/support/sdk_acp_agent.mjs"},
                      std::move(environment),
                      AcpAgentSpec::Origin::manifest,
                      true};
}

TEST_F(AcpConnectorTest, AnAgentOnTheACPSDKIsStartedAskedForPermissionAndContinued) {
  AcpAgentSpec agent = sdkAgent();
  registry->setAcpEntries({{"sdk", "SDK Agent"}});
  AcpConnector::Configuration with = configuration(agent);
  with.clock = Clock::system();
  auto connector = connectConfigured(with);

  ConnectorOutcome started = run(connector->start(project().string(), "permission to edit", {}));
  ASSERT_EQ(started.taskId, "acp:sdk:sdk-1");
  waitForStatus(started.taskId, TaskStatus::waitingApproval);
  // Copied while the request is open, because approving it below changes the record. The
  // dereference relies on waitingApproval coming with a pending request.
  const PendingRequest asked = *task(started.taskId)->pendingRequest;
  EXPECT_EQ(asked.id, "call-1");
  EXPECT_EQ(asked.kind, PendingRequest::Kind::fileChange);
  EXPECT_EQ(asked.summary, "Edit notes.txt");
  ASSERT_TRUE(asked.questions);
  EXPECT_EQ(asked.questions->front().options,
            (std::vector<PendingOption>{{"Allow", std::nullopt}}));

  run(connector->approve(started.taskId, "call-1", Command::Approve::Decision::allow));
  waitForStatus(started.taskId, TaskStatus::completed);
  EXPECT_EQ(task(started.taskId)->lastMessage, "permission: allow");
  EXPECT_EQ(connector->knownCapabilities(), (AcpCapabilities{1, false, false, false, false, 0}));

  // The session is still held by the process: the follow-up needs no load.
  ConnectorOutcome continued = run(connector->followUp(started.taskId, "and again", {}));
  EXPECT_EQ(continued, (ConnectorOutcome{started.taskId, true, true}));
  // Status alone is not enough here: the first turn already left the task completed, so the wait
  // also needs the second turn's text.
  pumpUntil([&] {
    auto record = task(started.taskId);
    return record && record->status == TaskStatus::completed &&
           record->lastMessage == "echo: and again";
  });
  TranscriptPage page = run(connector->entries(started.taskId, 10));
  std::vector<std::string> shown;
  for (const auto &entry : page.entries) {
    shown.push_back(entry.message.text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"permission to edit", "Edit notes.txt",
                                             "permission: allow", "and again", "echo: and again"}));
  // The whole vector is compared, so a second report during the two turns would fail even if it
  // were identical.
  EXPECT_EQ(health, (std::vector<HealthReport>{{ConnectorInfo::Status::ok, std::nullopt, false}}));
}

TEST_F(AcpConnectorTest, TheSessionListOfAnAgentOnTheACPSDKBecomesDesktopTasks) {
  registry->setAcpEntries({{"sdk", "SDK Agent"}});
  // On the virtual clock's calendar the sessions are recent.
  auto connector = connectConfigured(configuration(sdkAgent({{"SDK_ACP_LIST", "1"}})));
  run(connector->refreshList());
  EXPECT_TRUE(connector->isListBaselined());
  // Keyed by id so that the checks do not depend on the order in which the tasks are returned.
  std::map<std::string, TaskRecord> tasks;
  for (auto &record : run(connector->staticTasks())) {
    tasks[record.id] = record;
  }
  // Three sessions over two pages; the times carry milliseconds, as real agents send them.
  ASSERT_EQ(tasks.size(), 3u);
  // operator[] inserts an empty record for an unknown id, so a missing session shows up as a wrong
  // title, not as a crash.
  const TaskRecord &third = tasks["acp:sdk:listed-3"];
  EXPECT_EQ(third.title, "Listed 3");
  EXPECT_EQ(third.updatedAt, "2026-12-17T01:47:43Z");
  EXPECT_EQ(third.projectPath, dir.path().string());
  EXPECT_EQ(third.origin, TaskOrigin::desktop);
}

} // namespace
} // namespace kestro::acp::harness
