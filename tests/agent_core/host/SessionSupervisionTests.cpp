// The host's session observers and session connectors in virtual time: recording Pi, Hermes,
// harness, OpenClaw and Codex-observer fakes behind the host's seams, the real session observers
// over counting sources, and a relay session played by a fake transport.

#include "agent_core/host/HostFixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/fakes/FakeHostSessionConnector.hpp"
#include "support/fakes/FakeSessionSnapshotSource.hpp"
#include "support/fakes/FakeTaskConnector.hpp"
#include "support/fakes/FakeWebSocketTransport.hpp"

namespace kestro::testing {
namespace {

using std::chrono::seconds;

// A start and a stop that each take a scripted time on the virtual clock; the log shows when
// each began and ended.
class TimedLoop {
public:
  explicit TimedLoop(std::shared_ptr<Clock> clock, std::string name)
      : clock_(std::move(clock)), name_(std::move(name)) {}
  Awaitable<void> run(const std::string &what, Duration delay) {
    log.push_back(what);
    co_await clock_->sleepFor(delay);
    log.push_back(what + " done");
  }
  std::vector<std::string> log;
  Duration startDelay{};
  Duration stopDelay{};

private:
  std::shared_ptr<Clock> clock_;
  std::string name_;
};

class RecordingDsh : public HostDshConnector, public TimedLoop {
public:
  using TimedLoop::TimedLoop;
  Awaitable<std::optional<std::int64_t>> webPort() override { co_return std::nullopt; }
  Awaitable<void> reannounceHealth() override { co_return; }
  Awaitable<void> start() override { co_await run("start", startDelay); }
  Awaitable<void> stop() override { co_await run("stop", stopDelay); }
  Awaitable<void> stopSubprocesses() override {
    ++subprocessStops;
    co_return;
  }
  std::shared_ptr<TaskConnector> connector() override { return task; }
  std::shared_ptr<FakeTaskConnector> task = std::make_shared<FakeTaskConnector>(ConnectorKind::dsh);
  int subprocessStops = 0;
};

class RecordingOpenClaw : public HostOpenClawConnector, public TimedLoop {
public:
  using TimedLoop::TimedLoop;
  Awaitable<void> reannounceHealth() override { co_return; }
  Awaitable<void> start() override { co_await run("start", startDelay); }
  Awaitable<void> stop() override { co_await run("stop", stopDelay); }
  std::shared_ptr<TaskConnector> connector() override {
    ++registrations;
    return task;
  }
  std::shared_ptr<FakeTaskConnector> task =
      std::make_shared<FakeTaskConnector>(ConnectorKind::openclaw);
  int registrations = 0;
};

class RecordingCodexObserver : public HostCodexObserver {
public:
  Awaitable<void> pollOnce() override {
    ++polls;
    co_return;
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  int polls = 0;
  int starts = 0;
  int stops = 0;
};

class SessionSupervision : public HostFixture {
protected:
  void SetUp() override {
    // Every built-in kind, installed while the test's set says so.
    auto descriptors = ConnectorDescriptor::placeholders();
    for (auto &descriptor : descriptors) {
      descriptor.probe = [installed = installed, kind = descriptor.kind] {
        return ConnectorProbe{installed->contains(kind), ConnectorInfo::Status::ok, std::nullopt,
                              true};
      };
    }
    dependencies.connectorDescriptors = descriptors;
    dependencies.families.sessions.connector = [this](TaskSource source, SessionConnectorSettings settings) {
      auto made = std::make_shared<FakeHostSessionConnector>(
          source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes, settings);
      (source == TaskSource::pi ? pis : hermeses).push_back(made);
      return made;
    };
    dependencies.families.sessions.source = [this](TaskSource source, std::string home) {
      EXPECT_EQ(home, this->home.string());
      auto source_ = sources[source];
      return [source_]() -> std::shared_ptr<SessionSnapshotSource> { return source_; };
    };
    dependencies.families.sessions.dsh = [this](SessionConnectorSettings settings) {
      EXPECT_EQ(settings.dshHome, home / ".dsh");
      return harness;
    };
    dependencies.families.sessions.openClaw = [this](SessionConnectorSettings) { return openClaw; };
    dependencies.families.codex.observer = [this](CodexObserverSettings settings) {
      observerSettings = settings;
      return codexObserver;
    };
    dependencies.transport = [this] { return transport; };
  }

  void startUnpaired() {
    make([] { return CredentialLoad::unpaired(); });
    startAndSettle();
  }

