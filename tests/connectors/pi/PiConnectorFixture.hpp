#pragma once

// A Pi connector over a real task store, on a test context with a virtual clock: the launcher
// is chosen by the test (the scripted fake, or real `pi` processes), Pi's agent folder lives in a
// temporary home, and commands run as background coroutines whose outcome the test waits for.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "connectors/ConnectorFixture.hpp"
#include "connectors/pi/PiConnector.hpp"
#include "connectors/pi/PiSessionFixture.hpp"

namespace kestro::pi::harness {

using namespace std::chrono_literals;
using ::kestro::testing::Pending;

class PiConnectorTest : public ::kestro::testing::TurnConnectorFixture<PiConnector> {
protected:
  PiConnectorTest() : TurnConnectorFixture("pi:", "/opt/pi/bin/pi") {
    project = (pi.root.path() / "work" / "app").string();
    std::filesystem::create_directories(project);
  }

  // Builds the connector with the launcher; `folders` answers the folder probe (readable when a
  // path is not listed).
  void make(std::shared_ptr<TurnProcessLauncher> launcher,
            std::map<std::string, DirectoryProbe::Access> folders = {}) {
    auto deps = dependencies(std::move(launcher), std::move(folders));
    deps.paths = [this] { return PiPaths{pi.agentDirectory()}; };
    connector = PiConnector::make(loop.context.get_executor(), std::move(deps));
  }

  PiFolder pi;
};

} // namespace kestro::pi::harness
