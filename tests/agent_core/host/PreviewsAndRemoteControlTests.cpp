// What the host does with previews, terminals and the workspace channel, and the remote control
// it starts for a task that waits at a password prompt.

#include "agent_core/host/SharingFixture.hpp"

#include "util/Base64URL.hpp"
#include "util/Text.hpp"

namespace kestro::testing {
namespace {

using Previews = SharingFixture;

TEST(PreviewThumbnail, TheTitleIsCutSoThatTheSuffixFitsIn80Characters) {
  struct Case {
    std::string title;
    std::string expected;
  };
  const std::string seventyEight(78, 'a');
  const std::vector<Case> cases{
      {seventyEight, std::string(77, 'a') + " 截图"},
      {"ten chars!", "ten chars! 截图"},
      {"", " 截图"},
      {std::string(77, 'b'), std::string(77, 'b') + " 截图"},
  };
  for (const auto &each : cases) {
    EXPECT_EQ(HostSharing::thumbnailTitle(each.title), each.expected) << each.title;
    EXPECT_LE(text::characterCount(HostSharing::thumbnailTitle(each.title)), 80u);
  }
}

TEST_F(Previews, ThePreviewManagerAndWorkspaceAreMadeWithTheHostsSettings) {
  offerPreviewsAndWorkspace();
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_EQ(host->sharing()->previewTunnels(), previews);
  EXPECT_EQ(host->sharing()->previewSharing(), previews);
  EXPECT_EQ(host->sharing()->workspace(), workspace);
  const auto &given = previews->settings;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(given.apiTimeout, seconds(15));
  EXPECT_EQ(given.maxActive, 5u);
  EXPECT_EQ(given.connectWaitTimeout, seconds(5));
  EXPECT_FALSE(given.devServers.shellPath);
  EXPECT_EQ(given.devServers.startupTimeout, seconds(60));
  EXPECT_EQ(given.devServers.terminationGrace, seconds(5));
  EXPECT_EQ(given.devServers.pollInterval, milliseconds(250));
  EXPECT_EQ(given.tunnel.pingInterval, seconds(30));
  EXPECT_EQ(given.tunnel.initialBackoff, seconds(1));
  EXPECT_EQ(given.tunnel.maxBackoff, seconds(60));
  EXPECT_TRUE(given.transport);
  EXPECT_FALSE(awaitHere(context, given.credentials()));
  EXPECT_EQ(workspace->settings.previews, previews);
  EXPECT_TRUE(workspace->settings.screen);
  EXPECT_EQ(workspace->settings.home, home.string());
  // No credentials: nobody can open remote-control requests.
  EXPECT_EQ(workspace->sealingUpdates, 1);
  EXPECT_FALSE(workspace->sealedKey);
  awaitHere(context, host->shutdown());

  // The sealing follows the credentials.
  const RelayCredentials paired = sampleCredentials();
  make([paired] { return CredentialLoad::loaded(paired); });
  startAndSettle();
  EXPECT_EQ(workspace->sealedAgentId, "agent-1");
  EXPECT_EQ(workspace->sealedKey, paired.key());
  host->phonePairing()->unpair();
  EXPECT_FALSE(workspace->sealedAgentId);
  EXPECT_FALSE(workspace->sealedKey);
  // A paired host has started its relay session: ending it lets every call in flight finish.
  awaitHere(context, host->shutdown());
}

TEST_F(Previews, WithoutAPreviewManagerThereIsNeitherPreviewServiceNorWorkspace) {
  offerPreviewsAndWorkspace();
  dependencies.previewManager = nullptr;
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_FALSE(host->sharing()->previewTunnels());
  EXPECT_FALSE(host->sharing()->workspace());
  awaitHere(context, host->sharing()->endAllTerminalsAndWait());
  EXPECT_EQ(host->sharing()->terminalSessionCount().get(), 0);
}

TEST_F(Previews, StoppingOnePreviewListedTwiceStopsItOnceAndRemovesItsArtifactOnce) {
  offerPreviewsAndWorkspace();
  previews->live = {preview("p1", "claude:1", 2), preview("p1", "claude:1", 1),
                    preview("p2", "claude:2", 3)};
  make([] { return CredentialLoad::unpaired(); });
  host->store()->addArtifact("claude:1", previewArtifact("p1"), std::nullopt);
  awaitHere(context, host->sharing()->refreshSharing());
  ASSERT_EQ(host->sharing()->activePreviews().get().size(), 3u);

  host->sharing()->stopSharing("p1");
  // Gone from the list at once, the rest in its order.
  ASSERT_EQ(host->sharing()->activePreviews().get().size(), 1u);
  EXPECT_EQ(host->sharing()->activePreviews().get()[0].previewId, "p2");
  runReady(context);
  EXPECT_EQ(previews->stopped, std::vector<std::string>{"p1"});
  EXPECT_TRUE(host->store()->artifacts("claude:1").empty());
  // Not a workspace preview: the workspace is left alone.
  EXPECT_EQ(workspace->count("stopIfIdle"), 0);

  // An id that is not listed changes nothing.
  host->sharing()->stopSharing("nope");
  runReady(context);
  EXPECT_EQ(previews->stopped.size(), 1u);
}

TEST_F(Previews, TheLastWorkspacePreviewEndingTearsTheWorkspaceDownButLeavesItsTerminals) {
  offerPreviewsAndWorkspace();
  make([] { return CredentialLoad::unpaired(); });
  host->store()->addArtifact("claude:1", previewArtifact("w1"), std::nullopt);
  previews->settings.onEnded("claude:1", "w1",
                             PreviewOrigin::inProcess(std::string(HostWorkspace::originKey)));
  runReady(context);
  EXPECT_TRUE(host->store()->artifacts("claude:1").empty());
  EXPECT_EQ(workspace->count("stopIfIdle"), 1);
  EXPECT_EQ(workspace->count("endTerminals"), 0);
  EXPECT_EQ(previews->activeCalls, 1);

  // Another kind of preview ending leaves the workspace alone.
  previews->settings.onEnded("claude:1", "x1", PreviewOrigin{});
  runReady(context);
  EXPECT_EQ(workspace->count("stopIfIdle"), 1);
}

TEST_F(Previews, StoppingAllSharingDisarmsEndsTerminalsPreviewsAndTheWorkspace) {
  offerPreviewsAndWorkspace();
  previews->live = {preview("p1", "claude:1", 1), preview("p2", "claude:2", 2)};
  make([] { return CredentialLoad::unpaired(); });
  host->store()->addArtifact("claude:1", previewArtifact("p1"), std::nullopt);
  host->store()->addArtifact("claude:2", previewArtifact("p2"), std::nullopt);
  awaitHere(context, host->sharing()->refreshSharing());

  host->sharing()->stopAllSharing();
  EXPECT_TRUE(host->sharing()->activePreviews().get().empty());
  ASSERT_FALSE(workspace->calls.empty());
  EXPECT_EQ(workspace->calls.front(), "arm:0");
  runReady(context);
  EXPECT_EQ(workspace->count("endTerminals"), 1);
  EXPECT_EQ(previews->stopped, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(host->store()->artifacts("claude:1").empty());
  EXPECT_TRUE(host->store()->artifacts("claude:2").empty());
  EXPECT_EQ(workspace->calls.back(), "stop");
}

TEST_F(Previews, TheTerminalCountFollowsTheSessionsAndFallsToZeroWhenTheyEnd) {
  offerPreviewsAndWorkspace();
  workspace->terminalSessions->live = 2;
  make([] { return CredentialLoad::unpaired(); });
  runReady(context);
  EXPECT_EQ(host->sharing()->terminalSessionCount().get(), 2);
  workspace->terminalSessions->report(3);
  runReady(context);
  EXPECT_EQ(host->sharing()->terminalSessionCount().get(), 3);
  awaitHere(context, host->sharing()->endAllTerminalsAndWait());
  EXPECT_EQ(workspace->count("endTerminals"), 1);
  EXPECT_EQ(host->sharing()->terminalSessionCount().get(), 0);
}

TEST_F(Previews, ShutdownEndsPreviewsTheirArtifactsAndTheWorkspace) {
  offerPreviewsAndWorkspace();
  previews->live = {preview("p1", "claude:1", 1)};
  make([] { return CredentialLoad::unpaired(); });
  host->store()->addArtifact("claude:1", previewArtifact("p1"), std::nullopt);
  startAndSettle();
  ASSERT_EQ(host->sharing()->activePreviews().get().size(), 1u);
  awaitHere(context, host->shutdown());
  EXPECT_EQ(previews->stopAllCalls, 1);
  EXPECT_TRUE(host->store()->artifacts("claude:1").empty());
  EXPECT_TRUE(host->sharing()->activePreviews().get().empty());
  EXPECT_EQ(workspace->calls.back(), "stop");
  // Shared after shutdown began: nothing is refreshed.
  const int calls = previews->activeCalls;
  host->sharing()->previewDidShare(
      PreviewShareEvent{"claude:1", previewArtifact("p9"), PreviewOrigin{}});
  runReady(context);
  EXPECT_EQ(previews->activeCalls, calls);
}

// ---- remote control for a task at a password prompt --------------------------------------------

class RemoteControl : public SharingFixture {
protected:
  void SetUp() override {
    offerPreviewsAndWorkspace();
    dependencies.secureInputWaiting = [probes = probes] {
      ++*probes;
      return true;
    };
    workspace->startArtifact = previewArtifact("screen-1");
    workspace->startArtifact.remoteControl = true;
  }

  void makeWithKey(std::string pairKey) {
    RelayCredentials credentials = sampleCredentials();
    credentials.pairKey = std::move(pairKey);
    make([credentials] { return CredentialLoad::loaded(credentials); });
    enableAgentTasks();
    startAndSettle();
  }

  // A task that starts waiting for an answer, which the store tells the phone about.
  void taskWaitsForInput(const std::string &session) {
    auto events = host->store()->events();
    host->store()->upsert(agentTask(session, TaskStatus::waitingInput), true);
    runReady(context);
  }

  std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RemoteControl, AWaitingTaskGetsTheScreenSharedAndItsArtifactAndARefresh) {
  makeWithKey(PairKey::random().base64url());
  const int refreshesBefore = previews->activeCalls;
  taskWaitsForInput("t1");
  EXPECT_EQ(*probes, 1);
  EXPECT_EQ(workspace->count("start:acp:alpha:t1:电脑屏幕"), 1);
  const auto artifacts = host->store()->artifacts("acp:alpha:t1");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].id, "screen-1");
  EXPECT_EQ(previews->activeCalls, refreshesBefore + 1);
}

TEST_F(RemoteControl, NoProbeAndNoTriggerWhenTheIdentityOrThePairKeyRulesItOut) {
  struct Case {
    std::string label;
    std::optional<bool> remoteControl;
    std::string pairKey;
  };
  Bytes shortKey(31, 7);
  const std::vector<Case> cases{
      {"identity says no", false, PairKey::random().base64url()},
      {"31-byte key", std::nullopt, Base64URL::encode(shortKey)},
      {"not base64url", std::nullopt, "%%%"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.label);
    HostCapabilities capabilities;
    capabilities.remoteControl = each.remoteControl;
    dependencies.host.capabilities = capabilities;
    workspace->calls.clear();
    *probes = 0;
    makeWithKey(each.pairKey);
    taskWaitsForInput("t1");
    EXPECT_EQ(*probes, 0);
    EXPECT_EQ(workspace->count("start:acp:alpha:t1:电脑屏幕"), 0);
    awaitHere(context, host->shutdown());
  }
}

TEST_F(RemoteControl, TheNewestConfigurationDecidesAndShutdownWithdrawsIt) {
  makeWithKey(PairKey::random().base64url());
  // Two back to back, then unpairing: off.
  awaitHere(context, host->sharing()->configureRemoteControlAutoStart());
  host->phonePairing()->unpair();
  runReady(context);
  taskWaitsForInput("t1");
  EXPECT_EQ(*probes, 0);
  awaitHere(context, host->shutdown());

  makeWithKey(PairKey::random().base64url());
  awaitHere(context, host->shutdown());
  taskWaitsForInput("t2");
  EXPECT_EQ(*probes, 0);
  // A trigger while the host shuts down starts nothing.
  awaitHere(context, host->sharing()->autoStartRemoteControl("acp:alpha:t2"));
  EXPECT_EQ(workspace->count("start:acp:alpha:t2:电脑屏幕"), 0);
}

TEST_F(RemoteControl, AFailedStartLogsOneLineAndAddsNoArtifact) {
  workspace->startFailure = std::make_exception_ptr(Error("tunnel refused", "预览通道打不开"));
  makeWithKey(PairKey::random().base64url());
  const int refreshesBefore = previews->activeCalls;
  ::testing::internal::CaptureStderr();
  taskWaitsForInput("t1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(workspace->count("start:acp:alpha:t1:电脑屏幕"), 1);
  const auto first = log.find("自动开启远程操作失败：");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("自动开启远程操作失败：", first + 1), std::string::npos);
  EXPECT_TRUE(host->store()->artifacts("acp:alpha:t1").empty());
  EXPECT_EQ(previews->activeCalls, refreshesBefore);
}

TEST_F(Previews, TheLinuxHostOffersPreviewsToAgents) {
  offerPreviewsAndWorkspace();
  dependencies.host = HostIdentity::linux();
  make([] { return CredentialLoad::unpaired(); });
  EXPECT_EQ(host->sharing()->previewSharing(), previews);
}

TEST_F(Previews, TheWorkspaceIsGivenTheHostsTerminalFactory) {
  offerPreviewsAndWorkspace();
  int starts = 0;
  dependencies.terminalFactory = [&starts](const PseudoTerminalLaunch &) {
    ++starts;
    return std::shared_ptr<PseudoTerminal>();
  };
  make([] { return CredentialLoad::unpaired(); });
  ASSERT_TRUE(workspace->settings.terminals);
  workspace->settings.terminals(PseudoTerminalLaunch{});
  EXPECT_EQ(starts, 1);
}

} // namespace
} // namespace kestro::testing