  // Paired at a relay whose connection the test plays; the session waits for its connect.
  void startPaired() {
    make([] { return CredentialLoad::loaded(sampleCredentials()); });
    startAndSettle();
  }

  // A kind's install probe changes and the host brings everything in line.
  void setInstalled(ConnectorKind kind, bool present) {
    if (present) {
      installed->insert(kind);
    } else {
      installed->erase(kind);
    }
    host->registry()->refresh();
    host->connectors()->syncConnectors();
    runReady(context);
  }

  void setEnabled(ConnectorKind kind, bool enabled) {
    ASSERT_EQ(
        awaitHere(context, host->connectors()->applyConnectorEnabled(ConnectorRef(kind), enabled)),
        ConnectorSwitchOutcome::switched);
    runReady(context);
  }

  // Whether a phone's new task of `source` reaches `connector` through the dispatcher.
  bool reaches(TaskSource source, const std::shared_ptr<FakeTaskConnector> &connector) {
    std::filesystem::create_directories(home);
    const std::size_t before = connector->count("start");
    Command::StartTask payload;
    payload.source = source;
    payload.projectPath = home.string();
    payload.prompt = "hello";
    awaitHere(context, host->dispatcher()->handle(Command::makeStartTask(
                           payload, "2024-05-01T09:29:00Z", "c" + std::to_string(++serial),
                           host->store()->identity().agentId)));
    return connector->count("start") == before + 1;
  }

  bool observing(TaskSource source) {
    auto found = host->connectors()->sessions().observers().find(source);
    return found != host->connectors()->sessions().observers().end() && found->second->isRunning();
  }

