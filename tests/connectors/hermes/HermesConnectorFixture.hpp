#pragma once

// A Hermes connector over a real task store, on a test context with a virtual clock: the
// launcher is chosen by the test (the scripted fake, or real child processes of fake_hermes),
// the Hermes home is a temporary folder, and commands run as background coroutines whose
// outcome the test waits for.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "connectors/ConnectorFixture.hpp"
#include "connectors/hermes/HermesConnector.hpp"
#include "support/TempDir.hpp"

namespace kestro::hermes::harness {

using namespace std::chrono_literals;
using ::kestro::testing::Pending;

class HermesConnectorTest : public ::kestro::testing::TurnConnectorFixture<HermesConnector> {
protected:
  HermesConnectorTest() : TurnConnectorFixture("hermes:", "/opt/hermes/bin/hermes") {
    project = (home.path() / "work" / "app").string();
    std::filesystem::create_directories(project);
  }

  // Builds the connector with the launcher; `folders` answers the folder probe (readable when a
  // path is not listed).
  void make(std::shared_ptr<TurnProcessLauncher> launcher,
            std::map<std::string, DirectoryProbe::Access> folders = {}) {
    auto deps = dependencies(std::move(launcher), std::move(folders));
    deps.paths = HermesPaths{home.path() / ".hermes"};
    connector = HermesConnector::make(loop.context.get_executor(), std::move(deps));
  }

  ::kestro::testing::TempDir home{"kestro-hermes-home"};
};

} // namespace kestro::hermes::harness
