// The connector supervisor on its own: no host, only the shared state it reads, a registry, a
// store and a dispatcher, and recording Claude Code, Codex and Pi connectors, in virtual time.

#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "agent_core/host/ConnectorSupervisor.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ContextRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeAgentProcess.hpp"
#include "support/fakes/FakeHostClaudeConnector.hpp"
#include "support/fakes/FakeHostCodexConnector.hpp"
#include "support/fakes/FakeHostSessionConnector.hpp"
#include "support/fakes/FakeSessionSnapshotSource.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {
namespace {

using Control = ConnectorSupervisor::Control;

// What the fakes were asked to do. The factories hold it by shared pointer, so the counts add up
// over every connector made in a test and outlive each of them.
struct SupervisedCalls {
  int claudeStarts = 0;
  int claudeStops = 0;
  int codexStarts = 0;
  int codexStops = 0;
  // The Codex home each Codex connector was made for, in order.
  std::vector<std::filesystem::path> codexHomes;
  int piMade = 0;
  int piStops = 0;
};

// The placeholder catalogue, with Pi installed while `piInstalled` says so.
std::vector<ConnectorDescriptor>
catalogueWithPi(std::shared_ptr<std::atomic<bool>> piInstalled,
                std::shared_ptr<std::atomic<bool>> claudeInstalled) {
  auto descriptors = ConnectorDescriptor::placeholders();
  for (auto &descriptor : descriptors) {
    if (descriptor.kind == ConnectorKind::pi) {
      // The probes read the flags each time they run, so a flipped flag shows at the next probe
      // and not before. Descriptors of other kinds keep the probe they came with.
      descriptor.probe = [piInstalled] {
        return ConnectorProbe{piInstalled->load(), ConnectorInfo::Status::ok, std::nullopt, true};
      };
    } else if (descriptor.kind == ConnectorKind::claude) {
      descriptor.probe = [claudeInstalled] {
        return ConnectorProbe{claudeInstalled->load(), ConnectorInfo::Status::ok, std::nullopt,
                              true};
      };
    }
  }
  return descriptors;
}

// Hook entries whose install fails while `broken` is set.
class SwitchableHooks : public HostClaudeHooks {
public:
  bool broken = true;
  bool installed = false;
  bool isInstalled() const override { return installed; }
  // Throws before `installed` is set, so a failed install leaves isInstalled() as it was.
  void install() override {
    if (broken) {
      throw Error("the Claude settings are not an object", "Claude 设置不是 JSON 对象");
    }
    installed = true;
  }
  void uninstall() override { installed = false; }
  bool upgradeIfNeeded() override { return false; }
};

// Credentials that count as paired. The pair key is drawn anew on each call, so the results of two
// calls are not equal; a test that needs the same pairing twice must keep one result.
RelayCredentials servedCredentials() {
  RelayCredentials credentials;
  credentials.relayURL = "http://127.0.0.1:9";
  credentials.agentId = "agent-1";
  credentials.agentToken = "token-1";
  credentials.pairKey = PairKey::random().base64url();
  return credentials;
}

// Builds the supervisor from real shared parts and fake connectors. A test changes `state`,
// `settings` or the registry, calls the supervisor, lets the tasks run, and then reads the
// supervisor's answers and the counts in `recorded`.
class SupervisorAlone : public ::testing::Test {
protected:
  void SetUp() override {
    // The order follows the use: the store needs the registry, the dispatcher needs the store, and
    // the supervisor needs all three. They must be the same objects the tests hold, or a switch
    // made in a test would not be seen by the supervisor.
    TaskStore::Configuration storeConfiguration;
    storeConfiguration.connectors = registry;
    storeConfiguration.clock = clock;
    store = TaskStore::make(context.get_executor(), storeConfiguration);
    CommandDispatcher::Configuration dispatch;
    dispatch.store = store;
    dispatch.clock = clock;
    dispatcher = CommandDispatcher::make(context.get_executor(), dispatch);

    ConnectorSupervisor::Configuration configuration;
    configuration.state = state;
    configuration.settings = settings;
    configuration.registry = registry;
    configuration.store = store;
    configuration.dispatcher = dispatcher;
    configuration.taskContexts = TaskContextRegistry::create(clock);
    configuration.toolsConfiguration =
        std::make_shared<LockedValue<std::optional<AgentToolsConfiguration>>>(std::nullopt);
    configuration.directoryProbe =
        DirectoryProbe::live(dir.path().string(), clock, std::chrono::seconds(2));
    configuration.clock = clock;
    // The defaults are rooted in the temporary folder, so the files of a run end up under its
    // "support" folder. The lines below then replace the parts that would start real programs or
    // read real sessions, before the configuration is moved away.
    configuration.dependencies =
        AgentHostDependencies::defaults(dir / "support", dir.path().string());
    auto &made = configuration.dependencies;
    made.families.codex.home = std::make_shared<CodexHomeBox>(dir / "codex");
    made.families.acp.side = nullptr;
    // The lambdas copy the shared pointer under the same name instead of capturing the fixture, so
    // a late callback still finds its counters.
    made.families.claude.connector = [recorded = recorded](ClaudeConnectorSettings) {
      auto claude = std::make_shared<FakeHostClaudeConnector>();
      claude->onEvent = [recorded](std::string_view event) {
        // The fake reports all its events by name; only "claude restore" counts as a start and
        // "claude stop" as a stop, and others add 0.
        recorded->claudeStarts += event == "claude restore" ? 1 : 0;
        recorded->claudeStops += event == "claude stop" ? 1 : 0;
      };
      return claude;
    };
    // Ignores the paths and hands out the fixture's one object, so a test can flip `broken` while
    // the supervisor is using it.
    made.families.claude.hooks = [hooks = hooks](std::optional<std::filesystem::path>,
                                       std::filesystem::path) { return hooks; };
    made.families.sessions.connector =
        [recorded = recorded](TaskSource source,
                              SessionConnectorSettings) -> std::shared_ptr<HostSessionConnector> {
      // Pi is the only session source with a connector here; the others get null. `piMade` is
      // counted in the factory, so it tells making a connector from running one again.
      if (source != TaskSource::pi) {
        return nullptr;
      }
      ++recorded->piMade;
      auto pi = std::make_shared<FakeHostSessionConnector>(ConnectorKind::pi);
      pi->onStop = [recorded] { ++recorded->piStops; };
      return pi;
    };
    made.families.codex.connector = [recorded = recorded](CodexConnectorSettings) {
      auto codex = std::make_shared<FakeHostCodexConnector>();
      codex->onStart = [recorded] { ++recorded->codexStarts; };
      codex->onStop = [recorded] { ++recorded->codexStops; };
      return codex;
    };
    made.families.codex.launcher = [recorded = recorded](std::optional<DesktopBridgeDescriptor>,
                                               std::filesystem::path codexHome,
                                               std::shared_ptr<Clock>) {
      // The launcher is given the home the connector will work in, which makes it the place to
      // record which home was chosen.
      recorded->codexHomes.push_back(std::move(codexHome));
      return std::make_shared<const FakeAgentProcessLauncher>();
    };
    made.families.codex.bridgeDescriptor = [] { return std::optional<DesktopBridgeDescriptor>(); };
    made.families.sessions.source = [](TaskSource, std::string) {
      // The source is made once, outside the returned function, so repeated calls of that function
      // give the same source.
      auto source = std::make_shared<FakeSessionSnapshotSource>();
      return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    supervisor = ConnectorSupervisor::make(context.get_executor(), std::move(configuration));
  }

  void TearDown() override {
    // Marked as shutting down first, so no control or switch can begin during the teardown. The
    // supervisor and its tasks then end before the dispatcher and the store they use, and the last
    // run lets remaining handlers finish while the fixture still exists.
    state->isShuttingDown.set(true);
    awaitHere(context, supervisor->shutdown());
    awaitHere(context, supervisor->endTasks());
    awaitHere(context, dispatcher->shutdown());
    awaitHere(context, store->shutdown());
    runReady(context);
  }

  // The state changed: the supervisor brings the connectors in line, and their tasks run.
  void sync() {
    // Setting a value in the shared state is not enough in these tests: the supervisor compares
    // and acts when it is told to. The clock is not moved, so work that sleeps stays open.
    supervisor->syncConnectors();
    runReady(context);
  }

  // A missing observer and one that is present but not running both count as not observing.
  bool observingPi() const {
    const auto &observers = supervisor->sessions().observers();
    auto found = observers.find(TaskSource::pi);
    return found != observers.end() && found->second->isRunning();
  }

  // Reads the published list, not the registry, so it shows what an observer of the supervisor
  // would see. Returns a copy, or nullopt when the kind is not listed.
  std::optional<ConnectorInfo> listed(ConnectorKind kind) const {
    for (const auto &info : supervisor->connectorInfos().get()) {
      if (info.kind == kind) {
        return info;
      }
    }
    return std::nullopt;
  }

  // Members are made in this order and destroyed in reverse. The context comes first because the
  // clock and everything after it may still refer to it while they are torn down.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  TempDir dir{"kestro-supervisor"};
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();
  std::filesystem::path settingsFile = dir / "settings" / "settings.json";
  std::shared_ptr<AgentSettings> settings = std::make_shared<AgentSettings>(
      std::make_shared<JSONFileKeyValueStore>(settingsFile), clock, dir.path().string());
  // These flags stand before the registry because its probes capture them. Pi starts as installed
  // and Claude Code as not installed.
  std::shared_ptr<std::atomic<bool>> piInstalled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> claudeInstalled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(
      catalogueWithPi(piInstalled, claudeInstalled), std::map<ConnectorKind, bool>{},
      std::map<std::string, bool>{});
  std::shared_ptr<SupervisedCalls> recorded = std::make_shared<SupervisedCalls>();
  std::shared_ptr<SwitchableHooks> hooks = std::make_shared<SwitchableHooks>();
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<ConnectorSupervisor> supervisor;
};

TEST_F(SupervisorAlone, TheConnectorsRunWhileTheSharedStateSaysThePhoneIsServed) {
  struct Case {
    const char *what;
    bool paired;
    RelayConnectionState connection;
    bool runs;
  };
  // The rows are steps, not separate cases: each starts from the state the one before left. Claude
  // Code starts at the second and fourth and stops at the third and fifth, which makes two of
  // each. In the third the credentials are still there, and being replaced is enough to stop it.
  const std::vector<Case> cases{
      {"unpaired", false, RelayConnectionState::disconnected(), false},
      {"paired", true, RelayConnectionState::connected(), true},
      {"replaced at the relay", true, RelayConnectionState::replaced(), false},
      {"connected again", true, RelayConnectionState::connected(), true},
      {"unpaired again", false, RelayConnectionState::disconnected(), false},
  };
  int starts = 0;
  int stops = 0;
  for (const auto &each : cases) {
    SCOPED_TRACE(each.what);
    state->credentials.set(each.paired ? std::optional(servedCredentials()) : std::nullopt);
    state->connectionState.set(each.connection);
    // Read before sync, so the pair of old and new value tells whether this step must add a start,
    // a stop or nothing.
    const bool wasRunning = supervisor->claude().running();
    sync();
    EXPECT_EQ(supervisor->claude().running(), each.runs);
    // Claude Code's probe says it is not installed in this test, and it still runs: serving the
    // phone and the switch decide, not the probe.
    EXPECT_EQ(supervisor->shouldRunConnector(ConnectorKind::claude), each.runs);
    EXPECT_EQ(supervisor->claude().hookServer() != nullptr, each.runs);
    starts += each.runs && !wasRunning;
    stops += !each.runs && wasRunning;
    // The start and stop tasks run on, the stop once the hook server has closed.
    EXPECT_TRUE(runUntil(context, [&] {
      return recorded->claudeStarts == starts && recorded->claudeStops == stops;
    }));
    // Pi is made once, at the first sync that serves the phone; off the phone its runs end.
    EXPECT_EQ(recorded->piMade, starts > 0 ? 1 : 0);
  }
  // One Pi connector, two stops: it is kept when the phone goes and used again when it returns.
  EXPECT_EQ(recorded->piStops, 2);

  // Switched off, Claude Code does not run even for a served phone.
  state->credentials.set(servedCredentials());
  state->connectionState.set(RelayConnectionState::connected());
  registry->setEnabled(false, ConnectorKind::claude);
  sync();
  EXPECT_FALSE(supervisor->claude().running());
}

TEST_F(SupervisorAlone, ControlsAndSwitchesWaitForTheHostToBeReadyAndEndWithItsShutdown) {
  // True only for a refusal with the reason unavailable. Any other exception leaves the lambda and
  // fails the test, and a call that succeeds gives false.
  auto refused = [&](Awaitable<void> control) {
    try {
      awaitHere(context, std::move(control));
    } catch (const ConnectorControlRefusal &refusal) {
      return refusal.reason() == ConnectorControlRefusal::Reason::unavailable;
    }
    return false;
  };
  const ConnectorRef pi(ConnectorKind::pi);
  EXPECT_TRUE(refused(supervisor->performConnectorControl(pi, Control::stop)));
  EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(pi, false)),
            ConnectorSwitchOutcome::unavailable);
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::pi));

  // Once the host is ready, a stop changes both the registry and the stored settings, and the
  // switch turns the connector on again.
  state->isReady.set(true);
  awaitHere(context, supervisor->performConnectorControl(pi, Control::stop));
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::pi));
  EXPECT_EQ(settings->connectorStates.get().at(ConnectorKind::pi), false);
  EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(pi, true)),
            ConnectorSwitchOutcome::switched);
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::pi));

  // `isReady` stays true here, so the shutdown mark must be checked on its own. A refused call
  // also leaves no trace among the controls in progress.
  state->isShuttingDown.set(true);
  EXPECT_TRUE(refused(supervisor->performConnectorControl(pi, Control::restart)));
  EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(pi, false)),
            ConnectorSwitchOutcome::unavailable);
  EXPECT_TRUE(supervisor->connectorControlsInProgress().get().empty());
}

