// Building, starting and shutting down the host.

#include "agent_core/host/HostFixture.hpp"

#include <nlohmann/json.hpp>

#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "support/fakes/FakeTaskConnector.hpp"
#include "support/fakes/FakeWebSocketTransport.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

using HostLife = HostFixture;

// The existence check comes first because the iterator throws when the folder is missing.
bool containsFileNamed(const std::filesystem::path &folder, const std::string &name) {
  if (!std::filesystem::exists(folder)) {
    return false;
  }
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) {
      return true;
    }
  }
  return false;
}

TEST_F(HostLife, WithoutSettingsItRunsOnDefaultsInMemoryAndWritesNoSettingsFile) {
  make([] { return CredentialLoad::unpaired(); });
  const AgentSettings &settings = *host->settings();
  EXPECT_EQ(settings.codexHomePath.get(), (home / ".codex").string());
  EXPECT_EQ(settings.projectsRootPath.get(), (home / "KestroProjects").string());
  EXPECT_EQ(host->connectors()->codex().home()->get(), home / ".codex");
  EXPECT_EQ(host->store()->projectsRoot(), (home / "KestroProjects").string());
  EXPECT_FALSE(host->isReady().get());
  EXPECT_FALSE(host->isPaired());
  EXPECT_EQ(host->connectionState().get(), RelayConnectionState::disconnected());
  EXPECT_EQ(host->connectors()->codex().status().get(), CodexFamily::initialStatus);
  EXPECT_FALSE(host->toolsConfiguration()->get());

  startAndSettle();
  EXPECT_TRUE(host->isReady().get());
  EXPECT_FALSE(host->lastError().get());
  awaitHere(context, host->shutdown());
  // Searched after shutdown, so a file written while stopping would be found too, and by name in
  // the whole temporary folder, wherever it might land.
  EXPECT_FALSE(containsFileNamed(dir.path(), "settings.json"));
}

TEST_F(HostLife, TheSavedSwitchesAndTheCodexHomeComeFromTheGivenSettings) {
  auto store = std::make_shared<JSONFileKeyValueStore>(support / "settings.json");
  // The tilde is resolved against the home passed to AgentSettings, not the user's real one:
  // "~/codex-home" becomes home / "codex-home". The absolute projects path is taken as it is.
  store->set(KeyValue("~/codex-home"), "codexHome");
  store->set(KeyValue("/work/projects"), "projectsRoot");
  store->set(KeyValue(KeyValue::Dictionary{{"goose", KeyValue(false)}}), "acpEnabled");
  auto settings = std::make_shared<AgentSettings>(store, clock, home.string());
  make([] { return CredentialLoad::unpaired(); }, settings);
  EXPECT_EQ(host->settings(), settings);
  EXPECT_EQ(host->connectors()->codex().home()->get(), home / "codex-home");
  EXPECT_EQ(host->store()->projectsRoot(), "/work/projects");
  EXPECT_EQ(host->registry()->acpEnabledOverrides(),
            (std::map<std::string, bool>{{"goose", false}}));
  // No catalogue yet: no built-in connector is listed or offered.
  EXPECT_TRUE(host->connectors()->connectorInfos().get().empty());
  EXPECT_TRUE(host->registry()->kinds().empty());
}

// Of the four answers, failed is the one that leaves the host unready; protocolUpgraded sets an
// error text too, yet the host becomes ready without credentials.
TEST_F(HostLife, WhatTheLoaderAnswersDecidesReadinessCredentialsAndTheLastError) {
  struct Case {
    CredentialLoad load;
    bool ready;
    std::optional<std::string> lastError;
  };
  const RelayCredentials stored = sampleCredentials();
  const std::vector<Case> cases{
      {CredentialLoad::unpaired(), true, std::nullopt},
      {CredentialLoad::protocolUpgraded(), true, "协议已升级，请重新配对"},
      {CredentialLoad::failed("Permission denied"), false,
       "无法读取已有配对凭据（Permission denied），现有配对未被修改。修好权限后重启 kestro。"},
      {CredentialLoad::loaded(stored), true, std::nullopt},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(static_cast<int>(each.load.kind()));
    // Each pass builds a new host and shuts it down at the end, so no error or credential carries
    // over. The loader owns a copy of the answer.
    make([load = each.load] { return load; });
    startAndSettle();
    EXPECT_EQ(host->isReady().get(), each.ready);
    EXPECT_EQ(host->lastError().get(), each.lastError);
    EXPECT_EQ(host->credentials().get(), each.load.credentials());
    EXPECT_EQ(host->store()->identity().agentId, each.load.credentials() ? "agent-1" : "");
    awaitHere(context, host->shutdown());
  }
}

