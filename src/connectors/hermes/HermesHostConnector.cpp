/*
 * Wires the Hermes connector and its session source to the host's settings. Both take their folder
 * from hermesHostPaths, so the commands and the session list read the same Hermes data as long as
 * they are given the same home.
 */
#include "connectors/hermes/HermesHostConnector.hpp"

#include <filesystem>
#include <utility>

#include "connector_kit/process/TurnProcess.hpp"
#include "connectors/hermes/HermesConnector.hpp"
#include "connectors/hermes/HermesStateReader.hpp"

namespace kestro {

HermesPaths hermesHostPaths(const std::string &home) {
  // The home /home/a gives /home/a/.hermes.
  return HermesPaths{std::filesystem::path(home) / ".hermes"};
}

std::shared_ptr<HostSessionConnector> makeHermesHostConnector(SessionConnectorSettings settings) {
  auto clock = Clock::required(settings.clock, "HermesHostConnector");
  hermes::HermesConnector::Dependencies made;
  made.store = settings.store;
  made.paths = hermesHostPaths(settings.home);
  // A function, not a stored path: the program is looked up on each call, so one installed later
  // is found without a restart.
  made.binary = [] { return HermesPaths::detectHermesBinary(); };
  made.launcher = std::make_shared<ChildTurnLauncher>(clock);
  made.directoryProbe = settings.directoryProbe;
  made.clock = clock;
  made.tools = settings.tools;
  made.registry = settings.taskContexts;
  made.onRunFinished = settings.onRunFinished;
  return std::make_shared<ImmediateStopSessionConnector<hermes::HermesConnector>>(
      hermes::HermesConnector::make(settings.executor, std::move(made)));
}

SessionObserver::Provider makeHermesHostSource(std::string home, std::shared_ptr<Clock> clock) {
  // Checked when the provider is made, not when it is first called.
  clock = Clock::required(std::move(clock), "HermesHostSource");
  // Each call makes a new source; only the clock is shared between them.
  return [home = std::move(home), clock]() -> std::shared_ptr<SessionSnapshotSource> {
    return std::make_shared<hermes::HermesStateSource>(hermesHostPaths(home), clock);
  };
}

} // namespace kestro