TEST_F(SupervisorAlone, APhonesSwitchIsStoredAndTheHookSwitchWritesOnlyTheLastError) {
  state->isReady.set(true);
  state->credentials.set(servedCredentials());
  sync();
  ASSERT_TRUE(supervisor->claude().running());
  // No sync follows: the switch itself brings the connector in line, and running the ready tasks
  // is enough to see it stop.
  EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(
                                   ConnectorRef(ConnectorKind::claude), false)),
            ConnectorSwitchOutcome::switched);
  runReady(context);
  EXPECT_EQ(settings->connectorStates.get().at(ConnectorKind::claude), false);
  EXPECT_FALSE(supervisor->claude().running());

  // The hook switch does not throw. A failed install is written to `lastError` with the action at
  // its front, and the next success clears it. It works although Claude Code was just switched
  // off.
  supervisor->claude().setHooksInstalled(true);
  ASSERT_TRUE(state->lastError.get());
  EXPECT_EQ(state->lastError.get()->rfind("安装 Claude hooks 失败：", 0), 0u);
  EXPECT_FALSE(supervisor->claude().hooksInstalled());
  hooks->broken = false;
  supervisor->claude().setHooksInstalled(true);
  EXPECT_FALSE(state->lastError.get());
  EXPECT_TRUE(supervisor->claude().hooksInstalled());
  runReady(context);
}