TEST_F(HostLife, AFailedLoadLetsALaterStartTryAgainWhileAnyOtherStartRunsOnce) {
  std::atomic<int> loads = 0;
  std::atomic<bool> fail = true;
  make([&] {
    ++loads;
    return fail ? CredentialLoad::failed("locked") : CredentialLoad::unpaired();
  });
  startAndSettle();
  EXPECT_FALSE(host->isReady().get());
  fail = false;
  startAndSettle();
  EXPECT_TRUE(host->isReady().get());
  startAndSettle();
  // Two loads for three starts: the failed first one allowed the second, and the successful second
  // made the third do nothing.
  EXPECT_EQ(loads, 2);
  // The last error of the failed start stays until something replaces it.
  EXPECT_TRUE(host->lastError().get());
}

TEST_F(HostLife, ASecondStartWhileTheFirstLoadsAndAStartAfterShutdownDoNothing) {
  // The loader blocks on this gate while the test goes on running the context, so it has to run on
  // another thread; hence the atomic counter.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> loads = 0;
  make([&, gate] {
    ++loads;
    gate.wait();
    return CredentialLoad::loaded(sampleCredentials());
  });
  bool firstEnded = false;
  auto first = [&]() -> Awaitable<void> {
    co_await host->start();
    firstEnded = true;
  };
  // co_spawn takes the lambda itself rather than a call of it, so the captures live as long as the
  // coroutine.
  boost::asio::co_spawn(context, std::move(first), boost::asio::detached);
  ASSERT_TRUE(runUntil(context, [&] { return loads == 1; }));
  startAndSettle();

  // Shutdown while the loader still reads: its answer is dropped.
  awaitHere(context, host->shutdown());
  // Opened after shutdown has finished, so the credentials arrive at a host that has already
  // stopped. Without this the loader would stay blocked and the first start would not end.
  release.set_value();
  ASSERT_TRUE(runUntil(context, [&] { return firstEnded; }));
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(host->credentials().get());
  EXPECT_FALSE(host->isReady().get());
  EXPECT_EQ(host->store()->identity().agentId, "");

  startAndSettle();
  EXPECT_EQ(loads, 1);
}

TEST_F(HostLife, ShutdownWritesPendingArchivesClearsTheToolsAndMayRunAgain) {
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  Artifact artifact;
  artifact.id = "art-1";
  artifact.kind = ArtifactKind::link;
  artifact.title = "Docs";
  artifact.createdAt = "2024-05-01T09:30:00Z";
  artifact.url = "https://example.org/docs";
  host->store()->addArtifact("claude:1", artifact, std::nullopt);
  host->toolsConfiguration()->set(AgentToolsConfiguration{"/usr/bin/kestro", "http://127.0.0.1:1"});
  // The save waits a second of (virtual) time that never passes.
  EXPECT_FALSE(std::filesystem::exists(support / "artifacts.json"));

  int readyChanges = 0;
  // The subscription begins once the host is ready, so the one change counted is the drop to not
  // ready; the second shutdown must add none.
  auto watch = host->isReady().observe([&](bool) { ++readyChanges; });
  awaitHere(context, host->shutdown());
  // Shutdown does not wait for the delayed save but writes the archive itself, so the artifact is
  // on disk although virtual time stood still.
  EXPECT_NE(readFile(support / "artifacts.json").find("art-1"), std::string::npos);
  EXPECT_FALSE(host->toolsConfiguration()->get());
  EXPECT_TRUE(host->isShuttingDown().get());
  EXPECT_FALSE(host->isReady().get());

  awaitHere(context, host->shutdown());
  EXPECT_EQ(readyChanges, 1);
  EXPECT_TRUE(host->isShuttingDown().get());
}

