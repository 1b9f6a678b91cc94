// A task worktree end to end: the host paired with kestro-phone-sim through kestro-relay-sim, an
// ACP connector running the fake ACP agent, and real git in a temporary HOME. The phone starts a
// task in a worktree, reads its changes as an uploaded document and merges it.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent_core/host/AgentHost.hpp"
#include "agent_core/relay/CredentialStore.hpp"
#include "agent_core/settings/KeyValueStore.hpp"
#include "agent_core/worktrees/GitSandbox.hpp"
#include "agent_core/worktrees/WorktreeFixture.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/WorkingChanges.hpp"
#include "support/SimHarness.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Presents one ACP agent to the dispatcher the way the host's hub presents all of them.
class OneAgentHub : public MultiAgentConnector {
public:
  // The hub shares ownership of one connector, and its approve, interrupt, start and follow-up
  // calls go to that connector whatever agent the request names.
  explicit OneAgentHub(std::shared_ptr<acp::AcpConnector> agent) : agent_(std::move(agent)) {}

  ConnectorKind kind() const override { return ConnectorKind::acp; }
  // Finishes at once without asking the agent, so an availability check passes for whatever name
  // it is given.
  Awaitable<void> checkAvailable(std::string) override { co_return; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override {
    // The local copy lives in the coroutine frame, so the connector stays alive while the call is
    // suspended even if the hub is destroyed meanwhile. The other forwarding methods copy it for
    // the same reason.
    auto agent = agent_;
    co_return co_await agent->approve(std::move(request.taskId), std::move(request.requestId),
                                      request.decision);
  }
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override {
    auto agent = agent_;
    co_return co_await agent->interrupt(std::move(taskId));
  }

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override {
    auto agent = agent_;
    // Passes on the folder, the prompt and the images. The project path in the request is
    // therefore the folder the agent works in, which the working directory check further down
    // compares with the worktree.
    co_return co_await agent->start(std::move(request.projectPath), std::move(request.prompt),
                                    std::move(request.images));
  }
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override {
    auto agent = agent_;
    co_return co_await agent->followUp(std::move(request.taskId), std::move(request.prompt),
                                       std::move(request.images));
  }

private:
  std::shared_ptr<acp::AcpConnector> agent_;
};

// The steps build on each other: pairing gives the phone its state folder, the started task gives
// the task id, and that id drives both the reading and the merge. The sandbox is declared first,
// so its environment is set before the relay starts and is restored after the later locals are
// gone.
TEST(TaskWorktreeRoad, StartsReadsAndMergesAPhoneTaskInItsOwnWorktree) {
  GitSandbox sandbox;
  const fs::path repo = sandbox.repository("project", {{"README.md", "hello\n"}});
  RelaySimProcess relay;
  LoopThread loop;
  const fs::path support = sandbox / "support";
  const fs::path phone = sandbox / "phone";
  // The lambdas below capture this pointer by value, so the credential store lives as long as the
  // host's callbacks do.
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<acp::AcpConnector> agent;

  loop.run([&] {
    auto dependencies = AgentHost::Dependencies::defaults(support, (sandbox / "home").string());
    dependencies.clock = Clock::system();
    dependencies.saveCredentials = [credentials](const RelayCredentials &saved) {
      credentials->save(saved);
    };
    // The relay address is put into the settings before the host is made from them, so the host
    // has it when it starts.
    auto settings = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>(),
                                                    Clock::system(), (sandbox / "home").string());
    settings->relayURLString.set(relay.url());
    host = AgentHost::make(
        loop.executor(), settings, [credentials] { return credentials->load(); }, dependencies);
  });
  awaitOn(loop, host->start());
  awaitOn(loop, host->phonePairing()->beginPairing());
  // The offer exists once beginPairing has finished, which is why that call is awaited first. The
  // payload is built on the loop and comes back as a plain string.
  const std::string link = loop.run(
      [&] { return host->phonePairing()->pairingPayload(*host->phonePairing()->offer().get()); });
  auto claim = runPhone({"claim", link, "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  // A successful claim does not show that the host has reached the connected state, so the test
  // polls for it on the loop before sending commands.
  ASSERT_TRUE(eventually([&] {
    return loop.run(
        [&] { return host->connectionState().get() == RelayConnectionState::connected(); });
  }));

  // The connector shares the host's store and task contexts, so it can be built after the host
  // exists. What it records about a task is then visible through host->store().
  loop.run([&] {
    acp::AcpConnector::Configuration configuration;
    configuration.spec =
        acp::AcpAgentSpec{"fake", "Fake Agent", builtProgram("fake_acp_agent").string(),
                          {},     {},           acp::AcpAgentSpec::Origin::manifest,
                          true};
    configuration.store = host->store();
    configuration.registry = host->taskContexts();
    configuration.archive =
        std::make_shared<acp::AcpSessionArchive>(support / "acp-sessions.json", Clock::system());
    configuration.homeDirectory = (sandbox / "home").string();
    configuration.clock = Clock::system();
    agent = acp::AcpConnector::make(loop.executor(), configuration);
    // The id "fake" must be the same here, in the spec above and in the connectorId of the
    // startTask command.
    host->registry()->setAcpEntries({{"fake", "Fake Agent"}});
    host->dispatcher()->registerConnector(std::make_shared<OneAgentHub>(agent));
  });

  // Runs the phone program once per command, with the state folder written by the claim. EXPECT is
  // used because an ASSERT returns without a value, which does not compile in a lambda that
  // returns a result.
  auto send = [&](const nlohmann::json &command) {
    auto sent = runPhone({"send", "--state", phone.string(), "--timeout", "30"}, command.dump());
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    return ProtocolJSON::decode<CommandResult>(sent.out);
  };

  const auto started = send({{"kind", "startTask"},
                             {"startTask",
                              {{"source", "acp"},
                               {"connectorId", "fake"},
                               {"projectPath", repo.string()},
                               {"prompt", "write hello.txt hi from the agent"},
                               {"worktree", true}}}});
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const std::string taskId = started.taskId.value_or("");
  // The worktree has to exist by the time the reply arrives, as nothing waits here. The size is
  // asserted because front() on an empty list is undefined.
  const auto folders = worktreeFolders(repo);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path worktree = folders.front();
  // Waits for both the file and the end of the run, since the file can appear while the task is
  // still running. The task is tested before its status is read, as the lookup may find nothing.
  ASSERT_TRUE(eventually([&] {
    return loop.run([&] {
      auto task = host->store()->task(taskId);
      return fs::exists(worktree / "hello.txt") && task && task->status != TaskStatus::running;
    });
  }));
  EXPECT_EQ(loop.run([&] { return host->store()->task(taskId)->workingDirectory(); }),
            worktree.string());
  // Until the merge, the agent's file exists in the worktree and not in the user's own checkout.
  EXPECT_FALSE(fs::exists(repo / "hello.txt"));

  // The reply carries an artifact id instead of the changes; a second phone command fetches the
  // document itself.
  const auto fetched = send({{"kind", "fetchChanges"}, {"fetchChanges", {{"taskId", taskId}}}});
  ASSERT_TRUE(fetched.ok) << fetched.error.value_or("");
  ASSERT_TRUE(fetched.artifactId);
  auto document = runPhone({"fetch", *fetched.artifactId, "--state", phone.string()});
  ASSERT_EQ(document.exitCode, 0) << document.err;
  const auto changes = ProtocolJSON::decode<WorkingChanges>(document.out);
  EXPECT_EQ(changes.mergeTarget, "main");
  ASSERT_EQ(changes.files.size(), 1u);
  EXPECT_EQ(changes.files[0].path, "hello.txt");
  EXPECT_EQ(changes.files[0].status, ChangedFile::Status::untracked);
  // The agent's file is new and uncommitted, so its patch starts from nothing: zero old lines, one
  // new line.
  EXPECT_EQ(changes.files[0].patch, "@@ -0,0 +1,1 @@\n+hi from the agent\n");

  const std::string title = loop.run([&] { return host->store()->task(taskId)->title; });
  // Taken before the merge, so that main~1 can be compared with it afterwards: equality means main
  // gained one commit on top of its old tip, and the next check finds the task's title as that
  // commit's subject.
  const std::string before = sandbox.git(repo, {"rev-parse", "main"});
  const auto merged = send({{"kind", "mergeWorktree"}, {"mergeWorktree", {{"taskId", taskId}}}});
  ASSERT_TRUE(merged.ok) << merged.error.value_or("");
  EXPECT_EQ(sandbox.git(repo, {"rev-parse", "main~1"}), before);
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s", "main"}), title);
  EXPECT_EQ(GitSandbox::read(repo / "hello.txt"), "hi from the agent\n");
  // A merge also clears up: the folder, the task branch and the saved record are gone, and the
  // task is hidden in the store.
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_TRUE(taskBranches(sandbox, repo).empty());
  const auto records = ProtocolJSON::parse(GitSandbox::read(support / "kestro-worktrees.json"));
  EXPECT_TRUE(records["worktrees"].empty());
  EXPECT_TRUE(loop.run([&] { return host->store()->isHidden(taskId); }));

  // The agent is shut down before the host whose store it uses. Both are awaited, and the
  // references are then dropped on the loop thread while the loop still runs.
  awaitOn(loop, agent->shutdown());
  awaitOn(loop, host->shutdown());
  loop.run([&] {
    agent.reset();
    host.reset();
  });
}

} // namespace
} // namespace kestro::testing