TEST_F(SupervisorAlone, ASwitchThatCannotBeStoredFailsNamingTheDiskAndChangesNothing) {
  state->isReady.set(true);
  registry->setAcpEntries({{"alpha", "Alpha"}});
  // Opened before the first attempt, so that an event published by a failed switch would be
  // caught.
  auto stream = std::make_shared<TaskEventStream>(store->events());
  std::vector<Event> published;
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine, so
  // `collect` must outlive the loop. That is why the test ends by cancelling the stream and
  // running the context: next() then gives nothing and the loop returns.
  auto collect = [stream, &published]() -> Awaitable<void> {
    while (auto event = co_await stream->next()) {
      published.push_back(std::move(*event));
    }
  };
  boost::asio::co_spawn(context, collect(), boost::asio::detached);
  runReady(context);
  const std::string full = "设置没能保存到 " + settingsFile.string() + "：磁盘已满，没能写入";
  // A failed save is thrown, unlike the refusals, which are returned. A switch that went through
  // gives null, which does not match the expected text.
  auto failureOf = [&](ConnectorRef ref) -> std::exception_ptr {
    try {
      awaitHere(context, supervisor->applyConnectorEnabled(ref, false));
    } catch (const SettingsSaveError &) {
      return std::current_exception();
    }
    return nullptr;
  };
  const ConnectorRef pi(ConnectorKind::pi);
  const ConnectorRef alpha(ConnectorKind::acp, "alpha");
  // Taken before the attempts, to show that the registry was not switched on and back again in
  // between.
  const auto revision = registry->switchesRevision();
  System::simulateWriteFailure(settingsFile.parent_path(), ENOSPC);
  // A connector kind and an ACP agent are stored in different settings, so both ways are tried.
  // After each failure the settings in memory must be unchanged too, or they would disagree with
  // the file.
  for (const ConnectorRef &ref : {pi, alpha}) {
    EXPECT_EQ(describeForUser(failureOf(ref)), full) << toWire(ref.kind());
  }
  runReady(context);
  EXPECT_EQ(registry->switchesRevision(), revision);
  EXPECT_TRUE(published.empty()) << "a switch that was not stored is never shown";
  EXPECT_FALSE(settings->connectorStates.get().contains(ConnectorKind::pi));
  EXPECT_TRUE(settings->acpEnabledOverrides.get().empty());
  System::endSimulatedWriteFailure();

  // Stored, then switched and published once each.
  for (const ConnectorRef &ref : {pi, alpha}) {
    EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(ref, false)),
              ConnectorSwitchOutcome::switched);
    // The events reach the collector only when the context runs. The list is emptied after each
    // switch, so a size of 1 means one snapshot for this switch alone.
    runReady(context);
    ASSERT_EQ(published.size(), 1u) << toWire(ref.kind());
    EXPECT_EQ(published[0].kind, Event::Kind::snapshot);
    published.clear();
  }
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::pi));
  EXPECT_FALSE(registry->isAcpEnabled("alpha"));
  // A second store on the same file reads what is on the disk, so a value held only in memory
  // would not pass. Kinds are kept under their wire name and agents under their id.
  JSONFileKeyValueStore stored(settingsFile);
  ASSERT_TRUE(stored.dictionary("connectorEnabled"));
  EXPECT_EQ(stored.dictionary("connectorEnabled")->at("pi"), KeyValue(false));
  ASSERT_TRUE(stored.dictionary("acpEnabled"));
  EXPECT_EQ(stored.dictionary("acpEnabled")->at("alpha"), KeyValue(false));

  // What the registry does not list changes and writes nothing.
  for (const ConnectorRef &ref :
       {ConnectorRef(ConnectorKind::acp), ConnectorRef(ConnectorKind::acp, "zeta")}) {
    EXPECT_EQ(awaitHere(context, supervisor->applyConnectorEnabled(ref, true)),
              ConnectorSwitchOutcome::unknownConnector);
  }
  runReady(context);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(settings->acpEnabledOverrides.get(), (std::map<std::string, bool>{{"alpha", false}}));
  stream->cancel();
  runReady(context);
}

