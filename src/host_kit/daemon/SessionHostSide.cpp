#include "host_kit/daemon/SessionHostSide.hpp"

#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/process/TurnProcess.hpp"
#include "connectors/codex/CodexObserver.hpp"
#include "connectors/hermes/HermesConnector.hpp"
#include "connectors/hermes/HermesStateReader.hpp"
#include "connectors/pi/PiConnector.hpp"
#include "connectors/pi/PiSessionReader.hpp"

namespace kestro {

namespace {

PiPaths piPaths(const std::string &home) {
  return PiPaths{std::filesystem::path(home) / ".pi" / "agent"};
}

HermesPaths hermesPaths(const std::string &home) {
  return HermesPaths{std::filesystem::path(home) / ".hermes"};
}

// The Pi and Hermes connectors have no work between runs: a stop ends the runs in progress.
template <typename Connector> class SessionHostConnector final : public HostSessionConnector {
public:
  explicit SessionHostConnector(std::shared_ptr<Connector> connector)
      : connector_(std::move(connector)) {}
  std::shared_ptr<TaskConnector> connector() override { return connector_; }
  Awaitable<void> stop() override {
    connector_->stop();
    co_return;
  }

private:
  std::shared_ptr<Connector> connector_;
};

class CodexHostObserver final : public HostCodexObserver {
public:
  explicit CodexHostObserver(std::shared_ptr<codex::CodexObserver> observer)
      : observer_(std::move(observer)) {}
  Awaitable<void> pollOnce() override { co_await observer_->pollOnce(); }
  void start() override { observer_->start(); }
  void stop() override { observer_->stop(); }

private:
  std::shared_ptr<codex::CodexObserver> observer_;
};

} // namespace

std::shared_ptr<HostSessionConnector> makeSessionHostConnector(TaskSource source,
                                                               SessionConnectorSettings settings) {
  if (source != TaskSource::pi && source != TaskSource::hermes) {
    return nullptr;
  }
  auto clock = Clock::required(settings.clock, "SessionHostConnector");
  auto launcher = std::make_shared<ChildTurnLauncher>(clock);
  const std::string home = settings.home;
  if (source == TaskSource::pi) {
    pi::PiConnector::Dependencies made;
    made.store = settings.store;
    made.paths = [home] { return piPaths(home); };
    made.binary = [] { return PiPaths::detectPiBinary(); };
    made.launcher = launcher;
    made.clock = clock;
    made.tools = settings.tools;
    made.registry = settings.taskContexts;
    made.directoryProbe = settings.directoryProbe;
    made.onRunFinished = settings.onRunFinished;
    return std::make_shared<SessionHostConnector<pi::PiConnector>>(
        pi::PiConnector::make(settings.executor, std::move(made)));
  }
  if (source == TaskSource::hermes) {
    hermes::HermesConnector::Dependencies made;
    made.store = settings.store;
    made.paths = hermesPaths(home);
    made.binary = [] { return HermesPaths::detectHermesBinary(); };
    made.launcher = launcher;
    made.directoryProbe = settings.directoryProbe;
    made.clock = clock;
    made.tools = settings.tools;
    made.registry = settings.taskContexts;
    made.onRunFinished = settings.onRunFinished;
    return std::make_shared<SessionHostConnector<hermes::HermesConnector>>(
        hermes::HermesConnector::make(settings.executor, std::move(made)));
  }
  return nullptr;
}

SessionObserver::Provider makeSessionHostSource(TaskSource source, std::string home,
                                                std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "SessionHostSource");
  if (source == TaskSource::pi) {
    auto kept = std::make_shared<pi::PiSessionSource>(piPaths(home), clock);
    return [kept]() -> std::shared_ptr<SessionSnapshotSource> { return kept; };
  }
  if (source == TaskSource::hermes) {
    return [home, clock]() -> std::shared_ptr<SessionSnapshotSource> {
      return std::make_shared<hermes::HermesStateSource>(hermesPaths(home), clock);
    };
  }
  return {};
}

std::shared_ptr<HostCodexObserver> makeCodexHostObserver(CodexObserverSettings settings) {
  auto clock = Clock::required(settings.clock, "CodexHostObserver");
  // Looked at before every read, so a moved Codex home applies at the next poll.
  auto availability = [codexHome = settings.codexHome, clock] {
    return codex::CodexObserver::availability(codexHome->get(), clock);
  };
  auto status = [report = settings.status](const codex::CodexObserver::Status &status) {
    if (report) {
      report(CodexObserverStatus{status.text, status.pendingCount});
    }
  };
  return std::make_shared<CodexHostObserver>(
      codex::CodexObserver::make(settings.executor, settings.store, std::move(availability),
                                 settings.interval, std::move(status), clock));
}

void installSessionHostSide(AgentHostDependencies &dependencies, std::shared_ptr<Clock> clock) {
  dependencies.families.sessions.connector = makeSessionHostConnector;
  dependencies.families.sessions.source = [clock](TaskSource source, std::string home) {
    return makeSessionHostSource(source, std::move(home), clock);
  };
  dependencies.families.codex.observer = makeCodexHostObserver;
}

} // namespace kestro
