/*
 * Wires the Pi connector and the Pi session source to the host's settings. One clock serves the
 * connector, its launcher and its store records, and both the connector and the source find Pi's
 * files through piHostPaths.
 */
#include "connectors/pi/PiHostConnector.hpp"

#include <filesystem>
#include <utility>

#include "connector_kit/process/TurnProcess.hpp"
#include "connectors/pi/PiConnector.hpp"
#include "connectors/pi/PiSessionReader.hpp"

namespace kestro {

PiPaths piHostPaths(const std::string &home) {
  return PiPaths{std::filesystem::path(home) / ".pi" / "agent"};
}

std::shared_ptr<HostSessionConnector> makePiHostConnector(SessionConnectorSettings settings) {
  auto clock = Clock::required(settings.clock, "PiHostConnector");
  const std::string home = settings.home;
  pi::PiConnector::Dependencies made;
  made.store = settings.store;
  // Holds its own copy of the home path, because the function is called after this one has
  // returned and its settings are gone.
  made.paths = [home] { return piHostPaths(home); };
  // The search for the program runs when the function is called, not while the connector is being
  // made.
  made.binary = [] { return PiPaths::detectPiBinary(); };
  made.launcher = std::make_shared<ChildTurnLauncher>(clock);
  made.clock = clock;
  made.tools = settings.tools;
  made.registry = settings.taskContexts;
  made.directoryProbe = settings.directoryProbe;
  made.onRunFinished = settings.onRunFinished;
  return std::make_shared<ImmediateStopSessionConnector<pi::PiConnector>>(
      pi::PiConnector::make(settings.executor, std::move(made)));
}

SessionObserver::Provider makePiHostSource(std::string home, std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "PiHostSource");
  auto kept = std::make_shared<pi::PiSessionSource>(piHostPaths(home), clock);
  // The shared pointer in the capture keeps the source alive as long as the provider exists.
  return [kept]() -> std::shared_ptr<SessionSnapshotSource> { return kept; };
}

} // namespace kestro