TEST_F(SupervisorAlone, HookFilesThatCannotBeWrittenAreShownAndWrittenOnceTheyCanBe) {
  // The registry keeps its last probe results, so the changed flag needs a refresh. Claude Code
  // has to be available for its state to read first as degraded and later as ok.
  claudeInstalled->store(true);
  registry->refresh();
  state->isReady.set(true);
  state->credentials.set(servedCredentials());
  const std::filesystem::path support = dir / "support";
  // An earlier run's files name a port and a secret this run does not have.
  dir.write("support/" + std::string(LocalHookServer::portFileName), R"({"port":1})");
  // The write helper takes paths relative to the temporary folder, so the full path of the secret
  // file is shortened first.
  const auto secretFile = support / SharedSecret::platformDefault().fileName;
  dir.write(secretFile.lexically_relative(dir.path()).string(), "old secret");
  // Set before the sync, so the very first attempt to write the files fails.
  System::simulateWriteFailure(support, ENOSPC);
  sync();
  ASSERT_TRUE(supervisor->claude().running());
  // The server has its port although the files are missing: a failed write does not stop the hook
  // server, it only keeps others from finding it.
  ASSERT_TRUE(supervisor->claude().hookServer() && supervisor->claude().hookServer()->port());
  EXPECT_FALSE(supervisor->claude().hookServer()->filesPublished());
  // Nobody is sent to the old port with the old secret meanwhile.
  EXPECT_FALSE(std::filesystem::exists(support / LocalHookServer::portFileName));
  EXPECT_FALSE(std::filesystem::exists(secretFile));
  runReady(context);
  auto shown = listed(ConnectorKind::claude);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, ConnectorInfo::Status::degraded);
  EXPECT_EQ(shown->lastError, "Claude Code 的 hook 文件写不进去（磁盘已满，没能写入），电脑上的 "
                              "Claude Code 暂时连不上 Kestro；能写入后会自动恢复");
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(*shown).rfind("Claude Code 的 hook 文件", 0), 0u);
  // The problem outlives a fresh probe.
  registry->refresh();
  awaitHere(context, supervisor->refreshConnectorInfos());
  EXPECT_EQ(listed(ConnectorKind::claude)->status, ConnectorInfo::Status::degraded);
  // The first retry still meets the full disk and must leave no file behind. It also has to plan
  // another one, or the recovery below would never come.
  clock->advance(LocalHookServer::defaultFileRetryInterval);
  runReady(context);
  EXPECT_FALSE(std::filesystem::exists(support / LocalHookServer::portFileName));

  // Room again: the next try writes both files, and the connector reads as fine.
  System::endSimulatedWriteFailure();
  clock->advance(LocalHookServer::defaultFileRetryInterval);
  runReady(context);
  EXPECT_TRUE(supervisor->claude().hookServer()->filesPublished());
  // The port file must match exactly, with the port of this run instead of the old 1. For the
  // secret file it is enough that it contains the secret the server now accepts.
  EXPECT_EQ(readFile(support / LocalHookServer::portFileName),
            "{\"port\":" + std::to_string(*supervisor->claude().hookServer()->port()) + "}");
  EXPECT_NE(readFile(secretFile).find(*supervisor->claude().hookServer()->activeSecret()),
            std::string::npos);
  // No refresh is asked for here: the successful write alone makes the supervisor publish the
  // better state.
  EXPECT_EQ(listed(ConnectorKind::claude)->status, ConnectorInfo::Status::ok);
  EXPECT_FALSE(listed(ConnectorKind::claude)->lastError);
}