TEST_F(HostLife, TheArchivesAreOnDiskBeforeAStuckRelaySessionHoldsShutdownUp) {
  // A relay transport whose connect neither answers nor reacts to cancellation until told, as a
  // hung network call can: stopping the relay session then waits for it.
  auto transport = std::make_shared<FakeWebSocketTransport>();
  transport->deaf = true;
  dependencies.transport = [transport] { return transport; };
  make([] { return CredentialLoad::loaded(sampleCredentials()); });
  startAndSettle();
  // The pending connect is what shutdown will have to wait for; without it the test would prove
  // nothing about the order.
  ASSERT_EQ(transport->attempts().size(), 1u);
  Artifact artifact;
  artifact.id = "art-2";
  artifact.kind = ArtifactKind::link;
  artifact.title = "Notes";
  artifact.createdAt = "2024-05-01T09:30:00Z";
  artifact.url = "https://example.org/notes";
  host->store()->addArtifact("claude:1", artifact, std::nullopt);

  bool ended = false;
  auto stop = [&]() -> Awaitable<void> {
    co_await host->shutdown();
    ended = true;
  };
  // Spawned rather than awaited, because shutdown cannot end until the transport lets go further
  // down, and awaiting it here would hang.
  boost::asio::co_spawn(context, std::move(stop), boost::asio::detached);
  // Runs what can run now. Shutdown then stands still with ended false while the artifact is
  // already on disk, which shows that the archives are written before the relay session is waited
  // for.
  runReady(context);
  EXPECT_FALSE(ended);
  EXPECT_NE(readFile(support / "artifacts.json").find("art-2"), std::string::npos);

  // Ends the hanging connect with an error, so the relay session can stop and the shutdown
  // coroutine finishes before the locals it refers to go away.
  transport->fail(std::make_exception_ptr(std::runtime_error("network down")));
  ASSERT_TRUE(runUntil(context, [&] { return ended; }));
}

// Runs one command through the dispatcher and keeps its result.
Awaitable<void> handleInto(std::shared_ptr<CommandDispatcher> dispatcher, Command command,
                           std::shared_ptr<std::optional<CommandResult>> result) {
  *result = co_await dispatcher->handle(std::move(command));
}

// Phone commands end with the host: one still running when it shuts down is answered, and one
// the relay delivers as the host begins to stop (it waits for its record to reach the disk) is
// refused. The connectors are being stopped, and a session connector still takes a turn after
// its stop, whose agent program would outlive the daemon.
TEST_F(HostLife, PhoneCommandsEndWithTheHostAndNoneRunsAfterIt) {
  auto descriptors = ConnectorDescriptor::placeholders();
  for (auto &descriptor : descriptors) {
    // Fixed answers replace the probes, so the result does not depend on which agent programs the
    // machine has.
    descriptor.probe = [] { return ConnectorProbe{true, ConnectorInfo::Status::ok, {}, true}; };
  }
  dependencies.connectorDescriptors = descriptors;
  auto transport = std::make_shared<FakeWebSocketTransport>(clock);
  auto connection = transport->acceptNext();
  dependencies.transport = [transport] { return transport; };
  const RelayCredentials credentials = sampleCredentials();
  make([credentials] { return CredentialLoad::loaded(credentials); });
  startAndSettle();
  ASSERT_EQ(host->connectionState().get(), RelayConnectionState::connected());
  auto pi = std::make_shared<FakeTaskConnector>(ConnectorKind::pi);
  host->dispatcher()->registerConnector(pi);
  const auto project = dir / "project";
  std::filesystem::create_directories(project);
  Command::StartTask start;
  start.source = TaskSource::pi;
  start.projectPath = project.string();
  start.prompt = "go";

  // The gate keeps the connector inside its start call. Once one caller waits there, cmd-1 is
  // known to be running when shutdown begins.
  pi->gate = std::make_shared<TestGate>();
  auto held = std::make_shared<std::optional<CommandResult>>();
  // The dispatcher and the result slot go in as shared pointers by value, so the detached
  // coroutine keeps both alive. The slot stays empty until the command has been answered.
  spawnDetached(context.get_executor(),
                handleInto(host->dispatcher(),
                           Command::makeStartTask(start, "2024-05-01T09:30:00Z", "cmd-1",
                                                  credentials.agentId),
                           held),
                "held start");
  runReady(context);
  ASSERT_EQ(pi->gate->waiting(), 1u);

  // Sealed with the same pair key the host loaded, so the host can open the frame and cmd-2 is not
  // lost to a failed decryption.
  PairSealer sealer(*credentials.key(), Sealer::randomNonce);
  RelayFrame frame;
  frame.command = SealedCommand::seal(
      Command::makeStartTask(start, "2024-05-01T09:31:00Z", "cmd-2", credentials.agentId),
      sealer.content);
  // The context is not run between the delivery and shutdown, so cmd-2 is still on its way when
  // the host begins to stop.
  connection->deliver(ProtocolJSON::encode(frame));
  awaitHere(context, host->shutdown());
  runReady(context);
  // The test does not open the gate, so the answer to cmd-1 must come from the shutdown: a result
  // that is present but not ok.
  ASSERT_TRUE(*held);
  EXPECT_FALSE((*held)->ok);
  // The one start is cmd-1; a second would mean that cmd-2 had reached the connector.
  EXPECT_EQ(pi->count("start"), 1u);
}