  std::shared_ptr<std::set<ConnectorKind>> installed = std::make_shared<std::set<ConnectorKind>>(
      std::set<ConnectorKind>{ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::pi,
                              ConnectorKind::hermes, ConnectorKind::openclaw, ConnectorKind::dsh});
  std::map<TaskSource, std::shared_ptr<FakeSessionSnapshotSource>> sources{
      {TaskSource::pi, std::make_shared<FakeSessionSnapshotSource>()},
      {TaskSource::hermes, std::make_shared<FakeSessionSnapshotSource>()}};
  std::vector<std::shared_ptr<FakeHostSessionConnector>> pis;
  std::vector<std::shared_ptr<FakeHostSessionConnector>> hermeses;
  std::shared_ptr<RecordingDsh> harness = std::make_shared<RecordingDsh>(clock, "dsh");
  std::shared_ptr<RecordingOpenClaw> openClaw =
      std::make_shared<RecordingOpenClaw>(clock, "openclaw");
  std::shared_ptr<RecordingCodexObserver> codexObserver =
      std::make_shared<RecordingCodexObserver>();
  std::optional<CodexObserverSettings> observerSettings;
  std::shared_ptr<FakeWebSocketTransport> transport =
      std::make_shared<FakeWebSocketTransport>(clock);
  int serial = 0;
};

TEST_F(SessionSupervision, UnpairedMakesNoSessionConnectorButStoresStopsAndKeepsObserversRunning) {
  startUnpaired();
  EXPECT_TRUE(pis.empty());
  EXPECT_TRUE(hermeses.empty());
  EXPECT_FALSE(host->connectors()->sessions().connectorsRegistered());
  const auto &stops = host->connectors()->sessions().transitions().sessionStopTasks;
  ASSERT_TRUE(stops.contains(TaskSource::pi) && stops.contains(TaskSource::hermes));
  EXPECT_TRUE(stops.at(TaskSource::pi).isFinished());
  EXPECT_FALSE(reaches(TaskSource::dsh, harness->task));
  EXPECT_FALSE(reaches(TaskSource::openclaw, openClaw->task));

  // The observers read desktop sessions without a phone, the harness loop too.
  EXPECT_TRUE(observing(TaskSource::pi));
  EXPECT_TRUE(observing(TaskSource::hermes));
  EXPECT_EQ(harness->log, (std::vector<std::string>{"start", "start done"}));
  EXPECT_TRUE(host->connectors()->sessions().dshRunning());
  EXPECT_EQ(codexObserver->starts, 1);
  EXPECT_TRUE(openClaw->log.empty());
  EXPECT_FALSE(host->connectors()->sessions().openClawRunning());

  // Each inactive sync ends the harness's agent processes again; the loop is left alone.
  const int before = harness->subprocessStops;
  host->connectors()->syncConnectors();
  host->connectors()->syncConnectors();
  runReady(context);
  EXPECT_EQ(harness->subprocessStops, before + 2);
  EXPECT_EQ(harness->log.size(), 2u);

  // Shutdown stops what runs.
  awaitHere(context, host->shutdown());
  EXPECT_FALSE(observing(TaskSource::pi));
  EXPECT_FALSE(observing(TaskSource::hermes));
  EXPECT_EQ(codexObserver->stops, 1);
  EXPECT_EQ(harness->log.back(), "stop done");
}

TEST_F(SessionSupervision, TheFirstPairedSyncRegistersOnceAndReplacedActsAsUnpaired) {
  startPaired();
  ASSERT_TRUE(host->isReady().get());
  ASSERT_EQ(pis.size(), 1u);
  ASSERT_EQ(hermeses.size(), 1u);
  EXPECT_TRUE(reaches(TaskSource::pi, pis[0]->task));
  EXPECT_TRUE(reaches(TaskSource::hermes, hermeses[0]->task));
  EXPECT_TRUE(reaches(TaskSource::dsh, harness->task));
  EXPECT_TRUE(reaches(TaskSource::openclaw, openClaw->task));
  EXPECT_TRUE(host->connectors()->sessions().dshRegistered());
  EXPECT_TRUE(host->connectors()->sessions().openClawRunning());
  EXPECT_TRUE(host->connectors()->sessions().transitions().sessionStopTasks.empty());
  EXPECT_EQ(harness->subprocessStops, 0);
  EXPECT_EQ(pis[0]->stops, 0);
  EXPECT_EQ(pis[0]->settings.home, home.string());

  // Switching Pi off stops its runs; it stays registered and is never made again.
  setEnabled(ConnectorKind::pi, false);
  EXPECT_EQ(pis[0]->stops, 1);
  EXPECT_EQ(hermeses[0]->stops, 0);
  host->connectors()->syncConnectors();
  runReady(context);
  EXPECT_EQ(pis.size(), 1u);
  EXPECT_EQ(openClaw->registrations, 1);
  // Switched on again, the same connector answers.
  setEnabled(ConnectorKind::pi, true);
  EXPECT_TRUE(reaches(TaskSource::pi, pis[0]->task));
  EXPECT_EQ(pis.size(), 1u);

  // Another computer takes the pairing over at the relay.
  auto connection = transport->acceptNext();
  runReady(context);
  connection->closeFromPeer(4000, "replaced by a newer connection");
  clock->advance(seconds(1));
  runReady(context);
  ASSERT_EQ(host->connectionState().get().kind(), RelayConnectionState::Kind::replaced);
  EXPECT_TRUE(host->isPaired());
  EXPECT_GE(pis[0]->stops, 2);
  EXPECT_GE(hermeses[0]->stops, 1);
  EXPECT_GE(harness->subprocessStops, 1);
  EXPECT_EQ(openClaw->log, (std::vector<std::string>{"start", "start done", "stop", "stop done"}));
  EXPECT_FALSE(host->connectors()->sessions().openClawRunning());
  // Registrations stay; the observers keep reading.
  EXPECT_TRUE(reaches(TaskSource::hermes, hermeses[0]->task));
  EXPECT_TRUE(reaches(TaskSource::openclaw, openClaw->task));
  EXPECT_TRUE(observing(TaskSource::hermes));
  EXPECT_TRUE(host->connectors()->sessions().dshRunning());

  // Unpairing keeps the connectors made once.
  host->phonePairing()->unpair();
  runReady(context);
  EXPECT_EQ(pis.size(), 1u);
  EXPECT_TRUE(host->connectors()->sessions().connectorsRegistered());
}

TEST_F(SessionSupervision, OpenClawOffAndOnChainsItsStopAndStart) {
  openClaw->startDelay = seconds(3);
  openClaw->stopDelay = seconds(3);
  startPaired();
  EXPECT_EQ(openClaw->log, std::vector<std::string>{"start"});

  // Off and on again before the start has finished: each waits for the one before.
  setEnabled(ConnectorKind::openclaw, false);
  EXPECT_FALSE(host->connectors()->sessions().openClawRunning());
  setEnabled(ConnectorKind::openclaw, true);
  EXPECT_TRUE(host->connectors()->sessions().openClawRunning());
  EXPECT_EQ(openClaw->log, std::vector<std::string>{"start"});
  clock->advance(seconds(3));
  runReady(context);
  EXPECT_EQ(openClaw->log, (std::vector<std::string>{"start", "start done", "stop"}));
  clock->advance(seconds(6));
  runReady(context);
  EXPECT_EQ(openClaw->log, (std::vector<std::string>{"start", "start done", "stop", "stop done",
                                                     "start", "start done"}));
  // Each start registers it again.
  EXPECT_EQ(openClaw->registrations, 2);

  // A second sync while it should run starts nothing; switched on but no longer installed, it
  // stops.
  host->connectors()->syncConnectors();
  runReady(context);
  EXPECT_EQ(openClaw->log.size(), 6u);
  setInstalled(ConnectorKind::openclaw, false);
  clock->advance(seconds(3));
  runReady(context);
  EXPECT_EQ(openClaw->log.back(), "stop done");
  EXPECT_FALSE(host->connectors()->sessions().openClawRunning());
  openClaw->stopDelay = {};
}

TEST_F(SessionSupervision, TheHarnessStopRefreshesAndBroadcastsItsStartDoesNeither) {
  harness->startDelay = seconds(2);
  harness->stopDelay = seconds(2);
  // No observer polls that could publish anything of their own.
  installed->erase(ConnectorKind::pi);
  installed->erase(ConnectorKind::hermes);
  startUnpaired();
  // Nobody else subscribes while unpaired: count the snapshots the store publishes.
  int snapshots = 0;
  auto stream = std::make_shared<TaskEventStream>(host->store()->events());
  auto count = [stream, &snapshots]() -> Awaitable<void> {
    while (auto event = co_await stream->next()) {
      snapshots += event->kind == Event::Kind::snapshot;
    }
  };
  boost::asio::co_spawn(context, count(), boost::asio::detached);

  clock->advance(seconds(2));
  runReady(context);
  EXPECT_EQ(harness->log, (std::vector<std::string>{"start", "start done"}));
  EXPECT_EQ(snapshots, 0);
  // A second sync while wanted schedules nothing.
  host->connectors()->syncConnectors();
  runReady(context);
  EXPECT_EQ(harness->log.size(), 2u);

  setInstalled(ConnectorKind::dsh, false);
  EXPECT_FALSE(host->connectors()->sessions().dshRunning());
  EXPECT_EQ(snapshots, 0);
  clock->advance(seconds(2));
  runReady(context);
  EXPECT_EQ(harness->log.back(), "stop done");
  EXPECT_EQ(snapshots, 1);

  // Back on while a stop runs: the start waits for it.
  setInstalled(ConnectorKind::dsh, true);
  setInstalled(ConnectorKind::dsh, false);
  setInstalled(ConnectorKind::dsh, true);
  clock->advance(seconds(10));
  runReady(context);
  EXPECT_EQ(harness->log,
            (std::vector<std::string>{"start", "start done", "stop", "stop done", "start",
                                      "start done", "stop", "stop done", "start", "start done"}));
  EXPECT_TRUE(host->connectors()->sessions().dshRunning());
  stream->cancel();
  runReady(context);
  harness->stopDelay = {};
}

TEST_F(SessionSupervision, ObserversFollowSwitchesAndProbesAndAStoppedOneIsStillReadAfterARun) {
  startPaired();
  ASSERT_TRUE(observing(TaskSource::pi));
  const auto piObserver = host->connectors()->sessions().observers().at(TaskSource::pi);

  // Switched on but not installed: stopped, kept.
  setInstalled(ConnectorKind::pi, false);
  EXPECT_FALSE(observing(TaskSource::pi));
  EXPECT_TRUE(observing(TaskSource::hermes));
  // A finished Pi run reads the stopped observer once.
  const int before = sources[TaskSource::pi]->reads();
  awaitHere(context, pis[0]->settings.onRunFinished());
  EXPECT_EQ(sources[TaskSource::pi]->reads(), before + 1);

  // Switched off and on again at once: the stop and then the start, the same observer running.
  setInstalled(ConnectorKind::pi, true);
  setEnabled(ConnectorKind::hermes, false);
  setEnabled(ConnectorKind::hermes, true);
  EXPECT_TRUE(observing(TaskSource::pi));
  EXPECT_TRUE(observing(TaskSource::hermes));
  EXPECT_EQ(host->connectors()->sessions().observers().at(TaskSource::pi), piObserver);

  // A source never observed is not read.
  awaitHere(context, host->connectors()->sessions().pollObserver(TaskSource::codex));

  // The Codex observer's status reaches the host; its interval is the setting.
  ASSERT_TRUE(observerSettings);
  observerSettings->status(CodexObserverStatus{"Codex：3 个任务", 2});
  runReady(context);
  EXPECT_EQ(host->connectors()->codex().status().get(), "Codex：3 个任务");
  host->settings()->pollInterval.set(std::chrono::seconds(7));
  EXPECT_EQ(awaitHere(context, observerSettings->interval()), std::chrono::seconds(7));
}

} // namespace
} // namespace kestro::testing