TEST_F(SupervisorAlone, AReprobeFollowsPiAsItIsUninstalledAndInstalledAgain) {
  state->isReady.set(true);
  // No credentials are set in this test: watching Pi's sessions does not depend on a paired phone.
  supervisor->startObserving();
  ASSERT_TRUE(runUntil(context, [&] { return observingPi(); }));

  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed again" : "uninstalled");
    piInstalled->store(installed);
    // Probes again and publishes the new infos. The observer starts or stops in its own task, so
    // the test waits for it rather than checking at once.
    awaitHere(context, supervisor->redetectConnectors());
    EXPECT_TRUE(runUntil(context, [&] { return observingPi() == installed; }));
    const auto pi = listed(ConnectorKind::pi);
    ASSERT_TRUE(pi);
    EXPECT_EQ(pi->available, installed);
    // The probe gives no error text, so the summary is exactly the general one when Pi is gone.
    // The two sides must be equal in both rounds.
    EXPECT_EQ(supervisor->connectorSummary(*pi) == "本机未检测到", !installed);
  }
}

TEST_F(SupervisorAlone, ACodexHomeChangeRestartsCodexAloneInTheNewHome) {
  state->isReady.set(true);
  state->credentials.set(servedCredentials());
  state->connectionState.set(RelayConnectionState::connected());
  sync();
  // Waits for both starts, so the counts compared at the end are not changed by a start that was
  // still under way.
  ASSERT_TRUE(
      runUntil(context, [&] { return recorded->codexStarts == 1 && recorded->claudeStarts == 1; }));
  ASSERT_EQ(recorded->codexHomes, (std::vector<std::filesystem::path>{dir / "codex"}));
  const auto first = supervisor->codex().connector();

  // The setting is stored first, because homeChanged() carries no path and the new home is read
  // from the settings.
  settings->codexHomePath.set((dir / "elsewhere").string());
  supervisor->codex().homeChanged();
  ASSERT_TRUE(runUntil(context, [&] { return recorded->codexStarts == 2; }));
  // One stop and a second start, with a new connector made for the new home instead of the old one
  // being pointed at it. Once that start is through, no move may be left pending.
  EXPECT_EQ(recorded->codexStops, 1);
  EXPECT_EQ(recorded->codexHomes.back(), dir / "elsewhere");
  EXPECT_NE(supervisor->codex().connector(), first);
  EXPECT_FALSE(supervisor->codex().homeMovePending());
  // Claude Code and Pi run on untouched.
  EXPECT_EQ(recorded->claudeStarts, 1);
  EXPECT_EQ(recorded->claudeStops, 0);
  EXPECT_EQ(recorded->piMade, 1);
  EXPECT_EQ(recorded->piStops, 0);
}

} // namespace
} // namespace kestro::testing