TEST_F(HostLife, ANeverStartedHostShutsDownAndReleasesEverything) {
  make([] { return CredentialLoad::unpaired(); });
  std::weak_ptr<AgentHost> weak = host;
  std::weak_ptr<TaskStore> store = host->store();
  awaitHere(context, host->shutdown());
  host.reset();
  // Runs handlers still queued after the reset, since one holding a reference would keep the host
  // or its store alive.
  runReady(context);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(store.expired());
}

TEST(HostDependencies, DefaultsLieUnderTheSupportAndHomeFolders) {
  const std::filesystem::path support = "/data/Kestro";
  auto made = AgentHost::Dependencies::defaults(support, "/home/ada");
  for (const auto &[location, name] :
       std::vector<std::pair<std::optional<std::filesystem::path>, std::string>>{
           {made.artifactsURL, "artifacts.json"},
           {made.phoneTasksURL, "phone-tasks.json"},
           {made.autoApproveURL, "auto-approve.json"},
           {made.attachmentIndexURL, "attachment-index.json"},
           {made.attachmentInboxRoot, "attachments"},
           {made.fileFetchIndexURL, "fetch-index.json"},
           {made.worktreesURL, "worktrees.json"},
           {made.kestroWorktreesURL, "kestro-worktrees.json"},
           {made.hiddenTasksURL, "hidden-tasks.json"},
           {made.families.acp.sessionsURL, "acp-sessions.json"},
           {made.families.sessions.dshSessionsURL, "dsh-sessions.json"}}) {
    // An unset location would compare unequal to the path, so this also checks that each one has a
    // default.
    EXPECT_EQ(location, support / name);
  }
  EXPECT_EQ(made.families.acp.manifestDirectory, "/home/ada/.kestro/agents");
  EXPECT_EQ(made.families.acp.socketPath, "/home/ada/.kestro/run/acp.sock");
  EXPECT_EQ(made.families.sessions.dshHome, "/home/ada/.dsh");
  EXPECT_FALSE(made.toolsCLIPath);
  EXPECT_FALSE(made.secureInputWaiting());
  EXPECT_EQ(made.host, AgentHost::Dependencies::defaultHost());
  EXPECT_FALSE(made.previewTunnelTransport);
  EXPECT_FALSE(AgentHost::Dependencies::defaultPreviewTunnelTransport());
  EXPECT_THROW(made.saveCredentials(sampleCredentials()), UnconfiguredCredentialStoreError);
  // The relay client and the transports wait for the clock they run on.
  EXPECT_FALSE(made.api);
  EXPECT_FALSE(made.transport);
  // The clock has to be in place before the call below, which fills in the factories that depend
  // on it.
  made.clock = Clock::system();
  made.fillClockedDefaults();
  EXPECT_EQ(made.api("https://relay.example.org").baseURL(), "https://relay.example.org");
  EXPECT_TRUE(made.transport());
  EXPECT_TRUE(made.localWebSocketTransport());
  // One given stays.
  auto given = made.transport();
  // The factory returns one known object, so the comparison after the second fill fails if a given
  // transport was replaced.
  made.transport = [given] { return given; };
  made.fillClockedDefaults();
  EXPECT_EQ(made.transport(), given);
}

} // namespace
} // namespace kestro::testing
